/*
 * Wraps one frame ring (a media buffer) with its parameters, an atomic reference count, a closed
 * flag and eight reader slots. Pushing turns a video or audio frame into a ring node, writes it
 * with its payload, then calls the readers' notifications. Readers take a slot here but read the
 * ring directly through media_stream_buffer. media_stream_alloc gives the creator one reference,
 * media_stream_free closes and drops it, and the last unref frees the ring. An ADTS header
 * stripper for AAC payloads sits alongside.
 */
#include "av/media_stream.h"

#include <atomic>
#include <mutex>
#include <new>

#include "av/media_buffer.h"
#include "zr_hal.h"

namespace {

// A slot's fn and user are only used while in_use is set.
struct reader_slot {
  bool in_use = false;
  media_stream_notify_fn fn = nullptr;
  void* user = nullptr;
};

}  // namespace

struct media_stream_s {
  media_stream_params_t params{};
  media_buffer_t* buffer = nullptr;
  // Starts at one, the reference returned by media_stream_alloc.
  std::atomic<int> refs{1};
  std::atomic<bool> closed{false};
  /* Guards the reader slots. The writer takes it only while some slot has a
   * notification, so that clearing one waits for a running call. */
  std::mutex readers_lock;
  reader_slot readers[MEDIA_STREAM_MAX_READERS];
  // Counts in-use slots whose fn is set; push takes the lock only when it is above zero.
  std::atomic<int> notify_count{0};
};

media_stream_t* media_stream_alloc(const media_stream_params_t* params) {
  if (!params) return nullptr;
  media_buffer_t* buffer = media_buffer_alloc(params);
  if (!buffer) return nullptr;
  void* mem = HAL_Malloc(sizeof(media_stream_s));
  if (!mem) {
    media_buffer_free(buffer);
    return nullptr;
  }
  auto* s = new (mem) media_stream_s();
  s->params = *params;
  // Reports the size the ring actually allows, including the one chosen when params asked for 0.
  s->params.max_frame_size = media_buffer_max_frame_size(buffer);
  s->buffer = buffer;
  return s;
}

media_stream_t* media_stream_ref(media_stream_t* s) {
  if (s) s->refs.fetch_add(1, std::memory_order_relaxed);
  return s;
}

void media_stream_unref(media_stream_t* s) {
  // fetch_sub returns the count before the drop, so 1 means this call removed the last reference;
  // acq_rel makes the other holders' writes visible before the free.
  if (!s || s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  media_buffer_free(s->buffer);
  s->~media_stream_s();
  HAL_Free(s);
}

void media_stream_close(media_stream_t* s) {
  // Only sets the flag; push and media_stream_is_closed check it with acquire loads.
  if (s) s->closed.store(true, std::memory_order_release);
}

void media_stream_free(media_stream_t* s) {
  media_stream_close(s);
  media_stream_unref(s);
}

int media_stream_is_closed(const media_stream_t* s) {
  return s->closed.load(std::memory_order_acquire) ? 1 : 0;
}

const media_stream_params_t* media_stream_params(const media_stream_t* s) { return &s->params; }

media_buffer_t* media_stream_buffer(media_stream_t* s) { return s->buffer; }

namespace {

int push(media_stream_t* s, const media_node_t& node, const uint8_t* data) {
  // A close that lands after this check still lets this one frame into the ring.
  if (s->closed.load(std::memory_order_acquire)) return MEDIA_STREAM_ERR_CLOSED;
  int rc = media_buffer_write(s->buffer, &node, data);
  if (rc != 0) return rc;
  // Callbacks run on the pushing thread with readers_lock held, so they must not call this
  // stream's slot functions, because std::mutex is not recursive.
  if (s->notify_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard<std::mutex> guard(s->readers_lock);
    for (const reader_slot& r : s->readers) {
      if (r.in_use && r.fn) r.fn(r.user);
    }
  }
  return 0;
}

}  // namespace

int media_stream_push_video(media_stream_t* s, const av_video_frame_t* f) {
  if (!s || !f || (!f->data && f->size != 0) || !media_kind_is_video(s->params.kind)) {
    return MEDIA_STREAM_ERR_INVALID;
  }
  media_node_t node{};
  node.timestamp = f->timestamp;
  node.size = f->size;
  node.kind = s->params.kind;
  node.key_or_format = f->is_key_frame ? 1 : 0;
  node.word1 = static_cast<uint32_t>(f->codec);
  node.word2 = f->width;
  node.word3 = f->height;
  node.word4 = f->app_word;
  return push(s, node, f->data);
}

int media_stream_push_audio(media_stream_t* s, const av_audio_frame_t* f) {
  if (!s || !f || (!f->data && f->size != 0) || s->params.kind != MEDIA_KIND_AUDIO) {
    return MEDIA_STREAM_ERR_INVALID;
  }
  media_node_t node{};
  node.timestamp = f->timestamp;
  node.size = f->size;
  node.kind = MEDIA_KIND_AUDIO;
  node.key_or_format = static_cast<uint32_t>(f->format);
  node.word1 = f->sample_rate;
  node.word2 = f->channels;
  node.word3 = f->duration;
  return push(s, node, f->data);
}

int media_stream_register_reader(media_stream_t* s) {
  if (!s) return -1;
  std::lock_guard<std::mutex> guard(s->readers_lock);
  for (int i = 0; i < MEDIA_STREAM_MAX_READERS; ++i) {
    if (!s->readers[i].in_use) {
      // Resets fn and user so nothing from a slot's previous owner carries over.
      s->readers[i] = reader_slot{true, nullptr, nullptr};
      return i;
    }
  }
  return -1;
}

void media_stream_set_reader_notify(media_stream_t* s, int slot, media_stream_notify_fn fn,
                                    void* user) {
  if (!s || slot < 0 || slot >= MEDIA_STREAM_MAX_READERS) return;
  std::lock_guard<std::mutex> guard(s->readers_lock);
  reader_slot& r = s->readers[slot];
  if (!r.in_use) return;
  // Only changes between set and null move the count; replacing one fn with another leaves it as
  // it is.
  if (r.fn && !fn) s->notify_count.fetch_sub(1, std::memory_order_release);
  if (!r.fn && fn) s->notify_count.fetch_add(1, std::memory_order_release);
  r.fn = fn;
  r.user = user;
}

void media_stream_unregister_reader(media_stream_t* s, int slot) {
  if (!s || slot < 0 || slot >= MEDIA_STREAM_MAX_READERS) return;
  // Clearing first keeps notify_count right and waits for a running notification before the slot
  // is freed.
  media_stream_set_reader_notify(s, slot, nullptr, nullptr);
  std::lock_guard<std::mutex> guard(s->readers_lock);
  s->readers[slot].in_use = false;
}

int strip_audio_aac_adts_header(const uint8_t** data, uint32_t* size) {
  if (!data || !*data || !size || *size <= 6) return 0;
  const uint8_t* p = *data;
  if (p[0] != 0xFF || p[1] < 0xF0) return 0;
  const uint32_t header = (p[1] & 0x01) ? 7 : 9;  // protection_absent
  // The 13-bit ADTS frame_length spans bytes 3 to 5; with p[3]&3 = 0, p[4] = 0x20 and p[5] = 0x00
  // it is 256, so a 7-byte header leaves 249.
  const uint32_t frame_length = ((p[3] & 3u) << 11) | (uint32_t{p[4]} << 3) | (p[5] >> 5);
  // A larger *size is cut down to this one frame, while a buffer shorter than frame_length is left
  // untouched.
  if (header >= frame_length || *size < frame_length) return 0;
  *data = p + header;
  *size = frame_length - header;
  return 1;
}
