/*
 * Event reports and their replies. The builder is pure; the loop step, the
 * publish completion and the down topic handler run on the SDK's loop.
 */
#ifndef DATA_MODEL_DATA_MODEL_EVENT_H
#define DATA_MODEL_DATA_MODEL_EVENT_H

#include <stddef.h>
#include <stdint.h>

#include "data_model/zr_iot_data_model_impl.h"

/* New request with a fresh client token, the current time and one entry per
 * event (identifier, type, deep-copied items, user_data; an event without
 * items or whose items cannot be copied gets none), or null. */
event_request_info_t* create_event_request_info(const zr_iot_data_model_event_t* events, int count, void* user_data);
/* Frees the entries and the request. Null ignored. */
void destroy_event_request_info(event_request_info_t* request);

/* The "event_post" of the request's first event into buffer. 0; -3 null
 * request; -2 no JSON object; -1 does not fit into size bytes. */
int build_event_report_json_string(const event_request_info_t* request, char* buffer, size_t size);

/* Loop step, publish completion (user data: the report_task) and the event
 * down topic handler (user data: the instance). */
void data_model_impl_do_report_event(void* user_data);
/* Settles the pending event reports whose reply deadline has passed with
 * DATA_MODEL_RESULT_NO_RESPONSE. Loop thread. */
void data_model_expire_event_reports(data_model_impl_t* impl, uint64_t now);
void notify_event_report_result(uint32_t request_id, int error, const char* message, void* user_data);
void data_model_on_receive_event_message(const char* topic, const uint8_t* payload, size_t length, int qos,
                                         void* user_data);

#endif /* DATA_MODEL_DATA_MODEL_EVENT_H */
