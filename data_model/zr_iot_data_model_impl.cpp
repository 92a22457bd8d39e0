/*
 * The data model instance: lifecycle, topics and down topic subscriptions.
 */
#include "data_model/zr_iot_data_model_impl.h"

#include <algorithm>
#include <new>

#include "core/iot_logger.h"
#include "core/zr_iot_impl.h"
#include "data_model/data_model_action.h"
#include "data_model/data_model_event.h"
#include "data_model/data_model_property.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_data_model_impl";

// Runs only when the last reference is dropped. Requests still on either pending list are
// destroyed without being settled, so their result callbacks never fire. Deleting the record then
// destroys the two std::list members.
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
  // The handler runs only when the running instance is the one registered as user data. The
  // reference taken by acquire is dropped either way, and unref ignores a null instance.
  if (impl && impl == user_data) Handler(topic, payload, length, qos, impl);
  zr_iot_data_model_impl_unref(impl);
}

void _drop_reference(void* p) { zr_iot_data_model_impl_unref(static_cast<data_model_impl_t*>(p)); }

void _on_reply_timer(void* p) {
  auto* impl = static_cast<data_model_impl_t*>(p);
  // Cleared first because the timer has fired. Otherwise the guard in data_model_watch_replies
  // would treat it as still armed and never rearm it for the next deadline.
  impl->reply_timer = 0;
  uint64_t now = HAL_GetTicksTimeMs();
  data_model_expire_property_reports(impl, now);
  data_model_expire_event_reports(impl, now);
  data_model_watch_replies(impl);
}

}  // namespace

void data_model_watch_replies(data_model_impl_t* impl) {
  // An armed timer is left alone. Every request's deadline is its append time plus
  // DATA_MODEL_REPLY_TIMEOUT_MS, so a later request never has an earlier deadline.
  if (impl->reply_timer != 0) return;
  /* Each list is in deadline order: its front is its earliest deadline. */
  uint64_t next = UINT64_MAX;
  if (!impl->pending_property.empty()) next = impl->pending_property.front()->reply_deadline_ms;
  if (!impl->pending_event.empty()) next = std::min(next, impl->pending_event.front()->reply_deadline_ms);
  if (next == UINT64_MAX) return;
  uint64_t now = HAL_GetTicksTimeMs();
  // For example, next = 1030000 and now = 1000000 give a delay of 30000. A deadline already past
  // gives 0, so the timer fires at once.
  int64_t delay = next > now ? static_cast<int64_t>(next - now) : 0;
  // The timer keeps its own instance reference, which _drop_reference releases when the timer is
  // disposed of.
  impl->reply_timer = nb_timer_start(delay, _on_reply_timer, zr_iot_data_model_impl_ref(impl), _drop_reference);
  if (impl->reply_timer == 0) IOT_LOGE(kSrc, "reply timer start failed");
}

void data_model_stop_reply_timer(data_model_impl_t* impl) {
  uint32_t timer = impl->reply_timer;
  // Cleared before stopping, so the field already reads "none armed" and a later
  // data_model_watch_replies can arm a fresh timer.
  impl->reply_timer = 0;
  nb_timer_stop(timer);
}

data_model_impl_t* zr_iot_data_model_impl_alloc(void) {
  // Value-initialised: both lists are empty, the callbacks are null, and down_topics and
  // reply_timer are 0.
  auto* impl = new (std::nothrow) data_model_impl_t{};
  if (!impl) return nullptr;
  // The creator's reference; the last unref frees the instance.
  impl->ref_count = 1;
  impl->text = static_cast<char*>(HAL_Malloc(DATA_MODEL_MAX_MESSAGE_SIZE));
  if (!impl->text) {
    IOT_LOGE(kSrc, "json_format_string_buff alloc failed");
    delete impl;
    return nullptr;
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
  // Only the decrement that reaches zero frees, so exactly one caller frees the record.
  if (left == 0) {
    free_impl(impl);
    IOT_LOGI(kSrc, "data model impl freed");
  }
  return left;
}

void data_model_impl_do_subscribe_topics(data_model_impl_t* impl) {
  if (!impl) return;
  // The registration ids are kept so that unsubscribe can end them. The router checks each message
  // against the running instance.
  impl->down_topics[0] = zr_iot_core_add_down_topic(
      DATA_MODEL_PROPERTY_DOWN_TOPIC, 1, _route_message<data_model_on_receive_property_message>, nullptr, impl);
  impl->down_topics[1] = zr_iot_core_add_down_topic(
      DATA_MODEL_EVENT_DOWN_TOPIC, 1, _route_message<data_model_on_receive_event_message>, nullptr, impl);
  impl->down_topics[2] = zr_iot_core_add_down_topic(
      DATA_MODEL_ACTION_DOWN_TOPIC, 1, _route_message<data_model_on_receive_action_message>, nullptr, impl);
  IOT_LOGI(kSrc, "data model topics subscribed");
}

void data_model_impl_do_unsubscribe_topics(data_model_impl_t* impl) {
  if (!impl) return;
  for (uint32_t& id : impl->down_topics) {
    zr_iot_core_remove_down_topic(id);
    // Zeroed so the fields show that no registration remains.
    id = 0;
  }
  /* Requests still pending are freed with the instance, unsettled, as
   * before: after deinit the application hears nothing more. */
  data_model_stop_reply_timer(impl);
}

uint32_t data_model_publish(const char* format, const char* text, size_t length, mqtt_request_cb callback,
                            void* user) {
  char topic[MQTT_TOPIC_SIZE];
  // Without a login or with a too-small buffer nothing is published and 0 is returned.
  if (!zr_iot_core_format_topic(format, topic, sizeof topic)) return 0;
  return zr_iot_core_publish(topic, text, length, 1, callback, user);
}

report_task* data_model_new_report_task(data_model_impl_t* impl) {
  // HAL_Malloc leaves request, request_pending, token, handed_over and length for the caller to
  // set.
  auto* task = static_cast<report_task*>(HAL_Malloc(sizeof(report_task)));
  if (!task) return nullptr;
  task->text = static_cast<char*>(HAL_Malloc(DATA_MODEL_MAX_MESSAGE_SIZE));
  if (!task->text) {
    HAL_Free(task);
    return nullptr;
  }
  // This reference keeps the instance alive until data_model_free_report_task, even across deinit,
  // while a publish is in flight.
  task->impl = zr_iot_data_model_impl_ref(impl);
  return task;
}

void data_model_free_report_task(report_task* task) {
  // Null is ignored. The caller must free the request first, because it is not released here.
  if (!task) return;
  zr_iot_data_model_impl_unref(task->impl);
  HAL_Free(task->text);
  HAL_Free(task);
}
