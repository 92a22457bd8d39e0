/*
 * Property reports, their replies and property control.
 */
#include "data_model/data_model_property.h"

#include <string.h>

#include <algorithm>

#include "core/iot_logger.h"
#include "core/zr_iot_impl.h"
#include "nb_util.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "data_model_property";

/* Calls the result callback for every entry, then frees the request. */
void settle(data_model_impl_t* impl, property_request_info_t* request, void* user_data, int result) {
  // The callback gets each entry's data_id, so a report with three items produces three calls with
  // the same user_data and result.
  if (impl->property_report_result_cb) {
    for (int i = 0; i < request->entry_count; ++i) {
      impl->property_report_result_cb(request->entries[i].item.data_id, user_data, result);
    }
  }
  destroy_property_request_info(request);
}

void handle_report_reply(data_model_impl_t* impl, const cJSON* root) {
  data_model_reply_t reply;
  data_model_parse_reply(root, &reply);
  // Success needs a numeric "code" equal to 0. A missing code, or a fraction such as 0.5 (which
  // counts as 1), rejects. The reply is logged before matching, so unmatched replies are logged
  // too.
  int result = reply.has_code && reply.code == 0 ? DATA_MODEL_RESULT_SUCCESS : DATA_MODEL_RESULT_REJECTED;
  IOT_LOGI(kSrc, "report reply: client_token=%s, code=%d, status=%s", reply.client_token, reply.code, reply.status);
  auto& pending = impl->pending_property;
  auto it = std::find_if(pending.begin(), pending.end(), [&](const property_request_info_t* r) {
    return strcmp(r->client_token, reply.client_token) == 0;
  });
  // A token with no pending request, for example one already expired, is ignored.
  if (it == pending.end()) return;
  property_request_info_t* request = *it;
  // Erased before settle frees the request, so the list never holds a freed pointer.
  pending.erase(it);
  settle(impl, request, request->entry_count > 0 ? request->entries[0].user_data : nullptr, result);
}

// Completion of a control reply publish: it only logs and owns no state.
void on_control_reply_published(uint32_t request_id, int error, const char* message, void*) {
  IOT_LOGI(kSrc, "property control reply published, request_id=%u, error=%d, msg=%s", request_id, error,
           message ? message : "");
}

// Hands each controlled item to property_control_cb, then always answers code 0 "ok", whatever the
// callback did.
void handle_control(data_model_impl_t* impl, const cJSON* root) {
  char token[DATA_MODEL_TOKEN_SIZE];
  int count = 0;
  data_model_data_item_t* items = parse_property_control(root, token, sizeof token, &count);
  if (!items) {
    IOT_LOGE(kSrc, "parse property control request failed");
    return;
  }
  if (impl->property_control_cb) {
    // The callback receives the item's data_id and a pointer into items. Both are freed at the end
    // of this function, so the callback must not keep them.
    for (int i = 0; i < count; ++i) impl->property_control_cb(items[i].data_id, &items[i]);
  }
  // impl->text is the instance's message buffer, reused for each reply. If building fails, no
  // reply is sent, but the items are still freed.
  if (build_property_control_reply_json_string(token, impl->text, DATA_MODEL_MAX_MESSAGE_SIZE) != 0) {
    IOT_LOGE(kSrc, "build property control reply failed");
  } else {
    uint32_t id = data_model_publish(DATA_MODEL_PROPERTY_UP_TOPIC, impl->text, strlen(impl->text),
                                     on_control_reply_published, nullptr);
    if (id == 0) IOT_LOGE(kSrc, "publish property control reply failed, ret=%d", static_cast<int>(id));
  }
  data_model_free_data_items(items, count);
}

}  // namespace

// Deep-copies every item with HAL_Malloc.
property_request_info_t* create_property_request_info(const data_model_data_item_t* items, int count,
                                                      void* user_data) {
  if (!items || count < 1) return nullptr;
  auto* request = static_cast<property_request_info_t*>(HAL_Malloc(sizeof(property_request_info_t)));
  if (!request) return nullptr;
  request->entries = static_cast<property_entry_t*>(HAL_Malloc(sizeof(property_entry_t) * count));
  if (!request->entries) {
    HAL_Free(request);
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    // entry_count is raised only after a successful copy, and a failed copy leaves nothing
    // allocated in its item. destroy_property_request_info therefore releases exactly the copied
    // items.
    if (data_model_copy_data_item(&request->entries[i].item, &items[i]) != 0) {
      destroy_property_request_info(request);
      return nullptr;
    }
    request->entries[i].user_data = user_data;
    request->entry_count = i + 1;
  }
  // The token is what a "report_reply" is matched on. create_time_ms becomes the message's
  // "timestamp".
  data_model_generate_client_token(request->client_token, sizeof request->client_token);
  request->create_time_ms = nb_get_timestamp_ms();
  return request;
}

void destroy_property_request_info(property_request_info_t* request) {
  if (!request) return;
  for (int i = 0; i < request->entry_count; ++i) data_model_release_data_item(&request->entries[i].item);
  HAL_Free(request->entries);
  HAL_Free(request);
}

// Each entry adds one member to "params", keyed by its data_id. For example, items temp=25
// (number) and on=true (bool) give "params":{"temp":25,"on":1}.
int build_property_report_json_string(const property_request_info_t* request, char* buffer, size_t size) {
  if (!request) return -3;
  cJSON* root = cJSON_CreateObject();
  if (!root) return -2;
  cJSON* params = nullptr;
  // params is assigned inside the chain, and the loop runs only while ok holds, so params is never
  // null there.
  bool ok = cJSON_AddStringToObject(root, "method", "report") &&
            cJSON_AddStringToObject(root, "clientToken", request->client_token) &&
            data_model_add_uint64(root, "timestamp", request->create_time_ms) &&
            (params = cJSON_AddObjectToObject(root, "params")) != nullptr;
  for (int i = 0; ok && i < request->entry_count; ++i) {
    ok = data_model_add_items_to_object(params, &request->entries[i].item, 1);
  }
  // -2 for any failed member, otherwise 0, or -1 from data_model_print_json when the text does not
  // fit.
  int rc = ok ? data_model_print_json(root, buffer, size) : -2;
  cJSON_Delete(root);
  return rc;
}

// A null token is sent as "". Every failure, including a missing root object, returns -1.
int build_property_control_reply_json_string(const char* client_token, char* buffer, size_t size) {
  cJSON* root = cJSON_CreateObject();
  if (!root) return -1;
  bool ok = cJSON_AddStringToObject(root, "method", "control_reply") &&
            cJSON_AddStringToObject(root, "clientToken", client_token ? client_token : "") &&
            cJSON_AddNumberToObject(root, "code", 0) && cJSON_AddStringToObject(root, "status", "ok");
  int rc = ok ? data_model_print_json(root, buffer, size) : -1;
  cJSON_Delete(root);
  return rc;
}

data_model_data_item_t* parse_property_control(const cJSON* root, char* token, size_t token_size, int* count) {
  *count = 0;
  // The token is read before "params" is checked, so it is filled even when the function returns
  // null.
  data_model_read_string(root, "clientToken", token, token_size);
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
  if (!cJSON_IsObject(params)) {
    IOT_LOGE(kSrc, "property control message missing params field");
    return nullptr;
  }
  // An empty object is rejected here, so a successful return always holds at least one item.
  if (!params->child) {
    IOT_LOGE(kSrc, "property control message params is empty");
    return nullptr;
  }
  return create_data_items_from_json(params, count);
}

namespace {

/* The outcome of a report's publish; false when there is no task. */
bool settle_task(uint32_t request_id, int error, const char* message, report_task* task) {
  if (!task) {
    IOT_LOGE(kSrc, "user data is null, err_code:%d, err_msg:%s", error, message ? message : "");
    return false;
  }
  // Unlike the event path, a successful publish is not logged here.
  if (error != 0) {
    IOT_LOGE(kSrc, "property report publish failed, request_id=%u, error=%d, msg=%s", request_id, error,
             message ? message : "");
  }
  data_model_settle_report(kSrc, task, &data_model_impl_t::pending_property, request_id, error, settle,
                           destroy_property_request_info);
  return true;
}

}  // namespace

// Unlike the event step, this checks nothing. The task must carry impl, request and text, as
// _post_report_task sets them up.
void data_model_impl_do_report_property(void* user_data) {
  auto* task = static_cast<report_task*>(user_data);
  auto* request = static_cast<property_request_info_t*>(task->request);
  data_model_impl_t* impl = task->impl;
  uint32_t id = data_model_publish(DATA_MODEL_PROPERTY_UP_TOPIC, task->text, task->length,
                                   notify_property_report_result, task);
  // A nonzero id means notify_property_report_result will run later with this task.
  if (id != 0) {
    /* From here the publish completion owns the task. */
    task->handed_over = true;
    if (data_model_add_pending(impl, &data_model_impl_t::pending_property, request)) {
      task->request_pending = true;
      // The token is copied while the request still exists, because a reply or an expiry can free
      // the request before the completion runs.
      memcpy(task->token, request->client_token, sizeof task->token);
    } else {
      /* Without a pending entry the reply cannot be matched; the completion
       * still settles the request if the publish fails. */
      IOT_LOGE(kSrc, "pending property queue append failed");
    }
    return;
  }
  IOT_LOGE(kSrc, "publish property report failed immediately (req_id=0)");
  /* Settled here; the loop's free procedure then disposes of the task. */
  settle_task(0, -110, "publish failed immediately", task);
}

// Expired requests go through this file's settle, which reports through property_report_result_cb
// and then frees them.
void data_model_expire_property_reports(data_model_impl_t* impl, uint64_t now) {
  data_model_expire_pending(impl, &data_model_impl_t::pending_property, now, settle);
}

void notify_property_report_result(uint32_t request_id, int error, const char* message, void* user_data) {
  auto* task = static_cast<report_task*>(user_data);
  // The task is freed only when settle_task received one.
  if (settle_task(request_id, error, message, task)) data_model_free_report_task(task);
}


// Runs for each message on the property down topic and dispatches "report_reply" and "control";
// any other method is dropped silently.
void data_model_on_receive_property_message(const char* topic, const uint8_t* payload, size_t length, int qos,
                                            void* user_data) {
  auto* impl = static_cast<data_model_impl_t*>(user_data);
  if (!impl) return;
  if (!payload || length == 0) {
    IOT_LOGW(kSrc, "property message payload is empty");
    return;
  }
  // Receives the parser's position text, cut to fit 40 bytes.
  char error_at[40];
  cJSON* root = data_model_parse_payload(payload, length, error_at, sizeof error_at);
  if (!root) {
    IOT_LOGE(kSrc, "parse property message json failed: %s", error_at);
    return;
  }
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(root, "method");
  if (!cJSON_IsString(method) || !method->valuestring) {
    IOT_LOGE(kSrc, "property message missing method field");
  } else if (strcmp(method->valuestring, "report_reply") == 0) {
    handle_report_reply(impl, root);
  } else if (strcmp(method->valuestring, "control") == 0) {
    handle_control(impl, root);
  }
  // Deleted after dispatch. Both handlers copy out what they keep (token, items) before this
  // point.
  cJSON_Delete(root);
}
