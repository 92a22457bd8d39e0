#include "av/av_channel.h"

#include <atomic>
#include <mutex>
#include <new>

#include "av/audio_pcm_encoder.h"
#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "nb_mutex.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "av_channel";
constexpr int kMaxVideoChannels = 4;

struct observer_slot {
  bool in_use = false;
  av_channel_observer_t callbacks{};
  void* user = nullptr;
  int running = 0; /* calls in progress, so that removal can wait for them */
};

/* The observers one notification calls, copied under the registry mutex. */
struct dispatch {
  int count = 0;
  int index[AV_CHANNEL_MAX_OBSERVERS];
  av_channel_observer_t callbacks[AV_CHANNEL_MAX_OBSERVERS];
  void* user[AV_CHANNEL_MAX_OBSERVERS];
};

/* Calls of each observer slot running on this thread: a callback may remove
 * its own observer without waiting for itself. */
thread_local int t_running[AV_CHANNEL_MAX_OBSERVERS];

}  // namespace

struct zr_iot_av_channel_s {
  std::atomic<int> refs{1}; /* the registry's, plus one per push in progress */
  int channel_id = 0;
  bool video = false;
  int type = 0;
  media_stream_params_t params{};
  media_stream_t* stream = nullptr;
  int expected_audio_codec = 0;
  /* Serialises pushes (the stream has one writer) and guards the encoder. */
  std::mutex push_lock;
  bool destroyed = false;
  audio_pcm_encoder_t* encoder = nullptr;
  const dispatch* current = nullptr; /* observers of the audio push in progress */
};

namespace {

struct av_channel_registry {
  nb_mutex* mutex = nullptr;
  zr_iot_av_channel_s* video[kMaxVideoChannels] = {};
  zr_iot_av_channel_s* audio = nullptr;
  observer_slot observers[AV_CHANNEL_MAX_OBSERVERS];
};

std::atomic<av_channel_registry*> g_registry{nullptr};

/* The registry mutex as a scoped lock. */
class registry_lock {
 public:
  explicit registry_lock(av_channel_registry* reg) : reg_(reg) { nb_mutex_acquire(reg_->mutex); }
  ~registry_lock() { nb_mutex_release(reg_->mutex); }
  registry_lock(const registry_lock&) = delete;
  registry_lock& operator=(const registry_lock&) = delete;

 private:
  av_channel_registry* reg_;
};

void channel_unref(zr_iot_av_channel_s* ch) {
  if (ch->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  audio_pcm_encoder_free(ch->encoder);
  media_stream_unref(ch->stream);
  delete ch;
}

/* Copies the in-use observers having the callback selected by has, and
 * marks them running. Registry mutex held. */
template <typename Has>
void begin_dispatch(av_channel_registry* reg, dispatch* d, Has has) {
  for (int i = 0; i < AV_CHANNEL_MAX_OBSERVERS; ++i) {
    observer_slot& s = reg->observers[i];
    if (!s.in_use || !has(s.callbacks)) continue;
    ++s.running;
    d->index[d->count] = i;
    d->callbacks[d->count] = s.callbacks;
    d->user[d->count] = s.user;
    ++d->count;
  }
}

void end_dispatch(av_channel_registry* reg, const dispatch& d) {
  if (d.count == 0) return;
  registry_lock lock(reg);
  for (int i = 0; i < d.count; ++i) --reg->observers[d.index[i]].running;
}

/* Runs call(callbacks, user) for each copied observer, outside the mutex. */
template <typename Call>
void run_dispatch(const dispatch& d, Call call) {
  for (int i = 0; i < d.count; ++i) {
    ++t_running[d.index[i]];
    call(d.callbacks[i], d.user[i]);
    --t_running[d.index[i]];
  }
}

/* Notifies the observers of a channel event, mutex not held. */
template <typename Has, typename Call>
void notify(av_channel_registry* reg, Has has, Call call) {
  dispatch d;
  {
    registry_lock lock(reg);
    begin_dispatch(reg, &d, has);
  }
  run_dispatch(d, call);
  end_dispatch(reg, d);
}

zr_iot_av_channel_s* new_channel(bool video, int channel_id, int type) {
  auto* ch = new (std::nothrow) zr_iot_av_channel_s();
  if (!ch) return nullptr;
  ch->video = video;
  ch->channel_id = channel_id;
  ch->type = type;
  if (video) {
    // Small, medium and main streams; twenty average frames at most per frame.
    if (type == 1) {
      ch->params = {MEDIA_KIND_VIDEO_SMALL, 512, 25, 8, 0};
    } else if (type == 2) {
      ch->params = {MEDIA_KIND_VIDEO_MEDIUM, 1024, 25, 8, 0};
    } else {
      ch->params = {MEDIA_KIND_VIDEO_MAIN, 2048, 25, 8, 0};
    }
  } else {
    ch->params = {MEDIA_KIND_AUDIO, 256, 50, 8, 0};
    ch->expected_audio_codec = iot_config_get_expected_audio_codec();
  }
  ch->stream = media_stream_alloc(&ch->params);
  if (!ch->stream) {
    delete ch;
    return nullptr;
  }
  return ch;
}

/* Takes the channel out of service once it has left the registry: readers
 * see the stream closed, pushes still running end without effect, the
 * encoder goes now and the record with its last reference. */
void retire_channel(av_channel_registry* reg, zr_iot_av_channel_s* ch) {
  media_stream_close(ch->stream);
  {
    std::lock_guard<std::mutex> guard(ch->push_lock);
    ch->destroyed = true;
    audio_pcm_encoder_free(ch->encoder);
    ch->encoder = nullptr;
  }
  if (ch->video) {
    int id = ch->channel_id;
    notify(
        reg, [](const av_channel_observer_t& o) { return o.on_video_channel_destroyed != nullptr; },
        [id](const av_channel_observer_t& o, void* user) { o.on_video_channel_destroyed(id, user); });
  } else {
    notify(
        reg, [](const av_channel_observer_t& o) { return o.on_audio_channel_destroyed != nullptr; },
        [](const av_channel_observer_t& o, void* user) { o.on_audio_channel_destroyed(user); });
  }
  channel_unref(ch);
}

/* Finds a live channel of the given kind and starts a push on it: a
 * reference on it and the observers having the callback selected by has. */
template <typename Has>
av_channel_registry* begin_push(zr_iot_av_channel_s* ch, bool video, dispatch* d, Has has) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!reg) return nullptr;
  registry_lock lock(reg);
  bool live = false;
  if (video) {
    for (zr_iot_av_channel_s* v : reg->video) live = live || v == ch;
  } else {
    live = reg->audio == ch;
  }
  if (!live) return nullptr;
  ch->refs.fetch_add(1, std::memory_order_relaxed);
  begin_dispatch(reg, d, has);
  return reg;
}

void end_push(av_channel_registry* reg, zr_iot_av_channel_s* ch, const dispatch& d) {
  end_dispatch(reg, d);
  channel_unref(ch);
}

void offer_audio(const dispatch& d, const av_audio_frame_t* frame) {
  run_dispatch(d, [frame](const av_channel_observer_t& o, void* user) { o.on_audio_frame(frame, user); });
}

/* Encoder output of the audio channel: store AAC, offer every frame. Runs
 * inside audio_pcm_encoder_push_pcm with the channel's push lock held. */
void on_encoded(audio_pcm_frame_t* block, void* user) {
  auto* ch = static_cast<zr_iot_av_channel_s*>(user);
  av_audio_frame_t frame{};
  frame.format = block->format;
  frame.sample_rate = block->sample_rate;
  frame.channels = block->channels;
  frame.duration = static_cast<uint32_t>(block->duration);
  frame.data = block->data;
  frame.size = block->size;
  frame.timestamp = block->timestamp;
  if (frame.format == AV_AUDIO_FORMAT_AAC) {
    strip_audio_aac_adts_header(&frame.data, &frame.size);
    media_stream_push_audio(ch->stream, &frame);  // a frame the ring refuses still goes to calls
  }
  if (ch->current) offer_audio(*ch->current, &frame);
}

/* Encodes a PCM push: 0, -2 no memory, -3 PCM in another layout than the
 * first, -1 the codec failed. Push lock held. */
int encode_pcm(zr_iot_av_channel_s* ch, const av_audio_frame_t* f) {
  if (!ch->encoder) {
    audio_pcm_encoder_params_t p{};
    switch (ch->expected_audio_codec) {
      case 3: p.kind = AUDIO_PCM_ENCODER_OPUS; p.bitrate = 20000; break;
      case 4: p.kind = AUDIO_PCM_ENCODER_G722; p.bitrate = 64000; break;
      default: p.kind = AUDIO_PCM_ENCODER_AAC; p.bitrate = 32000; break;
    }
    p.sample_rate = f->sample_rate;
    p.channels = f->channels;
    ch->encoder = audio_pcm_encoder_alloc(&p, on_encoded, ch);
    if (!ch->encoder) return -2;
  }
  audio_pcm_frame_t* block = audio_pcm_frame_alloc(f->data, f->size);
  if (!block) return -2;
  block->sample_rate = f->sample_rate;
  block->channels = f->channels;
  block->duration = static_cast<float>(f->duration);
  block->timestamp = f->timestamp;
  block->format = AV_AUDIO_FORMAT_PCM;
  int rc = audio_pcm_encoder_push_pcm(ch->encoder, block);
  audio_pcm_frame_unref(block);
  switch (rc) {
    case 0: return 0;
    case -2: return -2;
    case -5: return -3;
    default: return -1;
  }
}

}  // namespace

int av_channel_init(void) {
  if (g_registry.load()) return AV_CHANNEL_ERR_ALREADY_INIT;
  nb_mutex* mutex = nb_mutex_new("av_channel");
  if (!mutex) return AV_CHANNEL_ERR_NO_MEMORY;
  auto* reg = new (std::nothrow) av_channel_registry();
  if (!reg) {
    nb_mutex_free(mutex);
    return AV_CHANNEL_ERR_NO_MEMORY;
  }
  reg->mutex = mutex;
  av_channel_registry* expected = nullptr;
  if (!g_registry.compare_exchange_strong(expected, reg)) {
    nb_mutex_free(mutex);
    delete reg;
    return AV_CHANNEL_ERR_ALREADY_INIT;
  }
  return 0;
}

void av_channel_uninit(void) {
  av_channel_registry* reg = g_registry.load();
  if (!reg) return;
  for (zr_iot_av_channel_s*& slot : reg->video) {
    zr_iot_av_channel_s* ch;
    {
      registry_lock lock(reg);
      ch = slot;
      slot = nullptr;
    }
    if (!ch) continue;
    IOT_LOGI(kSrc, "destroy video channel %d", ch->channel_id);
    retire_channel(reg, ch);
  }
  zr_iot_av_channel_s* audio;
  {
    registry_lock lock(reg);
    audio = reg->audio;
    reg->audio = nullptr;
  }
  if (audio) {
    IOT_LOGI(kSrc, "destroy audio channel %d", audio->channel_id);
    retire_channel(reg, audio);
  }
  for (int i = 0; i < AV_CHANNEL_MAX_OBSERVERS; ++i) av_channel_remove_observer(i);
  g_registry.store(nullptr);
  nb_mutex_free(reg->mutex);
  delete reg;
}

int av_channel_add_observer(const av_channel_observer_t* observer, void* user) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!observer || !reg) return -1;
  registry_lock lock(reg);
  for (int i = 0; i < AV_CHANNEL_MAX_OBSERVERS; ++i) {
    observer_slot& s = reg->observers[i];
    // A slot whose removal still waits for running calls is not reused yet.
    if (!s.in_use && s.running == 0) {
      s.in_use = true;
      s.callbacks = *observer;
      s.user = user;
      return i;
    }
  }
  return -1;
}

void av_channel_remove_observer(int index) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!reg || index < 0 || index >= AV_CHANNEL_MAX_OBSERVERS) return;
  {
    registry_lock lock(reg);
    observer_slot& s = reg->observers[index];
    if (!s.in_use) return;
    s.in_use = false;
    s.callbacks = av_channel_observer_t{};
    s.user = nullptr;
  }
  // Wait for calls that copied the observer before it left; they are short
  // (one frame each), so polling costs less than a condition per push.
  for (;;) {
    {
      registry_lock lock(reg);
      if (reg->observers[index].running <= t_running[index]) return;
    }
    HAL_SleepMs(1);
  }
}

media_stream_t* av_channel_acquire_video_stream(int channel_id) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!reg) return nullptr;
  registry_lock lock(reg);
  for (zr_iot_av_channel_s* ch : reg->video) {
    if (ch && ch->channel_id == channel_id) return media_stream_ref(ch->stream);
  }
  return nullptr;
}

media_stream_t* av_channel_acquire_audio_stream(void) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!reg) return nullptr;
  registry_lock lock(reg);
  return reg->audio ? media_stream_ref(reg->audio->stream) : nullptr;
}

extern "C" {

ZR_API zr_iot_av_channel_t* zr_iot_create_video_channel(int channel_id, int type) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!reg) return nullptr;
  zr_iot_av_channel_s* ch = nullptr;
  {
    registry_lock lock(reg);
    zr_iot_av_channel_s** free_slot = nullptr;
    for (zr_iot_av_channel_s*& slot : reg->video) {
      if (slot && slot->channel_id == channel_id) return nullptr;
      if (!slot && !free_slot) free_slot = &slot;
    }
    if (!free_slot) return nullptr;
    ch = new_channel(true, channel_id, type);
    if (!ch) return nullptr;
    *free_slot = ch;
  }
  notify(
      reg, [](const av_channel_observer_t& o) { return o.on_video_channel_created != nullptr; },
      [channel_id](const av_channel_observer_t& o, void* user) { o.on_video_channel_created(channel_id, user); });
  return ch;
}

ZR_API zr_iot_av_channel_t* zr_iot_create_audio_channel(void) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!reg) return nullptr;
  zr_iot_av_channel_s* ch = nullptr;
  {
    registry_lock lock(reg);
    if (reg->audio) return nullptr;
    ch = new_channel(false, 0, 0);
    if (!ch) return nullptr;
    reg->audio = ch;
  }
  notify(
      reg, [](const av_channel_observer_t& o) { return o.on_audio_channel_created != nullptr; },
      [](const av_channel_observer_t& o, void* user) { o.on_audio_channel_created(user); });
  return ch;
}

namespace {

int destroy_channel(zr_iot_av_channel_s* ch, bool video) {
  av_channel_registry* reg = g_registry.load(std::memory_order_acquire);
  if (!ch || !reg) return -3;
  {
    registry_lock lock(reg);
    zr_iot_av_channel_s** slot = nullptr;
    if (video) {
      for (zr_iot_av_channel_s*& v : reg->video) {
        if (v == ch) slot = &v;
      }
    } else if (reg->audio == ch) {
      slot = &reg->audio;
    }
    if (!slot) return -3;
    *slot = nullptr;
  }
  retire_channel(reg, ch);
  return 0;
}

}  // namespace

ZR_API int zr_iot_destroy_video_channel(zr_iot_av_channel_t* channel) { return destroy_channel(channel, true); }

ZR_API int zr_iot_destroy_audio_channel(zr_iot_av_channel_t* channel) { return destroy_channel(channel, false); }

ZR_API int zr_iot_push_video_frame(zr_iot_av_channel_t* ch, const av_video_frame_t* frame) {
  if (!ch || !frame || (!frame->data && frame->size != 0)) return -3;
  dispatch d;
  av_channel_registry* reg =
      begin_push(ch, true, &d, [](const av_channel_observer_t& o) { return o.on_video_frame != nullptr; });
  if (!reg) return -3;
  {
    std::lock_guard<std::mutex> guard(ch->push_lock);
    // A frame the ring refuses (too large, channel closing) still goes to calls.
    if (!ch->destroyed) media_stream_push_video(ch->stream, frame);
  }
  const int id = ch->channel_id;
  run_dispatch(d, [frame, id](const av_channel_observer_t& o, void* user) { o.on_video_frame(frame, id, user); });
  end_push(reg, ch, d);
  return 0;
}

ZR_API int zr_iot_push_audio_frame(zr_iot_av_channel_t* ch, const av_audio_frame_t* frame) {
  if (!ch || !frame || !frame->data || frame->size == 0) return -3;
  dispatch d;
  av_channel_registry* reg =
      begin_push(ch, false, &d, [](const av_channel_observer_t& o) { return o.on_audio_frame != nullptr; });
  if (!reg) return -3;
  offer_audio(d, frame);
  int rc = 0;
  if (frame->format == AV_AUDIO_FORMAT_PCM) {
    std::lock_guard<std::mutex> guard(ch->push_lock);
    if (!ch->destroyed) {
      ch->current = &d;
      rc = encode_pcm(ch, frame);
      ch->current = nullptr;
    }
  }
  end_push(reg, ch, d);
  return rc;
}

}  // extern "C"
