/*
 * The AV session module's instance and its session slots.
 */
#include "av/zr_iot_av_impl.h"

#include <string.h>

#include <new>

#include "core/iot_logger.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_av_impl";

}  // namespace

// The `{}` zeroes the whole instance, so every session slot starts all-zero, which marks it free,
// and both down-topic ids start at 0; when observer is null, the observer copy stays zeroed too.
av_impl* av_impl_alloc(nb_message_loop* loop, const av_observer* observer) {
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
  // The text area starts as an empty string until a message is written into it.
  impl->text[0] = '\0';
  impl->ref_count = 1;
  impl->loop = loop;
  if (observer) impl->observer = *observer;
  return impl;
}

av_impl* av_impl_ref(av_impl* impl) {
  if (impl) HAL_AtomicIncLong(&impl->ref_count);
  return impl;
}

void av_impl_unref(av_impl* impl) {
  // Only the call whose decrement brings the count to zero frees anything; every other call just
  // drops its reference and returns.
  if (!impl || HAL_AtomicDecLong(&impl->ref_count) != 0) return;
  /* The stop task has left every room; what a late message might still
   * have parsed is only memory. */
  for (session_info& s : impl->sessions) session_info_free_rooms(&s);
  HAL_Free(impl->text);
  delete impl;
}

bool av_impl_has_active_av_session(const av_impl* impl) {
  // A slot is occupied exactly when any byte differs from a zeroed slot, so a byte compare against
  // this static finds the live sessions; monitoring sessions are skipped.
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
  // Zeroing comes last because the timer stop and room release read the slot's fields; an all-zero
  // slot is what marks it free again.
  memset(session, 0, sizeof *session);
}
