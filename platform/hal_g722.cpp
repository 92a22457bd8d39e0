// G.722 encoder and decoder over spandsp. Codes are unpacked: one byte per
// pair of 16 kHz samples at every bitrate. spandsp is opened when the first
// G.722 codec is created (see hal_library.h).
#include <cstdint>

#include <spandsp/telephony.h>
#include <spandsp/g722.h>

#include "platform/hal_library.h"
#include "zr_hal.h"
#include "zr_hal_codec.h"

namespace {

// The spandsp functions G.722 calls.
struct Spandsp {
  // Bound from the shared library by spandsp(); used only after it returns non-null.
  decltype(&g722_encode_init) encode_init;
  decltype(&g722_encode) encode;
  decltype(&g722_encode_free) encode_free;
  decltype(&g722_decode_init) decode_init;
  decltype(&g722_decode) decode;
  decltype(&g722_decode_free) decode_free;
};

// spandsp, loaded once; null when it or one of its functions is missing.
const Spandsp* spandsp() {
  static Spandsp api;
  // The lambda runs once. The && chain stops at the first missing symbol, and a failure is never
  // retried, so every later call returns null.
  static const bool loaded = [] {
    void* lib = hal_library_open("libspandsp.so.2", "ZR_IOT_SPANDSP_LIB");
    return hal_library_bind(lib, "g722_encode_init", &api.encode_init) &&
           hal_library_bind(lib, "g722_encode", &api.encode) &&
           hal_library_bind(lib, "g722_encode_free", &api.encode_free) &&
           hal_library_bind(lib, "g722_decode_init", &api.decode_init) &&
           hal_library_bind(lib, "g722_decode", &api.decode) &&
           hal_library_bind(lib, "g722_decode_free", &api.decode_free);
  }();
  return loaded ? &api : nullptr;
}

}  // namespace

struct hal_g722_encoder_s {
  g722_encode_state_t* state;
  int sample_rate;  // always 16000
  int channels;     // always 1
  // One of 48000, 56000 or 64000 after creation.
  int bitrate;
  // spandsp consumes samples in pairs; an odd trailing sample waits here for
  // the next call instead of being read past the caller's buffer.
  bool has_pending;
  int16_t pending;
};

struct hal_g722_decoder_s {
  g722_decode_state_t* state;
  // Either 8000 or 16000; it selects both the decoder option and how many samples each input byte
  // yields.
  int sample_rate;
  int channels;  // always 1
  // Clamped to zero or more.
  int duration_ms;
  int frame_size;  // samples in one block of duration_ms
};

extern "C" {

// An unsupported bitrate falls back to 64000 instead of failing; only the channel count and rate
// are hard errors.
hal_g722_encoder_t* HAL_CreateG722Encoder(int sample_rate, int channels, int bitrate) {
  HAL_Printf("HAL_CreateG722Encoder: rate=%d, ch=%d, bitrate=%d\n", sample_rate, channels, bitrate);
  if (channels != 1) {
    HAL_Printf("HAL_CreateG722Encoder: G.722 only supports mono (channels=%d)\n", channels);
    return nullptr;
  }
  if (sample_rate != 16000) {
    HAL_Printf("HAL_CreateG722Encoder: G.722 requires 16kHz input (rate=%d)\n", sample_rate);
    return nullptr;
  }
  if (bitrate != 48000 && bitrate != 56000 && bitrate != 64000) {
    HAL_Printf("HAL_CreateG722Encoder: non-standard bitrate=%d, defaulting to 64000\n", bitrate);
    bitrate = 64000;
  }
  const Spandsp* g722 = spandsp();
  if (g722 == nullptr) {
    HAL_Printf("HAL_CreateG722Encoder: spandsp unavailable\n");
    return nullptr;
  }
  auto* enc = static_cast<hal_g722_encoder_t*>(HAL_Malloc(sizeof(hal_g722_encoder_t)));
  if (enc == nullptr) {
    HAL_Printf("HAL_CreateG722Encoder: malloc failed\n");
    return nullptr;
  }
  // Passing null lets spandsp allocate the state, which encode_free releases; options are 0.
  enc->state = g722->encode_init(nullptr, bitrate, 0);
  if (enc->state == nullptr) {
    HAL_Printf("HAL_CreateG722Encoder: g722_encode_init failed\n");
    HAL_Free(enc);
    return nullptr;
  }
  enc->sample_rate = sample_rate;
  enc->channels = channels;
  enc->bitrate = bitrate;
  enc->has_pending = false;
  enc->pending = 0;
  HAL_Printf("HAL_CreateG722Encoder success: bitrate=%d\n", bitrate);
  return enc;
}

// Returns the number of bytes written, 0 when the input was only buffered, or -1. For example, one
// pending sample plus 4 new ones give total 5 and needed 2: the pair gives 1 byte, 2 more samples
// give another, and the last sample waits.
int HAL_G722Encode(hal_g722_encoder_t* enc, const int16_t* samples, int sample_count,
                   uint8_t* output, int output_size) {
  if (enc == nullptr || sample_count < 0 || (samples == nullptr && sample_count != 0) ||
      output == nullptr)
    return -1;
  // Size the output before encoding: spandsp writes without a bound.
  const int total = sample_count + (enc->has_pending ? 1 : 0);
  const int needed = total / 2;
  if (needed > output_size) {
    HAL_Printf("HAL_G722Encode: output buffer too small (%d > %d)\n", needed, output_size);
    return -1;
  }
  // needed is 0 only when total is at most 1, so sample_count is 1 only when nothing was pending;
  // a call with no samples keeps any pending sample.
  if (needed == 0) {  // a single sample: nothing to encode yet
    if (sample_count == 1) {
      enc->pending = samples[0];
      enc->has_pending = true;
    }
    return 0;
  }
  int produced = 0;
  int left = sample_count;
  if (enc->has_pending) {
    // Joins the sample held from the last call with the first sample of this one.
    const int16_t pair[2] = {enc->pending, samples[0]};
    produced += spandsp()->encode(enc->state, output, pair, 2);
    ++samples;
    --left;
    enc->has_pending = false;
  }
  // Rounds down to even, such as 7 to 6; samples[even] is then the single leftover.
  const int even = left & ~1;
  if (even > 0) produced += spandsp()->encode(enc->state, output + produced, samples, even);
  if (left & 1) {
    enc->pending = samples[even];
    enc->has_pending = true;
  }
  // The pending sample and the codec state have already advanced even when this reports failure.
  if (produced <= 0 || produced > output_size) {
    HAL_Printf("HAL_G722Encode failed: encoded_bytes=%d\n", produced);
    return -1;
  }
  return produced;
}

// A pending odd sample is dropped.
void HAL_DestroyG722Encoder(hal_g722_encoder_t* enc) {
  if (enc == nullptr) return;
  spandsp()->encode_free(enc->state);
  HAL_Free(enc);
  HAL_Printf("HAL_DestroyG722Encoder done\n");
}

hal_g722_decoder_t* HAL_CreateG722Decoder(int sample_rate, int channels, int duration_ms) {
  HAL_Printf("HAL_CreateG722Decoder: rate=%d, ch=%d, duration=%dms\n", sample_rate, channels,
             duration_ms);
  if (channels != 1) {
    HAL_Printf("HAL_CreateG722Decoder: G.722 only supports mono (channels=%d)\n", channels);
    return nullptr;
  }
  if (sample_rate != 8000 && sample_rate != 16000) {
    HAL_Printf("HAL_CreateG722Decoder: unsupported sample_rate=%d\n", sample_rate);
    return nullptr;
  }
  const Spandsp* g722 = spandsp();
  if (g722 == nullptr) {
    HAL_Printf("HAL_CreateG722Decoder: spandsp unavailable\n");
    return nullptr;
  }
  auto* dec = static_cast<hal_g722_decoder_t*>(HAL_Malloc(sizeof(hal_g722_decoder_t)));
  if (dec == nullptr) return nullptr;
  // The codec always runs in 64000 mode; G722_SAMPLE_RATE_8000 makes spandsp emit 8 kHz output.
  dec->state = g722->decode_init(nullptr, 64000, sample_rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
  if (dec->state == nullptr) {
    HAL_Free(dec);
    return nullptr;
  }
  dec->sample_rate = sample_rate;
  dec->channels = channels;
  dec->duration_ms = duration_ms > 0 ? duration_ms : 0;
  // For example, 16000 Hz at 20 ms gives 320 samples, and 8000 Hz gives 160.
  dec->frame_size = sample_rate * dec->duration_ms / 1000;
  HAL_Printf("HAL_CreateG722Decoder success: frame_size=%d samples\n", dec->frame_size);
  return dec;
}

// pcm_size holds the buffer size in bytes on entry and the decoded size on return; -2 reports the
// required size in pcm_size without decoding.
int HAL_G722Decode(hal_g722_decoder_t* dec, const uint8_t* data, int size, int16_t* pcm,
                   int* pcm_size) {
  if (dec == nullptr || size < 0 || (data == nullptr && size != 0) || pcm == nullptr ||
      pcm_size == nullptr)
    return -1;
  // Each byte decodes to two samples at 16 kHz and one at 8 kHz; the output
  // must hold a whole block and everything this input decodes to.
  const int decoded = dec->sample_rate == 8000 ? size : size * 2;
  // For example, 160 bytes at 16 kHz decode to 320 samples; with a 320-sample block pcm_size must
  // be at least 640 bytes.
  const int block = dec->frame_size > decoded ? dec->frame_size : decoded;
  if (*pcm_size < block * 2) {
    *pcm_size = block * 2;
    return -2;
  }
  // The decoder state carries across calls, so blocks must arrive in stream order.
  const int samples = spandsp()->decode(dec->state, pcm, data, size);
  // Empty input decodes to no samples and so reports failure.
  if (samples <= 0) {
    HAL_Printf("HAL_G722Decode failed: decoded_samples=%d\n", samples);
    *pcm_size = 0;
    return -1;
  }
  *pcm_size = samples * 2;
  return 0;
}

void HAL_DestroyG722Decoder(hal_g722_decoder_t* dec) {
  if (dec == nullptr) return;
  spandsp()->decode_free(dec->state);
  HAL_Free(dec);
  HAL_Printf("HAL_DestroyG722Decoder done\n");
}

}  // extern "C"
