/*
 * AI talk: a voice conversation between the device and a cloud AI agent.
 * The records the application configures a conversation with.
 */
#ifndef ZR_IOT_AITALK_H
#define ZR_IOT_AITALK_H

#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Audio codecs of a conversation. */
#define ZR_IOT_AITALK_CODEC_PCM 1
#define ZR_IOT_AITALK_CODEC_AAC 2
#define ZR_IOT_AITALK_CODEC_OPUS 3
#define ZR_IOT_AITALK_CODEC_G722 4

/* How conversations are held. bot_id names the agent (NUL-terminated).
 * audio_codec (AAC, Opus or G.722) is used in both directions at
 * sample_rate Hz in frames of frame_size ms. prompt_variables_json is the
 * text of a JSON object handed to the agent, or null; it is not copied and
 * must stay valid while the module is initialised. */
typedef struct zr_iot_aitalk_config {
  char bot_id[20];
  uint32_t audio_codec;
  uint32_t sample_rate;
  uint32_t frame_size;
  const char* prompt_variables_json;
} zr_iot_aitalk_config;

ZR_EXTERN_C_END

#endif /* ZR_IOT_AITALK_H */
