/*
 * SDK logger: what the SDK's modules log through. One call formats one line,
 * filters it by level for the console and the application's log callback, and
 * independently queues a structured record for upload to the log collection
 * service (batched every 2 s, at most 10 records per request, rate-limited to
 * one record per source line per 100 ms, at most 50 records pending).
 *
 * Levels: 1 all ("A"), 2 information ("I"), 3 warning ("W"), 4 error ("E").
 * The source file is the module's source name without extension, e.g.
 * "mqtt_connection". Messages are "key=value" fields joined by "|" and are
 * cut to 500 bytes. Never pass a secret (device or product secret, PSK,
 * password, signature, storage keys) to the logger.
 *
 * The logger lives on the "iot" loop: init, uninit and the setters run on
 * that loop's thread; iot_logger_write may be called from any thread.
 */
#ifndef CORE_IOT_LOGGER_H
#define CORE_IOT_LOGGER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zr_api.h"

#define IOT_LOG_LEVEL_ALL 1
#define IOT_LOG_LEVEL_INFO 2
#define IOT_LOG_LEVEL_WARN 3
#define IOT_LOG_LEVEL_ERROR 4

/* Longest message kept, in bytes; longer messages are cut. */
#define IOT_LOGGER_MAX_MESSAGE 500

/* Receives every line that passes the level filter (internal level 1..4 and
 * the full console line); runs on the thread that logged. */
typedef void (*iot_logger_callback_t)(int level, const char* line);

/* Creates the logger on the calling loop thread (it keeps that loop for
 * queuing and uploading, and starts its own HTTP client). True when created
 * or already present; false without a current loop or when a resource cannot
 * be created. */
bool iot_logger_init(void);
/* Stops the upload timer, tears down the HTTP client, drops every pending
 * record and forgets the callback. Loop thread. */
void iot_logger_uninit(void);
/* Minimum level for the console and the callback; 1..4, other values are
 * ignored. Uploads are not filtered by it. */
void iot_logger_set_min_log_level(int level);
/* Installs (or removes with null) the log callback. */
void iot_logger_set_log_callback(iot_logger_callback_t callback);
/* Starts uploading the waiting lines now unless an upload is under way;
 * true while one is (the SDK's deinit waits a short while for the last
 * lines). Loop thread. */
bool iot_logger_flush(void);
/* Non-zero switches console printing / uploading off, zero on. */
void iot_logger_disable_console_log(int flag);
void iot_logger_disable_online_log(int flag);

/* Logs one message. event_type 0 marks an ordinary line; non-zero values mark
 * reportable events (1 SDK initialised, 2 deinitialised, 4 login result,
 * 5 logout, ...). error_code is 0 when none, cost_time_ms 0 when none. Does
 * nothing without logger or with a null file, function or format. Any thread. */
void iot_logger_write(const char* file, const char* function, int line, int level, int event_type,
                      int32_t error_code, uint32_t cost_time_ms, int32_t extra_flag, const char* format, ...)
    ZR_PRINTF(9, 10);

/* Shorthands for ordinary lines; src is the module's source name. */
#define IOT_LOGA(src, ...) iot_logger_write((src), __func__, __LINE__, IOT_LOG_LEVEL_ALL, 0, 0, 0, 0, __VA_ARGS__)
#define IOT_LOGI(src, ...) iot_logger_write((src), __func__, __LINE__, IOT_LOG_LEVEL_INFO, 0, 0, 0, 0, __VA_ARGS__)
#define IOT_LOGW(src, ...) iot_logger_write((src), __func__, __LINE__, IOT_LOG_LEVEL_WARN, 0, 0, 0, 0, __VA_ARGS__)
#define IOT_LOGE(src, ...) iot_logger_write((src), __func__, __LINE__, IOT_LOG_LEVEL_ERROR, 0, 0, 0, 0, __VA_ARGS__)
/* A reportable event line with its error code and cost time. */
#define IOT_LOG_EVENT(src, level, event_type, error_code, cost_time_ms, ...)                                    \
  iot_logger_write((src), __func__, __LINE__, (level), (event_type), (error_code), (cost_time_ms), 0, \
                   __VA_ARGS__)

/* ---- pure helpers, exposed for tests ---- */

/* Appends the escaped form of data[0..length) to out, for a JSON string:
 * tab, LF and CR become \t \n \r; quote and backslash get a backslash; other
 * bytes below 0x20 become \u00XX; all other bytes are copied unchanged. */
void iot_logger_escape_append(std::string& out, const char* data, size_t length);
/* Letter of a level: "A", "I", "W", "E" or "UNKNOWN". */
const char* iot_logger_level_letter(int level);

#endif /* CORE_IOT_LOGGER_H */
