/*
 * The AV session module's instance and its session slots.
 */
#include "av/zr_iot_av_impl.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "core/iot_logger.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_av_impl";

void format_topic(char* out, const char* format, const char* product_id, const char* device_name) {
  int n = snprintf(out, AV_MAX_TOPIC_LENGTH + 1, format, product_id, device_name);
  /* A topic that would be cut names another one: leave it empty. */
  if (n < 0 || n > AV_MAX_TOPIC_LENGTH) out[0] = '\0';
}

}  // namespace

av_impl* av_impl_alloc(const char* product_id, const char* device_name, nb_message_loop* loop,
                       const av_observer* observer) {
  auto* impl = new (std::nothrow) av_impl{};
  if (!impl) {
    IOT_LOGE(kSrc, "av impl alloc failed");
    return nullptr;
  }
  impl->text = static_cast<char*>(HAL_Malloc(AV_SIGNALING_BUFFER_SIZE));
  if (!impl->text) {
    IOT_LOGE(kSrc, "json_format_string_buff alloc failed");
    delete impl;
    return nullptr;
  }
  impl->text[0] = '\0';
  impl->ref_count = 1;
  impl->loop = loop;
  if (observer) impl->observer = *observer;
  snprintf(impl->product_id, sizeof impl->product_id, "%s", product_id ? product_id : "");
  snprintf(impl->device_name, sizeof impl->device_name, "%s", device_name ? device_name : "");
  format_topic(impl->service_up, AV_SERVICE_UP_TOPIC_FORMAT, impl->product_id, impl->device_name);
  format_topic(impl->service_down, AV_SERVICE_DOWN_TOPIC_FORMAT, impl->product_id, impl->device_name);
  format_topic(impl->voxring_up, AV_VOXRING_UP_TOPIC_FORMAT, impl->product_id, impl->device_name);
  format_topic(impl->voxring_down, AV_VOXRING_DOWN_TOPIC_FORMAT, impl->product_id, impl->device_name);
  return impl;
}

av_impl* av_impl_ref(av_impl* impl) {
  if (impl) HAL_AtomicIncLong(&impl->ref_count);
  return impl;
}

void av_impl_unref(av_impl* impl) {
  if (!impl || HAL_AtomicDecLong(&impl->ref_count) != 0) return;
  /* The stop task has left every room; what a late message might still
   * have parsed is only memory. */
  for (session_info& s : impl->sessions) session_info_free_rooms(&s);
  HAL_Free(impl->text);
  delete impl;
}

bool av_impl_has_active_av_session(const av_impl* impl) {
  static const session_info kZero{};
  for (const session_info& s : impl->sessions) {
    if (memcmp(&s, &kZero, sizeof s) != 0 && s.session_type != SESSION_TYPE_MONITOR) return true;
  }
  return false;
}

void av_session_clear(session_info* session) {
  if (!session) return;
  if (session->timer_id) nb_timer_stop(session->timer_id);
  session_info_free_rooms(session);
  memset(session, 0, sizeof *session);
}

const char* av_get_service_up_topic(const av_impl* impl) { return impl ? impl->service_up : ""; }
const char* av_get_service_down_topic(const av_impl* impl) { return impl ? impl->service_down : ""; }
const char* av_get_voxring_up_topic(const av_impl* impl) { return impl ? impl->voxring_up : ""; }
const char* av_get_voxring_down_topic(const av_impl* impl) { return impl ? impl->voxring_down : ""; }
