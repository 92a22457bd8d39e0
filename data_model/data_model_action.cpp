/*
 * Actions invoked by the cloud: parsed, handed to the application's action
 * callback at once, and answered with the callback's result.
 */
#include "data_model/data_model_action.h"

#include <string.h>

#include "core/iot_logger.h"
#include "core/zr_iot_impl.h"
#include "nb_util.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "data_model_action";

// An absent or non-string member counts as success and leaves *out as it was; only a failed copy
// returns false.
bool dup_string_member(const cJSON* root, const char* key, const char** out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (!cJSON_IsString(item) || !item->valuestring) return true;
  *out = data_model_strdup(item->valuestring);
  return *out != nullptr;
}

}  // namespace

zr_iot_data_model_action_t* create_action_from_json(const char* text, size_t length, uint32_t now_seconds) {
  char error_at[40];
  // The payload is parsed as a whole here, while the method check in the handler has already
  // parsed it once.
  cJSON* root = data_model_parse_payload(reinterpret_cast<const uint8_t*>(text), length, error_at, sizeof error_at);
  if (!root) {
    IOT_LOGE(kSrc, "parse action json failed: %s", error_at);
    return nullptr;
  }
  auto* action = static_cast<zr_iot_data_model_action_t*>(HAL_Malloc(sizeof(zr_iot_data_model_action_t)));
  // The && chain stops at the first failure, so clientToken is copied only after actionId
  // succeeded, and a null record skips both.
  bool ok = action && dup_string_member(root, "actionId", &action->action_id) &&
            dup_string_member(root, "clientToken", &action->token);
  if (ok) {
    uint64_t timestamp = 0;
    /* The cloud's value is read from its digits so that large values keep
     * every bit; the record holds its low 32 bits. */
    if (cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(root, "timestamp")) &&
        data_model_read_uint64(text, length, "timestamp", &timestamp)) {
      // Only the low 32 bits survive the cast, so a timestamp of 4294967297 (2^32 + 1) is stored
      // as 1.
      action->timestamp = static_cast<uint32_t>(timestamp);
    } else {
      action->timestamp = now_seconds;
    }
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
    // Only a non-empty params object produces input items, and a null result from the item builder
    // fails the whole action.
    if (cJSON_IsObject(params) && params->child) {
      action->input_data = create_data_items_from_json(params, &action->input_data_num);
      ok = action->input_data != nullptr;
    }
  }
  // The tree can be freed before the record is returned, because every string and item in the
  // record is its own copy.
  cJSON_Delete(root);
  if (!ok) {
    // destroy_action accepts the partly built record as well as a null one from a failed
    // allocation.
    destroy_action(action);
    return nullptr;
  }
  return action;
}

void destroy_action(zr_iot_data_model_action_t* action) {
  if (!action) return;
  HAL_Free(const_cast<char*>(action->action_id));
  HAL_Free(const_cast<char*>(action->token));
  data_model_free_data_items(action->input_data, action->input_data_num);
  HAL_Free(action);
}

int build_action_reply_json_string(const zr_iot_data_model_action_t* action, int code, char* buffer, size_t size) {
  cJSON* root = cJSON_CreateObject();
  if (!root) return -1;
  // Without a record or token, the reply carries an empty clientToken.
  const char* token = action && action->token ? action->token : "";
  cJSON* response = nullptr;
  // response is captured inside the chain so that the output items can be added to it below.
  bool ok = cJSON_AddStringToObject(root, "method", "action_reply") &&
            cJSON_AddStringToObject(root, "clientToken", token) && cJSON_AddNumberToObject(root, "code", code) &&
            cJSON_AddStringToObject(root, "status", code == 0 ? "success" : "action execution failed") &&
            (response = cJSON_AddObjectToObject(root, "response")) != nullptr;
  // Outputs are added only when the callback set both a positive count and an array; otherwise
  // response stays an empty object.
  if (ok && action && action->output_data_num > 0 && action->output_data) {
    ok = data_model_add_items_to_object(response, action->output_data, action->output_data_num);
  }
  // A serialised reply longer than size - 1 characters gives -1, and the caller then publishes
  // nothing.
  int rc = ok ? data_model_print_json(root, buffer, size) : -1;
  cJSON_Delete(root);
  return rc;
}

void data_model_on_receive_action_message(const char* topic, const uint8_t* payload, size_t length, int qos,
                                          void* user_data) {
  auto* impl = static_cast<data_model_impl_t*>(user_data);
  if (!impl) return;
  if (!payload || length == 0) {
    IOT_LOGW(kSrc, "action message payload is empty");
    return;
  }
  char error_at[40];
  // This parse serves only to check that method is "action"; the tree is dropped again before the
  // record is built.
  cJSON* root = data_model_parse_payload(payload, length, error_at, sizeof error_at);
  if (!root) {
    IOT_LOGE(kSrc, "parse action message json failed: %s", error_at);
    return;
  }
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(root, "method");
  bool is_action = false;
  if (!cJSON_IsString(method) || !method->valuestring) {
    IOT_LOGE(kSrc, "action message missing method field");
  } else if (strcmp(method->valuestring, "action") != 0) {
    IOT_LOGW(kSrc, "action message method not match: %s", method->valuestring);
  } else {
    is_action = true;
  }
  cJSON_Delete(root);
  if (!is_action) return;

  // The fallback timestamp is the current time in whole seconds: for example, 1700000123456 ms
  // becomes 1700000123.
  zr_iot_data_model_action_t* action = create_action_from_json(reinterpret_cast<const char*>(payload), length,
                                                               static_cast<uint32_t>(nb_get_timestamp_ms() / 1000));
  if (!action) {
    IOT_LOGE(kSrc, "create action from json failed");
    return;
  }
  IOT_LOGI(kSrc, "action parsed: action_id=%s, token=%s, input_data_num=%d",
           action->action_id ? action->action_id : "", action->token ? action->token : "", action->input_data_num);
  // Without an action callback, the reply reports code 0 and status "success".
  int result = 0;
  if (impl->action_cb) {
    result = impl->action_cb(action->action_id, action);
    IOT_LOGI(kSrc, "action callback executed, action_id=%s, result=%d", action->action_id ? action->action_id : "",
             result);
  }
  // The reply is built in the instance's shared text buffer, bounded by
  // DATA_MODEL_MAX_MESSAGE_SIZE.
  if (build_action_reply_json_string(action, result, impl->text, DATA_MODEL_MAX_MESSAGE_SIZE) == 0) {
    if (data_model_publish(DATA_MODEL_ACTION_UP_TOPIC, impl->text, strlen(impl->text), nullptr, nullptr) == 0) {
      IOT_LOGE(kSrc, "publish action reply failed");
    }
  } else {
    IOT_LOGE(kSrc, "build action reply failed");
  }
  // The record that was passed to the callback is freed here, so the callback must not keep the
  // pointer.
  destroy_action(action);
}
