/*
 * PCM encoding for the audio channel and AI talk: reference-counted audio
 * blocks, a ring of PCM blocks that re-cuts them into codec-sized blocks, and
 * the encoder that turns pushed PCM into AAC, Opus or G.722 frames through the
 * platform's audio codecs.
 *
 * Threads: blocks may be shared between threads (atomic counts); a ring
 * buffer and an encoder are used by one thread at a time.
 */
#ifndef AV_AUDIO_PCM_ENCODER_H
#define AV_AUDIO_PCM_ENCODER_H

#include <stdint.h>

#include "zr_iot_av_channel.h"

/* A reference-counted block of audio; format is AV_AUDIO_FORMAT_*. */
typedef struct audio_pcm_frame_s {
  uint32_t sample_rate;
  uint32_t channels;
  float duration;       /* milliseconds */
  uint64_t timestamp;   /* milliseconds */
  uint64_t timestamp2;  /* a second timestamp carried along (0 = unset) */
  int format;
  uint32_t size;        /* bytes at data */
  uint8_t* data;        /* inside the block's own allocation */
  volatile int32_t refs;
} audio_pcm_frame_t;

/* A block with one reference holding a copy of size bytes (bytes may be null:
 * zero-filled); other fields 0. Null for size 0 or no memory. */
audio_pcm_frame_t* audio_pcm_frame_alloc(const uint8_t* bytes, uint32_t size);
/* Adds a reference; returns frame. Null is ignored. */
audio_pcm_frame_t* audio_pcm_frame_ref(audio_pcm_frame_t* frame);
/* Drops a reference; the last frees the block. Null is ignored. */
void audio_pcm_frame_unref(audio_pcm_frame_t* frame);

/* ---- PCM ring buffer: whole PCM blocks of one layout, read back in any cut ---- */

typedef struct audio_pcm_ring_buffer_s audio_pcm_ring_buffer_t;

/* A ring holding at most capacity bytes, one reference; null on failure. */
audio_pcm_ring_buffer_t* audio_pcm_ring_buffer_alloc(uint32_t capacity);
/* Appends (references) a PCM block: 0; -1 null or empty; -4 it would exceed
 * the capacity. */
int audio_pcm_ring_buffer_write(audio_pcm_ring_buffer_t* ring, audio_pcm_frame_t* frame);
/* Takes exactly size bytes as one block (one reference, the caller's), or null
 * when fewer are buffered or memory is short. */
audio_pcm_frame_t* audio_pcm_ring_buffer_read_in_bytes(audio_pcm_ring_buffer_t* ring, uint32_t size);
/* Takes ms milliseconds (rounded down to whole sample frames) likewise. */
audio_pcm_frame_t* audio_pcm_ring_buffer_read_in_ms(audio_pcm_ring_buffer_t* ring, uint32_t ms);
uint32_t audio_pcm_ring_buffer_size_in_ms(const audio_pcm_ring_buffer_t* ring);
uint32_t audio_pcm_ring_buffer_size_in_bytes(const audio_pcm_ring_buffer_t* ring);
void audio_pcm_ring_buffer_clear(audio_pcm_ring_buffer_t* ring);
audio_pcm_ring_buffer_t* audio_pcm_ring_buffer_ref(audio_pcm_ring_buffer_t* ring);
void audio_pcm_ring_buffer_unref(audio_pcm_ring_buffer_t* ring);

/* ---- Encoder ---- */

/* Encoder kinds. */
#define AUDIO_PCM_ENCODER_AAC 1
#define AUDIO_PCM_ENCODER_OPUS 2
#define AUDIO_PCM_ENCODER_G722 3

typedef struct {
  int kind;             /* AUDIO_PCM_ENCODER_* */
  uint32_t sample_rate; /* Hz of the PCM to be pushed */
  uint32_t channels;
  uint32_t bitrate;     /* bit/s; 0 = 32000 AAC, 20000 Opus, 64000 G.722 */
  uint32_t capacity;    /* ring bytes; 0 = two seconds of 16-bit audio */
} audio_pcm_encoder_params_t;

typedef struct audio_pcm_encoder_s audio_pcm_encoder_t;

/* Receives each encoded block (format AAC, Opus or G.722), valid during the
 * call; take a reference to keep it. Runs on the pushing thread. */
typedef void (*audio_pcm_encoder_output_fn)(audio_pcm_frame_t* frame, void* user);

/* An encoder; the codec itself is made on the first push. Null for bad
 * parameters or no memory. */
audio_pcm_encoder_t* audio_pcm_encoder_alloc(const audio_pcm_encoder_params_t* params,
                                             audio_pcm_encoder_output_fn on_encoded, void* user);
/* Buffers a PCM block (the encoder takes its own reference) and encodes up to
 * ten whole codec blocks. 0; -1 not PCM (or null); -5 another sample rate or
 * channel count; -3 the codec cannot be made or fails; -4 the ring is full;
 * -2 no memory for an output block. */
int audio_pcm_encoder_push_pcm(audio_pcm_encoder_t* encoder, audio_pcm_frame_t* frame);
/* New bitrate in bit/s: applied at once for AAC, else when the codec is next
 * made. 0, or -1 for a null encoder or an AAC codec refusing it. */
int audio_pcm_encoder_set_bitrate(audio_pcm_encoder_t* encoder, uint32_t bitrate);
/* Null is ignored. */
void audio_pcm_encoder_free(audio_pcm_encoder_t* encoder);

#endif /* AV_AUDIO_PCM_ENCODER_H */
