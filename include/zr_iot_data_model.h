/*
 * The device's thing data model: property reports and property control,
 * event reports and action invocations, exchanged with the cloud as JSON on
 * the "$thing" topics of the logged-in device.
 *
 * Start the module after a successful login (it takes the product id and
 * device name of that login) and stop it before zr_iot_deinit. The public
 * calls may be called from any thread; they copy what they need and post a
 * task to the SDK's loop. Every callback runs on the SDK's loop thread;
 * strings and items handed to a callback are valid only during the call.
 */
#ifndef ZR_IOT_DATA_MODEL_H
#define ZR_IOT_DATA_MODEL_H

#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Value types of a data item; the numbers are part of the interface. */
typedef enum {
  DATA_TYPE_BOOL = 0,   /* bool_value, 0 or 1 */
  DATA_TYPE_INT = 1,    /* int_value */
  DATA_TYPE_FLOAT = 2,  /* float_value */
  DATA_TYPE_STRING = 3, /* string_value, may be null */
  DATA_TYPE_ENUM = 4,   /* enum_value */
  DATA_TYPE_TIME = 5    /* time_value */
} data_model_data_type_t;

typedef union {
  uint8_t bool_value;
  int32_t int_value;
  double float_value;
  char* string_value;
  uint32_t enum_value;
  uint32_t time_value;
} data_model_data_value_t;

/* One named value. An item owns data_id and, for DATA_TYPE_STRING, its
 * string value. Arrays of items are contiguous with a separate count. */
typedef struct {
  char* data_id;
  data_model_data_type_t data_type;
  data_model_data_value_t value;
} data_model_data_item_t;

/* Event types. */
#define EVENT_TYPE_INFO 0
#define EVENT_TYPE_ALERT 1
#define EVENT_TYPE_FAULT 2

/* An event to report: identifier, type (EVENT_TYPE_*), and its parameters. */
typedef struct {
  const char* event_id;
  unsigned int type;
  int data_num;
  data_model_data_item_t* data;
} zr_iot_data_model_event_t;

/* An action invocation from the cloud. timestamp is the cloud's value
 * (normally seconds) cut to its low 32 bits, or the current time in seconds
 * when the cloud gave none. The output parameters start as 0 and null; the
 * action callback may point them at items it owns, which must stay valid
 * until the callback has returned (the module copies them into the reply and
 * does not free them). */
typedef struct {
  const char* action_id;
  const char* token;
  uint32_t timestamp;
  int input_data_num;
  data_model_data_item_t* input_data;
  int output_data_num;
  data_model_data_item_t* output_data;
} zr_iot_data_model_action_t;

/* Report results given to the report result callbacks. */
#define DATA_MODEL_RESULT_SUCCESS 0       /* the cloud acknowledged with code 0 */
#define DATA_MODEL_RESULT_REJECTED 1      /* nonzero or missing code, or the publish failed */
#define DATA_MODEL_RESULT_NO_RESPONSE 2   /* no reply from the cloud within 30 s of the publish */
#define DATA_MODEL_RESULT_LOCAL_TIMEOUT 3 /* the publish failed before it started */

/* Once per reported item when its report is settled: the item's data_id,
 * the report's user_data and a DATA_MODEL_RESULT_* code. */
typedef void (*zr_iot_property_report_result_cb)(const char* data_id, void* user_data, int result);
/* Once per item of a property control message, in document order. */
typedef void (*zr_iot_property_control_cb)(const char* data_id, const data_model_data_item_t* item);
/* Once per reported event when its report is settled. */
typedef void (*zr_iot_event_report_result_cb)(const char* event_id, void* user_data, int result);
/* Once per action invocation; runs the action and returns its result (0
 * success), which goes into the reply's "code". */
typedef int (*zr_iot_action_cb)(const char* action_id, zr_iot_data_model_action_t* action);

/* Results of the public calls. */
#define ZR_IOT_DATA_MODEL_OK 0
#define ZR_IOT_DATA_MODEL_ERR_FAILED (-1)       /* message over 5120 bytes, or instance allocation failed */
#define ZR_IOT_DATA_MODEL_ERR_NO_MEMORY (-2)
#define ZR_IOT_DATA_MODEL_ERR_INVALID (-3)
#define ZR_IOT_DATA_MODEL_ERR_NOT_INIT (-4)     /* not initialised, or no device identity */
#define ZR_IOT_DATA_MODEL_ERR_ALREADY_INIT (-5)
#define ZR_IOT_DATA_MODEL_ERR_POST_FAILED (-9)

/* Starts the module for the logged-in device and subscribes its three down
 * topics. Any callback may be null. 0; -5 already initialised; -4 the SDK is
 * not initialised or has no product id / device name; -1 allocation failed;
 * -9 the subscribe task could not be posted (the module stays initialised).
 * Any thread. */
ZR_API int zr_iot_data_model_init(zr_iot_property_report_result_cb property_report_result_cb,
                                  zr_iot_property_control_cb property_control_cb,
                                  zr_iot_event_report_result_cb event_report_result_cb, zr_iot_action_cb action_cb);

/* Stops the module: unsubscribes the down topics in a task. Reports still in
 * flight finish in the background. 0; -4 not initialised; -9 the task could
 * not be posted (the module is stopped anyway, its topics stay subscribed).
 * Any thread. */
ZR_API int zr_iot_data_model_deinit(void);

/* Reports count items (deep-copied; the caller keeps its array) in one
 * message; the results come once per item through the property report
 * result callback with user_data. 0 queued; -4 not initialised; -3 null
 * items or count below 1; -2 out of memory; -1 the message exceeds 5120
 * bytes; -9 posting failed. Any thread. */
ZR_API int zr_iot_data_model_report_property(const data_model_data_item_t* items, int count, void* user_data);

/* Reports events (deep-copied). The message describes the first event; the
 * result comes once per event of the call through the event report result
 * callback with user_data. Results as zr_iot_data_model_report_property.
 * Any thread. */
ZR_API int zr_iot_data_model_report_event(const zr_iot_data_model_event_t* events, int count, void* user_data);

ZR_EXTERN_C_END

#endif /* ZR_IOT_DATA_MODEL_H */
