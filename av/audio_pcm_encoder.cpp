/*
 * Buffers 16-bit PCM frames in a ring of reference-counted blocks, slices them into codec-sized
 * blocks and encodes each one with AAC, G.722 or Opus through the HAL, handing every encoded frame
 * to a callback. A block is a single allocation with its header followed by its bytes, and its
 * count changes atomically. The ring keeps one reference per written block and returns either the
 * whole front block or a new block copied across several. The encoder owns one ring, creates its
 * codec on the first push, and drains at most ten blocks per push. Each read block's timestamp is
 * the front block's timestamp plus the playtime already consumed from it.
 */
#include "av/audio_pcm_encoder.h"

#include <cstring>
#include <deque>
#include <new>

#include "core/iot_logger.h"
#include "zr_hal.h"
#include "zr_hal_codec.h"

namespace {

const char* const kSrc = "audio_pcm_encoder";

/* Milliseconds of size bytes of 16-bit PCM in the given layout. */
double pcm_ms(uint64_t size, uint32_t sample_rate, uint32_t channels) {
  // An empty layout counts as 0 ms instead of dividing by zero.
  if (sample_rate == 0 || channels == 0) return 0;
  // Bytes become samples per channel first; for example 3200 bytes of stereo at 16000 Hz is
  // 3200/2/2 = 800 samples, which is 50 ms.
  return static_cast<double>(size / channels / 2) * 1000.0 / sample_rate;
}

}  // namespace

/* ---- blocks ---- */

audio_pcm_frame_t* audio_pcm_frame_alloc(const uint8_t* bytes, uint32_t size) {
  if (size == 0) return nullptr;
  // Header and payload share one allocation, and data points just past the header, so one HAL_Free
  // releases both.
  void* mem = HAL_Malloc(sizeof(audio_pcm_frame_t) + size);
  if (!mem) return nullptr;
  auto* f = static_cast<audio_pcm_frame_t*>(mem);
  // All metadata starts at zero, so the caller sets rate, channels, format and timestamps.
  memset(f, 0, sizeof(*f));
  f->data = reinterpret_cast<uint8_t*>(f + 1);
  f->size = size;
  f->refs = 1;
  // Without source bytes the block is zero-filled; the ring uses this form and copies into it.
  if (bytes) {
    memcpy(f->data, bytes, size);
  } else {
    memset(f->data, 0, size);
  }
  return f;
}

audio_pcm_frame_t* audio_pcm_frame_ref(audio_pcm_frame_t* f) {
  if (f) HAL_AtomicIncLong(&f->refs);
  return f;
}

void audio_pcm_frame_unref(audio_pcm_frame_t* f) {
  // The block is freed when the decrement yields zero.
  if (f && HAL_AtomicDecLong(&f->refs) == 0) HAL_Free(f);
}

/* ---- ring buffer ---- */

struct audio_pcm_ring_buffer_s {
  // Each entry holds the reference taken on write, which is dropped once the block is fully read
  // or the ring is cleared.
  std::deque<audio_pcm_frame_t*> frames;
  uint32_t front_offset = 0; /* bytes of the front block already read */
  uint32_t capacity = 0;
  uint32_t bytes = 0;        /* unread bytes */
  // The timestamp of the last read, which monotonic_timestamp compares against.
  uint64_t last_timestamp = 0;
  bool has_last = false;
  volatile int32_t refs = 1;
};

audio_pcm_ring_buffer_t* audio_pcm_ring_buffer_alloc(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  auto* r = new (std::nothrow) audio_pcm_ring_buffer_s();
  if (r) r->capacity = capacity;
  return r;
}

int audio_pcm_ring_buffer_write(audio_pcm_ring_buffer_t* r, audio_pcm_frame_t* f) {
  if (!r || !f || f->size == 0) return -1;
  // The sum is done in 64 bits so it cannot wrap. A frame that does not fit is refused whole with
  // -4, and no reference is taken.
  if (uint64_t{r->bytes} + f->size > r->capacity) return -4;
  r->frames.push_back(audio_pcm_frame_ref(f));
  r->bytes += f->size;
  return 0;
}

namespace {

/* Keeps block timestamps increasing across small backward steps (jitter of
 * the capture clock), which the muxers downstream reject. */
uint64_t monotonic_timestamp(audio_pcm_ring_buffer_t* r, uint64_t ts) {
  // Only a step back of less than 100 is smoothed. For example, with last 1000 an input of 995
  // becomes 1001, while an input of 800 is kept as a new start.
  if (r->has_last && ts <= r->last_timestamp && r->last_timestamp - ts < 100) {
    ts = r->last_timestamp + 1;
  }
  r->last_timestamp = ts;
  r->has_last = true;
  return ts;
}

}  // namespace

audio_pcm_frame_t* audio_pcm_ring_buffer_read_in_bytes(audio_pcm_ring_buffer_t* r, uint32_t size) {
  // When fewer than size bytes are unread the call returns null and consumes nothing.
  if (!r || size == 0 || r->bytes < size) return nullptr;
  audio_pcm_frame_t* front = r->frames.front();
  // The ring's reference passes to the caller with no copy, and the block's timestamp becomes the
  // last one seen.
  if (r->front_offset == 0 && front->size == size) {
    // The whole front block: hand it over as it is.
    r->frames.pop_front();
    r->bytes -= size;
    monotonic_timestamp(r, front->timestamp);
    return front;
  }
  audio_pcm_frame_t* out = audio_pcm_frame_alloc(nullptr, size);
  // A failed allocation leaves the ring untouched.
  if (!out) return nullptr;
  // This is the playtime of the bytes already read from the front block. For example, an offset of
  // 640 bytes of 16 kHz mono is 320 samples, so the output is stamped 20 ms later.
  const double consumed = pcm_ms(r->front_offset, front->sample_rate, front->channels);
  out->sample_rate = front->sample_rate;
  out->channels = front->channels;
  out->format = front->format;
  out->duration = static_cast<float>(pcm_ms(size, front->sample_rate, front->channels));
  out->timestamp = monotonic_timestamp(r, front->timestamp + static_cast<uint64_t>(consumed));
  // A zero timestamp2 means it is unset and stays zero.
  if (front->timestamp2 != 0) out->timestamp2 = front->timestamp2 + static_cast<uint64_t>(consumed);

  // The loop copies from successive front blocks and drops each one once it is used up. Because
  // bytes was at least size, the loop never runs out of blocks.
  for (uint32_t done = 0; done < size;) {
    audio_pcm_frame_t* f = r->frames.front();
    uint32_t n = f->size - r->front_offset;
    if (n > size - done) n = size - done;
    memcpy(out->data + done, f->data + r->front_offset, n);
    done += n;
    r->front_offset += n;
    if (r->front_offset == f->size) {
      r->frames.pop_front();
      audio_pcm_frame_unref(f);
      r->front_offset = 0;
    }
  }
  r->bytes -= size;
  return out;
}

audio_pcm_frame_t* audio_pcm_ring_buffer_read_in_ms(audio_pcm_ring_buffer_t* r, uint32_t ms) {
  if (!r || r->frames.empty()) return nullptr;
  const audio_pcm_frame_t* f = r->frames.front();
  // The front block's layout sets the size. For example, 20 ms at 16000 Hz stereo is
  // 20*16000/1000*2*2 = 1280 bytes.
  uint64_t bytes = uint64_t{ms} * f->sample_rate / 1000 * f->channels * 2;
  return bytes > UINT32_MAX ? nullptr : audio_pcm_ring_buffer_read_in_bytes(r, static_cast<uint32_t>(bytes));
}

uint32_t audio_pcm_ring_buffer_size_in_ms(const audio_pcm_ring_buffer_t* r) {
  if (!r || r->frames.empty()) return 0;
  const audio_pcm_frame_t* f = r->frames.front();
  // All unread bytes are measured in the front block's layout; the encoder refuses frames whose
  // layout differs from its own.
  return static_cast<uint32_t>(pcm_ms(r->bytes, f->sample_rate, f->channels));
}

uint32_t audio_pcm_ring_buffer_size_in_bytes(const audio_pcm_ring_buffer_t* r) {
  return r ? r->bytes : 0;
}

void audio_pcm_ring_buffer_clear(audio_pcm_ring_buffer_t* r) {
  if (!r) return;
  // Only the ring's references are dropped, so blocks held elsewhere stay alive. last_timestamp
  // survives a clear.
  for (audio_pcm_frame_t* f : r->frames) audio_pcm_frame_unref(f);
  r->frames.clear();
  r->front_offset = 0;
  r->bytes = 0;
}

audio_pcm_ring_buffer_t* audio_pcm_ring_buffer_ref(audio_pcm_ring_buffer_t* r) {
  if (r) HAL_AtomicIncLong(&r->refs);
  return r;
}

void audio_pcm_ring_buffer_unref(audio_pcm_ring_buffer_t* r) {
  if (!r || HAL_AtomicDecLong(&r->refs) != 0) return;
  audio_pcm_ring_buffer_clear(r);
  delete r;
}

/* ---- encoder ---- */

struct audio_pcm_encoder_s {
  audio_pcm_encoder_params_t params{};
  audio_pcm_encoder_output_fn on_encoded = nullptr;
  void* user = nullptr;
  audio_pcm_ring_buffer_t* ring = nullptr;
  /* The codec, made on the first push. */
  hal_aac_encoder_t* aac = nullptr;
  hal_g722_encoder_t* g722 = nullptr;
  hal_opus_encoder_t* opus = nullptr;
  uint32_t block_bytes = 0; /* PCM bytes per encode call */
  uint8_t* output = nullptr;
  uint32_t output_size = 0;
  float duration = 0; /* ms of one encoded frame */
};

namespace {

// Used when the params leave bitrate at zero.
uint32_t default_bitrate(int kind) {
  switch (kind) {
    case AUDIO_PCM_ENCODER_AAC: return 32000;
    case AUDIO_PCM_ENCODER_OPUS: return 20000;
    default: return 64000;
  }
}

int encoded_format(int kind) {
  switch (kind) {
    case AUDIO_PCM_ENCODER_AAC: return AV_AUDIO_FORMAT_AAC;
    case AUDIO_PCM_ENCODER_OPUS: return AV_AUDIO_FORMAT_OPUS;
    default: return AV_AUDIO_FORMAT_G722;
  }
}

void destroy_codec(audio_pcm_encoder_s* e) {
  HAL_DestroyAacEncoder(e->aac);
  HAL_DestroyG722Encoder(e->g722);
  HAL_DestroyOpusEncoder(e->opus);
  HAL_Free(e->output);
  e->aac = nullptr;
  e->g722 = nullptr;
  e->opus = nullptr;
  e->output = nullptr;
}

bool codec_ready(const audio_pcm_encoder_s* e) { return e->aac || e->g722 || e->opus; }

/* Makes the codec and its output area: 0 or -3. */
int create_codec(audio_pcm_encoder_s* e) {
  const uint32_t sr = e->params.sample_rate, ch = e->params.channels, br = e->params.bitrate;
  const int rate = static_cast<int>(sr), chans = static_cast<int>(ch), bits = static_cast<int>(br);
  switch (e->params.kind) {
    case AUDIO_PCM_ENCODER_G722:
      e->g722 = HAL_CreateG722Encoder(rate, chans, bits);
      if (!e->g722) {
        IOT_LOGE(kSrc, "HAL_CreateG722Encoder failed|sr:%u|ch:%u|br:%u", sr, ch, br);
        return -3;
      }
      // G.722 encodes 20 ms blocks: channels × samples per ms × 2 bytes × 20. For example, 16 kHz
      // mono gives 1*16*40 = 640 bytes.
      e->block_bytes = ch * (sr / 1000) * 40;
      e->output_size = 1024;
      e->duration = 20;
      break;
    case AUDIO_PCM_ENCODER_AAC: {
      int in_block = 0, max_out = 0;
      e->aac = HAL_CreateAacEncoder(rate, chans, bits, &in_block, &max_out);
      // The HAL reports its input block and maximum output size, and a value of zero or less
      // counts as failure.
      if (!e->aac || in_block <= 0 || max_out <= 0) {
        HAL_DestroyAacEncoder(e->aac);
        e->aac = nullptr;
        IOT_LOGE(kSrc, "HAL_CreateAacEncoder failed|sr:%u|ch:%u|br:%u", sr, ch, br);
        return -3;
      }
      e->block_bytes = static_cast<uint32_t>(in_block);
      e->output_size = static_cast<uint32_t>(max_out);
      // Frame length comes from the AAC input block. For example, 4096 bytes of 48 kHz stereo is
      // 1024 samples, about 21.3 ms.
      e->duration = static_cast<float>(static_cast<double>(e->block_bytes / ch / 2) * 1000.0 / sr);
      break;
    }
    default:
      e->opus = HAL_CreateOpusEncoder(rate, chans, bits);
      if (!e->opus) {
        IOT_LOGE(kSrc, "HAL_CreateOpusEncoder failed|sr:%u|ch:%u|br:%u", sr, ch, br);
        return -3;
      }
      // Opus uses 20 ms blocks, so 16 kHz mono gives 640 bytes.
      e->block_bytes = ch * (sr / 1000) * 20 * 2;
      e->output_size = 4000;
      e->duration = 20;
      break;
  }
  e->output = static_cast<uint8_t*>(HAL_Malloc(e->output_size));
  // A zero block size is refused too; G.722 and Opus give one for sample rates under 1000 Hz.
  if (!e->output || e->block_bytes == 0) {
    IOT_LOGE(kSrc, "alloc output_buffer failed|size:%u", e->output_size);
    destroy_codec(e);
    return -3;
  }
  return 0;
}

/* Encodes one PCM block into the output area: bytes produced or negative. */
int encode_block(audio_pcm_encoder_s* e, const audio_pcm_frame_t* block) {
  const auto* pcm = reinterpret_cast<const int16_t*>(block->data);
  const int out_size = static_cast<int>(e->output_size);
  // AAC takes a byte count, while G.722 and Opus take the count of 16-bit samples across all
  // channels.
  if (e->aac) return HAL_AacEncode(e->aac, pcm, static_cast<int>(block->size), e->output, out_size);
  if (e->g722) return HAL_G722Encode(e->g722, pcm, static_cast<int>(block->size / 2), e->output, out_size);
  return HAL_OpusEncode(e->opus, pcm, static_cast<int>(block->size / 2), e->output, out_size);
}

}  // namespace

audio_pcm_encoder_t* audio_pcm_encoder_alloc(const audio_pcm_encoder_params_t* params,
                                             audio_pcm_encoder_output_fn on_encoded, void* user) {
  if (!params || params->kind < AUDIO_PCM_ENCODER_AAC || params->kind > AUDIO_PCM_ENCODER_G722 ||
      params->sample_rate == 0 || params->channels == 0 || params->channels > 8) {
    return nullptr;
  }
  auto* e = new (std::nothrow) audio_pcm_encoder_s();
  if (!e) return nullptr;
  e->params = *params;
  if (e->params.bitrate == 0) e->params.bitrate = default_bitrate(params->kind);
  // The default capacity is two seconds of 16-bit PCM. For example, 16000 Hz mono gives 64000
  // bytes.
  if (e->params.capacity == 0) e->params.capacity = params->sample_rate * params->channels * 4;
  e->on_encoded = on_encoded;
  e->user = user;
  e->ring = audio_pcm_ring_buffer_alloc(e->params.capacity);
  if (!e->ring) {
    delete e;
    return nullptr;
  }
  return e;
}

int audio_pcm_encoder_push_pcm(audio_pcm_encoder_t* e, audio_pcm_frame_t* frame) {
  if (!e || !frame || frame->format != AV_AUDIO_FORMAT_PCM) return -1;
  // Every block in the ring must share the encoder's layout, which the timing helpers rely on.
  if (frame->sample_rate != e->params.sample_rate || frame->channels != e->params.channels) return -5;
  // A failed creation is tried again on the next push.
  if (!codec_ready(e) && create_codec(e) != 0) return -3;
  // The ring takes its own reference, and the caller keeps its own.
  if (audio_pcm_ring_buffer_write(e->ring, frame) != 0) return -4;

  // Ten blocks bound the work of one push (200 ms of Opus or G.722, about
  // 200 ms of AAC at 48 kHz); the rest waits for the next push.
  for (int i = 0; i < 10 && audio_pcm_ring_buffer_size_in_bytes(e->ring) >= e->block_bytes; ++i) {
    audio_pcm_frame_t* block = audio_pcm_ring_buffer_read_in_bytes(e->ring, e->block_bytes);
    // Both this failure and an encode failure leave the remaining bytes in the ring for a later
    // push.
    if (!block) return -2;
    int n = encode_block(e, block);
    if (n < 0) {
      IOT_LOGE(kSrc, "HAL encode failed|codec:%d|ret:%d", e->params.kind, n);
      audio_pcm_frame_unref(block);
      return -3;
    }
    // A result of zero means the codec produced no output for this block, so no callback is made.
    if (n > 0) {
      audio_pcm_frame_t* out = audio_pcm_frame_alloc(e->output, static_cast<uint32_t>(n));
      if (!out) {
        IOT_LOGE(kSrc, "audio_pcm_frame_alloc failed for encoder output|codec:%d", e->params.kind);
        audio_pcm_frame_unref(block);
        return -2;
      }
      out->sample_rate = e->params.sample_rate;
      out->channels = e->params.channels;
      out->duration = e->duration;
      out->timestamp = block->timestamp;
      out->timestamp2 = block->timestamp2;
      out->format = encoded_format(e->params.kind);
      // The callback only borrows out, so it must take a reference to keep it beyond the unref
      // that follows.
      if (e->on_encoded) e->on_encoded(out, e->user);
      audio_pcm_frame_unref(out);
    }
    audio_pcm_frame_unref(block);
  }
  return 0;
}

int audio_pcm_encoder_set_bitrate(audio_pcm_encoder_t* e, uint32_t bitrate) {
  if (!e) return -1;
  e->params.bitrate = bitrate;
  // Only AAC can change the rate of a live codec. For the others, the stored value is used only if
  // the codec has not yet been created by a push.
  if (e->params.kind == AUDIO_PCM_ENCODER_AAC) {
    return e->aac ? HAL_AacEncoderSetBitrate(e->aac, static_cast<int>(bitrate)) : 0;
  }
  IOT_LOGI(kSrc, "audio_pcm_encoder_set_bitrate: codec %d HAL has no setter, defer to next alloc|bitrate:%u",
           e->params.kind, bitrate);
  return 0;
}

void audio_pcm_encoder_free(audio_pcm_encoder_t* e) {
  if (!e) return;
  // Freeing drops only the encoder's ring reference, so blocks still referenced elsewhere survive.
  destroy_codec(e);
  audio_pcm_ring_buffer_unref(e->ring);
  delete e;
}
