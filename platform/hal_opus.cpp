// Opus encoder and decoder over libopus, opened when the first Opus codec is
// created (see hal_library.h). Builds without it (ZR_WITH_OPUS off) keep
// every entry point but refuse, so that an Opus configuration produces no
// audio rather than bad audio.
#include "zr_hal.h"
#include "zr_hal_codec.h"

#if ZR_WITH_OPUS

#include <opus.h>

#include "platform/hal_library.h"

namespace {

// The libopus functions the codecs call.
struct Opus {
  // Each field has the pointer type of the libopus declaration itself, so a signature that differs
  // from opus.h fails to compile instead of being called wrongly. Only opus() below fills these
  // fields.
  decltype(&opus_encoder_create) encoder_create;
  decltype(&opus_encoder_ctl) encoder_ctl;
  decltype(&opus_encode) encode;
  decltype(&opus_encoder_destroy) encoder_destroy;
  decltype(&opus_decoder_create) decoder_create;
  decltype(&opus_packet_get_nb_samples) packet_get_nb_samples;
  decltype(&opus_decode) decode;
  decltype(&opus_decoder_destroy) decoder_destroy;
  decltype(&opus_strerror) error_text;
};

// libopus, loaded once; null when it or one of its functions is missing.
const Opus* opus() {
  static Opus api;
  // The lambda runs once, even when several threads make the first call together, because C++
  // initialises a static local only once. A failure is therefore permanent for the process and is
  // never retried.
  static const bool loaded = [] {
    void* lib = hal_library_open("libopus.so.0", "ZR_IOT_OPUS_LIB");
    // The && chain stops at the first missing function, so only that one is logged. A null lib
    // makes the first bind fail without a second log line, because hal_library_symbol returns null
    // for a null handle.
    return hal_library_bind(lib, "opus_encoder_create", &api.encoder_create) &&
           hal_library_bind(lib, "opus_encoder_ctl", &api.encoder_ctl) &&
           hal_library_bind(lib, "opus_encode", &api.encode) &&
           hal_library_bind(lib, "opus_encoder_destroy", &api.encoder_destroy) &&
           hal_library_bind(lib, "opus_decoder_create", &api.decoder_create) &&
           hal_library_bind(lib, "opus_packet_get_nb_samples", &api.packet_get_nb_samples) &&
           hal_library_bind(lib, "opus_decode", &api.decode) &&
           hal_library_bind(lib, "opus_decoder_destroy", &api.decoder_destroy) &&
           hal_library_bind(lib, "opus_strerror", &api.error_text);
  }();
  // Returning null instead of a partly filled table lets callers test a single pointer. The
  // encode, decode and destroy paths call opus() without a check, because they only receive
  // objects that a successful create produced.
  return loaded ? &api : nullptr;
}

}  // namespace

// The caller owns this from HAL_CreateOpusEncoder until HAL_DestroyOpusEncoder. channels is kept
// so that HAL_OpusEncode can turn an interleaved sample count into the per-channel frame size that
// libopus takes.
struct hal_opus_encoder_s {
  OpusEncoder* state;
  int sample_rate;
  int channels;
};

// sample_rate and channels size the buffer check in HAL_OpusDecode. duration_ms is stored as
// passed to the create call.
struct hal_opus_decoder_s {
  OpusDecoder* state;
  int sample_rate;
  int channels;
  int duration_ms;
};

extern "C" {

hal_opus_encoder_t* HAL_CreateOpusEncoder(int sample_rate, int channels, int bitrate) {
  HAL_Printf("[I] HAL_CreateOpusEncoder: rate=%d, ch=%d, bitrate=%d\n", sample_rate, channels, bitrate);
  const Opus* lib = opus();
  if (lib == nullptr) {
    HAL_Printf("[E] HAL_CreateOpusEncoder: libopus unavailable\n");
    return nullptr;
  }
  // HAL_Malloc zero-fills the block and can be made to fail through the allocation budget in
  // hal_os.cpp, so tests can reach this error path.
  auto* enc = static_cast<hal_opus_encoder_t*>(HAL_Malloc(sizeof(hal_opus_encoder_t)));
  if (enc == nullptr) {
    HAL_Printf("[E] HAL_CreateOpusEncoder: malloc failed\n");
    return nullptr;
  }
  int err = OPUS_OK;
  // Speech from a device microphone: the VoIP mode favours intelligibility.
  enc->state = lib->encoder_create(sample_rate, channels, OPUS_APPLICATION_VOIP, &err);
  // The wrapper is freed on either kind of failure, so a refused rate or channel count leaks
  // nothing.
  if (enc->state == nullptr || err != OPUS_OK) {
    HAL_Printf("[E] HAL_CreateOpusEncoder: opus_encoder_create failed: %s\n", lib->error_text(err));
    HAL_Free(enc);
    return nullptr;
  }
  // Complexity 5 of 10, as real-time voice stacks use on phones: about twice
  // as fast as the default for a barely audible difference in speech.
  lib->encoder_ctl(enc->state, OPUS_SET_COMPLEXITY(5));
  // A bitrate of zero or less keeps the libopus default. A refused value only logs a warning, and
  // the encoder is still returned.
  if (bitrate > 0 && lib->encoder_ctl(enc->state, OPUS_SET_BITRATE(bitrate)) != OPUS_OK) {
    HAL_Printf("[W] HAL_CreateOpusEncoder: bitrate=%d refused, using the default\n", bitrate);
  }
  enc->sample_rate = sample_rate;
  enc->channels = channels;
  HAL_Printf("[I] HAL_CreateOpusEncoder success\n");
  return enc;
}

// sample_count counts interleaved samples across all channels and must divide evenly by channels.
// For example, 20 ms of stereo at 16000 Hz is 640 samples, passed to libopus as 320 per channel.
// Returns the number of packet bytes written to output, or -1.
int HAL_OpusEncode(hal_opus_encoder_t* enc, const int16_t* pcm, int sample_count, uint8_t* output,
                   int output_size) {
  if (enc == nullptr || pcm == nullptr || output == nullptr || sample_count % enc->channels != 0) return -1;
  int n = opus()->encode(enc->state, pcm, sample_count / enc->channels, output, output_size);
  if (n < 0) {
    HAL_Printf("[E] HAL_OpusEncode: encode failed: %s\n", opus()->error_text(n));
    return -1;
  }
  return n;
}

// Null is accepted so that cleanup paths can call this without a check. The libopus state is
// released before the wrapper that points to it.
void HAL_DestroyOpusEncoder(hal_opus_encoder_t* enc) {
  if (enc == nullptr) return;
  opus()->encoder_destroy(enc->state);
  HAL_Free(enc);
}

hal_opus_decoder_t* HAL_CreateOpusDecoder(int sample_rate, int channels, int duration_ms) {
  HAL_Printf("[I] HAL_CreateOpusDecoder: rate=%d, ch=%d, duration=%dms\n", sample_rate, channels, duration_ms);
  const Opus* lib = opus();
  if (lib == nullptr) {
    HAL_Printf("[E] HAL_CreateOpusDecoder: libopus unavailable\n");
    return nullptr;
  }
  auto* dec = static_cast<hal_opus_decoder_t*>(HAL_Malloc(sizeof(hal_opus_decoder_t)));
  if (dec == nullptr) {
    HAL_Printf("[E] HAL_CreateOpusDecoder: malloc failed\n");
    return nullptr;
  }
  int err = OPUS_OK;
  dec->state = lib->decoder_create(sample_rate, channels, &err);
  if (dec->state == nullptr || err != OPUS_OK) {
    HAL_Printf("[E] HAL_CreateOpusDecoder: opus_decoder_create failed: %s\n", lib->error_text(err));
    HAL_Free(dec);
    return nullptr;
  }
  dec->sample_rate = sample_rate;
  dec->channels = channels;
  dec->duration_ms = duration_ms;
  return dec;
}

// *pcm_size is in bytes in both directions: on entry it is the capacity of pcm, on return the
// bytes decoded. Returns 0 on success and -1 on bad input or a libopus error, with *pcm_size 0.
// Returns -2 when pcm is too small, with *pcm_size set to the bytes needed, so the caller can grow
// the buffer and call again.
int HAL_OpusDecode(hal_opus_decoder_t* dec, const uint8_t* data, int size, int16_t* pcm, int* pcm_size) {
  if (dec == nullptr || data == nullptr || size <= 0 || pcm == nullptr || pcm_size == nullptr) {
    if (pcm_size != nullptr) *pcm_size = 0;
    return -1;
  }
  // The packet's per-channel sample count at the decoder's rate is read before decoding, so the
  // buffer can be checked without touching the decoder state.
  const int samples = opus()->packet_get_nb_samples(data, size, dec->sample_rate);
  if (samples < 0) {
    HAL_Printf("[E] HAL_OpusDecode failed: %s\n", opus()->error_text(samples));
    *pcm_size = 0;
    return -1;
  }
  // Each int16_t sample takes two bytes. A 20 ms packet at 48000 Hz holds 960 samples per channel,
  // so stereo needs 960 * 2 * 2 = 3840 bytes.
  const int required = samples * dec->channels * 2;
  if (*pcm_size < required) {
    *pcm_size = required;
    return -2;
  }
  // Passing samples as the frame size limits libopus to exactly what the check above sized for.
  // The final 0 requests a normal decode, not forward error correction.
  int n = opus()->decode(dec->state, data, size, pcm, samples, 0);
  if (n < 0) {
    HAL_Printf("[E] HAL_OpusDecode failed: %s\n", opus()->error_text(n));
    *pcm_size = 0;
    return -1;
  }
  *pcm_size = n * dec->channels * 2;
  return 0;
}

void HAL_DestroyOpusDecoder(hal_opus_decoder_t* dec) {
  if (dec == nullptr) return;
  opus()->decoder_destroy(dec->state);
  HAL_Free(dec);
}

}  // extern "C"

#else  // !ZR_WITH_OPUS

extern "C" {

// Without libopus, each create and each encode or decode logs a line and fails, so callers take
// their usual error path. The destroy stubs do nothing, because no object can exist to release.
hal_opus_encoder_t* HAL_CreateOpusEncoder(int sample_rate, int channels, int bitrate) {
  HAL_Printf("[W] HAL_CreateOpusEncoder: blocked BUILD_OPUS=0\n");
  return nullptr;
}

int HAL_OpusEncode(hal_opus_encoder_t* enc, const int16_t* pcm, int sample_count, uint8_t* output,
                   int output_size) {
  HAL_Printf("[W] HAL_OpusEncode: blocked BUILD_OPUS=0\n");
  return -1;
}

void HAL_DestroyOpusEncoder(hal_opus_encoder_t* enc) {}

hal_opus_decoder_t* HAL_CreateOpusDecoder(int sample_rate, int channels, int duration_ms) {
  HAL_Printf("[W] HAL_CreateOpusDecoder: blocked BUILD_OPUS=0\n");
  return nullptr;
}

int HAL_OpusDecode(hal_opus_decoder_t* dec, const uint8_t* data, int size, int16_t* pcm,
                   int* pcm_size) {
  HAL_Printf("[W] HAL_OpusDecode: blocked BUILD_OPUS=0\n");
  if (pcm_size != nullptr) *pcm_size = 0;
  return -1;
}

void HAL_DestroyOpusDecoder(hal_opus_decoder_t* dec) {}

}  // extern "C"

#endif  // ZR_WITH_OPUS
