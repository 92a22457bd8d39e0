/*
 * Actions: the cloud's "action" invocation and the device's "action_reply".
 * The parser and builder are pure; the handler runs on the SDK's loop.
 */
#ifndef DATA_MODEL_DATA_MODEL_ACTION_H
#define DATA_MODEL_DATA_MODEL_ACTION_H

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "data_model/zr_iot_data_model_impl.h"

/* New action record from the payload of an "action" message (text[0..length),
 * already known to parse): "actionId", "clientToken", the exact
 * "timestamp" cut to 32 bits (now_seconds when absent or not a number) and
 * the "params" items; outputs 0 and null. Null when it cannot be built
 * (logged). */
zr_iot_data_model_action_t* create_action_from_json(const char* text, size_t length, uint32_t now_seconds);
/* Frees the identifiers, the input items and the record; the output items
 * stay the callback owner's. Null ignored. */
void destroy_action(zr_iot_data_model_action_t* action);

/* {"method":"action_reply","clientToken","code","status","response"} into
 * buffer. 0; -1 does not fit or no memory. */
int build_action_reply_json_string(const zr_iot_data_model_action_t* action, int code, char* buffer, size_t size);

/* Handler of the action down topic; user data: the instance. */
void data_model_on_receive_action_message(const char* topic, const uint8_t* payload, size_t length, int qos,
                                          void* user_data);

#endif /* DATA_MODEL_DATA_MODEL_ACTION_H */
