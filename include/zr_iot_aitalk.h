/*
 * AI talk: a voice conversation between the device and a cloud AI agent.
 * The records the application configures a conversation with.
 */
#ifndef ZR_IOT_AITALK_H
#define ZR_IOT_AITALK_H

#include <stdint.h>

#include "zr_api.h"
#include "zr_iot_av.h"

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

/* One audio frame: given to zr_iot_aitalk_send_audio and handed to
 * on_bot_audio. codec is one of ZR_IOT_AITALK_CODEC_*; data holds size bytes
 * (16-bit samples for PCM); timestamp in ms. */
typedef struct zr_iot_aitalk_audio_frame {
  uint32_t codec;
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t duration_ms;
  const uint8_t* data;
  uint32_t size;
  uint64_t timestamp;
} zr_iot_aitalk_audio_frame;

/* What the application hears of a conversation; every entry is optional and
 * gets the user pointer given to zr_iot_aitalk_init last. They run on the
 * SDK's "iot" thread; texts and frames are valid during the call only. */
typedef struct zr_iot_aitalk_callbacks {
  /* The agent's speech, one frame at a time, when the RTC engine hands it out. */
  void (*on_bot_audio)(const zr_iot_aitalk_audio_frame* frame, void* user);
  /* A piece of text the agent speaks. */
  void (*on_bot_text)(const char* text, void* user);
  /* The recognised text of the user's speech, final pieces only. */
  void (*on_asr_text)(const char* text, void* user);
  /* The agent's state (1..5) changed; the first state comes as both. */
  void (*on_bot_state_changed)(int previous_state, int new_state, void* user);
  /* The agent asks the device to call contact (user id and name). */
  void (*on_launch_call)(const zr_iot_contact_s* contact, void* user);
  /* The conversation ended with an error (-1, -8, -201 .. -209, or the RTC
   * engine's code). */
  void (*on_error)(int code, const char* message, void* user);
} zr_iot_aitalk_callbacks;

/* Result of a start or a contact registration; runs on the "iot" thread. */
typedef void (*zr_iot_aitalk_result_cb)(int code, const char* message);

/* Conversation errors seen by callbacks. */
#define ZR_IOT_AITALK_ERR_KICKED (-201)
#define ZR_IOT_AITALK_ERR_START_REFUSED (-202)
#define ZR_IOT_AITALK_ERR_SERVICE (-203)
#define ZR_IOT_AITALK_ERR_AGENT_UNAVAILABLE (-204)
#define ZR_IOT_AITALK_ERR_QUOTA (-205)
#define ZR_IOT_AITALK_ERR_ASR (-206)
#define ZR_IOT_AITALK_ERR_TTS (-207)
#define ZR_IOT_AITALK_ERR_LLM (-208)
#define ZR_IOT_AITALK_ERR_START_TIMEOUT (-209)

/* Every function below may be called from any thread except from inside an
 * SDK callback where noted, and returns 0 when the request was accepted;
 * -1 when it could not be posted, -2 out of memory, -3 invalid argument, -4
 * not initialised, -5 already initialised. Outcomes come through callbacks
 * on the "iot" thread. */

/* Starts the module after a successful login; config and callbacks are
 * copied (prompt_variables_json is kept as a pointer). -3 also for a codec
 * other than AAC, Opus or G.722. */
ZR_API int zr_iot_aitalk_init(const zr_iot_aitalk_config* config, const zr_iot_aitalk_callbacks* callbacks,
                              void* user);
/* Ends a conversation ("stop_conversation" is sent) and stops the module;
 * waits until that is done, so it must not be called from an SDK callback. */
ZR_API int zr_iot_aitalk_deinit(void);
/* Starts a conversation in continuous mode (ptt_params must be null, else
 * -3). on_result (may be null) gets 0 "start speak success" once the device
 * is in the conversation's room, or the failure: -1 start already in
 * progress or stop in progress, -4 not ready, -7, -8, -201 .. -205, -209
 * "start conversation timeout". */
ZR_API int zr_iot_aitalk_start_speak(const void* ptt_params, zr_iot_aitalk_result_cb on_result);
/* Ends the conversation (a start in progress is dropped unanswered). */
ZR_API int zr_iot_aitalk_stop_speak(void);
/* Sends one frame of the user's speech, in the configured codec or as PCM
 * (encoded on the way); the frame and its bytes are copied. */
ZR_API int zr_iot_aitalk_send_audio(const zr_iot_aitalk_audio_frame* frame);
/* Sends a chat text of at most 1024 bytes to the agent (copied). */
ZR_API int zr_iot_aitalk_send_text(const char* text);
/* Replaces the contacts (1..10, copied) the agent may ask to call; they go
 * with the next conversation's start. on_result (may be null) gets 0. */
ZR_API int zr_iot_aitalk_register_contacts(const zr_iot_contact_s* contacts, uint32_t count,
                                           zr_iot_aitalk_result_cb on_result);
/* Asks the agent to stop speaking and listen. */
ZR_API int zr_iot_aitalk_interrupt(void);

ZR_EXTERN_C_END

#endif /* ZR_IOT_AITALK_H */
