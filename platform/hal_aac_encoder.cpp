// AAC-LC encoder over FAAC, producing raw blocks (no ADTS headers) from
// 16-bit interleaved PCM. FAAC is opened when the first encoder is created
// (see hal_library.h).
#include <faac.h>

#include <cstdlib>
#include <cstring>

#include "platform/hal_library.h"
#include "zr_hal.h"
#include "zr_hal_codec.h"

namespace {

// The FAAC functions the encoder calls.
struct Faac {
  decltype(&faacEncOpen) open;
  decltype(&faacEncGetCurrentConfiguration) get_configuration;
  decltype(&faacEncSetConfiguration) set_configuration;
  decltype(&faacEncEncode) encode;
  decltype(&faacEncGetDecoderSpecificInfo) get_decoder_info;
  decltype(&faacEncClose) close;
};

// FAAC, loaded once; null when it or one of its functions is missing.
const Faac* faac() {
  static Faac api;
  static const bool loaded = [] {
    void* lib = hal_library_open("libfaac.so.0", "ZR_IOT_FAAC_LIB");
    return hal_library_bind(lib, "faacEncOpen", &api.open) &&
           hal_library_bind(lib, "faacEncGetCurrentConfiguration", &api.get_configuration) &&
           hal_library_bind(lib, "faacEncSetConfiguration", &api.set_configuration) &&
           hal_library_bind(lib, "faacEncEncode", &api.encode) &&
           hal_library_bind(lib, "faacEncGetDecoderSpecificInfo", &api.get_decoder_info) &&
           hal_library_bind(lib, "faacEncClose", &api.close);
  }();
  return loaded ? &api : nullptr;
}

}  // namespace

struct hal_aac_encoder_s {
  faacEncHandle faac;
  int sample_rate;
  int channels;
  int bitrate;
  unsigned long input_samples;     // per block, all channels
  unsigned long max_output_bytes;  // per block
};

extern "C" {

hal_aac_encoder_t* HAL_CreateAacEncoder(int sample_rate, int channels, int bitrate,
                                        int* in_block_bytes, int* max_out_bytes) {
  HAL_Printf("[I] HAL_CreateAacEncoder: rate=%d, ch=%d, bitrate=%d\n", sample_rate, channels,
             bitrate);
  const Faac* lib = faac();
  if (lib == nullptr) {
    HAL_Printf("[E] HAL_CreateAacEncoder: FAAC unavailable\n");
    return nullptr;
  }
  unsigned long input_samples = 0;
  unsigned long max_output = 0;
  // The per-channel bitrate divides by the channel count, so non-positive
  // parameters are refused together with what FAAC itself refuses.
  faacEncHandle faac = (sample_rate > 0 && channels > 0 && bitrate > 0)
                           ? lib->open(static_cast<unsigned long>(sample_rate),
                                         static_cast<unsigned>(channels), &input_samples, &max_output)
                           : nullptr;
  if (faac == nullptr) {
    HAL_Printf("[E] HAL_CreateAacEncoder: faacEncOpen failed\n");
    return nullptr;
  }
  faacEncConfigurationPtr cfg = lib->get_configuration(faac);
  if (cfg == nullptr) {
    HAL_Printf("[E] HAL_CreateAacEncoder: get config failed\n");
    lib->close(faac);
    return nullptr;
  }
  cfg->mpegVersion = MPEG4;
  cfg->aacObjectType = LOW;
  cfg->bitRate = static_cast<unsigned long>(bitrate / channels);
  cfg->outputFormat = RAW_STREAM;
  cfg->inputFormat = FAAC_INPUT_16BIT;
  if (!lib->set_configuration(faac, cfg)) {
    HAL_Printf("[E] HAL_CreateAacEncoder: set config failed\n");
    lib->close(faac);
    return nullptr;
  }
  auto* enc = static_cast<hal_aac_encoder_t*>(HAL_Malloc(sizeof(hal_aac_encoder_t)));
  if (enc == nullptr) {
    lib->close(faac);
    return nullptr;
  }
  enc->faac = faac;
  enc->sample_rate = sample_rate;
  enc->channels = channels;
  enc->bitrate = bitrate;
  enc->input_samples = input_samples;
  enc->max_output_bytes = max_output;
  if (in_block_bytes) *in_block_bytes = static_cast<int>(input_samples * 2);
  if (max_out_bytes) *max_out_bytes = static_cast<int>(max_output);
  HAL_Printf("[I] HAL_CreateAacEncoder success: in_samples=%d, out_bytes=%d\n",
             static_cast<int>(input_samples), static_cast<int>(max_output));
  return enc;
}

int HAL_AacEncode(hal_aac_encoder_t* enc, const int16_t* pcm, int pcm_size, uint8_t* output,
                  int output_size) {
  // FAAC writes up to max_output_bytes and reads at most one block, so
  // smaller buffers or larger inputs are refused rather than overrun.
  if (enc == nullptr || output == nullptr || pcm_size < 0 || (pcm == nullptr && pcm_size != 0) ||
      static_cast<unsigned long>(pcm_size / 2) > enc->input_samples ||
      output_size < static_cast<int>(enc->max_output_bytes))
    return -1;
  // With FAAC_INPUT_16BIT the buffer is read as 16-bit samples despite its type.
  int ret = faac()->encode(enc->faac, reinterpret_cast<int32_t*>(const_cast<int16_t*>(pcm)),
                          static_cast<unsigned>(pcm_size / 2), output,
                          static_cast<unsigned>(output_size));
  if (ret < 0) {
    HAL_Printf("[E] HAL_AacEncode: encode failed: %d\n", ret);
    return -1;
  }
  return ret;
}

int HAL_AacEncoderSetBitrate(hal_aac_encoder_t* enc, int bitrate) {
  if (enc == nullptr || bitrate <= 0) return -1;
  faacEncConfigurationPtr cfg = faac()->get_configuration(enc->faac);
  if (cfg == nullptr) return -1;
  cfg->bitRate = static_cast<unsigned long>(bitrate / enc->channels);
  int ret = faac()->set_configuration(enc->faac, cfg);
  if (!ret) {
    HAL_Printf("[E] HAL_AacEncoderSetBitrate: set config failed: %d\n", ret);
    return -1;
  }
  enc->bitrate = bitrate;
  HAL_Printf("[I] HAL_AacEncoderSetBitrate: bitrate=%d\n", bitrate);
  return 0;
}

int HAL_AacEncoderGetConfig(hal_aac_encoder_t* enc, uint8_t* out, int* size) {
  if (enc == nullptr || out == nullptr || size == nullptr) return -1;
  unsigned char* asc = nullptr;
  unsigned long length = 0;
  if (faac()->get_decoder_info(enc->faac, &asc, &length) != 0 || asc == nullptr) return -1;
  int ret = -1;
  if (length <= static_cast<unsigned long>(*size)) {
    std::memcpy(out, asc, length);
    *size = static_cast<int>(length);
    ret = 0;
  }
  std::free(asc);  // allocated by FAAC with malloc
  return ret;
}

void HAL_DestroyAacEncoder(hal_aac_encoder_t* enc) {
  if (enc == nullptr) return;
  faac()->close(enc->faac);
  HAL_Free(enc);
  HAL_Printf("[I] HAL_DestroyAacEncoder done\n");
}

}  // extern "C"
