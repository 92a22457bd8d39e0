// Opus is not built into this library: every entry point reports that and
// fails, so an Opus configuration produces no audio rather than bad audio.
#include "zr_hal.h"
#include "zr_hal_codec.h"

extern "C" {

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
