/*
 * Audio/video channels: the application pushes its encoded video and its
 * audio into the SDK through up to four numbered video channels and one audio
 * channel. Every pushed frame is kept in the channel's ring of recent frames
 * (about eight seconds), where cloud recording reads it, and is offered
 * synchronously to the SDK's call and monitoring consumers. PCM audio is
 * encoded on the way in to the codec the cloud expects (AAC by default, Opus
 * or G.722).
 *
 * Threads: channels may be created, fed and destroyed from any application
 * thread; zr_iot_init must have run. Frames of one channel must come from one
 * thread at a time (the SDK serialises concurrent pushes to one channel, but
 * their order is then unspecified). A push copies the frame before it
 * returns; the caller keeps ownership of its bytes.
 */
#ifndef ZR_IOT_AV_CHANNEL_H
#define ZR_IOT_AV_CHANNEL_H

#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Video codecs of av_video_frame_t.codec. */
#define AV_VIDEO_CODEC_H264 1
#define AV_VIDEO_CODEC_H265 2
/* 3: a third codec, passed to calls only. */

/* Audio formats of av_audio_frame_t.format. */
#define AV_AUDIO_FORMAT_PCM 1  /* signed 16-bit, interleaved */
#define AV_AUDIO_FORMAT_AAC 2  /* AAC-LC; an ADTS header, if any, is removed before storing */
#define AV_AUDIO_FORMAT_OPUS 3 /* one Opus packet */
#define AV_AUDIO_FORMAT_G722 4 /* G.722 code bytes */

/* One encoded video access unit. */
typedef struct {
  int codec;             /* AV_VIDEO_CODEC_* */
  int is_key_frame;      /* 1 for an IDR access unit carrying the parameter sets, else 0 */
  uint32_t app_word;     /* carried to readers unchanged */
  uint32_t width;        /* pixels */
  uint32_t height;       /* pixels */
  const uint8_t* data;   /* Annex B byte stream of one access unit */
  uint32_t size;         /* bytes at data */
  uint64_t timestamp;    /* milliseconds */
} av_video_frame_t;

/* One block of audio. */
typedef struct {
  int format;            /* AV_AUDIO_FORMAT_* */
  uint32_t sample_rate;  /* Hz */
  uint32_t channels;     /* channel count */
  uint32_t duration;     /* milliseconds */
  const uint8_t* data;
  uint32_t size;         /* bytes at data */
  uint64_t timestamp;    /* milliseconds */
} av_audio_frame_t;

/* A channel; opaque. */
typedef struct zr_iot_av_channel_s zr_iot_av_channel_t;

/* Creates video channel channel_id (chosen by the application). type picks
 * the stream size: 1 a small stream (512 kbit/s), 2 a medium one
 * (1024 kbit/s), any other the main stream (2048 kbit/s). Null when the SDK
 * is not initialised, the id is taken, four video channels exist already, or
 * memory is short. */
ZR_API zr_iot_av_channel_t* zr_iot_create_video_channel(int channel_id, int type);

/* Creates the audio channel. Null when the SDK is not initialised, the audio
 * channel exists already, or memory is short. */
ZR_API zr_iot_av_channel_t* zr_iot_create_audio_channel(void);

/* Destroys a channel made by the matching create call: its ring is closed
 * (readers see the end) and the handle becomes invalid. 0, or -3 for null, a
 * channel of the other kind or one that is not (or no longer) registered. */
ZR_API int zr_iot_destroy_video_channel(zr_iot_av_channel_t* channel);
ZR_API int zr_iot_destroy_audio_channel(zr_iot_av_channel_t* channel);

/* Pushes one video frame: 0, or -3 (null arguments, or channel is not a live
 * video channel). A frame too large for the channel's ring is not stored but
 * still reaches calls. */
ZR_API int zr_iot_push_video_frame(zr_iot_av_channel_t* channel, const av_video_frame_t* frame);

/* Pushes audio: 0; -3 (null arguments, no data, size 0, channel is not the
 * live audio channel, or PCM in another layout than the first PCM frame's);
 * -2 when the encoder or its memory cannot be had; -1 when the codec fails
 * (cannot be made, e.g. Opus in a build without it, or more PCM is pushed at
 * once than it keeps up with). PCM is encoded (the first PCM frame fixes the
 * encoder's sample rate and channel count); other formats pass through to
 * calls as they are. */
ZR_API int zr_iot_push_audio_frame(zr_iot_av_channel_t* channel, const av_audio_frame_t* frame);

ZR_EXTERN_C_END

#endif /* ZR_IOT_AV_CHANNEL_H */
