/*
 * AI talk media channel over the RTC function layer.
 */
#include "aitalk/aitalk_zeva_channel.h"

#include <string.h>

#include <atomic>

#include "av/audio_pcm_encoder.h"
#include "av/zeva_cloud.h"
#include "core/iot_logger.h"
#include "nb_message_loop.h"
#include "telemetry/iot_data_report.h"
#include "zr_hal.h"

namespace {

// Source tag passed to every log and event line this file writes.
const char* const kSrc = "aitalk_zeva_channel";
/* Extra flag of the channel's event lines; event types: room entry, leave. */
const int kEventFlag = 20;
const int kEventEnterRoom = 6;
const int kEventExitRoom = 7;
// Engine error code that _on_error reports to the owner as -201 with the "device kicked,bot
// leaved!" text.
const int kEngineKicked = -2;

}  // namespace

// Made with HAL_Malloc and placement new in aitalk_channel_create, and freed by channel_unref when
// refs reaches zero. The atomic flags are written on the owner's thread and read on engine
// callback threads.
struct aitalk_channel {
  /* The owner's and, while the engine teardown is posted, the teardown's. */
  volatile int32_t refs;
  // Copied at creation. Any handler may be null, and every call site checks before calling.
  aitalk_channel_handlers handlers;
  // Passed back as the last argument of every handler call.
  void* user;
  // Gives the codec and rate of the local audio channel and the encoder, and the codec that
  // non-PCM frames must carry.
  aitalk_channel_audio_config audio;
  // Null before start, after stop and after a refused entry; the send paths and _on_encoded treat
  // null as "not in a room".
  zeva_cloud_handle* rtc; /* owner's thread only */
  // Set before the handle is given up, so engine callbacks that arrive during or after stop return
  // without calling a handler.
  std::atomic<bool> stopping;
  // True from the entry request until the first enter-room or error event; _on_error's exchange
  // lets only one error count as the entry failure.
  std::atomic<bool> entering;
  std::atomic<uint64_t> entry_start_ms;
  audio_pcm_encoder_t* encoder; /* sending thread only */
  // Thread on which the engine teardown runs; taken at create, or at start when create found no
  // loop.
  nb_message_loop* loop;
};

namespace {

// With destroy holding the owner's reference and a posted teardown holding a second one, the
// memory is freed by whichever of the two finishes last.
void channel_unref(aitalk_channel* ch) {
  if (HAL_AtomicDecLong(&ch->refs) != 0) return;
  audio_pcm_encoder_free(ch->encoder);
  ch->~aitalk_channel();
  HAL_Free(ch);
}

/* Closes the local audio channel, leaves the room, releases the handle. */
void release_rtc(zeva_cloud_handle* rtc) {
  // The audio channel is closed before the room is left, and the handle is freed last because both
  // earlier calls use it.
  zeva_destroy_local_audio_channel(rtc);
  zeva_exit_room(rtc);
  zeva_cloud_free(rtc);
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_INFO, kEventExitRoom, 0, 0, kEventFlag,
                   "aitalk zeva channel left room");
}

// Carries the handle out of the channel, because ch->rtc is already null by the time the task
// runs; channel holds one counted reference.
struct teardown_task {
  aitalk_channel* channel;
  zeva_cloud_handle* rtc;
};

void _run_teardown(void* p) {
  auto* t = static_cast<teardown_task*>(p);
  release_rtc(t->rtc);
  // The loop calls _free_teardown after this task, so the handle is cleared here to keep it from
  // being released twice.
  t->rtc = nullptr;
}

// The loop calls this after _run_teardown or in place of it, so it is the one place where the
// channel reference taken in stop is dropped.
void _free_teardown(void* p) {
  auto* t = static_cast<teardown_task*>(p);
  if (t->rtc) release_rtc(t->rtc);  // dropped unrun: the loop is going away
  channel_unref(t->channel);
  HAL_Free(t);
}

aitalk_channel* from(void* user) { return static_cast<aitalk_channel*>(user); }

// ---- engine events (engine threads) ----

void _on_error(void* user, int code, const char* message) {
  aitalk_channel* ch = from(user);
  // After stop has begun, errors are ignored.
  if (ch->stopping) return;
  // The engine's -101 "not in room" error is dropped without reaching any handler.
  if (code == -101 && message && strcmp(message, "not in room") == 0) return;
  // The exchange clears entering atomically, so only the first error during entry is reported as
  // the entry failure (-8). Later errors take the general path below.
  if (ch->entering.exchange(false)) {
    IOT_LOGE(kSrc, "aitalk enter zeva room failed|error_code:%d|error_message:%s", code, message ? message : "");
    iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, kEventEnterRoom, code, 0, kEventFlag,
                     "aitalk zeva channel room entry failed|error_code:%d", code);
    if (ch->handlers.on_channel_error) ch->handlers.on_channel_error(-8, message ? message : "", ch->user);
    return;
  }
  if (!ch->handlers.on_channel_error) return;
  // A kick is reported as -201 with fixed text; every other code is passed through with the
  // engine's message, or "" when there is none.
  if (code == kEngineKicked) {
    ch->handlers.on_channel_error(-201, "device kicked,bot leaved!", ch->user);
  } else {
    ch->handlers.on_channel_error(code, message ? message : "", ch->user);
  }
}

void _on_enter_room(void* user) {
  aitalk_channel* ch = from(user);
  if (ch->stopping) return;
  // Cleared so that a later error is not taken for an entry failure.
  ch->entering = false;
  // exchange(0) reads and resets the start tick. For example, a request at tick 1000 ms and entry
  // at 1350 ms gives a cost of 350 ms.
  uint64_t cost = HAL_GetTicksTimeMs() - ch->entry_start_ms.exchange(0);
  IOT_LOGI(kSrc, "aitalk enter zeva room success|cost_time:%llu", static_cast<unsigned long long>(cost));
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_INFO, kEventEnterRoom, 0, static_cast<uint32_t>(cost),
                   kEventFlag, "aitalk zeva channel room entered");
  // Recorded from any thread; the telemetry module posts to its loop.
  iot_data_report_record_int("zeva_enter_room_cost_time", DATA_REPORT_KIND_HISTOGRAM, static_cast<uint32_t>(cost),
                             nullptr);
  // Pairs with the total count recorded in aitalk_channel_start, so successes can be set against
  // attempts.
  iot_data_report_record_int("zeva_enter_room_success_count", DATA_REPORT_KIND_SUM, 1, nullptr);
  if (ch->handlers.on_connected) ch->handlers.on_connected(ch->user);
}

// Leaving the room only produces a log line; no handler is told.
void _on_exit_room(void* user) {
  if (!from(user)->stopping) IOT_LOGI(kSrc, "aitalk exit zeva room");
}

void _on_audio_available(void* user, const char* user_id, int available) {
  if (from(user)->stopping) return;
  IOT_LOGI(kSrc, "aitalk zeva remote audio available|user_id:%s|available:%d", user_id ? user_id : "", available);
}

// Runs on an engine thread. The engine frame's data is handed to on_audio without a copy, so the
// handler may use it only during the call.
void _on_remote_audio(void* user, const char*, const zeva_audio_frame_t* frame) {
  aitalk_channel* ch = from(user);
  if (ch->stopping || !ch->handlers.on_audio || !frame || !frame->data || frame->size == 0) return;
  zr_iot_aitalk_audio_frame out{};
  out.codec = ZR_IOT_AITALK_CODEC_PCM;
  out.sample_rate = frame->sample_rate;
  out.channels = frame->channels;
  // Uses the engine's duration when it is positive. Otherwise the duration comes from the size:
  // 640 bytes at 16000 Hz mono gives 20 ms.
  out.duration_ms = frame->duration_ms > 0
                        ? frame->duration_ms
                        : aitalk_channel_pcm_duration_ms(frame->size, frame->sample_rate, frame->channels);
  out.data = frame->data;
  out.size = frame->size;
  // A zero engine timestamp is replaced by the current tick.
  out.timestamp = frame->timestamp_ms ? frame->timestamp_ms : HAL_GetTicksTimeMs();
  ch->handlers.on_audio(&out, ch->user);
}

// Sender id, command id and sequence are ignored; empty payloads are dropped before on_message.
void _on_custom_message(void* user, const char*, int32_t, uint32_t, const uint8_t* data, uint32_t size) {
  aitalk_channel* ch = from(user);
  if (ch->stopping || !data || size == 0) return;
  if (ch->handlers.on_message) ch->handlers.on_message(data, size, ch->user);
}

void _on_custom_missed(void* user, const char* user_id, int32_t cmd_id, int32_t error, int32_t missed) {
  if (from(user)->stopping) return;
  // A negative missed count is logged as 0.
  IOT_LOGW(kSrc, "aitalk custom message missed|user_id:%s|cmd_id:%d|error_code:%d|missed_count:%zu",
           user_id ? user_id : "", cmd_id, error, static_cast<size_t>(missed < 0 ? 0 : missed));
}

// Maps the conversation codec to the engine's codec id; 0 means unsupported, and create rejects
// it.
int encoder_kind(uint32_t codec) { return aitalk_iot_to_zeva_codec(codec); }

/* Wraps encoded bytes in an engine frame and sends it; the engine's result,
 * or -2 when no frame can be made. */
int send_engine_frame(aitalk_channel* ch, const uint8_t* data, uint32_t size, uint32_t rate, uint32_t channels,
                      uint64_t timestamp, uint32_t duration) {
  zeva_audio_frame_t* frame = zeva_audio_frame_alloc(data, size);
  if (!frame) return -2;
  frame->sample_rate = rate;
  frame->channels = channels;
  frame->timestamp_ms = timestamp;
  frame->duration_ms = duration;
  // The frame is freed right after the send, whatever the engine returned.
  int rc = zeva_send_audio_frame(ch->rtc, frame);
  zeva_audio_frame_free(frame);
  return rc;
}

// The encoder calls this with each encoded frame. Failures are only logged, because there is no
// caller to return them to.
void _on_encoded(audio_pcm_frame_t* frame, void* user) {
  aitalk_channel* ch = from(user);
  // Frames that the encoder delivers after stop has begun are dropped here.
  if (!ch->rtc || ch->stopping) return;
  int rc = send_engine_frame(ch, frame->data, frame->size, frame->sample_rate, frame->channels, frame->timestamp,
                             static_cast<uint32_t>(frame->duration));
  // -2 here comes from send_engine_frame's own allocation failure.
  if (rc == -2) {
    IOT_LOGW(kSrc, "aitalk zeva channel alloc encoded frame failed|size:%zu", static_cast<size_t>(frame->size));
  } else if (rc != 0) {
    IOT_LOGW(kSrc, "aitalk zeva send encoded frame failed|ret:%d", rc);
  }
}

}  // namespace

uint32_t aitalk_channel_pcm_duration_ms(uint32_t size, uint32_t sample_rate, uint32_t channels) {
  // Assumes 16-bit samples (2 bytes each). The 64-bit product keeps size*1000 from overflowing.
  uint64_t bytes_per_second = static_cast<uint64_t>(sample_rate) * channels * 2;
  // A zero rate or channel count would divide by zero, so it yields the 20 ms default.
  if (bytes_per_second == 0) return 20;
  uint64_t ms = static_cast<uint64_t>(size) * 1000 / bytes_per_second;
  // For example, 3840 bytes at 48000 Hz stereo (192000 B/s) gives 20 ms, and 1000 bytes at 8000 Hz
  // mono gives 62 ms. Results under 5 or over 120 fall back to 20.
  return ms >= 5 && ms <= 120 ? static_cast<uint32_t>(ms) : 20;
}

aitalk_channel* aitalk_channel_create(const aitalk_channel_handlers* handlers,
                                      const aitalk_channel_audio_config* audio, void* user) {
  if (!handlers || !audio) return nullptr;
  const char* codec = aitalk_audio_codec_name(audio->codec);
  // The codec is checked before any memory is taken, so an unsupported codec returns null with
  // nothing to free.
  if (encoder_kind(audio->codec) == 0) {
    IOT_LOGE(kSrc, "aitalk zeva channel unsupported codec|codec:%s", codec);
    return nullptr;
  }
  void* memory = HAL_Malloc(sizeof(aitalk_channel));
  if (!memory) return nullptr;
  // Placement new constructs the std::atomic members, which raw HAL_Malloc memory would not.
  auto* ch = new (memory) aitalk_channel();
  ch->refs = 1;
  ch->handlers = *handlers;
  ch->user = user;
  ch->audio = *audio;
  ch->rtc = nullptr;
  ch->encoder = nullptr;
  // The loop current at creation is where a stop from another thread later posts the engine
  // teardown.
  ch->loop = nb_get_current_message_loop();
  IOT_LOGI(kSrc, "aitalk zeva channel create|codec:%s|zeva_input_codec:%s", codec, codec);
  return ch;
}

int aitalk_channel_start(aitalk_channel* ch, const aitalk_start_reply* reply) {
  if (!ch || !reply || reply->sdk_app_id == 0 || !reply->room_id[0] || !reply->user_id[0] || !reply->user_sig[0]) {
    return -3;
  }
  // A live handle means a start already succeeded, so the call returns -7.
  if (ch->rtc) return -7;
  if (!ch->loop) ch->loop = nb_get_current_message_loop();
  // Built once and shared by all channels; each handle tells channels apart by the user pointer ch
  // given to zeva_cloud_alloc.
  static const zeva_callback_ops ops = [] {
    zeva_callback_ops o{};
    o.on_error = _on_error;
    o.on_enter_room = _on_enter_room;
    o.on_exit_room = _on_exit_room;
    o.on_user_audio_available = _on_audio_available;
    o.on_remote_audio_frame = _on_remote_audio;
    o.on_recv_custom_msg = _on_custom_message;
    o.on_miss_custom_msg = _on_custom_missed;
    return o;
  }();
  zeva_cloud_handle* rtc = zeva_cloud_alloc(&ops, ch);
  if (!rtc) {
    IOT_LOGE(kSrc, "aitalk enter zeva room failed|ret:%d", -2);
    return -2;
  }
  // Counted before entry is attempted; _on_enter_room counts the successes.
  iot_data_report_record_int("zeva_enter_room_total_count", DATA_REPORT_KIND_SUM, 1, nullptr);
  // The flags and start tick are set before zeva_enter_room, so callbacks that fire during that
  // call already see entering and the start time.
  ch->stopping = false;
  ch->entry_start_ms = HAL_GetTicksTimeMs();
  ch->entering = true;
  ch->rtc = rtc;
  zeva_room_params room{};
  room.sdk_app_id = reply->sdk_app_id;
  room.user_id = reply->user_id;
  room.user_sig = reply->user_sig;
  room.str_room_id = reply->room_id;
  room.private_map_key = reply->private_map_key[0] ? reply->private_map_key : nullptr;
  int rc = zeva_enter_room(rtc, &room);
  if (rc != 0) {
    IOT_LOGE(kSrc, "aitalk enter zeva room failed|ret:%d", rc);
    // Sets stopping so late callbacks of the freed handle are dropped, and clears rtc so a later
    // start is not refused with -7.
    ch->stopping = true;
    ch->entering = false;
    ch->rtc = nullptr;
    zeva_cloud_free(rtc);
    return -8;
  }
  // The local audio channel is opened after the entry request, in the conversation's codec and
  // sample rate.
  zeva_audio_channel_params_t params{1, ch->audio.sample_rate, 20000, aitalk_iot_to_zeva_codec(ch->audio.codec)};
  zeva_create_local_audio_channel(rtc, &params);
  IOT_LOGI(kSrc, "aitalk zeva channel start");
  return 0;
}

int aitalk_channel_stop(aitalk_channel* ch) {
  // Stopping a channel that never started, or that is already stopped, does nothing and returns 0.
  if (!ch || !ch->rtc) return 0;
  // Events racing with the stop see the flag and are dropped.
  ch->stopping = true;
  // The handle is moved out first, so send calls and _on_encoded see null from now on.
  zeva_cloud_handle* rtc = ch->rtc;
  ch->rtc = nullptr;
  ch->entering = false;
  // On the loop's own thread, or with no loop at all, the handle is released synchronously;
  // otherwise the release is posted to the loop.
  bool here = !ch->loop || nb_message_loop_thread_id(ch->loop) == HAL_GetCurrentThreadHandle();
  if (here) {
    release_rtc(rtc);
  } else {
    auto* task = static_cast<teardown_task*>(HAL_Malloc(sizeof(teardown_task)));
    if (task) {
      // The extra reference keeps the channel alive past destroy until the posted task's free
      // callback drops it.
      HAL_AtomicIncLong(&ch->refs);
      *task = {ch, rtc};
    }
    // A refused post runs _free_teardown, which releases the handle at once.
    if (!task || !nb_message_loop_post_task(ch->loop, _run_teardown, task, _free_teardown)) {
      IOT_LOGW(kSrc, "aitalk zeva channel post destroy failed, fallback sync");
      // Only a failed task allocation releases the handle here. With a refused post,
      // _free_teardown has already released it.
      if (!task) release_rtc(rtc);
    }
  }
  IOT_LOGI(kSrc, "aitalk zeva channel stop");
  return 0;
}

void aitalk_channel_destroy(aitalk_channel* ch) {
  if (!ch) return;
  // Stop comes first, so the engine handle is released or posted before the encoder goes.
  aitalk_channel_stop(ch);
  audio_pcm_encoder_free(ch->encoder);
  // Cleared so that the final channel_unref does not free the encoder a second time.
  ch->encoder = nullptr;
  IOT_LOGI(kSrc, "aitalk zeva channel destroy");
  // Frees the memory now, unless a posted teardown still holds its reference.
  channel_unref(ch);
}

int aitalk_channel_send_audio(aitalk_channel* ch, const zr_iot_aitalk_audio_frame* frame) {
  if (!ch || !frame || !frame->data || frame->size == 0) return -3;
  // -6 both before start and once stop has begun.
  if (!ch->rtc || ch->stopping) return -6;
  if (frame->codec == ZR_IOT_AITALK_CODEC_PCM) {
    // The encoder is made on the first PCM frame, so that frame's sample rate and channel count
    // fix the encoder's input.
    if (!ch->encoder) {
      audio_pcm_encoder_params_t params{encoder_kind(ch->audio.codec), frame->sample_rate, frame->channels, 0, 0};
      ch->encoder = audio_pcm_encoder_alloc(&params, _on_encoded, ch);
      if (!ch->encoder) return -2;
    }
    audio_pcm_frame_t* block = audio_pcm_frame_alloc(frame->data, frame->size);
    if (!block) return -2;
    block->sample_rate = frame->sample_rate;
    block->channels = frame->channels;
    block->duration = static_cast<float>(frame->duration_ms);
    block->timestamp = frame->timestamp;
    block->format = AV_AUDIO_FORMAT_PCM;
    int rc = audio_pcm_encoder_push_pcm(ch->encoder, block);
    audio_pcm_frame_unref(block);
    // A push failure is only logged; the call still returns 0.
    if (rc != 0) IOT_LOGW(kSrc, "aitalk zeva channel pcm push failed|ret:%d", rc);
    return 0;
  }
  // A non-PCM frame is sent as it is, so it must already be in the channel's codec.
  if (frame->codec != ch->audio.codec) {
    IOT_LOGE(kSrc, "aitalk zeva channel frame codec mismatch|frame_codec:%s|channel_codec:%s",
             aitalk_audio_codec_name(frame->codec), aitalk_audio_codec_name(ch->audio.codec));
    return -3;
  }
  int rc = send_engine_frame(ch, frame->data, frame->size, frame->sample_rate, frame->channels, frame->timestamp,
                             frame->duration_ms);
  // Allocation failure stays -2; any other engine failure becomes -1.
  if (rc == -2) return -2;
  if (rc != 0) {
    IOT_LOGW(kSrc, "aitalk send zeva audio frame failed|ret:%d|duration_ms:%u|size:%zu", rc, frame->duration_ms,
             static_cast<size_t>(frame->size));
    return -1;
  }
  return 0;
}

int aitalk_channel_send_message(aitalk_channel* ch, const char* text) {
  if (!ch || !text) return -3;
  if (!ch->rtc || ch->stopping) return -6;
  // Sent as AITALK_CHANNEL_COMMAND_ID, with strlen bytes and no trailing NUL.
  int rc = zeva_send_custom_message(ch->rtc, AITALK_CHANNEL_COMMAND_ID, reinterpret_cast<const uint8_t*>(text),
                                    strlen(text), 1, 0);
  if (rc != 0) {
    IOT_LOGE(kSrc, "aitalk send zeva custom message failed|ret:%d", rc);
    return -1;
  }
  return 0;
}
