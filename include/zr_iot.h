/*
 * SDK core: initialisation and shutdown of the library, the SDK version, the
 * experiment (tuning) API, dynamic registration and the server-synchronised
 * clock.
 *
 * Every function checks its arguments on the caller's thread, copies what it
 * needs and posts a task to the SDK's "iot" message loop; its immediate result
 * only says whether the request was accepted. Callbacks run on the loop
 * thread. None of these functions may be called from inside an SDK callback
 * (zr_iot_deinit would wait for itself), and zr_iot_init / zr_iot_deinit must
 * not run concurrently with each other or with other SDK calls.
 */
#ifndef ZR_IOT_H
#define ZR_IOT_H

#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Results of the SDK core functions. */
#define ZR_IOT_OK 0
#define ZR_IOT_ERR_FAILED (-1)          /* failure: the audio/video channel layer, or deinit on the loop thread */
#define ZR_IOT_ERR_NO_MEMORY (-2)       /* out of memory, or posting a task failed */
#define ZR_IOT_ERR_INVALID (-3)         /* invalid parameter */
#define ZR_IOT_ERR_NOT_INIT (-4)        /* not initialised */
#define ZR_IOT_ERR_ALREADY_INIT (-5)    /* already initialised */
#define ZR_IOT_ERR_POST_FAILED (-9)     /* posting the task failed (init, experiment API) */
#define ZR_IOT_ERR_DYNREG_BUSY (-20)    /* a dynamic registration is in flight */
#define ZR_IOT_ERR_TIME_NOT_SYNC (-30)  /* server time not synchronised yet */

/* Longest storage path, region, method name and login field, in characters. */
#define ZR_IOT_MAX_PARAM_LENGTH 256

/* Receives every SDK log line that passes the level filter. level: 1 error,
 * 2 warning, 3 information, 4 lowest level. The line is valid during the call
 * only. Runs on the thread that logged. */
typedef void (*zr_iot_log_callback_t)(int level, const char* line);

/* Connection events: 0 online, 1 offline, 2 reconnecting. The second argument
 * is always a null pointer. Runs on the loop thread. */
typedef void (*zr_iot_event_callback_t)(int event, ...);

/* Result of an asynchronous request: code 0 or a negative error, a short
 * fixed message (may be null), and request-specific data (may be null). Valid
 * during the call only. Runs on the loop thread. */
typedef void (*zr_iot_result_callback_t)(int code, const char* message, void* data);

/* Initialisation parameters; read during zr_iot_init only. */
typedef struct zr_iot_init_params_s {
  const char* storage_path;               /* may be null; at most 256 characters */
  int log_level;                          /* 1 errors, 2 warnings+, 3 information+, 4 everything; other: 3 */
  zr_iot_log_callback_t log_callback;     /* may be null */
  zr_iot_event_callback_t event_callback; /* may be null */
  const char* region;                     /* null, "", "china", "ap-guangzhou", "us-east", "europe", "ap-bangkok" */
} zr_iot_init_params_t;

/* Device identity. For login: product id, device name (the device id) and
 * device secret, each at most 256 characters. For dynamic registration:
 * product id and device id of 1..63 characters and the product secret of
 * 16..63 characters. */
typedef struct zr_iot_device_info_s {
  const char* product_id;
  const char* device_id;
  const char* secret;
} zr_iot_device_info_t;

/* Starts the SDK: creates the "iot" loop and the audio/video channel layer,
 * then brings up the modules in a task. 0 accepted; -3 invalid parameters
 * (null, a storage path or region longer than 256 characters, an unknown
 * region); -5 already initialised; -2 out of memory or the loop could not be
 * created; -1 the audio/video channel layer failed; -9 posting failed. */
ZR_API int zr_iot_init(const zr_iot_init_params_t* params);

/* Tears every module down and stops the loop; returns when done. AI talk,
 * calls and monitoring and the data model, when still initialised, are
 * stopped first through their own deinit; their later calls report not
 * initialised. The last metrics and log lines are uploaded first: while such
 * an upload is under way this waits for it, at most about 2 s. Tasks still
 * queued are disposed of without running. 0; -4 not initialised; -20 a
 * dynamic registration is in flight; -2 out of memory or posting failed; -1
 * called on the loop thread (from inside an SDK callback), where it would
 * wait for itself. */
ZR_API int zr_iot_deinit(void);

/* "2.9.320". Any thread. */
ZR_API const char* zr_iot_get_sdk_version(void);

/* Server-synchronised wall-clock milliseconds. 0 with *ms set; -3 null
 * pointer; -30 not synchronised yet. Any thread. */
ZR_API int zr_iot_get_ntp_time(uint64_t* ms);

/* Tuning calls by name: "set_expected_av_params", "disable_audio_decoding",
 * "enable_cloud_proxy", "set_source_av_params", "set_kp_miniapp_flavor",
 * "set_mqtt_custom_params". params is the method's text (JSON or a name),
 * may be null. callback (may be null) receives (0, null, null) or (error,
 * error text, null); an unknown method gives (-3, "unknown method", null).
 * 0 accepted; -3 invalid (method null, empty or longer than 256 characters);
 * -4 not initialised; -2 out of memory; -9 posting failed. */
ZR_API int zr_iot_call_experiment_api(const char* method, const char* params, zr_iot_result_callback_t callback);

/* Obtains the device secret from the product secret. callback (required)
 * reports once: (0, null, device secret text) or (error, message, null).
 * 0 accepted; -3 invalid; -4 not initialised; -20 one is already in flight;
 * -2 out of memory or posting failed. */
ZR_API int zr_iot_dynamic_register(const zr_iot_device_info_t* info, zr_iot_result_callback_t callback);

ZR_EXTERN_C_END

#endif /* ZR_IOT_H */
