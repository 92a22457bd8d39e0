/*
 * The data model instance: lifecycle, topics and down topic subscriptions.
 */
#include "data_model/zr_iot_data_model_impl.h"

#include <stdio.h>

#include <new>

#include "core/iot_logger.h"
#include "core/zr_iot_impl.h"
#include "data_model/data_model_action.h"
#include "data_model/data_model_event.h"
#include "data_model/data_model_property.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_data_model_impl";

void format_topic(char* out, const char* pattern, const char* product_id, const char* device_name) {
  int n = snprintf(out, DATA_MODEL_MAX_TOPIC_LENGTH + 1, pattern, product_id, device_name);
  /* A topic that would be cut is unusable: leave it empty. */
  if (n < 0 || n > DATA_MODEL_MAX_TOPIC_LENGTH) out[0] = '\0';
}

void free_impl(data_model_impl_t* impl) {
  for (property_request_info_t* r : impl->pending_property) destroy_property_request_info(r);
  for (event_request_info_t* r : impl->pending_event) destroy_event_request_info(r);
  HAL_Free(impl->text);
  delete impl;
}

/* Incoming messages reach the instance only while it is the running one:
 * an unsubscribe takes effect later than deinit, and a message routed in
 * between must not reach an instance that may already be freed. */
template <mqtt_message_cb Handler>
void _route_message(const char* topic, const uint8_t* payload, size_t length, int qos, void* user_data) {
  data_model_impl_t* impl = data_model_acquire_instance();
  if (impl && impl == user_data) Handler(topic, payload, length, qos, impl);
  zr_iot_data_model_impl_unref(impl);
}

}  // namespace

data_model_impl_t* zr_iot_data_model_impl_alloc(const char* product_id, const char* device_name) {
  auto* impl = new (std::nothrow) data_model_impl_t{};
  if (!impl) return nullptr;
  impl->ref_count = 1;
  impl->text = static_cast<char*>(HAL_Malloc(DATA_MODEL_MAX_MESSAGE_SIZE));
  if (!impl->text) {
    IOT_LOGE(kSrc, "json_format_string_buff alloc failed");
    delete impl;
    return nullptr;
  }
  const char* pid = product_id ? product_id : "";
  const char* dev = device_name ? device_name : "";
  if (pid[0] != '\0' && dev[0] != '\0') {
    format_topic(impl->property_up, "$thing/up/property/%s/%s", pid, dev);
    format_topic(impl->property_down, "$thing/down/property/%s/%s", pid, dev);
    format_topic(impl->event_up, "$thing/up/event/%s/%s", pid, dev);
    format_topic(impl->event_down, "$thing/down/event/%s/%s", pid, dev);
    format_topic(impl->action_up, "$thing/up/action/%s/%s", pid, dev);
    format_topic(impl->action_down, "$thing/down/action/%s/%s", pid, dev);
  }
  return impl;
}

data_model_impl_t* zr_iot_data_model_impl_ref(data_model_impl_t* impl) {
  if (impl) HAL_AtomicIncLong(&impl->ref_count);
  return impl;
}

int zr_iot_data_model_impl_unref(data_model_impl_t* impl) {
  if (!impl) return 0;
  int32_t left = HAL_AtomicDecLong(&impl->ref_count);
  if (left == 0) {
    free_impl(impl);
    IOT_LOGI(kSrc, "data model impl freed");
  }
  return left;
}

void data_model_impl_do_subscribe_topics(data_model_impl_t* impl) {
  if (!impl) return;
  zr_iot_core_subscribe(impl->property_down, 1, _route_message<data_model_on_receive_property_message>, impl, nullptr,
                        nullptr);
  zr_iot_core_subscribe(impl->event_down, 1, _route_message<data_model_on_receive_event_message>, impl, nullptr,
                        nullptr);
  zr_iot_core_subscribe(impl->action_down, 1, _route_message<data_model_on_receive_action_message>, impl, nullptr,
                        nullptr);
  IOT_LOGI(kSrc, "data model topics subscribed");
}

void data_model_impl_do_unsubscribe_topics(data_model_impl_t* impl) {
  if (!impl) return;
  zr_iot_core_unsubscribe(impl->property_down, nullptr, nullptr);
  zr_iot_core_unsubscribe(impl->event_down, nullptr, nullptr);
  zr_iot_core_unsubscribe(impl->action_down, nullptr, nullptr);
}

const char* data_model_get_property_up_topic(const data_model_impl_t* impl) { return impl ? impl->property_up : ""; }
const char* data_model_get_property_down_topic(const data_model_impl_t* impl) {
  return impl ? impl->property_down : "";
}
const char* data_model_get_event_up_topic(const data_model_impl_t* impl) { return impl ? impl->event_up : ""; }
const char* data_model_get_event_down_topic(const data_model_impl_t* impl) { return impl ? impl->event_down : ""; }
const char* data_model_get_action_up_topic(const data_model_impl_t* impl) { return impl ? impl->action_up : ""; }
const char* data_model_get_action_down_topic(const data_model_impl_t* impl) { return impl ? impl->action_down : ""; }

report_task* data_model_new_report_task(data_model_impl_t* impl) {
  auto* task = static_cast<report_task*>(HAL_Malloc(sizeof(report_task)));
  if (!task) return nullptr;
  task->text = static_cast<char*>(HAL_Malloc(DATA_MODEL_MAX_MESSAGE_SIZE));
  if (!task->text) {
    HAL_Free(task);
    return nullptr;
  }
  task->impl = zr_iot_data_model_impl_ref(impl);
  return task;
}

void data_model_free_report_task(report_task* task) {
  if (!task) return;
  zr_iot_data_model_impl_unref(task->impl);
  HAL_Free(task->text);
  HAL_Free(task);
}
