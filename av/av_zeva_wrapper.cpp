/*
 * Enters and leaves one room_channel's engine room, forwards the AV channel's frames to it, and
 * turns engine events into a single cleanup of the channel. Engine callbacks run on engine threads
 * and only log, flip atomic flags and post tasks to the loop captured at entry. _do_cleanup then
 * runs on that loop: it leaves the room through zeva_wrapper_exit_rooms, tells the observer,
 * detaches the channel from its session and frees it. The cleanup_posted flag lets at most one
 * cleanup be queued per entry, and zeva_wrapper_exit_rooms cancels whatever check or cleanup task
 * is still pending.
 */
#include "av/av_zeva_wrapper.h"

#include <cstring>
#include <new>

#include "av/av_channel.h"
#include "av/zr_iot_av_impl.h"
#include "av/zeva_cloud.h"
#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "nb_message_loop.h"
#include "telemetry/iot_data_report.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "av_zeva_wrapper";

/* Command id of the session rooms' custom messages. */
constexpr uint32_t kCustomCommandId = 1;

// Declared ahead because _post_cleanup and _check_remote_user refer to it before its definition.
void _do_cleanup(void* user);

/* Engine codec of the configured audio codec: 1..4 become 0..3, others 1. */
int _engine_audio_codec(int codec) { return codec >= 1 && codec <= 4 ? codec - 1 : 1; }

/* Posts the channel's cleanup to its loop unless one is posted or done.
 * Engine thread, or the loop thread for the remote-user check. */
void _post_cleanup(room_channel* channel) {
  bool posted = false;
  // The false-to-true exchange lets only the first caller through; for example, when on_error and
  // on_exit_room both fire, only one task is posted.
  if (!channel->cleanup_posted.compare_exchange_strong(posted, true)) return;
  uint32_t id = nb_message_loop_post_task(channel->loop, _do_cleanup, channel, nullptr);
  if (id == 0) {
    IOT_LOGE(kSrc, "post cleanup task failed, channel_id:%d", channel->channel_id);
    // A failed post clears the flag, so a later engine event can try again instead of the channel
    // never being cleaned up.
    channel->cleanup_posted = false;
    return;
  }
  // Kept so that zeva_wrapper_exit_rooms can cancel the task if the room is left by another path
  // first.
  channel->cleanup_task_id = id;
}

// ---- engine events (engine thread) ----

void _on_error(void* user, int code, const char* message) {
  auto* channel = static_cast<room_channel*>(user);
  const char* text = message ? message : "";
  // exchange returns the previous value, so only the first error continues to cleanup; repeats are
  // only logged.
  if (channel->error_seen.exchange(true)) {
    IOT_LOGW(kSrc, "on_error duplicated, ignore. error_code=%d, error_message=%s", code, text);
    return;
  }
  IOT_LOGE(kSrc, "on_error, error_code=%d, error_message=%s", code, text);
  // entering still being true means the error arrived before on_enter_room, so it is reported as a
  // failed entry; clearing it stops a later path from treating the entry as pending.
  if (channel->entering.exchange(false)) {
    IOT_LOGE(kSrc, "Enter room failed, error_code: %d, error_message: %s channel_id:%d", code, text,
             channel->channel_id);
  }
  _post_cleanup(channel);
}

/* What the entry metrics need, copied so that the task does not depend on
 * the channel's lifetime. */
struct EnteredReport {
  int64_t cost_ms;
  int session_type;
};

void _report_entered(void* user) {
  auto* report = static_cast<EnteredReport*>(user);
  // A negative elapsed time is clamped to 0 before it goes into the unsigned histogram.
  uint32_t cost = report->cost_ms > 0 ? static_cast<uint32_t>(report->cost_ms) : 0;
  iot_data_report_record_int("zeva_enter_room_cost_time", DATA_REPORT_KIND_HISTOGRAM, cost, nullptr);
  iot_data_report_record_int("zeva_enter_room_success_count", DATA_REPORT_KIND_SUM, 1, nullptr);
  static const char* const kByType[] = {nullptr, "av_monitor_success_count", "av_voip_call_success_count",
                                        "av_app_call_success_count"};
  // kByType is indexed directly by session_type, so its entries must stay in line with the
  // SESSION_TYPE values that pass this range check.
  if (report->session_type >= SESSION_TYPE_MONITOR && report->session_type <= SESSION_TYPE_APP_CALL) {
    iot_data_report_record_int(kByType[report->session_type], DATA_REPORT_KIND_SUM, 1, nullptr);
  }
}

// Passed as the task's free function, so the report is released through the loop and not by the
// poster.
void _free_entered(void* user) { delete static_cast<EnteredReport*>(user); }

/* The remote-user check of an app-call room (loop thread): nobody came. */
void _check_remote_user(void* user) {
  auto* channel = static_cast<room_channel*>(user);
  // The arrival's cancel can miss a check the loop has already taken up.
  if (channel->remote_seen) return;
  IOT_LOGW(kSrc, "No remote user found");
  bool posted = false;
  // Same once-only claim as _post_cleanup, but this already runs on the loop, so cleanup runs
  // directly instead of being posted.
  if (!channel->cleanup_posted.compare_exchange_strong(posted, true)) return;
  _do_cleanup(channel);
}

void _on_enter_room(void* user) {
  auto* channel = static_cast<room_channel*>(user);
  channel->entering = false;
  // A channel without a session yields type 0, which matches no session type: no per-type metric
  // and no remote-user check.
  int session_type = channel->session ? channel->session->session_type : 0;
  auto* report = new (std::nothrow) EnteredReport{static_cast<int64_t>(HAL_GetTicksTimeMs()) - channel->enter_start_ms,
                                                  session_type};
  // If the nothrow allocation fails, the entry metrics are skipped and the entry still succeeds.
  if (report) nb_message_loop_post_task(channel->loop, _report_entered, report, _free_entered);
  if (session_type == SESSION_TYPE_APP_CALL) {
    // The task id is written here on the engine thread; _on_remote_user_enter or
    // zeva_wrapper_exit_rooms cancels it.
    channel->check_task_id = nb_message_loop_post_delayed_task(channel->loop, _check_remote_user, channel, nullptr,
                                                               ZEVA_WRAPPER_REMOTE_USER_CHECK_MS);
    if (channel->check_task_id == 0) IOT_LOGE(kSrc, "Post delayed task to check remote user failed");
  }
  // Logged last, once every task of the entry is posted.
  IOT_LOGI(kSrc, "Enter room success, channel_id:%d", channel->channel_id);
}

void _on_exit_room(void* user) {
  auto* channel = static_cast<room_channel*>(user);
  IOT_LOGI(kSrc, "on_exit_room");
  _post_cleanup(channel);
}

bool _is_call(const room_channel* channel) {
  int type = channel->session ? channel->session->session_type : 0;
  return type == SESSION_TYPE_VOIP_CALL || type == SESSION_TYPE_APP_CALL;
}

void _on_remote_user_enter(void* user, const char* user_id) {
  auto* channel = static_cast<room_channel*>(user);
  IOT_LOGI(kSrc, "user_id = %s", user_id);
  // Set before the cancel, so a check the loop has already started sees it and returns.
  channel->remote_seen = true;
  if (channel->check_task_id) {
    nb_message_loop_cancel_task(channel->loop, channel->check_task_id);
    channel->check_task_id = 0;
  }
  // Only the first remote user of a call is remembered; later arrivals do not replace it, and
  // monitoring rooms remember nobody.
  if (_is_call(channel) && channel->remote_user_id[0] == '\0') {
    HAL_Snprintf(channel->remote_user_id, sizeof(channel->remote_user_id), "%s", user_id);
  }
}

void _on_remote_user_leave(void* user, const char* user_id) {
  auto* channel = static_cast<room_channel*>(user);
  IOT_LOGI(kSrc, "user_id = %s", user_id);
  // Only the remembered peer leaving ends a call; other users leaving, and any leave in a
  // monitoring room, change nothing.
  if (_is_call(channel) && channel->remote_user_id[0] != '\0' &&
      strncmp(channel->remote_user_id, user_id, sizeof(channel->remote_user_id)) == 0) {
    _post_cleanup(channel);
  }
}

void _on_audio_available(void* user, const char* user_id, int available) {
  IOT_LOGI(kSrc, "user_id = %s available = %d", user_id, available);
}

void _on_video_available(void* user, const char* user_id, int stream_type, int available) {
  IOT_LOGI(kSrc, "user_id = %s stream_type = %d available = %d", user_id, stream_type, available);
}

const zeva_callback_ops kCallbacks = [] {
  // Value-initialised, so any engine callback not assigned below stays null.
  zeva_callback_ops ops{};
  ops.on_error = _on_error;
  ops.on_enter_room = _on_enter_room;
  ops.on_exit_room = _on_exit_room;
  ops.on_remote_user_enter_room = _on_remote_user_enter;
  ops.on_remote_user_leave_room = _on_remote_user_leave;
  ops.on_user_audio_available = _on_audio_available;
  ops.on_user_video_available = _on_video_available;
  return ops;
}();

// ---- frames of the AV channels (pushing threads) ----

void _on_audio_frame(const av_audio_frame_t* frame, void* user) {
  auto* channel = static_cast<room_channel*>(user);
  // Formats at or below PCM are dropped, so only encoded audio goes to the engine; a format of 2,
  // for example, is sent as engine codec 1.
  if (frame->format <= AV_AUDIO_FORMAT_PCM) return;
  zeva_audio_frame_t out{_engine_audio_codec(frame->format), frame->sample_rate, frame->channels, frame->duration,
                         frame->timestamp, frame->data, frame->size};
  int rc = zeva_send_audio_frame(channel->handle, &out);
  if (rc != 0) IOT_LOGE(kSrc, "Failed to send audio frame, error: %d, channel_id: %d", rc, channel->channel_id);
}

void _on_video_frame(const av_video_frame_t* frame, int channel_id, void* user) {
  auto* channel = static_cast<room_channel*>(user);
  // The observer receives frames of every channel, so frames meant for other channel ids are
  // ignored here.
  if (channel_id != channel->channel_id) return;
  // Codecs 1, 2, 3 are the engine's 0, 1, 2.
  if (frame->codec < 1 || frame->codec > 3) {
    IOT_LOGE(kSrc, "Unsupported video codec: %d", frame->codec);
    return;
  }
  int codec = frame->codec - 1;
  // Encoding parameters are set once, from the first accepted frame; later size or codec changes
  // are not sent again until the next entry resets the flag.
  if (!channel->video_encoding_configured) {
    zeva_video_encode_params_t params{codec, frame->width, frame->height};
    zeva_set_video_encode_param(channel->handle, &params);
    channel->video_encoding_configured = true;
  }
  zeva_video_frame_t out{frame->is_key_frame ? 1 : 3, codec, frame->width, frame->height, frame->timestamp,
                         frame->data, frame->size};
  int rc = zeva_send_video_frame(channel->handle, &out);
  if (rc != 0) IOT_LOGE(kSrc, "Failed to send video frame, error: %d, channel_id: %d", rc, channel->channel_id);
}

// ---- cleanup (loop thread) ----

void _do_cleanup(void* user) {
  auto* channel = static_cast<room_channel*>(user);
  // Setting the flag here also covers the direct call from _check_remote_user, so no event
  // arriving after this posts a second cleanup.
  channel->cleanup_posted = true;
  session_info* session = channel->session;
  // A channel whose session was already detached by zeva_wrapper_exit_rooms is left alone here.
  if (!session) return;
  IOT_LOGI(kSrc, "channel_id=%d, av_type=%d, session_type:%d", channel->channel_id, session->av_type,
           session->session_type);
  // What the callbacks need, before the room's state is cleared.
  av_observer observer = channel->observer;
  int session_type = session->session_type;
  int channel_id = channel->channel_id;
  char peer[AV_TEXT_SIZE];
  // The peer of an app call is the caller, otherwise the callee; it is copied because the session
  // is cleared further down.
  HAL_Snprintf(peer, sizeof(peer), "%s",
               session_type == SESSION_TYPE_APP_CALL ? session->caller_id : session->callee_id);

  // This also nulls channel->session, which is why the local session pointer is used from here on.
  zeva_wrapper_exit_rooms(channel);
  zr_iot_contact_s contact = {peer, nullptr, nullptr};
  if (session_type == SESSION_TYPE_APP_CALL || session_type == SESSION_TYPE_VOIP_CALL) {
    if (observer.on_call_hangup) observer.on_call_hangup(&contact, observer.user);
  } else if (session_type == SESSION_TYPE_MONITOR) {
    if (observer.on_monitor_end) observer.on_monitor_end(channel_id, observer.user);
  }

  // The channel is unlinked before it is freed, and the session is cleared only when this was its
  // last room.
  session_info_remove_room(session, channel);
  room_channel_free(channel);
  if (session_info_room_count(session) == 0) av_session_clear(session);
}

}  // namespace

int zeva_wrapper_enter_rooms(room_channel* channel) {
  if (!channel) {
    IOT_LOGE(kSrc, "zeva_cloud_channel is NULL");
    return -3;
  }
  // Every runtime field is reset, so a channel entered again after an exit starts with no stale
  // flags or task ids.
  channel->enter_start_ms = static_cast<int64_t>(HAL_GetTicksTimeMs());
  channel->entering = true;
  channel->cleanup_posted = false;
  channel->cleanup_task_id = 0;
  channel->error_seen = false;
  channel->remote_seen = false;
  channel->remote_user_id[0] = '\0';
  channel->video_encoding_configured = false;
  // Every task of this room is posted to this loop, so the room must be entered from the SDK loop
  // thread.
  channel->loop = nb_get_current_message_loop();

  channel->handle = zeva_cloud_alloc(&kCallbacks, channel);
  if (!channel->handle) {
    IOT_LOGE(kSrc, "Failed to create ZEVA cloud instance for channel_id: %d", channel->channel_id);
    channel->entering = false;
    return -2;
  }
  // The attempt is counted only once an engine instance exists, just before the entry request.
  iot_data_report_record_int("zeva_enter_room_total_count", DATA_REPORT_KIND_SUM, 1, nullptr);
  zeva_room_params params{channel->sdk_app_id, channel->user_id,      channel->user_sig,
                          channel->room_id,    channel->str_room_id, channel->private_map_key};
  int rc = zeva_enter_room(channel->handle, &params);
  if (rc != 0) {
    IOT_LOGE(kSrc, "Failed to enter room for channel_id: %d, error: %d", channel->channel_id, rc);
    zeva_cloud_free(channel->handle);
    channel->handle = nullptr;
    channel->entering = false;
    return rc;
  }
  // The audio codec comes from configuration through the same mapping as the frames; for example,
  // a configured 3 becomes engine codec 2.
  zeva_audio_channel_params_t audio{1, 16000, 20000, _engine_audio_codec(iot_config_get_expected_audio_codec())};
  zeva_create_local_audio_channel(channel->handle, &audio);
  zeva_create_local_video_channel(channel->handle, 2);

  if (!channel->session) {
    IOT_LOGE(kSrc, "channel_id:%d, session_index:%p poionter is null", channel->channel_id,
             static_cast<void*>(channel->session));
    // Nobody would ever leave this room: leave it now.
    zeva_destroy_local_video_channel(channel->handle);
    zeva_destroy_local_audio_channel(channel->handle);
    zeva_exit_room(channel->handle);
    zeva_cloud_free(channel->handle);
    channel->handle = nullptr;
    channel->entering = false;
    return -2;
  }
  IOT_LOGI(kSrc, "enter room channel_id: %d", channel->channel_id);
  av_channel_observer_t observer{};
  observer.on_audio_frame = _on_audio_frame;
  observer.on_video_frame = _on_video_frame;
  // A negative id is kept, so exit skips the removal; the function still returns 0, but no frames
  // are forwarded.
  channel->observer_id = av_channel_add_observer(&observer, channel);
  if (channel->observer_id < 0) IOT_LOGW(kSrc, "add av channel observer failed, channel_id:%d", channel->channel_id);
  return 0;
}

int zeva_wrapper_exit_rooms(room_channel* channel) {
  if (!channel) {
    IOT_LOGE(kSrc, "channel is NULL");
    return -3;
  }
  // Without a session this returns before removing the observer or freeing the engine instance.
  if (!channel->session) {
    IOT_LOGE(kSrc, "channel_id:%d, session_index:%p poionter is null", channel->channel_id,
             static_cast<void*>(channel->session));
    return -3;
  }
  if (channel->observer_id >= 0) {
    av_channel_remove_observer(channel->observer_id);
    channel->observer_id = -1;
  }
  if (channel->handle) {
    IOT_LOGI(kSrc, "exit room, channel_id:%d", channel->channel_id);
    zeva_destroy_local_video_channel(channel->handle);
    zeva_destroy_local_audio_channel(channel->handle);
    zeva_exit_room(channel->handle);
    // After this no engine event of the room runs any more, so the task ids
    // and flags the events wrote are settled.
    zeva_cloud_free(channel->handle);
    channel->handle = nullptr;
  }
  channel->enter_start_ms = 0;
  channel->entering = false;
  // The tasks are cancelled only after the engine instance is freed, so no event can post a new
  // one afterwards.
  nb_message_loop_cancel_task(channel->loop, channel->check_task_id);
  channel->check_task_id = 0;
  nb_message_loop_cancel_task(channel->loop, channel->cleanup_task_id);
  channel->cleanup_task_id = 0;
  // Detaching the session makes any later _do_cleanup on this channel return early.
  channel->session = nullptr;
  return 0;
}

int zeva_wrapper_send_custom_message(room_channel* channel, const uint8_t* bytes, size_t length) {
  if (!channel) return -3;
  // A null handle means the channel was never entered or has already left its room.
  if (!channel->handle) return ZEVA_ERR_INVALID_HANDLE;
  return zeva_send_custom_message(channel->handle, kCustomCommandId, bytes, length, 1, 0);
}
