/*
 * Reference-counted ring of fixed-size elements, copied in and out by value
 * (a ring of pointers stores the pointers themselves).
 *
 * The capacity is rounded up to the next power of two, and every slot is
 * usable: a ring asked for 5 elements holds 8. No locking: any thread may use
 * a ring, one thread at a time; ref and unref may be called from any thread.
 * Memory comes from HAL_Malloc.
 *
 * Ownership: after nb_ring_buffer_set_dtor the ring calls the destructor for
 * every element it drops (pop without an output, clear, release). Reads and
 * pops that copy an element out hand it to the caller without calling it.
 * Every function accepts a null ring and then does nothing, returning null,
 * 0 or false.
 */
#ifndef NB_RING_BUFFER_H
#define NB_RING_BUFFER_H

#include <stdbool.h>
#include <stddef.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Largest capacity a ring can have: 2^30 elements. */
#define NB_RING_BUFFER_MAX_CAPACITY ((size_t)1 << 30)

typedef struct nb_ring_buffer_s nb_ring_buffer_t;
/* Disposes of one dropped element; receives a pointer to the element. */
typedef void (*nb_ring_buffer_dtor_fn)(void* element);

/* Empty ring with one reference, for at least capacity elements of
 * element_size bytes. Null when element_size or capacity is 0, capacity is
 * above NB_RING_BUFFER_MAX_CAPACITY, or memory is exhausted. */
ZR_API nb_ring_buffer_t* nb_ring_buffer_alloc(size_t element_size, size_t capacity);
/* Adds a reference and returns the ring. */
ZR_API nb_ring_buffer_t* nb_ring_buffer_ref(nb_ring_buffer_t* ring);
/* Drops a reference; the last one calls the destructor for the elements still
 * held and frees the ring. */
ZR_API void nb_ring_buffer_unref(nb_ring_buffer_t* ring);
/* Sets the element destructor (null for none). */
ZR_API void nb_ring_buffer_set_dtor(nb_ring_buffer_t* ring, nb_ring_buffer_dtor_fn dtor);
/* Copies one element in at the back; false when the ring is full. */
ZR_API bool nb_ring_buffer_write_one(nb_ring_buffer_t* ring, const void* element);
/* Copies the front element out to out and removes it; false when empty. */
ZR_API bool nb_ring_buffer_read_one(nb_ring_buffer_t* ring, void* out);
/* Copies in as many of count elements as fit; returns how many were written. */
ZR_API size_t nb_ring_buffer_write(nb_ring_buffer_t* ring, const void* elements, size_t count);
/* Moves up to count front elements out to out; returns how many. */
ZR_API size_t nb_ring_buffer_read(nb_ring_buffer_t* ring, void* out, size_t count);
/* Pointer to the front (oldest) or back (newest) element inside the ring, or
 * null when empty. Valid until that element is removed. */
ZR_API void* nb_ring_buffer_peek_front(nb_ring_buffer_t* ring);
ZR_API void* nb_ring_buffer_peek_back(nb_ring_buffer_t* ring);
/* Remove the front or back element. With an out pointer the element is
 * copied there and becomes the caller's; with null it is dropped through the
 * destructor. False when empty. */
ZR_API bool nb_ring_buffer_pop_front(nb_ring_buffer_t* ring, void* out);
ZR_API bool nb_ring_buffer_pop_back(nb_ring_buffer_t* ring, void* out);
/* Elements held. */
ZR_API size_t nb_ring_buffer_size(nb_ring_buffer_t* ring);
ZR_API bool nb_ring_buffer_empty(nb_ring_buffer_t* ring);
ZR_API bool nb_ring_buffer_full(nb_ring_buffer_t* ring);
/* Drops every element through the destructor. */
ZR_API void nb_ring_buffer_clear(nb_ring_buffer_t* ring);

ZR_EXTERN_C_END

#endif /* NB_RING_BUFFER_H */
