/*
 * Properties: the report message and its reply, property control and the
 * control reply. The builders and parsers are pure; the loop step, the
 * publish completion and the down topic handler run on the SDK's loop.
 */
#ifndef DATA_MODEL_DATA_MODEL_PROPERTY_H
#define DATA_MODEL_DATA_MODEL_PROPERTY_H

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "data_model/zr_iot_data_model_impl.h"

/* New request with a fresh client token, the current time and one entry per
 * item (deep copy plus user_data), or null (invalid input, no memory). */
property_request_info_t* create_property_request_info(const data_model_data_item_t* items, int count,
                                                      void* user_data);
/* Frees the entries and the request. Null ignored. */
void destroy_property_request_info(property_request_info_t* request);

/* {"method":"report","clientToken","timestamp","params"} into buffer. 0; -3
 * null request; -2 no JSON object; -1 does not fit into size bytes. */
int build_property_report_json_string(const property_request_info_t* request, char* buffer, size_t size);
/* {"method":"control_reply","clientToken","code":0,"status":"ok"}; 0 or -1. */
int build_property_control_reply_json_string(const char* client_token, char* buffer, size_t size);
/* Items of a parsed "control" message (its "params" object, at least one
 * member) with its "clientToken" (at most 63 characters, "" when absent)
 * copied into token; null with *count 0 when "params" is missing, not an
 * object or empty (logged). */
data_model_data_item_t* parse_property_control(const cJSON* root, char* token, size_t token_size, int* count);

/* Loop step of a report: publishes the task's text. user_data: report_task. */
void data_model_impl_do_report_property(void* user_data);
/* Settles the pending property reports whose reply deadline has passed with
 * DATA_MODEL_RESULT_NO_RESPONSE. Loop thread. */
void data_model_expire_property_reports(data_model_impl_t* impl, uint64_t now);
/* Publish completion of a report; user data: the report_task. */
void notify_property_report_result(uint32_t request_id, int error, const char* message, void* user_data);
/* Handler of the property down topic; user data: the instance. */
void data_model_on_receive_property_message(const char* topic, const uint8_t* payload, size_t length, int qos,
                                            void* user_data);

#endif /* DATA_MODEL_DATA_MODEL_PROPERTY_H */
