/*
 * Fragmented-MP4 packer of one recording channel: takes the channel's encoded
 * frames (H.264 or H.265 video, optionally raw AAC audio) one at a time and
 * returns, for each, one movie fragment (moof + mdat) to stream into the
 * current segment upload. The initialisation segment (ftyp + moov) is handed
 * out once per start through a callback, as soon as the tracks it describes
 * are known; it never appears in the fragment stream.
 *
 * Frames are taken from the first video key frame on; the decoder
 * configuration records come from that key frame's parameter sets. The
 * output buffer (64 KiB at creation, growing by doubling up to 512 KiB) is
 * reused for every fragment, so packing allocates nothing once it has grown
 * to the largest frame; a fragment above 512 KiB cannot be made and its frame
 * is lost.
 *
 * Single-threaded: the owner's worker thread makes every call, and the
 * initialisation-segment callback runs inside the append call that
 * completes the track set.
 */
#ifndef CLOUD_STORAGE_CS_FMP4_PACKER_H
#define CLOUD_STORAGE_CS_FMP4_PACKER_H

#include <stddef.h>
#include <stdint.h>

/* Result codes. */
#define CS_FMP4_PACKER_OK 0
#define CS_FMP4_PACKER_ERR_FAILED (-1)
#define CS_FMP4_PACKER_WAIT_KEY_FRAME (-100) /* not taken: no video key frame yet */
#define CS_FMP4_PACKER_ERR_INVALID (-104)    /* invalid argument or unsupported audio codec */
#define CS_FMP4_PACKER_ERR_NO_AUDIO (-105)   /* audio offered to a video-only packer */
#define CS_FMP4_PACKER_ERR_INACTIVE (-110)

/* Packer modes. */
#define CS_FMP4_MODE_VIDEO 2
#define CS_FMP4_MODE_VIDEO_AUDIO 3

/* Codecs of the frames. */
#define CS_FMP4_CODEC_H264 1
#define CS_FMP4_CODEC_H265 2
#define CS_FMP4_CODEC_AAC 2

/* Largest fragment the output buffer holds. */
#define CS_FMP4_PACKER_MAX_FRAGMENT 524288u
/* Capacity of the initialisation-segment buffer. */
#define CS_FMP4_PACKER_INIT_SEGMENT_MAX 4096u

/* Receives the initialisation segment: channel id, bytes (valid during the
 * call), size, user. Runs on the worker thread inside an append call. */
typedef void (*cs_fmp4_init_segment_cb)(uint8_t channel_id, const uint8_t* data, uint32_t size, void* user);

typedef struct cs_fmp4_packer_config {
  uint8_t channel_id; /* for log texts and the callback */
  int mode;           /* CS_FMP4_MODE_VIDEO or CS_FMP4_MODE_VIDEO_AUDIO */
  cs_fmp4_init_segment_cb on_init_segment; /* mandatory */
  void* user;
} cs_fmp4_packer_config;

/* One Annex B access unit; a key frame carries its parameter sets (SPS and
 * PPS, plus VPS for H.265). */
typedef struct cs_fmp4_video_frame {
  int codec;     /* CS_FMP4_CODEC_H264 or CS_FMP4_CODEC_H265 */
  int key_frame; /* 1 for a key frame */
  uint32_t app_word; /* carried from the push; not used here */
  uint32_t width;
  uint32_t height;
  const uint8_t* data;
  uint32_t size;
  uint64_t timestamp_ms;
} cs_fmp4_video_frame;

/* One raw AAC access unit (no ADTS header). */
typedef struct cs_fmp4_audio_frame {
  int codec; /* CS_FMP4_CODEC_AAC */
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t duration_ms; /* carried from the push; not used here */
  const uint8_t* data;
  uint32_t size;
  uint64_t timestamp_ms;
} cs_fmp4_audio_frame;

typedef struct cs_fmp4_packer cs_fmp4_packer;

/* A new inactive packer with its 64 KiB output buffer; null for a null
 * config or callback ("invalid config") or when memory runs out. */
cs_fmp4_packer* cs_fmp4_packer_create(const cs_fmp4_packer_config* config);
/* Stops the packer when active and frees it. Null is ignored. */
void cs_fmp4_packer_destroy(cs_fmp4_packer* packer);

/* Starts a new track set: 0; -104 for null; -1 when already active or the
 * writer cannot be made. */
int cs_fmp4_packer_start(cs_fmp4_packer* packer);
/* Forgets the tracks and the initialisation segment: 0 (also when
 * inactive); -104 for null. A later start makes a new initialisation
 * segment. */
int cs_fmp4_packer_stop(cs_fmp4_packer* packer);
/* Between start and stop; false for null. */
bool cs_fmp4_packer_is_active(const cs_fmp4_packer* packer);

/* Packs one frame. *fragment / *fragment_size (each optional) are set to
 * null / 0 first, and on success to the fragment: valid until the next call
 * on the packer. Returns 0; -100 before the first video key frame (the frame
 * is not taken; audio still sets up its track); -104 for a null packer,
 * frame or data, size 0, or (audio) a codec other than AAC or an unsupported
 * sample rate; -105 for audio to a video-only packer; -110 when inactive;
 * -1 for an unsupported video codec, unusable parameter sets, a fragment
 * above 512 KiB or a failed initialisation segment. */
int cs_fmp4_packer_append_video_frame(cs_fmp4_packer* packer, const cs_fmp4_video_frame* frame,
                                      const uint8_t** fragment, uint32_t* fragment_size);
int cs_fmp4_packer_append_audio_frame(cs_fmp4_packer* packer, const cs_fmp4_audio_frame* frame,
                                      const uint8_t** fragment, uint32_t* fragment_size);

/* AudioSpecificConfig of AAC LC (object type 2, no extension) for a sample
 * rate and channel count (2 for stereo, 1 otherwise); 0 with the two bytes,
 * or -1 for a rate without a sampling-frequency index. Pure. */
int cs_fmp4_aac_config(uint32_t sample_rate, uint32_t channels, uint8_t out[2]);

#endif /* CLOUD_STORAGE_CS_FMP4_PACKER_H */
