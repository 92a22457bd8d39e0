/*
 * Media buffer: the single-producer ring inside a media stream. A node ring
 * (one entry per frame) indexes a byte ring holding the frames' payloads.
 * Frames [oldest, write) are valid; indices are 32-bit and wrap, positions in
 * the byte ring are absolute 64-bit counts.
 *
 * Readers take no lock. The writer first retires (advances the oldest index
 * past) every node whose node slot or bytes it is about to reuse, then writes,
 * then publishes the write index. A reader copies what it needs and then
 * checks that its node was not retired meanwhile; a reader that passed that
 * check read bytes no writer touched. Shared words are accessed as relaxed
 * atomics ordered by fences, so the protocol is also well-defined for the
 * memory model (and ThreadSanitizer).
 *
 * Threads: one writer thread at a time; any number of reader threads.
 */
#ifndef AV_MEDIA_BUFFER_H
#define AV_MEDIA_BUFFER_H

#include <stdint.h>

#include "av/media_stream.h"

/* A frame's node, as the writer fills it and a reader sees it. */
typedef struct {
  uint64_t sequence;  /* process-wide, never 0 */
  uint64_t timestamp;
  uint64_t position;  /* absolute position of the payload in the byte ring */
  uint32_t size;
  int kind;
  uint32_t key_or_format; /* video: key-frame flag; audio: format */
  uint32_t word1;         /* video: codec;  audio: sample rate */
  uint32_t word2;         /* video: width;  audio: channel count */
  uint32_t word3;         /* video: height; audio: duration */
  uint32_t word4;         /* video: application word */
} media_node_t;

typedef struct media_buffer_s media_buffer_t;

/* A buffer sized by params (see media_stream_params_t), or null. */
media_buffer_t* media_buffer_alloc(const media_stream_params_t* params);
void media_buffer_free(media_buffer_t* buffer);

uint32_t media_buffer_node_count(const media_buffer_t* buffer);
uint32_t media_buffer_data_size(const media_buffer_t* buffer);
uint32_t media_buffer_max_frame_size(const media_buffer_t* buffer);

/* Stores a frame described by node (sequence and position are assigned
 * here) with its size bytes. 0, or MEDIA_STREAM_ERR_TOO_LARGE. Writer. */
int media_buffer_write(media_buffer_t* buffer, const media_node_t* node, const uint8_t* data);

/* Published indices (acquire). Any thread. */
uint32_t media_buffer_write_index(const media_buffer_t* buffer);
uint32_t media_buffer_oldest_index(const media_buffer_t* buffer);

/* True when index lies in [oldest, write) of the given write index. */
bool media_buffer_index_valid(const media_buffer_t* buffer, uint32_t index, uint32_t write_index);

/* Copies node index into *node; false when it is not (or no longer) valid. */
bool media_buffer_read_node(const media_buffer_t* buffer, uint32_t index, uint32_t write_index,
                            media_node_t* node);
/* Copies the payload of node index, which must carry sequence, into dst
 * (node size bytes); false when the node was retired before or during the
 * copy (dst then holds garbage). */
bool media_buffer_copy_payload(const media_buffer_t* buffer, uint32_t index, uint64_t sequence,
                               uint8_t* dst);

#endif /* AV_MEDIA_BUFFER_H */
