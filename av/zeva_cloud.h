/*
 * RTC function layer: plain functions over the RTC engine (av/zeva_engine.h)
 * for the session room adapter (av_zeva_wrapper) and the AI talk media
 * channel. A handle owns one reference on the shared engine instance and a
 * listener that forwards engine events to a table of plain callbacks.
 *
 * Threads: the functions may be called from any thread, but one handle from
 * one thread at a time. The callbacks run on the engine's threads: they must
 * return quickly, and must not free the handle that is calling them.
 */
#ifndef AV_ZEVA_CLOUD_H
#define AV_ZEVA_CLOUD_H

#include <stddef.h>
#include <stdint.h>

/* Result of every function for a null handle or argument, or a handle
 * without engine. */
#define ZEVA_ERR_INVALID_HANDLE (-101)

/* One member's network quality: 1 excellent ... 6 down, 0 unknown. */
typedef struct {
  const char* user_id;
  int quality;
} zeva_quality_t;

/* An encoded audio frame of the engine. */
typedef struct {
  int codec; /* engine codec: 0..3 (see av_iot_to_zeva_codec) */
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t duration_ms;
  uint64_t timestamp_ms;
  const uint8_t* data;
  uint32_t size;
} zeva_audio_frame_t;

/* An encoded video frame of the engine. */
typedef struct {
  int frame_type; /* 1 key frame, 3 other */
  int codec;      /* engine codec: 0 H.264, 1 H.265, 2 the third codec */
  uint32_t width, height;
  uint64_t timestamp_ms;
  const uint8_t* data;
  uint32_t size;
} zeva_video_frame_t;

/* Local audio channel: PCM rate, bitrate and engine codec. */
typedef struct {
  int enabled;
  uint32_t sample_rate;
  uint32_t bitrate;
  int codec;
} zeva_audio_channel_params_t;

/* Local video encoding. */
typedef struct {
  int codec; /* engine codec */
  uint32_t width, height;
} zeva_video_encode_params_t;

/* The 17 event slots; each gets the handle's user data first. Any slot may be
 * null. Slots named reserved are never called. */
typedef struct {
  /* 0: an engine error, or a refused room entry (then message is null). */
  void (*on_error)(void* user, int code, const char* message);
  void (*reserved1)(void* user);
  /* 2: the room was entered. */
  void (*on_enter_room)(void* user);
  /* 3: the room was left (on request, kicked, closed or lost). */
  void (*on_exit_room)(void* user);
  void (*reserved4)(void* user);
  void (*reserved5)(void* user);
  /* 6, 7: a remote member entered / left. */
  void (*on_remote_user_enter_room)(void* user, const char* user_id);
  void (*on_remote_user_leave_room)(void* user, const char* user_id);
  /* 8: a remote member started (1) or stopped (0) publishing audio. */
  void (*on_user_audio_available)(void* user, const char* user_id, int available);
  /* 9: a remote member's audio frame (PCM). */
  void (*on_remote_audio_frame)(void* user, const char* user_id, const zeva_audio_frame_t* frame);
  void (*reserved10)(void* user);
  /* 11: a remote member's video of stream_type (2: main) became (un)available. */
  void (*on_user_video_available)(void* user, const char* user_id, int stream_type, int available);
  void (*reserved12)(void* user);
  /* 13: a custom command from a remote member. */
  void (*on_recv_custom_msg)(void* user, const char* user_id, int32_t cmd_id, uint32_t seq, const uint8_t* data,
                             uint32_t size);
  /* 14: commands of a remote member that were lost (missed >= 0). */
  void (*on_miss_custom_msg)(void* user, const char* user_id, int32_t cmd_id, int32_t error_code, int32_t missed);
  void (*reserved15)(void* user);
  /* 16: the local quality and the remote ones (null when count is 0);
   * qualities outside 1..6 are reported as 0. */
  void (*on_network_quality)(void* user, const zeva_quality_t* local, const zeva_quality_t* remote, uint32_t count);
} zeva_callback_ops;

/* Room credentials. Strings are read during zeva_enter_room only. */
typedef struct {
  uint32_t sdk_app_id;
  const char* user_id;
  const char* user_sig;
  uint32_t room_id;            /* used when str_room_id is empty */
  const char* str_room_id;
  const char* private_map_key; /* may be null or empty */
} zeva_room_params;

typedef struct zeva_cloud_handle zeva_cloud_handle;

/* Takes the shared engine and listens to it with a copy of ops (null: no
 * callbacks). Null when the engine is not available. */
zeva_cloud_handle* zeva_cloud_alloc(const zeva_callback_ops* ops, void* user_data);
/* Stops listening (no callback runs after it returns, unless called from one)
 * and releases the engine. Null is ignored. */
void zeva_cloud_free(zeva_cloud_handle* handle);

/* Asks to enter the room (role anchor, scene 0): 0, or -101. The outcome
 * arrives in slot 2 or slot 0. */
int zeva_enter_room(zeva_cloud_handle* handle, const zeva_room_params* params);
/* Leaves the room: 0, or -101. */
int zeva_exit_room(zeva_cloud_handle* handle);
int zeva_mute_remote_audio(zeva_cloud_handle* handle, const char* user_id, int mute);
int zeva_mute_all_remote_audio(zeva_cloud_handle* handle, int mute);
/* Sends bytes to the other members: 0 accepted, -1 refused by the engine
 * (not in a room, too large), -101 null handle or bytes. */
int zeva_send_custom_message(zeva_cloud_handle* handle, uint32_t command_id, const uint8_t* bytes, size_t length,
                             int reliable, int ordered);

/* Local media. The device's camera and microphone reach the engine through
 * the engine's own capture (opened by ZEVACloudWrapper), not through frames
 * pushed here: these accept their arguments, pass nothing on and return 0. */
int zeva_create_local_audio_channel(zeva_cloud_handle* handle, const zeva_audio_channel_params_t* params);
int zeva_send_audio_frame(zeva_cloud_handle* handle, const zeva_audio_frame_t* frame);
int zeva_destroy_local_audio_channel(zeva_cloud_handle* handle);
int zeva_create_local_video_channel(zeva_cloud_handle* handle, int stream_type);
int zeva_set_video_encode_param(zeva_cloud_handle* handle, const zeva_video_encode_params_t* params);
int zeva_send_video_frame(zeva_cloud_handle* handle, const zeva_video_frame_t* frame);
int zeva_destroy_local_video_channel(zeva_cloud_handle* handle);
/* No engine frames are made for the same reason: always null. */
zeva_audio_frame_t* zeva_audio_frame_alloc(const uint8_t* data, size_t size);
zeva_video_frame_t* zeva_video_frame_alloc(const uint8_t* data, size_t size);
void zeva_audio_frame_free(zeva_audio_frame_t* frame);
void zeva_video_frame_free(zeva_video_frame_t* frame);

#endif /* AV_ZEVA_CLOUD_H */
