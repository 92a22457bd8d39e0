/*
 * A fixed-capacity FIFO of fixed-size elements that are copied in and out by value, with a
 * reference count and an optional per-element destructor. The requested capacity is rounded up to
 * a power of two at allocation and never grows. Writes stop when the free room runs out and reads
 * stop at the held count; each returns how many elements moved. Pops from either end copy the
 * element out, or, when out is null, hand it to the destructor. Clear and the final unref dispose
 * of everything held through that destructor path.
 */
#include "nb_ring_buffer.h"

#include <cstdint>
#include <cstring>

#include "zr_hal.h"

// Elements live in one block of capacity slots. head counts the elements
// read so far and size the ones held; with a power-of-two capacity a slot
// index is a count masked by capacity - 1, so every slot can be used and no
// division is needed.
struct nb_ring_buffer_s {
  volatile int32_t refs;
  size_t element_size;
  size_t mask;  // capacity - 1
  size_t head;
  size_t size;
  nb_ring_buffer_dtor_fn dtor;
  unsigned char* slots;
};

namespace {

// Address of the n-th held element counted from the front. For example, with capacity 8 (mask 7),
// head 6 and n 3, the slot is (9 & 7) = 1, so the index wraps past the end.
unsigned char* slot(nb_ring_buffer_t* r, size_t n) { return r->slots + ((r->head + n) & r->mask) * r->element_size; }

size_t capacity_of(const nb_ring_buffer_t* r) { return r->mask + 1; }

}  // namespace

extern "C" {

nb_ring_buffer_t* nb_ring_buffer_alloc(size_t element_size, size_t capacity) {
  if (element_size == 0 || capacity == 0 || capacity > NB_RING_BUFFER_MAX_CAPACITY) return nullptr;
  // Rounds up to a power of two: 5 becomes 8 (mask 7), and 8 stays 8.
  size_t rounded = 1;
  while (rounded < capacity) rounded <<= 1;
  // Keeps the product element_size * rounded from wrapping when the slot block is sized.
  if (element_size > SIZE_MAX / rounded) return nullptr;
  auto* r = static_cast<nb_ring_buffer_t*>(HAL_Malloc(sizeof(nb_ring_buffer_t)));
  if (!r) return nullptr;
  r->slots = static_cast<unsigned char*>(HAL_Malloc(element_size * rounded));
  if (!r->slots) {
    HAL_Free(r);
    return nullptr;
  }
  r->refs = 1;
  r->element_size = element_size;
  r->mask = rounded - 1;
  r->head = 0;
  r->size = 0;
  r->dtor = nullptr;
  return r;
}

nb_ring_buffer_t* nb_ring_buffer_ref(nb_ring_buffer_t* ring) {
  if (ring) HAL_AtomicIncLong(&ring->refs);
  return ring;
}

void nb_ring_buffer_unref(nb_ring_buffer_t* ring) {
  // Only the call that drops the count to zero destroys the ring. Held elements go through the
  // destructor, via clear, before the slot block is freed.
  if (!ring || HAL_AtomicDecLong(&ring->refs) != 0) return;
  nb_ring_buffer_clear(ring);
  HAL_Free(ring->slots);
  HAL_Free(ring);
}

void nb_ring_buffer_set_dtor(nb_ring_buffer_t* ring, nb_ring_buffer_dtor_fn dtor) {
  if (ring) ring->dtor = dtor;
}

bool nb_ring_buffer_write_one(nb_ring_buffer_t* ring, const void* element) {
  return nb_ring_buffer_write(ring, element, 1) == 1;
}

bool nb_ring_buffer_read_one(nb_ring_buffer_t* ring, void* out) { return nb_ring_buffer_read(ring, out, 1) == 1; }

size_t nb_ring_buffer_write(nb_ring_buffer_t* ring, const void* elements, size_t count) {
  if (!ring || !elements) return 0;
  size_t room = capacity_of(ring) - ring->size;
  // Elements beyond the free room are dropped, and the caller learns this only from the returned
  // count.
  if (count > room) count = room;
  auto* src = static_cast<const unsigned char*>(elements);
  for (size_t i = 0; i < count; ++i) {
    // Index size from head is the slot just past the back element; writes never move head.
    memcpy(slot(ring, ring->size), src + i * ring->element_size, ring->element_size);
    ++ring->size;
  }
  return count;
}

size_t nb_ring_buffer_read(nb_ring_buffer_t* ring, void* out, size_t count) {
  if (!ring || !out) return 0;
  if (count > ring->size) count = ring->size;
  auto* dst = static_cast<unsigned char*>(out);
  // Reads copy elements out and never call the destructor; the caller now owns the copies.
  for (size_t i = 0; i < count; ++i) {
    memcpy(dst + i * ring->element_size, slot(ring, 0), ring->element_size);
    ring->head = (ring->head + 1) & ring->mask;
    --ring->size;
  }
  return count;
}

void* nb_ring_buffer_peek_front(nb_ring_buffer_t* ring) { return ring && ring->size ? slot(ring, 0) : nullptr; }

void* nb_ring_buffer_peek_back(nb_ring_buffer_t* ring) {
  return ring && ring->size ? slot(ring, ring->size - 1) : nullptr;
}

bool nb_ring_buffer_pop_front(nb_ring_buffer_t* ring, void* out) {
  if (!ring || ring->size == 0) return false;
  unsigned char* front = slot(ring, 0);
  // Take the element out of the ring before the destructor runs, so that the
  // destructor sees a consistent ring.
  ring->head = (ring->head + 1) & ring->mask;
  --ring->size;
  if (out) {
    memcpy(out, front, ring->element_size);
  } else if (ring->dtor) {
    ring->dtor(front);
  }
  return true;
}

bool nb_ring_buffer_pop_back(nb_ring_buffer_t* ring, void* out) {
  if (!ring || ring->size == 0) return false;
  // Popping the back only shrinks size, so head stays where it is.
  unsigned char* back = slot(ring, ring->size - 1);
  --ring->size;
  if (out) {
    memcpy(out, back, ring->element_size);
  } else if (ring->dtor) {
    ring->dtor(back);
  }
  return true;
}

size_t nb_ring_buffer_size(nb_ring_buffer_t* ring) { return ring ? ring->size : 0; }

bool nb_ring_buffer_empty(nb_ring_buffer_t* ring) { return nb_ring_buffer_size(ring) == 0; }

bool nb_ring_buffer_full(nb_ring_buffer_t* ring) { return ring && ring->size == capacity_of(ring); }

void nb_ring_buffer_clear(nb_ring_buffer_t* ring) {
  // Ends when pop_front returns false, which happens once the ring is empty or if it is null.
  while (nb_ring_buffer_pop_front(ring, nullptr)) {
  }
}

}  // extern "C"
