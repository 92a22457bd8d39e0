/*
 * Growable byte buffers of the base library.
 *
 * nb_buffer_t has one owner (nb_buffer_free); nb_buffer2_t is reference
 * counted (nb_buffer2_ref / nb_buffer2_unref) so that a payload can be shared
 * between a request and the tasks that send it. Neither is locked: one thread
 * at a time may use a buffer, while nb_buffer2_ref/unref are atomic and may be
 * called from any thread. The bytes are followed by one hidden zero byte, so a
 * buffer holding text can be read as a C string. Functions that change a
 * buffer return false when memory runs out or an argument is invalid, and
 * then leave it unchanged.
 */
#ifndef NB_BUFFER_H
#define NB_BUFFER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

typedef struct nb_buffer_s nb_buffer_t;
typedef struct nb_buffer2_s nb_buffer2_t;

/* ---- nb_buffer: single owner ---- */

/* Empty buffer with room for capacity bytes; null when memory runs out. */
ZR_API nb_buffer_t* nb_buffer_alloc(size_t capacity);
/* Frees the buffer; null is ignored. */
ZR_API void nb_buffer_free(nb_buffer_t* b);
/* New buffer with the same bytes; null for null or when memory runs out. */
ZR_API nb_buffer_t* nb_buffer_copy(const nb_buffer_t* b);
/* Appends length bytes of data (null data only with length 0). */
ZR_API bool nb_buffer_append(nb_buffer_t* b, const void* data, size_t length);
/* Replaces the content with that of other. */
ZR_API bool nb_buffer_assign(nb_buffer_t* b, const nb_buffer_t* other);
/* Replaces the content with length bytes of data. */
ZR_API bool nb_buffer_assign_data(nb_buffer_t* b, const void* data, size_t length);
/* The bytes (never null for a valid buffer); valid until the next change. */
ZR_API uint8_t* nb_buffer_data(nb_buffer_t* b);
/* Pointer to byte offset, or null when offset is beyond the end (offset ==
 * size gives the end pointer). */
ZR_API uint8_t* nb_buffer_data_at(nb_buffer_t* b, size_t offset);
ZR_API size_t nb_buffer_size(const nb_buffer_t* b);
ZR_API size_t nb_buffer_capacity(const nb_buffer_t* b);
/* Sets the size: new bytes are zero; shrinking keeps the memory. */
ZR_API bool nb_buffer_resize(nb_buffer_t* b, size_t size);
/* Removes the first count bytes (at most all); returns the number removed. */
ZR_API size_t nb_buffer_cut_head(nb_buffer_t* b, size_t count);
/* Empties the buffer, keeping its memory. */
ZR_API void nb_buffer_clear(nb_buffer_t* b);

/* ---- nb_buffer2: reference counted ---- */

/* Empty buffer with room for capacity bytes and one reference. */
ZR_API nb_buffer2_t* nb_buffer2_alloc(size_t capacity);
/* Adds a reference and returns b; null is accepted and returned. */
ZR_API nb_buffer2_t* nb_buffer2_ref(nb_buffer2_t* b);
/* Drops a reference; the last one frees the buffer. Null is ignored. */
ZR_API void nb_buffer2_unref(nb_buffer2_t* b);
/* New independent buffer (one reference) with the same bytes. */
ZR_API nb_buffer2_t* nb_buffer2_copy(const nb_buffer2_t* b);
/* New independent buffer with length bytes from offset (cut at the end);
 * null when offset is beyond the end or memory runs out. */
ZR_API nb_buffer2_t* nb_buffer2_slice(const nb_buffer2_t* b, size_t offset, size_t length);
ZR_API bool nb_buffer2_append(nb_buffer2_t* b, const void* data, size_t length);
ZR_API bool nb_buffer2_assign(nb_buffer2_t* b, const nb_buffer2_t* other);
ZR_API bool nb_buffer2_assign_data(nb_buffer2_t* b, const void* data, size_t length);
ZR_API uint8_t* nb_buffer2_data(nb_buffer2_t* b);
ZR_API uint8_t* nb_buffer2_data_at(nb_buffer2_t* b, size_t offset);
ZR_API size_t nb_buffer2_size(const nb_buffer2_t* b);
ZR_API size_t nb_buffer2_capacity(const nb_buffer2_t* b);
ZR_API bool nb_buffer2_resize(nb_buffer2_t* b, size_t size);
ZR_API size_t nb_buffer2_cut_head(nb_buffer2_t* b, size_t count);
/* Removes the last count bytes (at most all); returns the number removed. */
ZR_API size_t nb_buffer2_cut_tail(nb_buffer2_t* b, size_t count);
ZR_API void nb_buffer2_clear(nb_buffer2_t* b);
/* Byte-wise comparison: <0, 0 or >0; a shorter prefix sorts first and null
 * sorts before any buffer. */
ZR_API int nb_buffer2_cmp(const nb_buffer2_t* a, const nb_buffer2_t* b);

ZR_EXTERN_C_END

#endif /* NB_BUFFER_H */
