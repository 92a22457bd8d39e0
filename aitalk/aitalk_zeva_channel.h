/*
 * AI talk media channel: one conversation's place in an RTC room. It enters
 * the room with the start reply's credentials, opens the local audio channel
 * in the conversation's codec, sends the device's audio (encoding PCM on the
 * way) and custom messages (command id 2), and hands the room's events back
 * through four handlers.
 *
 * Threads: create, start, send, stop and destroy run on one thread at a time
 * (the session calls them on the "iot" loop). The handlers run on the RTC
 * engine's callback threads; once stop has begun no handler is called any
 * more. The engine teardown always runs on the loop current at creation,
 * never inside an engine callback.
 */
#ifndef AITALK_AITALK_ZEVA_CHANNEL_H
#define AITALK_AITALK_ZEVA_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include "aitalk/aitalk_messages.h"
#include "zr_iot_aitalk.h"

/* The custom room command that carries AI talk messages. */
#define AITALK_CHANNEL_COMMAND_ID 2

typedef struct aitalk_channel aitalk_channel;

/* Room events, each with the user pointer given at creation; all optional.
 * Engine threads. Bytes and texts are valid during the call only. */
typedef struct {
  /* The room was entered. */
  void (*on_connected)(void* user);
  /* One frame of the agent's speech. */
  void (*on_audio)(const zr_iot_aitalk_audio_frame* frame, void* user);
  /* A custom message from another member (an agent message). */
  void (*on_message)(const uint8_t* bytes, size_t size, void* user);
  /* -8 when the room entry failed; -201 "device kicked,bot leaved!" when
   * the device was put out of the room; else the engine's code. */
  void (*on_channel_error)(int code, const char* message, void* user);
} aitalk_channel_handlers;

/* The conversation's audio: codec (2 AAC, 3 Opus, 4 G.722), Hz, ms a frame. */
typedef struct {
  uint32_t codec;
  uint32_t sample_rate;
  uint32_t frame_size;
} aitalk_channel_audio_config;

/* A new channel remembering the current message loop, or null for a null
 * argument, a codec outside 2..4 or no memory. */
aitalk_channel* aitalk_channel_create(const aitalk_channel_handlers* handlers,
                                      const aitalk_channel_audio_config* audio, void* user);
/* Asks to enter the room of reply. 0 when requested (the outcome arrives as
 * on_connected or on_channel_error -8); -3 for a null argument or a reply
 * without sdk_app_id, room_id, user_id or user_sig; -7 when started
 * already; -2 when no RTC handle can be made; -8 when the entry is refused. */
int aitalk_channel_start(aitalk_channel* channel, const aitalk_start_reply* reply);
/* Leaves the room (on the channel's loop: at once when called there, else
 * posted). 0; null is ignored. */
int aitalk_channel_stop(aitalk_channel* channel);
/* Stops and frees the channel. Null is ignored. */
void aitalk_channel_destroy(aitalk_channel* channel);
/* Sends one audio frame: in the conversation codec as it is, PCM through
 * the encoder. 0; -3 for no data or size or a codec mismatch; -6 not in a
 * room; -2 when a frame or the encoder cannot be made; -1 when the engine
 * refuses the frame. */
int aitalk_channel_send_audio(aitalk_channel* channel, const zr_iot_aitalk_audio_frame* frame);
/* Sends text as a reliable custom message. 0; -3 for null; -6 not in a
 * room; -1 refused by the engine. */
int aitalk_channel_send_message(aitalk_channel* channel, const char* text);

/* Duration of a remote PCM frame that carries none: from its size when that
 * gives 5 to 120 ms, else 20 ms. Pure. */
uint32_t aitalk_channel_pcm_duration_ms(uint32_t size, uint32_t sample_rate, uint32_t channels);

#endif /* AITALK_AITALK_ZEVA_CHANNEL_H */
