/*
 * AV sessions on the SDK's loop: requests, incoming messages, timers.
 */
#include "av/av_signaling_processor.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "av/av_zeva_wrapper.h"
#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "core/zr_iot_impl.h"
#include "nb_util.h"
#include "telemetry/iot_data_report.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "av_signaling_processor";

/* Invitations nobody answers end silently after this. */
const int64_t kInvitationTimeoutMs = 60000;

/* Kinds of published requests, as logged. */
enum { SIGNAL_CALL = 0, SIGNAL_ACCEPT = 1, SIGNAL_HANGUP = 2, SIGNAL_REJECT = 3, SIGNAL_CONTACTS = 4 };

void count(const char* metric) { iot_data_report_record_int(metric, DATA_REPORT_KIND_SUM, 1, nullptr); }

uint64_t now_s() { return nb_get_timestamp_ms() / 1000; }

// A slot counts as free only when every byte matches a value-initialised session_info. Any nonzero
// field marks it as used, so a session must be wiped whole to give its slot back.
bool is_free(const session_info& s) {
  static const session_info kZero{};
  return memcmp(&s, &kZero, sizeof s) == 0;
}

// Returns the first free slot in array order, or null when every slot is taken. handle_message
// asks for one before dispatching any method, so with a full table even messages that store
// nothing are dropped.
session_info* free_slot(av_impl* impl) {
  for (session_info& s : impl->sessions) {
    if (is_free(s)) return &s;
  }
  return nullptr;
}

// A null or empty id never matches, so a parsed message without a session id finds nothing. The
// comparison is bounded by AV_TEXT_SIZE, so ids that fill their buffers are still compared safely.
session_info* find_by_session_id(av_impl* impl, const char* session_id) {
  if (!session_id || !*session_id) return nullptr;
  for (session_info& s : impl->sessions) {
    if (!is_free(s) && strncmp(s.session_id, session_id, AV_TEXT_SIZE) == 0) return &s;
  }
  return nullptr;
}

/* The first call (not monitoring) session with user_id as caller, callee or
 * user. */
session_info* find_by_contact(av_impl* impl, const char* user_id) {
  // A null or empty id finds nothing. When several sessions match, the one earliest in the array
  // wins.
  if (!user_id || !*user_id) return nullptr;
  for (session_info& s : impl->sessions) {
    if (is_free(s) || s.session_type == SESSION_TYPE_MONITOR) continue;
    if (strncmp(s.caller_id, user_id, AV_TEXT_SIZE) == 0 || strncmp(s.callee_id, user_id, AV_TEXT_SIZE) == 0 ||
        strncmp(s.user_id, user_id, AV_TEXT_SIZE) == 0) {
      return &s;
    }
  }
  return nullptr;
}

// Only the two talking states count. Ringing, connecting and monitoring sessions are not "in call"
// for the busy checks in accept.
bool in_call(const session_info& s) {
  return s.call_status == CALL_STATUS_IN_CALL_AUDIO || s.call_status == CALL_STATUS_IN_CALL_VIDEO;
}

// A timer_id of 0 means no task is pending. Zeroing it after the cancel makes a second stop a
// no-op.
void stop_timer(av_impl* impl, session_info* s) {
  if (s->timer_id) nb_message_loop_cancel_task(impl->loop, s->timer_id);
  s->timer_id = 0;
}

/* Links a room to its session and gives it the observer. */
void attach_room(av_impl* impl, session_info* s, room_channel* room) {
  room->session = s;
  room->observer = impl->observer;
}

/* Leaves every room of the session and ends it. */
void end_session(av_impl* impl, session_info* s) {
  // Exit failures are only logged, and the session is cleared anyway. The timer is stopped before
  // the clear so its id is still there to cancel.
  for (room_channel* room = s->rooms; room; room = room->next) {
    int ret = zeva_wrapper_exit_rooms(room);
    if (ret != 0) IOT_LOGW(kSrc, "fail to exit room, ret: %d", ret);
  }
  stop_timer(impl, s);
  av_session_clear(s);
}

/* Moves a parsed session into a free slot; its rooms follow. */
session_info* store(session_info* slot, session_info* parsed) {
  *slot = *parsed;
  // The rooms' back pointers still name the parsed local, so they are pointed at the slot.
  // Resetting parsed afterwards leaves it with no rooms, so a caller's later
  // session_info_free_rooms(&parsed) cannot release rooms the slot now owns.
  for (room_channel* room = slot->rooms; room; room = room->next) room->session = slot;
  *parsed = session_info{};
  return slot;
}

// Only user_id is set; name and avatar stay null. The pointer is borrowed, so the string must
// outlive the returned contact.
zr_iot_contact_s contact_of(const char* user_id) {
  zr_iot_contact_s c{};
  c.user_id = user_id;
  return c;
}

/* ---- publishing ---- */

struct publish_ctx {
  // Each publish allocates one of these. It holds a reference on impl that _on_published drops,
  // and type decides whether cb or contacts_cb receives the outcome.
  av_impl* impl;
  int type;
  av_result_cb cb;
  av_contacts_cb contacts_cb;
  void* user;
};

// Declared ahead because interrupt_monitor, which runs after a publish completes, needs it.
void stop_monitoring(av_impl* impl, const session_info* request, uint32_t channel_set);

/* A call or an accept takes the device's main camera: a viewer watching
 * channel 0 is stopped. */
void interrupt_monitor(av_impl* impl) {
  // Only the first monitoring session found with a channel-0 room triggers the stop. The set 1u is
  // bit 0, and stop_monitoring applies it to every monitoring session, so channel 0 is ended
  // everywhere before the return.
  for (session_info& s : impl->sessions) {
    if (is_free(s) || s.session_type != SESSION_TYPE_MONITOR) continue;
    for (room_channel* room = s.rooms; room; room = room->next) {
      if (room->channel_id == 0) {
        IOT_LOGI(kSrc, "interrupt monitor");
        stop_monitoring(impl, &s, 1u);
        return;
      }
    }
  }
}

// Runs when the core finishes a publish. The monitor is interrupted only if the module is still
// running. A successful contacts request reports nothing here, because its list arrives later as a
// get_authorized_voip_user_list_reply message. The context's reference and memory are released on
// every path.
void _on_published(uint32_t request_id, int error, const char* message, void* user) {
  auto* ctx = static_cast<publish_ctx*>(user);
  if (error == 0 && ctx->impl->running && (ctx->type == SIGNAL_CALL || ctx->type == SIGNAL_ACCEPT)) {
    interrupt_monitor(ctx->impl);
  }
  if (error != 0) {
    IOT_LOGE(kSrc, "publish signaling failed, error_code:%d, error_message:%s, signaling_type:%d", error,
             message ? message : "", ctx->type);
  }
  if (ctx->type == SIGNAL_CONTACTS) {
    if (error != 0 && ctx->contacts_cb) ctx->contacts_cb(error, message ? message : "", nullptr, 0, nullptr, ctx->user);
  } else if (ctx->cb) {
    ctx->cb(error, error == 0 ? "success" : (message ? message : ""), ctx->user);
  }
  av_impl_unref(ctx->impl);
  HAL_Free(ctx);
}

/* Publishes impl->text with QoS 1 on the up topic of format for the current
 * login; the completion reports to cb or contacts_cb. False when nothing was
 * sent (the completion never runs). */
bool publish(av_impl* impl, const char* format, int type, av_result_cb cb, av_contacts_cb contacts_cb, void* user) {
  // Sends whatever impl->text holds, so the caller must build the signaling into that shared
  // buffer just before calling. A topic that does not format into 256 bytes, or a failed
  // allocation, returns false without calling anyone.
  char topic[256];
  if (!zr_iot_core_format_topic(format, topic, sizeof topic)) return false;
  auto* ctx = static_cast<publish_ctx*>(HAL_Malloc(sizeof(publish_ctx)));
  if (!ctx) return false;
  *ctx = publish_ctx{av_impl_ref(impl), type, cb, contacts_cb, user};
  // A nonzero return from the core means the request went out and _on_published will own ctx. On
  // zero the reference and context are released here, because no completion will come.
  if (zr_iot_core_publish(topic, impl->text, strlen(impl->text), 1, _on_published, ctx) != 0) return true;
  av_impl_unref(impl);
  HAL_Free(ctx);
  return false;
}

/* ---- monitoring ---- */

void start_monitoring(av_impl* impl, session_info* s) {
  // store has already filled the slot, so a request without rooms must clear it to free the slot
  // again.
  if (!s->rooms) {
    IOT_LOGE(kSrc, "zeva_cloud_channel_queue is empty");
    av_session_clear(s);
    return;
  }
  IOT_LOGI(kSrc, "caller_id: %s, callee_id: %s, session_id: %s", s->caller_id, s->callee_id, s->session_id);
  s->call_status = CALL_STATUS_MONITORING;
  av_call_options options{};
  // An av_type of 1 means audio only; anything else is video only. Incoming invites use audio plus
  // video instead.
  options.media_content = s->av_type == 1 ? AV_MEDIA_CONTENT_AUDIO : AV_MEDIA_CONTENT_VIDEO;
  options.video_quality = AV_VIDEO_QUALITY_SD;
  std::string rooms;
  for (room_channel* room = s->rooms; room;) {
    room_channel* next = room->next;
    // Rooms with a negative channel_id are neither entered nor removed; they stay in the session's
    // list.
    if (room->channel_id >= 0) {
      attach_room(impl, s, room);
      count("av_monitor_total_count");
      int ret = zeva_wrapper_enter_rooms(room);
      if (ret == 0) {
        if (impl->observer.on_monitor_begin) {
          impl->observer.on_monitor_begin(room->channel_id, options, impl->observer.user);
        }
        // Entries that do not fit in 320 bytes are cut short by snprintf; this only affects the
        // log.
        char entry[320];
        snprintf(entry, sizeof entry, "channel_id:%d, sdk_app_id=%u, user_id:%s, str_room_id=%s; ", room->channel_id,
                 room->sdk_app_id, room->user_id, room->str_room_id);
        rooms += entry;
      } else {
        /* A room that could not be entered never reports back: drop it so
         * the session does not hold a slot for it. */
        IOT_LOGE(kSrc, "fail to enter room, ret:%d", ret);
        session_info_remove_room(s, room);
        room_channel_free(room);
      }
    }
    room = next;
  }
  IOT_LOGI(kSrc, "room_info: %s", rooms.c_str());
  // If every entry failed, the session holds nothing and its slot is freed.
  if (!s->rooms) av_session_clear(s);
}

/* Ends monitoring of the channels in channel_set, in every monitoring
 * session; request names who asked (for the log). */
void stop_monitoring(av_impl* impl, const session_info* request, uint32_t channel_set) {
  // Every monitoring session is searched, not just one, so a channel is ended wherever it is
  // carried. request is read only for the log at the start, before any session is cleared.
  IOT_LOGI(kSrc, "caller_id: %s, callee_id: %s, session_id: %s", request->caller_id, request->callee_id,
           request->session_id);
  std::string ids;
  for (int id = 0; id <= AV_MAX_CHANNEL_ID; ++id) {
    // For example, channel_set 0b101 logs "0,2,".
    if (channel_set & (1u << id)) ids += std::to_string(id) + ",";
  }
  IOT_LOGI(kSrc, "channel_ids: %s", ids.c_str());
  for (session_info& s : impl->sessions) {
    if (is_free(s) || s.session_type != SESSION_TYPE_MONITOR) continue;
    for (room_channel* room = s.rooms; room;) {
      room_channel* next = room->next;
      // The range check keeps the shift within the bits that channel_set can name. Rooms with ids
      // outside 0..AV_MAX_CHANNEL_ID are never stopped.
      if (room->channel_id >= 0 && room->channel_id <= AV_MAX_CHANNEL_ID &&
          (channel_set & (1u << room->channel_id))) {
        if (impl->observer.on_monitor_end) impl->observer.on_monitor_end(room->channel_id, impl->observer.user);
        int ret = zeva_wrapper_exit_rooms(room);
        if (ret != 0) IOT_LOGW(kSrc, "fail to exit room channel_id: %d, ret: %d", room->channel_id, ret);
        session_info_remove_room(&s, room);
        room_channel_free(room);
      }
      room = next;
    }
    // A monitoring session that loses its last room gives its slot back.
    if (!s.rooms) av_session_clear(&s);
  }
}

void on_pull_stream(av_impl* impl, const cJSON* root, bool start, session_info* slot) {
  session_info parsed{};
  // A failed parse may still have built rooms, so they are released here.
  if (parse_pull_stream_signaling(root, &parsed) != 0) {
    session_info_free_rooms(&parsed);
    return;
  }
  if (!start) {
    // A stop request never occupies the slot; its parsed data only supplies channel_set and log
    // details.
    stop_monitoring(impl, &parsed, parsed.channel_set);
    session_info_free_rooms(&parsed);
    return;
  }
  /* A channel some other session already carries is not taken twice. */
  int duplicates = 0;
  // Example: a session already holds channels 0 and 1, and the request asks for 1 and 2. Room 1 is
  // dropped (duplicates = 1) and only channel 2 is monitored. The free slot itself is skipped as
  // free, so it never matches.
  for (room_channel* room = parsed.rooms; room;) {
    room_channel* next = room->next;
    for (const session_info& s : impl->sessions) {
      if (is_free(s) || !s.session_id[0] || !s.rooms) continue;
      bool taken = false;
      for (const room_channel* r = s.rooms; r && !taken; r = r->next) taken = r->channel_id == room->channel_id;
      if (taken) {
        session_info_remove_room(&parsed, room);
        room_channel_free(room);
        ++duplicates;
        break;
      }
    }
    room = next;
  }
  if (duplicates) IOT_LOGW(kSrc, "duplicate_count:%d", duplicates);
  // When every requested channel was taken, the slot is left untouched and stays free.
  if (!parsed.rooms) return;
  start_monitoring(impl, store(slot, &parsed));
}

/* ---- calls ---- */

struct invitation_timer {
  // The timer keeps a copy of the session id rather than a pointer, so a slot cleared or reused by
  // the time it fires is found by id or not at all. The reference on impl keeps the module alive
  // until _free_invitation_timer.
  av_impl* impl;
  char session_id[AV_TEXT_SIZE];
};

// Only a session still ringing is ended. An answered, rejected or replaced invitation is left
// alone, and the observer is not told. timer_id is zeroed first because this task has already run.
void _on_invitation_timeout(void* p) {
  auto* t = static_cast<invitation_timer*>(p);
  session_info* s = find_by_session_id(t->impl, t->session_id);
  if (s && s->call_status == CALL_STATUS_RINGING) {
    IOT_LOGI(kSrc, "session_id:%s", s->session_id);
    s->timer_id = 0;
    av_session_clear(s);
  }
}

// Passed to nb_timer_start as the release function of the timer's data. It drops the impl
// reference taken in on_invite and frees the record.
void _free_invitation_timer(void* p) {
  auto* t = static_cast<invitation_timer*>(p);
  av_impl_unref(t->impl);
  HAL_Free(t);
}

void on_invite(av_impl* impl, const cJSON* root, const char* method, session_info* slot) {
  session_info parsed{};
  if (parse_call_invite_signaling(root, method, &parsed) != 0) {
    session_info_free_rooms(&parsed);
    return;
  }
  // A caller with a session that is not ringing makes the new invite be dropped. A caller whose
  // earlier invite is still ringing has that session replaced in place, and its slot is reused
  // instead of the free one.
  if (session_info* existing = find_by_contact(impl, parsed.caller_id)) {
    if (existing->call_status != CALL_STATUS_RINGING) {
      IOT_LOGW(kSrc, "user_id:%s, call_status:%d, current session_id:%s", parsed.caller_id, existing->call_status,
               existing->session_id);
      session_info_free_rooms(&parsed);
      return;
    }
    IOT_LOGI(kSrc, "user_id:%s has exist session_info, current session_id:%s", parsed.caller_id,
             existing->session_id);
    stop_timer(impl, existing);
    av_session_clear(existing);
    slot = existing;
  }
  session_info* s = store(slot, &parsed);
  // A call needs at least one room; without one the stored session is discarded.
  if (!s->rooms) {
    IOT_LOGE(kSrc, "zeva_cloud_channel_queue is empty");
    av_session_clear(s);
    return;
  }
  IOT_LOGI(kSrc, "caller_id: %s, callee_id: %s, av_type: %d, session_type: %d, session_id: %s", s->caller_id,
           s->callee_id, s->av_type, s->session_type, s->session_id);
  s->call_status = CALL_STATUS_RINGING;
  zr_iot_contact_s caller = contact_of(s->caller_id);
  caller.user_name = s->caller_nickname[0] ? s->caller_nickname : nullptr;
  caller.avatar_url = s->caller_avatar[0] ? s->caller_avatar : nullptr;
  av_call_options options{};
  options.media_content = s->av_type == 1 ? AV_MEDIA_CONTENT_AUDIO : AV_MEDIA_CONTENT_AUDIO_VIDEO;
  options.video_quality = AV_VIDEO_QUALITY_SD;
  /* The slot may be cleared from inside the callback (a reject); keep the
   * session id to tell. */
  char session_id[AV_TEXT_SIZE];
  memcpy(session_id, s->session_id, sizeof session_id);
  // Rooms are only linked here; they are entered when the call is accepted.
  for (room_channel* room = s->rooms; room; room = room->next) {
    attach_room(impl, s, room);
    IOT_LOGI(kSrc, "channel_id:%d, sdk_app_id=%u, user_id:%s, str_room_id=%s; ", room->channel_id, room->sdk_app_id,
             room->user_id, room->str_room_id);
  }
  if (impl->observer.on_call_requested) impl->observer.on_call_requested(&caller, options, impl->observer.user);
  // The observer may accept or reject synchronously. A slot that no longer holds this session id,
  // or has left the ringing state, needs no timeout.
  if (find_by_session_id(impl, session_id) != s || s->call_status != CALL_STATUS_RINGING) return;
  auto* t = static_cast<invitation_timer*>(HAL_Malloc(sizeof(invitation_timer)));
  if (t) {
    t->impl = av_impl_ref(impl);
    memcpy(t->session_id, s->session_id, sizeof t->session_id);
    // A failed allocation, or a zero from nb_timer_start, leaves timer_id at 0, which the next
    // line reports.
    s->timer_id = nb_timer_start(kInvitationTimeoutMs, _on_invitation_timeout, t, _free_invitation_timer);
  }
  if (!s->timer_id) IOT_LOGE(kSrc, "start timer to check call invitation failed");
}

// Handles the answer to a call this device placed. A reply whose session id already exists is
// logged as a duplicate. A new one is stored as connecting and its rooms are entered at once.
void on_reply(av_impl* impl, const cJSON* root, const char* method, session_info* slot) {
  session_info parsed{};
  int rc = parse_call_reply_signaling(root, method, &parsed);
  bool voip = strcmp(method, "voip_call_reply") == 0;
  if (rc == 0 && find_by_session_id(impl, parsed.session_id)) {
    IOT_LOGW(kSrc, voip ? "duplicate voip_call_reply, session_id:%s" : "duplicate device_call_reply, session_id:%s",
             parsed.session_id);
  } else if (rc == 0) {
    session_info* s = store(slot, &parsed);
    IOT_LOGI(kSrc, "caller_id=%s, callee_id=%s, session_id=%s", s->caller_id, s->callee_id, s->session_id);
    s->call_status = CALL_STATUS_CONNECTING;
    if (!s->rooms) IOT_LOGE(kSrc, "zeva_cloud_channel_queue is empty");
    for (room_channel* room = s->rooms; room;) {
      room_channel* next = room->next;
      attach_room(impl, s, room);
      IOT_LOGI(kSrc, "user_id=%s, sdk_app_id=%u, str_room_id=%s", room->user_id, room->sdk_app_id,
               room->str_room_id);
      int ret = zeva_wrapper_enter_rooms(room);
      // A room that cannot be entered is dropped from the session and freed; next was saved first
      // because room is freed.
      if (ret != 0) {
        IOT_LOGE(kSrc, "fail to enter room, ret:%d", ret);
        session_info_remove_room(s, room);
        room_channel_free(room);
      }
      room = next;
    }
    /* A call without any room to talk in cannot go on. */
    if (!s->rooms) av_session_clear(s);
  }
  // The voip ack is sent whether the reply parsed, duplicated or failed. Its session id and
  // clientToken are read straight from the raw JSON, so fields that are missing stay empty. Its
  // publish has no completion callback.
  if (voip) {
    /* Acknowledged whatever became of it, with its own token and session. */
    session_info ack{};
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
    const cJSON* sid = cJSON_GetObjectItemCaseSensitive(params, "session_id");
    if (cJSON_IsString(sid)) snprintf(ack.session_id, sizeof ack.session_id, "%s", sid->valuestring);
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "clientToken");
    if (cJSON_IsString(token)) snprintf(ack.client_token, sizeof ack.client_token, "%s", token->valuestring);
    if (create_voip_call_reply_ack_signaling(&ack, now_s(), impl->text, AV_SIGNALING_BUFFER_SIZE) == 0) {
      char topic[256];
      if (zr_iot_core_format_topic(AV_SERVICE_UP_TOPIC_FORMAT, topic, sizeof topic)) {
        zr_iot_core_publish(topic, impl->text, strlen(impl->text), 1, nullptr, nullptr);
      }
    }
  }
  // After store, parsed is empty and this frees nothing. After a duplicate or a parse error it
  // releases the parsed rooms.
  session_info_free_rooms(&parsed);
}

void on_notify(av_impl* impl, const cJSON* root, const char* method) {
  session_info parsed{};
  if (parse_call_notify_signaling(root, method, &parsed) != 0) return;
  IOT_LOGI(kSrc, "session_id=%s, signal_type:%d ", parsed.session_id, parsed.signal_code);
  session_info* s = find_by_session_id(impl, parsed.session_id);
  // A signal_code of 3 changes nothing.
  if (!s || parsed.signal_code == 3) return;
  // The peer is the callee for an answer or for a call this device placed, and the caller
  // otherwise. For example, a remote hangup of an incoming call reports caller_id.
  const char* peer = parsed.signal_code == AV_SIGNAL_ANSWER || !s->incoming ? s->callee_id : s->caller_id;
  char user_id[AV_TEXT_SIZE];
  // The id is copied because end_session clears the slot, and contact must still point at valid
  // text when the observer runs.
  memcpy(user_id, peer, sizeof user_id);
  zr_iot_contact_s contact = contact_of(user_id);
  const av_observer& o = impl->observer;
  switch (parsed.signal_code) {
    case AV_SIGNAL_ANSWER:
      count("av_voip_call_answer_count");
      // An answer keeps the session and moves it to talking. Every other code ends the session
      // before the observer hears of it, and any unlisted code is reported as a hangup.
      s->call_status = s->av_type == 1 ? CALL_STATUS_IN_CALL_AUDIO : CALL_STATUS_IN_CALL_VIDEO;
      if (o.on_call_accepted) o.on_call_accepted(&contact, o.user);
      return;
    case AV_SIGNAL_DECLINE:
      end_session(impl, s);
      if (o.on_call_rejected) o.on_call_rejected(&contact, o.user);
      return;
    case AV_SIGNAL_TIMEOUT:
      end_session(impl, s);
      if (o.on_call_timeout) o.on_call_timeout(&contact, o.user);
      return;
    default:
      end_session(impl, s);
      if (o.on_call_hangup) o.on_call_hangup(&contact, o.user);
      return;
  }
}

void on_call_error(av_impl* impl, const cJSON* root, const char* method) {
  call_error_info error{};
  if (parse_call_error_signaling(root, method, &error) != 0) {
    IOT_LOGE(kSrc, "parse voip_error signaling failed");
    return;
  }
  IOT_LOGW(kSrc, "session_id=%s, error_code:%d, error_msg=%s, related_method=%s", error.session_id, error.error_code,
           error.error_msg, error.related_method);
  // The timer of a matching session is always stopped, but only a connecting session is ended.
  // Ringing or talking sessions stay.
  if (session_info* s = find_by_session_id(impl, error.session_id)) {
    stop_timer(impl, s);
    if (s->call_status == CALL_STATUS_CONNECTING) end_session(impl, s);
  }
  // The pending result callback of av_do_call is taken and cleared before it runs, so it fires at
  // most once here, and the callback may start a new call.
  av_result_cb cb = impl->call_cb;
  void* user = impl->call_user;
  impl->call_cb = nullptr;
  impl->call_user = nullptr;
  if (cb) cb(-1, error.error_msg[0] ? error.error_msg : nullptr, user);
}

void on_contacts(av_impl* impl, const cJSON* root) {
  voip_user_list_reply reply{};
  // The contacts callback is read but not cleared, so later replies reach the same callback.
  av_contacts_cb cb = impl->contacts_cb;
  void* user = impl->contacts_user;
  if (parse_get_voip_user_list_reply_signaling(root, &reply) != 0) {
    IOT_LOGE(kSrc, "parse get_authorized_voip_user_list_reply failed");
    // A failed parse reaches the caller only when the reply carries a nonzero code; otherwise it
    // is just logged.
    if (reply.code != 0) {
      IOT_LOGE(kSrc, "failed: code=%d, status=%s", reply.code, reply.status);
      if (cb) cb(-1, reply.status, nullptr, 0, nullptr, user);
    }
    voip_user_list_reply_free(&reply);
    return;
  }
  if (!cb) {
    voip_user_list_reply_free(&reply);
    return;
  }
  int n = reply.user_count;
  auto* contacts = n ? static_cast<zr_iot_contact_s*>(HAL_Malloc(sizeof(zr_iot_contact_s) * n)) : nullptr;
  // Each id buffer holds "model/mini_app/open_id" joined together. contacts point into ids and
  // into reply, so they are valid only during the callback; both are freed right after.
  auto* ids = n ? static_cast<char(*)[3 * AV_TEXT_SIZE]>(HAL_Malloc(3 * AV_TEXT_SIZE * n)) : nullptr;
  if (n && (!contacts || !ids)) IOT_LOGE(kSrc, "alloc contacts array failed");
  // An empty page leaves both arrays null, so it is reported as the end with code 0. A failed
  // allocation is reported the same way.
  if (!contacts || !ids) {
    cb(0, "end of contacts", nullptr, 0, nullptr, user);
  } else {
    for (int i = 0; i < n; ++i) {
      const voip_user& u = reply.users[i];
      snprintf(ids[i], sizeof ids[i], "%s/%s/%s", u.model_id, u.mini_app_id, u.open_id);
      contacts[i].user_id = ids[i];
      contacts[i].user_name = u.nick_name[0] ? u.nick_name : nullptr;
      contacts[i].avatar_url = u.head_url[0] ? u.head_url : nullptr;
    }
    /* The next page starts after this one: its cursor is that offset, so
     * that every page can be reached. None when the total says this was the
     * last. */
    uint64_t end = impl->contacts_offset + static_cast<uint64_t>(n);
    std::string next = std::to_string(end);
    // Example: offset 20 with 10 users gives end 30. A total of 45 yields cursor "30", while a
    // total of 30 yields no cursor. A total below 1 is treated as unknown, so a cursor is always
    // given.
    bool more = reply.total_count < 1 || static_cast<uint64_t>(reply.total_count) > end;
    cb(0, "", contacts, n, more ? next.c_str() : nullptr, user);
  }
  HAL_Free(contacts);
  HAL_Free(ids);
  voip_user_list_reply_free(&reply);
}

// Declared ahead so the receive callback can forward to it.
void handle_message(av_impl* impl, const uint8_t* payload, size_t size);

/* The core delivers only while the topics are registered, and the module
 * holds its instance until it has removed them. */
void _on_receive_signaling_message(const char* topic, const uint8_t* payload, size_t size, int qos, void* user) {
  // Both down topics share this handler, and topic and qos are not used. user is the impl given to
  // zr_iot_core_add_down_topic.
  handle_message(static_cast<av_impl*>(user), payload, size);
}

/* One message from a down topic, as MQTT delivers it. */
void handle_message(av_impl* impl, const uint8_t* payload, size_t size) {
  // Messages arriving after the module stopped running are ignored.
  if (!impl || !impl->running) return;
  if (!payload || size == 0) {
    IOT_LOGE(kSrc, "invalid parameters, payload:%p, size:%zu, user_data:%p", static_cast<const void*>(payload), size,
             static_cast<void*>(impl));
    return;
  }
  // The payload is not null-terminated, and cJSON_Parse needs a C string, so it is copied with a
  // terminator.
  char* text = static_cast<char*>(HAL_Malloc(size + 1));
  if (!text) {
    IOT_LOGE(kSrc, "alloc json_str failed");
    return;
  }
  memcpy(text, payload, size);
  text[size] = '\0';
  cJSON* root = cJSON_Parse(text);
  // cJSON returns null for a null root, so a parse failure reaches the first branch below.
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, "method");
  session_info* slot = nullptr;
  if (!root) {
    IOT_LOGE(kSrc, "parse json failed: %s", text);
  } else if (!cJSON_IsString(m)) {
    IOT_LOGE(kSrc, "missing method field in json");
  } else if (!(slot = free_slot(impl))) {
    IOT_LOGE(kSrc, "failed to get free session_info");
  } else {
    const char* method = m->valuestring;
    IOT_LOGI(kSrc, "recv method: %s", method);
    if (strcmp(method, "start_pull_stream") == 0 || strcmp(method, "stop_pull_stream") == 0) {
      on_pull_stream(impl, root, strcmp(method, "start_pull_stream") == 0, slot);
    } else if (strcmp(method, "voip_call_reply") == 0 || strcmp(method, "device_call_reply") == 0) {
      on_reply(impl, root, method, slot);
    } else if (strcmp(method, "voip_notify_signal") == 0 || strcmp(method, "app_call_notify_signal") == 0 ||
               strcmp(method, "device_call_notify_signal") == 0) {
      on_notify(impl, root, method);
    } else if (strcmp(method, "app_call_invite") == 0 || strcmp(method, "device_call_invite") == 0) {
      // The first letter tells app_call_invite from device_call_invite; only app invites are
      // counted. Below, 'v' likewise picks voip_error over device_call_error.
      if (method[0] == 'a') count("av_app_call_total_count");
      on_invite(impl, root, method, slot);
    } else if (strcmp(method, "device_call_error") == 0 || strcmp(method, "voip_error") == 0) {
      if (method[0] == 'v') count("av_voip_call_error_count");
      on_call_error(impl, root, method);
    } else if (strcmp(method, "ptz_command") == 0) {
      ptz_command_item items[AV_MAX_PTZ_COMMANDS];
      // n goes in as the capacity of items and comes back as the number of commands parsed.
      int n = AV_MAX_PTZ_COMMANDS;
      if (parse_ptz_command_signaling(root, items, &n) == 0 && impl->observer.on_ptz_command) {
        for (int i = 0; i < n; ++i) {
          impl->observer.on_ptz_command(items[i].channel_id, items[i].cmd, items[i].speed, impl->observer.user);
        }
      }
    } else if (strcmp(method, "switch_video_quality") == 0) {
      int channel = 0;
      int quality = 0;
      if (parse_switch_video_quality_signaling(root, &channel, &quality) == 0) {
        IOT_LOGI(kSrc, "channel_id=%d, video_quality=%d", channel, quality);
        if (impl->observer.on_monitor_switch) impl->observer.on_monitor_switch(channel, quality, impl->observer.user);
      }
    } else if (strcmp(method, "get_authorized_voip_user_list_reply") == 0) {
      on_contacts(impl, root);
    } else {
      IOT_LOGW(kSrc, "unknown method: %s", method);
    }
  }
  // Runs on every path; cJSON_Delete accepts a null root.
  cJSON_Delete(root);
  HAL_Free(text);
}

}  // namespace

void av_processor_subscribe(av_impl* impl) {
  // Both down topics use QoS 1, the same handler and impl as user data. The returned ids are kept
  // so av_processor_unsubscribe can remove them.
  impl->service_down_id =
      zr_iot_core_add_down_topic(AV_SERVICE_DOWN_TOPIC_FORMAT, 1, _on_receive_signaling_message, nullptr, impl);
  impl->voxring_down_id =
      zr_iot_core_add_down_topic(AV_VOXRING_DOWN_TOPIC_FORMAT, 1, _on_receive_signaling_message, nullptr, impl);
}

// Every occupied slot, whether ringing, connecting, talking or monitoring, is ended. No signaling
// is sent and no observer is called.
void av_processor_shutdown(av_impl* impl) {
  for (session_info& s : impl->sessions) {
    if (!is_free(s)) end_session(impl, &s);
  }
}

// The ids are zeroed after removal so the fields hold no stale registrations.
void av_processor_unsubscribe(av_impl* impl) {
  zr_iot_core_remove_down_topic(impl->service_down_id);
  zr_iot_core_remove_down_topic(impl->voxring_down_id);
  impl->service_down_id = 0;
  impl->voxring_down_id = 0;
}

// No session slot is created here; one appears when the reply arrives in on_reply. The stored
// call_cb is what on_call_error later reports to.
void av_do_call(av_impl* impl, const char* user_id, const av_call_options* options, av_result_cb cb, void* user) {
  if (av_impl_has_active_av_session(impl)) {
    IOT_LOGW(kSrc, "the device is on calling, can't call userid:%s", user_id);
    if (cb) cb(ZR_IOT_AV_ERR_BUSY, "the device is on calling", user);
    return;
  }
  count("av_voip_call_total_count");
  impl->call_cb = cb;
  impl->call_user = user;
  char token[AV_TEXT_SIZE];
  char rid[AV_TEXT_SIZE];
  char session_id[AV_TEXT_SIZE];
  av_generate_client_token(token, sizeof token);
  av_generate_client_token(rid, sizeof rid);
  uint64_t now = now_s();
  const char* product_id = zr_iot_core_get_product_id();
  const char* device_name = zr_iot_core_get_device_id();
  // The session id combines product, device, the current second and 16 random bits.
  av_make_session_id(session_id, sizeof session_id, product_id, device_name, now,
                     static_cast<uint16_t>(HAL_Random()));
  av_call_context context{product_id,
                          device_name,
                          now,
                          token,
                          rid,
                          session_id,
                          iot_config_get_sdk_version(),
                          iot_config_get_source_video_codec(),
                          iot_config_get_kp_miniapp_flavor(),
                          iot_config_get_expected_video_width(),
                          iot_config_get_expected_video_height(),
                          iot_config_get_expected_video_rotation(),
                          iot_config_get_expected_video_fps()};
  if (create_call_signaling(user_id, options, &context, impl->text, AV_SIGNALING_BUFFER_SIZE) != 0) {
    if (cb) cb(-1, "", user);
    return;
  }
  // publish never runs its completion when it returns false, so the caller hears of the failure
  // here.
  if (!publish(impl, AV_SERVICE_UP_TOPIC_FORMAT, SIGNAL_CALL, cb, nullptr, user)) {
    IOT_LOGE(kSrc, "publish call request failed");
    if (cb) cb(-1, "publish call request failed", user);
  }
}

namespace {

/* The ringing session of user_id for accept and reject, or null with cb
 * told why. */
session_info* ringing_session(av_impl* impl, const char* user_id, av_result_cb cb, void* user, bool accept) {
  // cb is called without a null check, so accept and reject need a non-null cb. The timer is
  // stopped for any session found, ringing or not.
  session_info* s = find_by_contact(impl, user_id);
  if (!s) {
    if (!accept) IOT_LOGE(kSrc, "invalid userid:%s", user_id);
    cb(-3, accept ? "invalid userid " : "invalid userid", user);
    return nullptr;
  }
  stop_timer(impl, s);
  if (s->call_status == CALL_STATUS_RINGING) return s;
  // The first matching state sets the code: talking gives busy, then connecting, then monitoring,
  // and anything else gives not-ringing.
  int code = in_call(*s)                                  ? ZR_IOT_AV_ERR_BUSY
             : s->call_status == CALL_STATUS_CONNECTING   ? ZR_IOT_AV_ERR_CONNECTING
             : s->call_status == CALL_STATUS_MONITORING   ? ZR_IOT_AV_ERR_MONITORING
                                                          : ZR_IOT_AV_ERR_NOT_RINGING;
  if (!accept) IOT_LOGW(kSrc, "the user(%s) isn't ringing status", user_id);
  cb(code, "the user isn't ringing status", user);
  return nullptr;
}

}  // namespace

void av_do_accept(av_impl* impl, const char* user_id, av_result_cb cb, void* user) {
  session_info* s = ringing_session(impl, user_id, cb, user, true);
  if (!s) return;
  count("av_app_call_answer_count");
  // Accepting is refused while any other session is talking.
  for (const session_info& other : impl->sessions) {
    if (&other != s && !is_free(other) && in_call(other)) {
      IOT_LOGW(kSrc, "the device is on calling(userid:%s), contact userid:%s", other.caller_id, user_id);
      cb(ZR_IOT_AV_ERR_BUSY, "the device is on calling", user);
      return;
    }
  }
  // The signaling is built from the session before any room is entered; if it fails, nothing has
  // changed.
  if (create_accept_signaling(s, now_s(), impl->text, AV_SIGNALING_BUFFER_SIZE) != 0) {
    cb(-1, "create accept signaling fail", user);
    return;
  }
  if (!s->rooms) {
    IOT_LOGE(kSrc, "invalid zeva cloud channel, session_id:%s", s->session_id);
    cb(-1, "invalid zeva cloud channel", user);
    return;
  }
  // Rooms that fail to enter are only logged and stay in the session.
  for (room_channel* room = s->rooms; room; room = room->next) {
    attach_room(impl, s, room);
    int ret = zeva_wrapper_enter_rooms(room);
    if (ret != 0) IOT_LOGE(kSrc, "fail to enter room, ret:%d", ret);
  }
  // The status becomes talking before the publish. The final result comes through cb from the
  // publish completion.
  s->call_status = s->av_type == 1 ? CALL_STATUS_IN_CALL_AUDIO : CALL_STATUS_IN_CALL_VIDEO;
  if (!publish(impl, AV_SERVICE_UP_TOPIC_FORMAT, SIGNAL_ACCEPT, cb, nullptr, user)) {
    IOT_LOGE(kSrc, "publish accept request failed");
    cb(-1, "publish accept request failed", user);
  }
}

void av_do_reject(av_impl* impl, const char* user_id, av_result_cb cb, void* user) {
  session_info* s = ringing_session(impl, user_id, cb, user, false);
  if (!s) return;
  // The reject is built while the session still holds its data, and the slot is cleared whether or
  // not the publish later succeeds. Its rooms were never entered, so nothing needs exiting.
  int rc = create_reject_signaling(s, now_s(), impl->text, AV_SIGNALING_BUFFER_SIZE);
  av_session_clear(s);
  if (rc != 0) {
    cb(-1, "create reject signaling fail", user);
  } else if (!publish(impl, AV_SERVICE_UP_TOPIC_FORMAT, SIGNAL_REJECT, cb, nullptr, user)) {
    IOT_LOGE(kSrc, "publish reject request failed");
    cb(-1, "publish reject request failed", user);
  }
}

void av_do_hangup(av_impl* impl, const char* user_id, av_result_cb cb, void* user) {
  // The lookup uses the id returned by get_openid_by_userid, not user_id itself.
  session_info* s = find_by_contact(impl, get_openid_by_userid(user_id));
  if (!s) {
    IOT_LOGE(kSrc, "invalid userid:%s", user_id);
    cb(-3, "invalid userid", user);
    return;
  }
  stop_timer(impl, s);
  int rc = create_hangup_signaling(s, now_s(), impl->text, AV_SIGNALING_BUFFER_SIZE);
  if (rc != 0) {
    cb(rc, "create hangup signaling fail", user);
    return;
  }
  // A session without rooms is discarded and reported without sending the hangup.
  if (!s->rooms) {
    av_session_clear(s);
    cb(-1, "invalid zeva cloud channel", user);
    return;
  }
  if (!publish(impl, AV_SERVICE_UP_TOPIC_FORMAT, SIGNAL_HANGUP, cb, nullptr, user)) {
    IOT_LOGE(kSrc, "publish hangup request failed");
    cb(-1, "publish hangup request failed", user);
  }
  // The session is ended after the publish attempt, whether it succeeded or not.
  end_session(impl, s);
}

void av_do_get_contacts(av_impl* impl, const char* cursor, unsigned limit, av_contacts_cb cb, void* user) {
  // The callback and offset are kept on impl for on_contacts, which pages from contacts_offset.
  // The offset is sent as a decimal string.
  impl->contacts_cb = cb;
  impl->contacts_user = user;
  impl->contacts_offset = av_cursor_offset(cursor);
  std::string offset = std::to_string(impl->contacts_offset);
  char token[AV_TEXT_SIZE];
  av_generate_client_token(token, sizeof token);
  if (create_get_contacts_signaling(offset.c_str(), limit, token, now_s(), impl->text, AV_SIGNALING_BUFFER_SIZE) != 0) {
    IOT_LOGE(kSrc, "create get_contacts signaling failed");
    cb(-1, "create get_contacts signaling failed", nullptr, 0, nullptr, user);
    return;
  }
  char topic[256];
  // The topic is checked here only to give a distinct error message; publish formats it again.
  if (!zr_iot_core_format_topic(AV_VOXRING_UP_TOPIC_FORMAT, topic, sizeof topic)) {
    IOT_LOGE(kSrc, "voxring up topic is empty");
    cb(-1, "voxring up topic is empty", nullptr, 0, nullptr, user);
    return;
  }
  IOT_LOGI(kSrc, "cursor:%s, limit=%u", cursor ? cursor : "(null)", limit);
  if (!publish(impl, AV_VOXRING_UP_TOPIC_FORMAT, SIGNAL_CONTACTS, nullptr, cb, user)) {
    IOT_LOGE(kSrc, "publish get_contacts request failed");
    cb(-1, "publish get_contacts request failed", nullptr, 0, nullptr, user);
  }
}
