/*
 * Media reader: consumes one video or audio stream, or a video and an audio
 * stream interleaved by timestamp, at its own pace. The producer never waits
 * for a reader: a reader that falls behind the ring skips ahead (video to a
 * key frame) and reports a discontinuity; a frame overwritten while it is
 * being taken is reported as such, never as wrong bytes.
 *
 * Threads: a reader is used by one thread at a time; different readers of
 * the same streams may run on different threads, concurrently with the
 * stream's producer.
 */
#ifndef AV_MEDIA_READER_H
#define AV_MEDIA_READER_H

#include <stdint.h>

#include "av/media_stream.h"

/* Reader results. */
#define MEDIA_READER_OK 0             /* a frame is ready / done */
#define MEDIA_READER_INVALID 1        /* invalid argument */
#define MEDIA_READER_NO_FRAME 2       /* no new frame yet */
#define MEDIA_READER_WAIT_KEY_FRAME 3 /* waiting for a video key frame */
#define MEDIA_READER_NO_VIDEO 4       /* seek on a reader without a video stream */
#define MEDIA_READER_CLOSED 5         /* a stream was closed */
#define MEDIA_READER_BUFFER_SMALL 6   /* the caller's buffer is smaller than the frame */
#define MEDIA_READER_OVERWRITTEN 7    /* the frame was overwritten before it could be taken */

/* The next frame of a reader. Fields 4 to 7 mean one thing for video and
 * another for audio. */
typedef struct {
  int kind;           /* 1..3 video, MEDIA_KIND_AUDIO */
  uint64_t timestamp; /* milliseconds */
  uint32_t size;      /* payload bytes */
  union { uint32_t is_key_frame; uint32_t format; };
  union { uint32_t codec; uint32_t sample_rate; };
  union { uint32_t width; uint32_t channels; };
  union { uint32_t height; uint32_t duration; };
  uint32_t app_word;  /* video only */
  int discontinuity;  /* 1 when frames were skipped since the last report */
  uint64_t lag;       /* newest timestamp of the frame's stream minus this one, ms, >= 0 */
  uint64_t sequence;  /* process-wide sequence number of the frame */
} media_frame_info_t;

typedef struct media_reader_s media_reader_t;

/* Notification: a frame was published in one of the reader's streams. Runs
 * on the producer's thread; keep it short (wake the reading thread). */
typedef void (*media_reader_notify_fn)(void* user);

/* A reader of one stream (video: from its newest key frame; audio: from the
 * next frame pushed), or null (null stream, no free reader slot, no memory).
 * The reader holds a reference on the stream. */
media_reader_t* media_reader_open(media_stream_t* stream);
/* A reader of a video (kind 1..3) and an audio (kind 10) stream, reporting
 * their frames in timestamp order; audio starts with the first frame not
 * older than the starting video frame. Null as above or for wrong kinds. */
media_reader_t* media_reader_open_av(media_stream_t* video_stream, media_stream_t* audio_stream);
/* Releases the slots and references. Null is ignored. */
void media_reader_close(media_reader_t* reader);
/* Sets (null clears) the notification: MEDIA_READER_OK or _INVALID. */
int media_reader_set_callback(media_reader_t* reader, media_reader_notify_fn fn, void* user);

/* Moves to the newest key frame at least offset_ms older than the newest
 * video frame (0: the newest key frame). OK, WAIT_KEY_FRAME (none: the reader
 * waits for the next one), NO_VIDEO, INVALID. */
int media_reader_seek_to_recent_idr(media_reader_t* reader, uint64_t offset_ms);
/* Describes the next frame without taking it: OK, NO_FRAME,
 * WAIT_KEY_FRAME, CLOSED, INVALID. */
int media_reader_get_frame_info(media_reader_t* reader, media_frame_info_t* info);
/* Copies the frame described by info (from the last get_frame_info) into
 * buffer and moves past it: OK, OVERWRITTEN (also moves past it; the next
 * get_frame_info reports the discontinuity), BUFFER_SMALL, INVALID. */
int media_reader_copy_frame_payload(media_reader_t* reader, const media_frame_info_t* info,
                                    uint8_t* buffer, uint32_t size);
/* Moves past the frame described by info: OK, OVERWRITTEN, INVALID. */
int media_reader_drop_frame(media_reader_t* reader, const media_frame_info_t* info);

#endif /* AV_MEDIA_READER_H */
