/*
 * Media stream: one channel's ring of recent frames (a media buffer) with an
 * atomic reference count, a closed flag and eight reader slots.
 *
 * Threads: exactly one thread at a time pushes into a stream (the channel
 * serialises its pushes); any number of readers (media_reader.h) on other
 * threads read it without taking a lock. ref/unref and reader registration
 * are safe from any thread.
 */
#ifndef AV_MEDIA_STREAM_H
#define AV_MEDIA_STREAM_H

#include <stdint.h>

#include "zr_iot_av_channel.h"

/* Stream kinds: 1 to 3 video (by channel type), 10 audio. */
#define MEDIA_KIND_VIDEO_MAIN 1   /* video channel of any other type */
#define MEDIA_KIND_VIDEO_MEDIUM 2 /* video channel type 2 */
#define MEDIA_KIND_VIDEO_SMALL 3  /* video channel type 1 */
#define MEDIA_KIND_AUDIO 10

/* Readers per stream. */
#define MEDIA_STREAM_MAX_READERS 8

/* Results of the push calls. */
#define MEDIA_STREAM_ERR_INVALID (-1)   /* null arguments, or a frame of the wrong kind */
#define MEDIA_STREAM_ERR_TOO_LARGE (-2) /* above the maximum frame size or the data ring */
#define MEDIA_STREAM_ERR_CLOSED (-3)    /* the stream was closed */

static inline int media_kind_is_video(int kind) { return kind >= 1 && kind <= 3; }

typedef struct {
  int kind;                /* MEDIA_KIND_* */
  uint32_t bitrate_kbps;   /* sizes the data ring: kbit/s x 1000 / 8 x seconds */
  uint32_t fps;            /* sizes the node ring: fps x seconds */
  uint32_t seconds;
  uint32_t max_frame_size; /* bytes; 0 = twenty average frames */
} media_stream_params_t;

typedef struct media_stream_s media_stream_t;

/* Reader notification, called on the pushing thread after each new frame is
 * published. */
typedef void (*media_stream_notify_fn)(void* user);

/* A stream with one reference, or null (bad parameters, no memory). */
media_stream_t* media_stream_alloc(const media_stream_params_t* params);
/* Adds a reference; returns stream. Null is ignored. */
media_stream_t* media_stream_ref(media_stream_t* stream);
/* Drops a reference; the last one frees the stream. Null is ignored. */
void media_stream_unref(media_stream_t* stream);
/* Closes the stream (pushes fail with -3, readers see 5) and drops the
 * caller's reference. Null is ignored. */
void media_stream_free(media_stream_t* stream);
/* Marks the stream closed without dropping a reference. */
void media_stream_close(media_stream_t* stream);
int media_stream_is_closed(const media_stream_t* stream);
const media_stream_params_t* media_stream_params(const media_stream_t* stream);

/* Copy a frame into the ring, overwriting the oldest frames as needed, then
 * notify the registered readers. 0, or MEDIA_STREAM_ERR_*. Writer thread. */
int media_stream_push_video(media_stream_t* stream, const av_video_frame_t* frame);
int media_stream_push_audio(media_stream_t* stream, const av_audio_frame_t* frame);

/* Takes the first free of the eight reader slots: its index, or -1. */
int media_stream_register_reader(media_stream_t* stream);
/* Sets (or with null fn clears) the notification of a reader slot. When it
 * returns, the previous notification is not running on another thread. */
void media_stream_set_reader_notify(media_stream_t* stream, int slot, media_stream_notify_fn fn,
                                    void* user);
/* Frees a reader slot (its notification as above). */
void media_stream_unregister_reader(media_stream_t* stream, int slot);

/* The stream's ring, for the media reader. */
typedef struct media_buffer_s media_buffer_t;
media_buffer_t* media_stream_buffer(media_stream_t* stream);

/* Removes an ADTS header in place: when *data holds a whole ADTS frame (more
 * than 6 bytes, 0xFFFx sync word, header shorter than the frame length,
 * buffer at least the frame length), *data moves past the 7- or 9-byte header,
 * *size becomes frame length minus header, and 1 is returned; else 0 and
 * nothing changes. Pure. */
int strip_audio_aac_adts_header(const uint8_t** data, uint32_t* size);

#endif /* AV_MEDIA_STREAM_H */
