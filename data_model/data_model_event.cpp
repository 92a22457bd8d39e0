/*
 * Event reports ("event_post") and the cloud's "event_reply".
 */
#include "data_model/data_model_event.h"

#include <string.h>

#include <algorithm>

#include "core/iot_logger.h"
#include "core/zr_iot_impl.h"
#include "nb_util.h"
#include "zr_hal.h"

namespace {

// Log source tag for every message from this file; also passed to data_model_settle_report.
const char* const kSrc = "data_model_event";

// Maps an event type to the "type" text of "event_post". Any value other than alert or fault,
// including an unknown one, is sent as "info".
const char* event_type_text(unsigned int type) {
  switch (type) {
    case EVENT_TYPE_ALERT:
      return "alert";
    case EVENT_TYPE_FAULT:
      return "fault";
    default:
      return "info";
  }
}

// Reports the same result for every entry through event_report_result_cb, then frees the request
// even when no callback is set. The caller must already have removed the request from the pending
// list, because the request is gone when this returns.
void settle(data_model_impl_t* impl, event_request_info_t* request, void* user_data, int result) {
  if (impl->event_report_result_cb) {
    for (int i = 0; i < request->entry_count; ++i) {
      impl->event_report_result_cb(request->entries[i].event_id, user_data, result);
    }
  }
  destroy_event_request_info(request);
}

// Matches a reply to its pending request by client token. A token that matches nothing, for
// example one already expired or settled, is only logged. Any nonzero code rejects, including the
// -1 that data_model_parse_reply gives when "code" is missing.
void handle_event_reply(data_model_impl_t* impl, const cJSON* root) {
  data_model_reply_t reply;
  data_model_parse_reply(root, &reply);
  auto& pending = impl->pending_event;
  auto it = std::find_if(pending.begin(), pending.end(), [&](const event_request_info_t* r) {
    return strcmp(r->client_token, reply.client_token) == 0;
  });
  if (it != pending.end()) {
    event_request_info_t* request = *it;
    // Removing the request before settling keeps the list from holding a pointer to a freed
    // request.
    pending.erase(it);
    // create_event_request_info gives every entry the same user_data, so entry 0 stands for all of
    // them.
    settle(impl, request, request->entry_count > 0 ? request->entries[0].user_data : nullptr,
           reply.code != 0 ? DATA_MODEL_RESULT_REJECTED : DATA_MODEL_RESULT_SUCCESS);
  }
  IOT_LOGI(kSrc, "event reply: client_token=%s, code=%d, status=%s", reply.client_token, reply.code, reply.status);
}

}  // namespace

// Allocates the request and its entry array with HAL_Malloc; each is freed again if a later step
// fails.
event_request_info_t* create_event_request_info(const zr_iot_data_model_event_t* events, int count, void* user_data) {
  if (!events || count < 1) return nullptr;
  auto* request = static_cast<event_request_info_t*>(HAL_Malloc(sizeof(event_request_info_t)));
  if (!request) return nullptr;
  request->entries = static_cast<event_entry_t*>(HAL_Malloc(sizeof(event_entry_t) * count));
  if (!request->entries) {
    HAL_Free(request);
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    event_entry_t* entry = &request->entries[i];
    request->entry_count = i + 1;
    if (events[i].event_id) {
      entry->event_id = data_model_strdup(events[i].event_id);
      if (!entry->event_id) {
        destroy_event_request_info(request);
        return nullptr;
      }
    }
    entry->type = events[i].type;
    // Items that are absent or cannot be copied leave data null and data_num 0, so the event is
    // still reported, only without "params".
    entry->data = data_model_dup_data_items(events[i].data, events[i].data_num);
    entry->data_num = entry->data ? events[i].data_num : 0;
    entry->user_data = user_data;
  }
  // The token is what an "event_reply" is matched on. create_time_ms is sent as the message's
  // "timestamp".
  data_model_generate_client_token(request->client_token, sizeof request->client_token);
  request->create_time_ms = nb_get_timestamp_ms();
  return request;
}

void destroy_event_request_info(event_request_info_t* request) {
  if (!request) return;
  // Walks only up to entry_count, which counts the entries create_event_request_info reached.
  for (int i = 0; i < request->entry_count; ++i) {
    HAL_Free(request->entries[i].event_id);
    data_model_free_data_items(request->entries[i].data, request->entries[i].data_num);
  }
  HAL_Free(request->entries);
  HAL_Free(request);
}

// Only the first entry goes into the message, but settle still reports the outcome for every
// entry. Failed JSON building gives -2; otherwise the result of data_model_print_json is returned
// (0, or -1 when the text does not fit).
int build_event_report_json_string(const event_request_info_t* request, char* buffer, size_t size) {
  if (!request || request->entry_count < 1) return -3;
  const event_entry_t* event = &request->entries[0];
  cJSON* root = cJSON_CreateObject();
  if (!root) return -2;
  // The && chain stops at the first member that fails to add, and rc then becomes -2.
  bool ok = cJSON_AddStringToObject(root, "method", "event_post") &&
            cJSON_AddStringToObject(root, "clientToken", request->client_token) &&
            cJSON_AddStringToObject(root, "version", "1.0") &&
            cJSON_AddStringToObject(root, "eventId", event->event_id ? event->event_id : "") &&
            cJSON_AddStringToObject(root, "type", event_type_text(event->type)) &&
            data_model_add_uint64(root, "timestamp", request->create_time_ms);
  // "params" is left out entirely when the event has no items.
  if (ok && event->data_num > 0 && event->data) {
    cJSON* params = cJSON_AddObjectToObject(root, "params");
    ok = params && data_model_add_items_to_object(params, event->data, event->data_num);
  }
  int rc = ok ? data_model_print_json(root, buffer, size) : -2;
  cJSON_Delete(root);
  return rc;
}

namespace {

/* The outcome of a report's publish; false when there is no task. */
bool settle_task(uint32_t request_id, int error, const char* message, report_task* task) {
  // Without a task there is nothing to settle, so the caller must not free anything.
  if (!task) {
    IOT_LOGE(kSrc, "user data is null");
    return false;
  }
  if (error == 0) {
    IOT_LOGI(kSrc, "event report published successfully, request_id=%u", request_id);
  } else {
    IOT_LOGE(kSrc, "event report publish failed, request_id=%u, error=%d, msg=%s", request_id, error,
             message ? message : "");
  }
  // The shared helper gets this file's pending list and its settle and destroy procedures.
  data_model_settle_report(kSrc, task, &data_model_impl_t::pending_event, request_id, error, settle,
                           destroy_event_request_info);
  return true;
}

}  // namespace

void data_model_impl_do_report_event(void* user_data) {
  auto* task = static_cast<report_task*>(user_data);
  auto* request = static_cast<event_request_info_t*>(task->request);
  data_model_impl_t* impl = task->impl;
  // The task pointer itself is dereferenced above, so only its fields are checked here.
  if (!impl || !request || !task->text) {
    IOT_LOGE(kSrc, "impl:%p, report_task:%p, report_json_stris:%p, report_request:%p is null",
             static_cast<void*>(impl), static_cast<void*>(task), static_cast<void*>(task->text),
             static_cast<void*>(request));
    return;
  }
  // A nonzero id means the publish was accepted and notify_event_report_result will later run with
  // this task.
  uint32_t id = data_model_publish(DATA_MODEL_EVENT_UP_TOPIC, task->text, task->length, notify_event_report_result, task);
  if (id != 0) {
    /* From here the publish completion owns the task. */
    task->handed_over = true;
    // The pending entry is what lets handle_event_reply find the request. The token is also copied
    // into the task while the request still exists, because a reply or an expiry can free the
    // request before the publish completion runs.
    if (data_model_add_pending(impl, &data_model_impl_t::pending_event, request)) {
      task->request_pending = true;
      memcpy(task->token, request->client_token, sizeof task->token);
    } else {
      IOT_LOGE(kSrc, "pending event queue append failed");
    }
    return;
  }
  // An immediate failure goes through the same settling path as a failed completion, with request
  // id 0. The task is not freed here.
  IOT_LOGE(kSrc, "publish event report failed immediately (req_id=0)");
  /* Settled here; the loop's free procedure then disposes of the task. */
  settle_task(0, -110, "publish failed immediately", task);
}

// Uses this file's settle, so expired requests report through event_report_result_cb and are then
// freed.
void data_model_expire_event_reports(data_model_impl_t* impl, uint64_t now) {
  data_model_expire_pending(impl, &data_model_impl_t::pending_event, now, settle);
}

void notify_event_report_result(uint32_t request_id, int error, const char* message, void* user_data) {
  auto* task = static_cast<report_task*>(user_data);
  // The task is freed only when settle_task actually had one.
  if (settle_task(request_id, error, message, task)) data_model_free_report_task(task);
}


// Runs for each message on the event down topic. Only "event_reply" is acted on; any other method
// is dropped silently.
void data_model_on_receive_event_message(const char* topic, const uint8_t* payload, size_t length, int qos,
                                         void* user_data) {
  auto* impl = static_cast<data_model_impl_t*>(user_data);
  if (!impl) return;
  if (!payload || length == 0) {
    IOT_LOGW(kSrc, "event message payload is empty");
    return;
  }
  // Receives the parser's position text, cut to fit 40 bytes.
  char error_at[40];
  cJSON* root = data_model_parse_payload(payload, length, error_at, sizeof error_at);
  if (!root) {
    IOT_LOGE(kSrc, "parse event message json failed: %s", error_at);
    return;
  }
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(root, "method");
  if (!cJSON_IsString(method) || !method->valuestring) {
    IOT_LOGE(kSrc, "event message missing method field");
  } else if (strcmp(method->valuestring, "event_reply") == 0) {
    handle_event_reply(impl, root);
  }
  // root is deleted on every path that parsed it; reply data was already copied out into fixed
  // buffers.
  cJSON_Delete(root);
}
