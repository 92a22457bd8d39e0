// AAC decoder over FAAD2 for raw AAC-LC blocks (no ADTS headers). Only built
// with ZR_WITH_FAAD, since FAAD2 is GPL-2+. FAAD2 is opened when the first
// decoder is created (see hal_library.h).
#include <neaacdec.h>

#include <cstring>

#include "platform/hal_library.h"
#include "zr_hal.h"
#include "zr_hal_codec.h"

namespace {

// The FAAD2 functions the decoder calls.
struct Faad {
  decltype(&NeAACDecOpen) open;
  decltype(&NeAACDecGetCurrentConfiguration) get_configuration;
  decltype(&NeAACDecSetConfiguration) set_configuration;
  decltype(&NeAACDecInit) init;
  decltype(&NeAACDecInit2) init2;
  decltype(&NeAACDecDecode) decode;
  decltype(&NeAACDecClose) close;
};

// FAAD2, loaded once; null when it or one of its functions is missing.
const Faad* faad() {
  static Faad api;
  static const bool loaded = [] {
    void* lib = hal_library_open("libfaad.so.2", "ZR_IOT_FAAD_LIB");
    return hal_library_bind(lib, "NeAACDecOpen", &api.open) &&
           hal_library_bind(lib, "NeAACDecGetCurrentConfiguration", &api.get_configuration) &&
           hal_library_bind(lib, "NeAACDecSetConfiguration", &api.set_configuration) &&
           hal_library_bind(lib, "NeAACDecInit", &api.init) &&
           hal_library_bind(lib, "NeAACDecInit2", &api.init2) &&
           hal_library_bind(lib, "NeAACDecDecode", &api.decode) &&
           hal_library_bind(lib, "NeAACDecClose", &api.close);
  }();
  return loaded ? &api : nullptr;
}

constexpr int kInputCapacity = 1536;      // bytes of one block kept for the decoder
constexpr int kSamplesPerChannel = 1024;  // one AAC-LC block

// Index of a sampling rate in the MPEG-4 table, or -1.
int rate_index(int rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < static_cast<int>(sizeof kRates / sizeof kRates[0]); ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

}  // namespace

struct hal_aac_decoder_s {
  NeAACDecHandle faad;
  int sample_rate;
  int channels;
  int duration_ms;
  int frame_size;  // samples per channel in one block of duration_ms
  bool initialised;  // false when the stream parameters could not be set up front
  uint8_t* input;    // kInputCapacity bytes: FAAD2 takes a non-const buffer
};

extern "C" {

hal_aac_decoder_t* HAL_CreateAacDecoder(int sample_rate, int channels, int duration_ms) {
  HAL_Printf("[I] HAL_CreateAacDecoder: rate=%d, ch=%d, duration=%dms\n", sample_rate, channels,
             duration_ms);
  if (sample_rate <= 0 || channels <= 0 || channels > 8 || duration_ms < 0) {
    HAL_Printf("[E] HAL_CreateAacDecoder: AACInitDecoder failed\n");
    return nullptr;
  }
  const Faad* lib = faad();
  if (lib == nullptr) {
    HAL_Printf("[E] HAL_CreateAacDecoder: FAAD2 unavailable\n");
    return nullptr;
  }
  auto* dec = static_cast<hal_aac_decoder_t*>(HAL_Malloc(sizeof(hal_aac_decoder_t)));
  if (dec == nullptr) {
    HAL_Printf("[E] HAL_CreateAacDecoder: malloc failed\n");
    return nullptr;
  }
  dec->faad = lib->open();
  if (dec->faad == nullptr) {
    HAL_Printf("[E] HAL_CreateAacDecoder: AACInitDecoder failed\n");
    HAL_Free(dec);
    return nullptr;
  }
  dec->input = static_cast<uint8_t*>(HAL_Malloc(kInputCapacity));
  if (dec->input == nullptr) {
    HAL_Printf("[E] HAL_CreateAacDecoder: malloc internal_buffer failed\n");
    lib->close(dec->faad);
    HAL_Free(dec);
    return nullptr;
  }
  dec->sample_rate = sample_rate;
  dec->channels = channels;
  dec->duration_ms = duration_ms;
  dec->frame_size = sample_rate * duration_ms / 1000;

  NeAACDecConfigurationPtr cfg = lib->get_configuration(dec->faad);
  cfg->defObjectType = LC;
  cfg->defSampleRate = static_cast<unsigned long>(sample_rate);
  cfg->outputFormat = FAAD_FMT_16BIT;
  // Keep the output at the stream's own rate: upsampling for implicit SBR
  // would double the samples of a block beyond what callers size for.
  cfg->dontUpSampleImplicitSBR = 1;
  lib->set_configuration(dec->faad, cfg);

  // Raw blocks carry no header, so describe the stream with an
  // AudioSpecificConfig: LC, rate index, channel configuration.
  int index = rate_index(sample_rate);
  bool ok = false;
  if (index >= 0) {
    unsigned char asc[2] = {static_cast<unsigned char>((LC << 3) | (index >> 1)),
                            static_cast<unsigned char>(((index & 1) << 7) | (channels << 3))};
    unsigned long rate = 0;
    unsigned char ch = 0;
    ok = lib->init2(dec->faad, asc, sizeof asc, &rate, &ch) == 0;
  }
  dec->initialised = ok;
  if (!ok) HAL_Printf("[E] HAL_CreateAacDecoder: AACSetRawBlockParams failed, using default\n");
  HAL_Printf("[I] HAL_CreateAacDecoder success: rate=%d, ch=%d, duration=%dms\n", sample_rate,
             channels, duration_ms);
  return dec;
}

int HAL_AacDecode(hal_aac_decoder_t* dec, const uint8_t* data, int size, int16_t* pcm,
                  int* pcm_size) {
  if (dec == nullptr || data == nullptr || size <= 0 || pcm == nullptr || pcm_size == nullptr)
    return -1;
  const int required = dec->channels * kSamplesPerChannel * 2;
  if (*pcm_size < required) {
    *pcm_size = required;
    return -2;
  }
  const int capacity = *pcm_size;
  const int length = size < kInputCapacity ? size : kInputCapacity;
  std::memcpy(dec->input, data, static_cast<size_t>(length));
  if (!dec->initialised) {
    // Fall back to the library's defaults (configured rate, LC) on the first block.
    unsigned long rate = 0;
    unsigned char ch = 0;
    if (faad()->init(dec->faad, dec->input, static_cast<unsigned long>(length), &rate, &ch) < 0) {
      HAL_Printf("[E] HAL_AacDecode failed: error=%d\n", -1);
      *pcm_size = 0;
      return -1;
    }
    dec->initialised = true;
  }
  NeAACDecFrameInfo info;
  std::memset(&info, 0, sizeof info);
  void* samples = faad()->decode(dec->faad, &info, dec->input, static_cast<unsigned long>(length));
  if (samples == nullptr || info.error != 0) {
    HAL_Printf("[E] HAL_AacDecode failed: error=%d\n", static_cast<int>(info.error));
    *pcm_size = 0;
    return -1;
  }
  const auto* decoded = static_cast<const int16_t*>(samples);
  if (dec->channels == 1 && info.channels == 2) {
    // FAAD2 always widens mono to two channels (in case parametric stereo
    // is present); a mono caller gets the mix of both.
    const unsigned long frames = info.samples / 2;
    for (unsigned long i = 0; i < frames; ++i)
      pcm[i] = static_cast<int16_t>((decoded[2 * i] + decoded[2 * i + 1]) / 2);
    *pcm_size = static_cast<int>(frames * 2);
    return 0;
  }
  // A stream with more channels than configured decodes to more samples
  // than the minimum checked above. Only the decoder knows that, so the
  // block is already consumed: the caller loses it and sizes up for the next.
  const long bytes = static_cast<long>(info.samples) * 2;
  if (bytes > capacity) {
    *pcm_size = static_cast<int>(bytes);
    return -2;
  }
  std::memcpy(pcm, decoded, static_cast<size_t>(bytes));
  *pcm_size = static_cast<int>(bytes);
  return 0;
}

void HAL_DestroyAacDecoder(hal_aac_decoder_t* dec) {
  if (dec == nullptr) return;
  faad()->close(dec->faad);
  HAL_Free(dec->input);
  HAL_Free(dec);
  HAL_Printf("[I] HAL_DestroyAacDecoder done\n");
}

}  // extern "C"
