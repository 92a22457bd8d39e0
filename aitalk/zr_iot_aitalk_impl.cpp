/*
 * AI talk session: start, reply, room entry, messages, errors and teardown.
 */
#include "aitalk/zr_iot_aitalk_impl.h"

#include <stdio.h>
#include <string.h>

#include "aitalk/aitalk_signaling.h"
#include "aitalk/aitalk_zeva_channel.h"
#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "nb_message_loop.h"
#include "telemetry/iot_data_report.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_aitalk_impl";
// Same extra flag as the channel's event lines; the four constants below are this file's event
// types: start result, teardown, channel start and error.
const int kEventFlag = 20;
const int kEventStart = 12;
const int kEventTeardown = 13;
const int kEventChannel = 14;
const int kEventError = 15;

}  // namespace

/* The channel's handlers' user: which session and which of its channels an
 * event comes from. Read-only once the channel exists. */
struct aitalk_event_source {
  // The session that the channel's events are posted to.
  aitalk_impl* impl;
  // The session's generation when this channel was made; _run_event drops events whose generation
  // is no longer current.
  uint32_t generation;
};

// Reference counted: the global session holds one reference, and queued requests, channel events,
// the pending start reply and the timeout task each hold their own.
struct aitalk_impl {
  volatile int32_t refs;
  // NOT_READY until the init task succeeds, then IDLE; STARTING from the start request until the
  // reply; TALKING with a room; STOPPING only while a teardown runs.
  int state;
  zr_iot_aitalk_config config;
  zr_iot_aitalk_callbacks callbacks;
  void* user;
  // Taken at allocation; channel events and the start timeout are posted here.
  nb_message_loop* loop;
  aitalk_signaling* sig;
  // Non-null only from a successful start reply until teardown or a conversation error.
  aitalk_channel* channel;
  /* The channel's handlers' user: which session and channel an event is of. */
  aitalk_event_source* source;
  /* Numbers the channels, so that an event queued by an old channel is
   * told apart from the current one's. */
  uint32_t generation;
  // The channel's start reads its strings from this copy.
  aitalk_start_reply reply;
  // Set once a start reply is accepted. teardown sends stop_conversation only then, and
  // start_speak answers success at once while it is set.
  bool established;
  // Room for 64 characters plus NUL; longer task ids are cut by snprintf.
  char task_id[65];
  char robot_user_id[129];
  // The start callback waiting for its outcome. It is called at most once, because each path reads
  // and clears it.
  zr_iot_aitalk_result_cb pending_start;
  // Source of each room message's id; it goes up by one per message built.
  uint32_t message_counter;
  // Output buffer for built room messages, shared by send_to_agent calls.
  char buffer[4096];
  // Cached list; start_speak sends it with each start request.
  aitalk_contact_list* contacts;
  // 0 means "no conversation"; start_speak forces a nonzero value, and since() returns 0 for 0.
  uint64_t start_ms;
  uint64_t channel_start_ms;
  // 0 until the bot's first state message of a conversation.
  int last_state;
  bool duration_reported;
  bool first_audio_reported;
  // Id of the posted start timeout, or 0 when none is pending.
  uint32_t timeout_task;
};

namespace {

void record(const char* metric, int kind, uint32_t value) { iot_data_report_record_int(metric, kind, value, nullptr); }

// Milliseconds since start, cut to 32 bits; 0 when start is 0.
uint32_t since(uint64_t start) { return start ? static_cast<uint32_t>(HAL_GetTicksTimeMs() - start) : 0; }

// Free callback of the timeout task; releases the session reference that the task holds.
void _drop_reference(void* p) { zr_iot_aitalk_impl_unref(static_cast<aitalk_impl*>(p)); }

/* Calls the pending start callback once. */
void settle_start(aitalk_impl* s, int code, const char* message) {
  // Cleared before the call, so a second settle finds null and calls nothing.
  zr_iot_aitalk_result_cb cb = s->pending_start;
  s->pending_start = nullptr;
  if (cb) cb(code, message);
}

void cancel_timeout(aitalk_impl* s) {
  if (s->timeout_task) nb_message_loop_cancel_task(s->loop, s->timeout_task);
  // Cleared even with no task, so the id never names a finished task.
  s->timeout_task = 0;
}

/* Takes the channel out of the session and destroys it; no event of it is
 * acted on any more. */
void destroy_channel(aitalk_impl* s) {
  aitalk_channel* channel = s->channel;
  aitalk_event_source* source = s->source;
  // Cleared before destroy, so _run_event's !s->channel check drops events still queued for this
  // channel.
  s->channel = nullptr;
  s->source = nullptr;
  aitalk_channel_destroy(channel);
  // The source is freed only after the channel, whose handlers were given it as their user
  // pointer.
  HAL_Free(source);
}

/* Forgets the conversation's identity. */
void clear_conversation(aitalk_impl* s) {
  memset(&s->reply, 0, sizeof s->reply);
  s->task_id[0] = '\0';
  s->robot_user_id[0] = '\0';
  s->established = false;
  // Drops the start callback without calling it; callers that must answer it read it first.
  s->pending_start = nullptr;
  s->start_ms = 0;
}

/* Ends a starting or talking conversation with an error: no
 * "stop_conversation" is sent, the cloud ended it or never began it. A
 * start still waiting for its answer gets the error too. */
void conversation_error(aitalk_impl* s, int code, const char* message) {
  // Any other state means the conversation is already gone, so repeated errors are ignored.
  if (s->state != AITALK_STATE_STARTING && s->state != AITALK_STATE_TALKING) return;
  // Whole seconds; for example, 2500 ms gives 2.
  uint32_t duration = since(s->start_ms) / 1000;
  if (code == ZR_IOT_AITALK_ERR_START_TIMEOUT) {
    IOT_LOGE(kSrc, "start conversation timeout|timeout_ms:%d", AITALK_START_TIMEOUT_MS);
  } else {
    iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, 0, 0, 0, 0,
                     "conversation_error|error_code:%d|error_message:%s|trace_id:%s|duration:%us", code,
                     message ? message : "", s->reply.trace_id, duration);
  }
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, kEventError, code, duration, kEventFlag,
                   "aitalk conversation ended by error|error_code:%d", code);
  // Recorded at most once per conversation, and only when it lasted at least a second.
  if (duration != 0 && !s->duration_reported) {
    s->duration_reported = true;
    record("aitalk_session_duration", DATA_REPORT_KIND_HISTOGRAM, duration);
  }
  s->state = AITALK_STATE_STOPPING;
  cancel_timeout(s);
  aitalk_signaling_cancel(s->sig);
  // Read before clear_conversation wipes it, so the start caller still receives the error.
  zr_iot_aitalk_result_cb start_cb = s->pending_start;
  clear_conversation(s);
  // The state is idle and the channel gone before either callback runs.
  s->state = AITALK_STATE_IDLE;
  destroy_channel(s);
  if (start_cb) start_cb(code, message ? message : "");
  if (s->callbacks.on_error) s->callbacks.on_error(code, message ? message : "", s->user);
}

/* Ends a conversation the device chose to end. */
void teardown(aitalk_impl* s, const char* reason) {
  // Elapsed milliseconds; 2500 ms is recorded as 2 s, and anything under 1000 ms is not recorded.
  uint32_t elapsed = since(s->start_ms);
  if (elapsed >= 1000 && !s->duration_reported) {
    s->duration_reported = true;
    record("aitalk_session_duration", DATA_REPORT_KIND_HISTOGRAM, elapsed / 1000);
  }
  cancel_timeout(s);
  aitalk_signaling_cancel(s->sig);
  // The cloud is told to stop only a conversation whose reply was accepted and carried a session
  // id.
  if (s->established && s->reply.session_id[0]) {
    aitalk_signaling_publish_stop_conversation(s->sig, s->reply.session_id, reason);
  }
  destroy_channel(s);
  IOT_LOGI(kSrc, "teardown_conversation|reason:%s|trace_id:%s|duration:%us", reason, s->reply.trace_id,
           elapsed / 1000);
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_INFO, kEventTeardown, 0, elapsed / 1000, kEventFlag,
                   "aitalk conversation torn down|reason:%s", reason);
  // Cleared last, because the log lines above still read reply.trace_id.
  clear_conversation(s);
}

// ---- channel events: copied on the engine thread, handled on the loop ----

enum { EV_CONNECTED, EV_AUDIO, EV_MESSAGE, EV_ERROR };

// A copy of one channel handler call, made on the engine thread and handled on the loop. impl
// holds one counted reference.
struct channel_event {
  aitalk_impl* impl;
  uint32_t generation;
  int kind;
  int code;
  zr_iot_aitalk_audio_frame frame;
  size_t size;
  // The extra NUL lets error text be used as a C string.
  char* bytes; /* message bytes, error text or audio data; NUL-terminated */
};

void handle_message(aitalk_impl* s, const char* bytes, size_t size);

void _run_event(void* p) {
  auto* e = static_cast<channel_event*>(p);
  aitalk_impl* s = e->impl;
  // Events of an older channel, or arriving after the channel was destroyed, are dropped.
  if (e->generation != s->generation || !s->channel) return;  // from a channel already gone
  switch (e->kind) {
    case EV_CONNECTED:
      IOT_LOGI(kSrc, "channel_connect success|cost_time=%u|trace_id:%s", since(s->channel_start_ms),
               s->reply.trace_id);
      iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_INFO, kEventChannel, 0, since(s->channel_start_ms),
                       kEventFlag, "aitalk channel connected");
      record("aitalk_success_count", DATA_REPORT_KIND_SUM, 1);
      // By now the start reply has set TALKING; this is where the start caller learns of success.
      settle_start(s, 0, "start speak success");
      break;
    case EV_AUDIO:
      // Audio that arrives outside TALKING is dropped.
      if (s->state != AITALK_STATE_TALKING) break;
      if (!s->first_audio_reported) {
        s->first_audio_reported = true;
        // Recorded once per conversation, measured from the start request.
        record("aitalk_first_bot_audio_cost", DATA_REPORT_KIND_HISTOGRAM, since(s->start_ms));
      }
      // Points the frame back at the event's own copy, since the engine's buffer is gone.
      e->frame.data = reinterpret_cast<const uint8_t*>(e->bytes);
      if (s->callbacks.on_bot_audio) s->callbacks.on_bot_audio(&e->frame, s->user);
      break;
    case EV_MESSAGE:
      handle_message(s, e->bytes, e->size);
      break;
    case EV_ERROR:
      conversation_error(s, e->code, e->bytes);
      break;
  }
}

// Called after _run_event or in place of it, so the session reference and the copy are always
// released.
void _free_event(void* p) {
  auto* e = static_cast<channel_event*>(p);
  zr_iot_aitalk_impl_unref(e->impl);
  HAL_Free(e->bytes);
  HAL_Free(e);
}

// Runs on engine threads. Everything is copied, because handler bytes are valid only during the
// call.
void post_event(void* user, int kind, int code, const void* bytes, size_t size,
                const zr_iot_aitalk_audio_frame* frame) {
  auto* src = static_cast<aitalk_event_source*>(user);
  auto* e = static_cast<channel_event*>(HAL_Malloc(sizeof(channel_event)));
  // size + 1 leaves room for the NUL, so even a size of 0 gets a one-byte buffer.
  char* copy = static_cast<char*>(HAL_Malloc(size + 1));
  if (!e || !copy) {
    HAL_Free(e);
    HAL_Free(copy);
    IOT_LOGE(kSrc, "aitalk channel event dropped, out of memory|kind:%d", kind);
    return;
  }
  if (size) memcpy(copy, bytes, size);
  copy[size] = '\0';
  memset(e, 0, sizeof *e);
  // The reference keeps the session alive while the event waits in the queue.
  e->impl = zr_iot_aitalk_impl_ref(src->impl);
  e->generation = src->generation;
  e->kind = kind;
  e->code = code;
  e->size = size;
  e->bytes = copy;
  if (frame) e->frame = *frame;
  // A refused post hands e to _free_event, so nothing is left behind.
  if (!nb_message_loop_post_task(src->impl->loop, _run_event, e, _free_event)) {
    IOT_LOGE(kSrc, "aitalk post channel event failed|kind:%d", kind);
  }
}

void _on_connected(void* user) { post_event(user, EV_CONNECTED, 0, nullptr, 0, nullptr); }
void _on_audio(const zr_iot_aitalk_audio_frame* frame, void* user) {
  post_event(user, EV_AUDIO, 0, frame->data, frame->size, frame);
}
void _on_message(const uint8_t* bytes, size_t size, void* user) {
  post_event(user, EV_MESSAGE, 0, bytes, size, nullptr);
}
void _on_channel_error(int code, const char* message, void* user) {
  // A null message is posted as an empty string.
  post_event(user, EV_ERROR, code, message, message ? strlen(message) : 0, nullptr);
}


void handle_message(aitalk_impl* s, const char* bytes, size_t size) {
  // Kept static so the large parsed message is not placed on the stack at every call.
  static aitalk_message parsed;  // loop thread only; too large for the stack of every call
  int rc = aitalk_parse_message(s->robot_user_id, bytes, size, &parsed);
  if (rc != 0) {
    IOT_LOGW(kSrc, "parse message failed: %d", rc);
    return;
  }
  // Before TALKING, only an error message has any effect.
  if (s->state != AITALK_STATE_TALKING) {
    if (parsed.kind == AITALK_MESSAGE_ERROR) conversation_error(s, parsed.u.error.code, parsed.u.error.message);
    return;
  }
  const zr_iot_aitalk_callbacks& cb = s->callbacks;
  switch (parsed.kind) {
    case AITALK_MESSAGE_TEXT:
      // Bot text is passed on when it is not empty; the user's recognized text is passed on only
      // when it carries the end flag.
      if (parsed.u.text.from_robot) {
        if (cb.on_bot_text && parsed.u.text.text[0]) cb.on_bot_text(parsed.u.text.text, s->user);
      } else if (parsed.u.text.end && cb.on_asr_text) {
        cb.on_asr_text(parsed.u.text.text, s->user);
      }
      break;
    case AITALK_MESSAGE_STATE: {
      int state = parsed.u.state.state;
      // Repeats are dropped. For the first change, previous equals the new state: 3 reports (3,3),
      // then 5 reports (3,5).
      if (state == s->last_state) break;
      int previous = s->last_state ? s->last_state : state;
      s->last_state = state;
      if (cb.on_bot_state_changed) cb.on_bot_state_changed(previous, state, s->user);
      break;
    }
    case AITALK_MESSAGE_CALL:
      if (cb.on_launch_call) {
        // The call contact is passed on with its third field null.
        zr_iot_contact_s contact{parsed.u.call.user_id, parsed.u.call.user_name, nullptr};
        cb.on_launch_call(&contact, s->user);
      }
      break;
    case AITALK_MESSAGE_METRIC: {
      // Maps the agent's metric names to report names; other names are ignored.
      static const char* const kNames[][2] = {{"asr_latency", "aitalk_asr_latency"},
                                              {"llm_first_sentence_generate_cost", "aitalk_llm_first_token_cost"},
                                              {"tts_first_frame_latency", "aitalk_tts_first_frame_cost"}};
      double value = parsed.u.metric.value;
      // !(value >= 0) rejects negatives and NaN.
      if (!(value >= 0)) break;
      for (const auto& name : kNames) {
        if (strcmp(parsed.u.metric.metric, name[0]) == 0) {
          // Values at or above 2^32 - 1 are clamped to UINT32_MAX before the integer cast.
          record(name[1], DATA_REPORT_KIND_HISTOGRAM, value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value));
        }
      }
      break;
    }
    case AITALK_MESSAGE_ERROR:
      conversation_error(s, parsed.u.error.code, parsed.u.error.message);
      break;
    default:
      break;
  }
}

// ---- start ----

void _on_timeout(void* p) {
  auto* s = static_cast<aitalk_impl*>(p);
  // The task has already run, so the id is cleared and cancel_timeout will not cancel it.
  s->timeout_task = 0;
  if (s->state != AITALK_STATE_STARTING) return;
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, kEventStart, ZR_IOT_AITALK_ERR_START_TIMEOUT,
                   AITALK_START_TIMEOUT_MS, kEventFlag, "aitalk start result|code:%d", ZR_IOT_AITALK_ERR_START_TIMEOUT);
  // Settled first, so the caller gets the timeout once; conversation_error then finds
  // pending_start null.
  settle_start(s, ZR_IOT_AITALK_ERR_START_TIMEOUT, "start conversation timeout");
  conversation_error(s, ZR_IOT_AITALK_ERR_START_TIMEOUT, "start conversation timeout");
}

/* A start that ended before the room: back to idle with the start callback. */
void fail_start(aitalk_impl* s, int code, const char* message) {
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, kEventStart, code, since(s->start_ms), kEventFlag,
                   "aitalk start result|code:%d", code);
  // Read before clear_conversation drops it.
  zr_iot_aitalk_result_cb cb = s->pending_start;
  clear_conversation(s);
  s->state = AITALK_STATE_IDLE;
  if (cb) cb(code, message);
}

void _on_start_reply(int code, const aitalk_start_reply* reply, void* user) {
  auto* s = static_cast<aitalk_impl*>(user);
  // The timeout is cancelled for any reply, even one that arrives after the start was abandoned.
  cancel_timeout(s);
  // A reply that comes after a timeout, stop or deinit changes nothing; only its reference is
  // dropped.
  if (s->state == AITALK_STATE_STARTING) {
    if (code != 0 || !reply) {
      IOT_LOGE(kSrc, "start_conversation failed|cost_time=%u|error_message:%s|trace_id:%s", since(s->start_ms),
               reply ? reply->message : "", reply ? reply->trace_id : "");
      // Code 0 with a null reply becomes -1, and an empty reply message is replaced by fixed text.
      fail_start(s, code != 0 ? code : -1, reply && reply->message[0] ? reply->message : "start conversation failed");
    } else {
      // Copied into the session, because the channel's start and later messages read these
      // strings.
      s->reply = *reply;
      s->established = true;
      snprintf(s->task_id, sizeof s->task_id, "%.*s", static_cast<int>(sizeof s->task_id - 1), reply->task_id);
      snprintf(s->robot_user_id, sizeof s->robot_user_id, "%s", reply->robot_user_id);
      aitalk_channel_handlers handlers{_on_connected, _on_audio, _on_message, _on_channel_error};
      aitalk_channel_audio_config audio{s->config.audio_codec, s->config.sample_rate, s->config.frame_size};
      // One source per channel. ++generation makes events of every earlier channel fail
      // _run_event's check.
      auto* source = static_cast<aitalk_event_source*>(HAL_Malloc(sizeof(aitalk_event_source)));
      aitalk_channel* channel = nullptr;
      if (source) {
        *source = {s, ++s->generation};
        channel = aitalk_channel_create(&handlers, &audio, source);
      }
      s->channel_start_ms = HAL_GetTicksTimeMs();
      s->channel = channel;
      s->source = source;
      // -2 when either the source or the channel could not be made.
      int rc = channel ? aitalk_channel_start(channel, &s->reply) : -2;
      iot_logger_write(kSrc, __func__, __LINE__, rc ? IOT_LOG_LEVEL_ERROR : IOT_LOG_LEVEL_INFO, kEventChannel, rc, 0,
                       kEventFlag, "aitalk channel start|code:%d", rc);
      if (!channel) {
        IOT_LOGE(kSrc, "create channel failed");
        // Also frees a source that was allocated without a channel.
        destroy_channel(s);
        fail_start(s, -2, "create channel failed");
      } else if (rc != 0) {
        IOT_LOGE(kSrc, "channel_start failed|error_code:%d", rc);
        destroy_channel(s);
        fail_start(s, rc, "start channel failed");
      } else {
        // The start callback is not called here; it waits for EV_CONNECTED, a channel error or the
        // timeout.
        s->state = AITALK_STATE_TALKING;
        IOT_LOGI(kSrc, "start_conversation success|cost_time=%u|trace_id:%s", since(s->start_ms), reply->trace_id);
        iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_INFO, kEventStart, 0, since(s->start_ms), kEventFlag,
                         "aitalk start result|code:0");
        // Holds "product_device"; a missing id is written as empty.
        char user_id[300];
        snprintf(user_id, sizeof user_id, "%s_%s", zr_iot_core_get_product_id() ? zr_iot_core_get_product_id() : "",
                 zr_iot_core_get_device_id() ? zr_iot_core_get_device_id() : "");
        IOT_LOGI(kSrc, "+----------------------------------------------------------+");
        IOT_LOGI(kSrc, "| %-20s : %-33s |", "room_id", reply->room_id);
        IOT_LOGI(kSrc, "| %-20s : %-33s |", "trace_id", reply->trace_id);
        IOT_LOGI(kSrc, "| %-20s : %-33s |", "user_id", user_id);
        IOT_LOGI(kSrc, "+----------------------------------------------------------+");
      }
    }
  }
  // Drops the reference that start_speak gave to the reply.
  zr_iot_aitalk_impl_unref(s);  // the reference held for the reply
}

void _on_call(const zr_iot_contact_s* contact, void* user) {
  auto* s = static_cast<aitalk_impl*>(user);
  // Call requests that come through signaling are passed on in any ready state, with the contact's
  // third field null.
  if (s->state == AITALK_STATE_NOT_READY || !s->callbacks.on_launch_call) return;
  zr_iot_contact_s copy{contact->user_id, contact->user_name, nullptr};
  s->callbacks.on_launch_call(&copy, s->user);
}

}  // namespace

aitalk_impl* zr_iot_aitalk_impl_alloc(const zr_iot_aitalk_config* config, const zr_iot_aitalk_callbacks* callbacks,
                                      void* user) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!config || !callbacks || !loop) return nullptr;
  auto* s = static_cast<aitalk_impl*>(HAL_Malloc(sizeof(aitalk_impl)));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  // The one reference here is the owner's; the global session and its unref pair with it.
  s->refs = 1;
  // Stays NOT_READY until the init task subscribes signaling.
  s->state = AITALK_STATE_NOT_READY;
  s->config = *config;
  s->callbacks = *callbacks;
  s->user = user;
  s->loop = loop;
  return s;
}

aitalk_impl* zr_iot_aitalk_impl_ref(aitalk_impl* s) {
  if (s) HAL_AtomicIncLong(&s->refs);
  return s;
}

void zr_iot_aitalk_impl_unref(aitalk_impl* s) {
  // The last reference frees the channel, signaling and cached contacts.
  if (!s || HAL_AtomicDecLong(&s->refs) != 0) return;
  destroy_channel(s);
  aitalk_signaling_unref(s->sig);
  aitalk_contact_list_unref(s->contacts);
  HAL_Free(s);
}

// A null session counts as NOT_READY.
int aitalk_impl_get_state(const aitalk_impl* s) { return s ? s->state : AITALK_STATE_NOT_READY; }

int aitalk_impl_init(aitalk_impl* s) {
  s->sig = aitalk_signaling_alloc(_on_call, s);
  // On failure the state stays NOT_READY, so _run refuses later requests.
  if (!s->sig || aitalk_signaling_subscribe(s->sig) != 0) {
    IOT_LOGE(kSrc, "aitalk impl init failed, signaling not ready");
    aitalk_signaling_unref(s->sig);
    s->sig = nullptr;
    return -1;
  }
  s->state = AITALK_STATE_IDLE;
  // bot_id is printed with a bound, so it need not end in NUL.
  IOT_LOGI(kSrc, "aitalk impl init success|bot_id:%.*s|codec:%s", static_cast<int>(sizeof s->config.bot_id),
           s->config.bot_id, aitalk_audio_codec_name(s->config.audio_codec));
  return 0;
}

void aitalk_impl_deinit(aitalk_impl* s) {
  // An active conversation is ended as the device's choice, with reason "deinit".
  if (s->state == AITALK_STATE_STARTING || s->state == AITALK_STATE_TALKING) {
    s->state = AITALK_STATE_STOPPING;
    teardown(s, "deinit");
  }
  s->pending_start = nullptr;
  cancel_timeout(s);
  if (s->sig) aitalk_signaling_unsubscribe(s->sig);
  aitalk_signaling_unref(s->sig);
  s->sig = nullptr;
  // NOT_READY makes requests still queued before deinit do nothing.
  s->state = AITALK_STATE_NOT_READY;
}

void aitalk_impl_start_speak(aitalk_impl* s, zr_iot_aitalk_result_cb on_result) {
  auto answer = [&](int code, const char* message) {
    if (on_result) on_result(code, message);
  };
  if (!s->sig || s->state == AITALK_STATE_NOT_READY) return answer(-4, "aitalk not ready");
  if (s->state == AITALK_STATE_STOPPING) return answer(-1, "stop in progress, retry later");
  if (s->state == AITALK_STATE_STARTING) return answer(-1, "start already in progress");
  // An accepted conversation answers success at once, without a new start request.
  if (s->established) return answer(0, "start speak success");

  s->state = AITALK_STATE_STARTING;
  s->pending_start = on_result;
  zr_iot_contact_s contacts[AITALK_MAX_CONTACTS];
  // The cached contacts are copied into a stack array for the request; with none, null is passed.
  uint32_t count = aitalk_contact_list_to_array(s->contacts, contacts, AITALK_MAX_CONTACTS);
  s->start_ms = HAL_GetTicksTimeMs();
  // A tick of 0 would read as "no start", so it becomes 1.
  if (s->start_ms == 0) s->start_ms = 1;  // 0 means "no start"
  s->last_state = 0;
  s->duration_reported = false;
  s->first_audio_reported = false;
  record("aitalk_total_count", DATA_REPORT_KIND_SUM, 1);
  // The reply callback receives its own session reference.
  int rc = aitalk_signaling_start_conversation(s->sig, &s->config, count ? contacts : nullptr, count,
                                               _on_start_reply, zr_iot_aitalk_impl_ref(s));
  if (rc != 0) {
    // The reference given for the reply is dropped here when publishing fails.
    zr_iot_aitalk_impl_unref(s);
    IOT_LOGE(kSrc, "start_conversation publish failed|error_code:%d", rc);
    fail_start(s, rc, "start conversation failed");
    return;
  }
  // The timeout task holds its own reference, which _drop_reference releases.
  s->timeout_task = nb_message_loop_post_delayed_task(s->loop, _on_timeout, zr_iot_aitalk_impl_ref(s),
                                                      _drop_reference, AITALK_START_TIMEOUT_MS);
  // Without the task, the start ends only through a reply or a channel event.
  if (!s->timeout_task) IOT_LOGW(kSrc, "aitalk impl post start_conversation timeout task failed, no timeout protection");
}

int aitalk_impl_stop_speak(aitalk_impl* s) {
  // Stopping while idle or already stopping returns 0 and does nothing.
  if (s->state == AITALK_STATE_NOT_READY) return -4;
  if (s->state == AITALK_STATE_STARTING || s->state == AITALK_STATE_TALKING) {
    s->state = AITALK_STATE_STOPPING;
    teardown(s, "user_stop");
    s->state = AITALK_STATE_IDLE;
  }
  return 0;
}

int aitalk_impl_send_audio(aitalk_impl* s, const zr_iot_aitalk_audio_frame* frame) {
  if (!s->channel) return -6;
  uint32_t configured = s->config.audio_codec;
  // Only PCM or the configured codec is accepted; the channel encodes PCM itself.
  if (frame->codec != configured && frame->codec != ZR_IOT_AITALK_CODEC_PCM) {
    IOT_LOGE(kSrc, "aitalk impl send_audio: frame codec not allowed|frame:%d|configured:%d", frame->codec, configured);
    return -3;
  }
  return aitalk_channel_send_audio(s->channel, frame);
}

namespace {

/* Builds a room message (chat text when text is set, else interrupt) for the
 * agent and sends it. */
int send_to_agent(aitalk_impl* s, const char* text) {
  if (!s->channel) return -6;
  // -4 until a reply has given both the device's room id and the bot's id.
  if (!s->reply.user_id[0] || !s->robot_user_id[0]) return -4;
  char id[16];
  // Message ids are the counter's decimal value: 0, 1, 2 and so on.
  snprintf(id, sizeof id, "%u", s->message_counter++);
  uint64_t now = HAL_GetTicksTimeMs();
  int rc = text ? aitalk_create_chat_text_message(s->buffer, sizeof s->buffer, s->reply.user_id, s->robot_user_id,
                                                  id, text, now, s->task_id)
                : aitalk_create_interrupt_message(s->buffer, sizeof s->buffer, s->reply.user_id, s->robot_user_id, id,
                                                  now, s->task_id);
  // The message is sent only when building it into s->buffer succeeded.
  if (rc == 0) rc = aitalk_channel_send_message(s->channel, s->buffer);
  if (rc != 0) IOT_LOGE(kSrc, "aitalk send %s failed|error_code:%d", text ? "text" : "interrupt", rc);
  return rc;
}

}  // namespace

// A null text is sent as an empty chat text, not as an interrupt.
int aitalk_impl_send_text(aitalk_impl* s, const char* text) { return send_to_agent(s, text ? text : ""); }

// A null text makes send_to_agent build an interrupt message.
int aitalk_impl_interrupt(aitalk_impl* s) { return send_to_agent(s, nullptr); }

void aitalk_impl_register_contacts(aitalk_impl* s, aitalk_contact_list* list, zr_iot_aitalk_result_cb on_result) {
  // Takes ownership of list and drops the old one. The new list is sent with the next start
  // request, not with a running one.
  aitalk_contact_list_unref(s->contacts);
  s->contacts = list;
  if (on_result) on_result(0, s->channel ? "contacts cached, applied on next session" : "contacts cached");
}
