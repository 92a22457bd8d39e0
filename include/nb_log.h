/*
 * Base log core of the base library. nb_log_write filters by level and, once
 * the core has been started with nb_log_setup, formats one line, hands it to
 * the optional callback and queues it for a rotating log file written by a
 * worker thread named "log-worker". Before nb_log_setup (and after
 * nb_log_cleanup) nb_log_write produces no output at all.
 *
 * Levels: 3 debug "D", 4 information "I", 5 warning "W", 6 error "E"; 2 is
 * accepted as a filter level that lets everything through.
 *
 * All functions may be called from any thread.
 */
#ifndef NB_LOG_H
#define NB_LOG_H

#include <stdbool.h>
#include <stdint.h>

#include <stddef.h>

#include "nb_variant.h"
#include "zr_api.h"

ZR_EXTERN_C_BEGIN

#define NB_LOG_LEVEL_ALL 2
#define NB_LOG_LEVEL_DEBUG 3
#define NB_LOG_LEVEL_INFO 4
#define NB_LOG_LEVEL_WARN 5
#define NB_LOG_LEVEL_ERROR 6

/* Results of the log core besides 0 and -1. */
#define NB_LOG_ERR_INVALID (-104)
#define NB_LOG_ERR_NOT_STARTED (-110)
#define NB_LOG_ERR_NO_MEMORY (-113)

/* Lines above this size (including the prefix) are cut. */
#define NB_LOG_LINE_MAX 8191
/* Rotation sizes up to this value are raised to it. */
#define NB_LOG_MIN_ROTATE_SIZE 10485760u
#define NB_LOG_DEFAULT_ROTATE_SIZE 536870912u

/* Receives every line that passes the filter: level, source file, function
 * (always ""), source line and the formatted line. Runs on the writing
 * thread. */
typedef void (*nb_log_callback)(int level, const char* file, const char* function, int line, const char* text);

/* Starts the core from a dictionary of options, all optional: "log_path"
 * (string: "dir/name" names the file, "dir/" lets the date name it; missing
 * directories are created), "log_level" (int32, 2..6), "log-size-max"
 * (uint32 rotation size in bytes). Null options start with the defaults
 * (directory "./", a file named after the date). When already started the
 * options are applied to the running core. 0, -1 on failure,
 * NB_LOG_ERR_INVALID for an invalid level. */
ZR_API int nb_log_setup(const nb_variant* options);
/* Stops the worker (it writes what is queued, then flushes and closes the
 * file) and forgets the callback. Nothing is logged until the next setup. */
ZR_API void nb_log_cleanup(void);
/* Formats and dispatches one line when the core is started and level is at
 * least the filter level. to_file asks for the line to be written to the log
 * file as well (when file output is active). */
ZR_API void nb_log_write(const char* file, int line, int level, bool to_file, const char* format, ...)
    ZR_PRINTF(5, 6);
/* Sets the filter level: 0, or NB_LOG_ERR_INVALID outside 2..6. */
ZR_API int nb_set_log_level(int level);
/* The filter level (4 until set). */
ZR_API int nb_get_log_level(void);
/* Same as nb_get_log_level. */
ZR_API int nb_log_filter_level(void);
/* True when a line of this level passes the filter. */
ZR_API bool nb_is_log_level(int level);
/* True between nb_log_setup and nb_log_cleanup. */
ZR_API bool nb_is_log_started(void);

/* Installs (or removes, with null) the line callback. 0, or
 * NB_LOG_ERR_NOT_STARTED. */
ZR_API int nb_set_log_callback(nb_log_callback callback);
/* Size in bytes after which the file is rotated to "<file>.1"; values up to
 * NB_LOG_MIN_ROTATE_SIZE become NB_LOG_MIN_ROTATE_SIZE. */
ZR_API void nb_set_log_max_size(uint32_t bytes);
/* Moves file output to path (as the "log_path" option) and reopens the file.
 * 0; NB_LOG_ERR_NOT_STARTED; NB_LOG_ERR_INVALID for a null or empty path;
 * NB_LOG_ERR_NO_MEMORY; -1 when the directory cannot be created. */
ZR_API int nb_set_log_path(const char* path);
/* Asks the worker to reopen the log file. */
ZR_API void nb_notify_log_path_updated(void);
/* Asks the worker to flush the log file. */
ZR_API void nb_log_flush(void);
/* The directory of the log file (a copy valid until the calling thread's
 * next call). */
ZR_API const char* nb_log_dir(void);
/* The default log directory, "./". */
ZR_API const char* nb_log_default_dir(void);
/* Stores the console switch. */
ZR_API void nb_log_set_console_disabled(bool disabled);
/* Queues an already formatted text for the file. 0, NB_LOG_ERR_NOT_STARTED
 * or NB_LOG_ERR_INVALID for null text. */
ZR_API int nb_log_direct(int level, const char* text);
/* Prints to the console through a 4096-byte buffer (longer text is cut). */
ZR_API void nb_printf(const char* format, ...) ZR_PRINTF(1, 2);
/* Prints "<label> hex: <hex digits>" of up to limit bytes of data, followed
 * by "......" when bytes were left out. */
ZR_API void nb_printf_bytes(const char* label, const void* data, size_t length, size_t limit);

ZR_EXTERN_C_END

#endif /* NB_LOG_H */
