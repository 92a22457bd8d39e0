/*
 * Implements two C-callable byte buffers on NbByteStore. nb_buffer_t has a single owner, and
 * nb_buffer2_t adds a reference count, slicing, tail cutting and ordering. Both kinds are built by
 * shared templates that construct the struct in HAL_Malloc memory with placement new. Teardown is
 * an explicit destructor call followed by HAL_Free. Every public entry accepts a null buffer and
 * then returns false, 0 or null.
 */
#include "nb_buffer.h"

#include <new>

#include "runtime/nb_byte_store.h"
#include "zr_hal.h"

struct nb_buffer_s {
  NbByteStore bytes;
};

struct nb_buffer2_s {
  // Reference count. Alloc and slice set it to 1, and nb_buffer2_ref raises it. nb_buffer2_unref
  // deletes the buffer when its decrement call returns 0.
  volatile int32_t refs;
  NbByteStore bytes;
};

namespace {

// Both buffer kinds share their operations; T is nb_buffer_s or nb_buffer2_s.
template <typename T>
T* buffer_new(size_t capacity, const void* data = nullptr, size_t length = 0) {
  void* mem = HAL_Malloc(sizeof(T));
  if (!mem) return nullptr;
  T* b = new (mem) T();
  // Reserves the larger of capacity and length, so copying 40 bytes with capacity 0 still gets
  // room for all 40.
  if (!b->bytes.reserve(capacity > length ? capacity : length)) {
    b->~T();
    HAL_Free(mem);
    return nullptr;
  }
  if (length) b->bytes.assign(data, length);  // cannot fail: room is reserved
  return b;
}

template <typename T>
void buffer_delete(T* b) {
  b->~T();
  HAL_Free(b);
}

template <typename T>
uint8_t* data_at(T* b, size_t offset) {
  // An offset equal to the size is allowed and points at the store's trailing zero byte. Any
  // offset past it gives null.
  if (!b || offset > b->bytes.size()) return nullptr;
  return reinterpret_cast<uint8_t*>(b->bytes.data()) + offset;
}

template <typename T>
size_t cut_head(T* b, size_t count) {
  if (!b) return 0;
  // Cutting more than the content just empties the buffer. The result is the count actually
  // removed, so cutting 10 from 4 bytes returns 4.
  if (count > b->bytes.size()) count = b->bytes.size();
  b->bytes.erase(0, count);
  return count;
}

// A null source is accepted only with length 0, so appending nothing from null succeeds.
bool valid(const void* data, size_t length) { return data || length == 0; }

}  // namespace

extern "C" {

nb_buffer_t* nb_buffer_alloc(size_t capacity) { return buffer_new<nb_buffer_s>(capacity); }

void nb_buffer_free(nb_buffer_t* b) {
  if (b) buffer_delete(b);
}

nb_buffer_t* nb_buffer_copy(const nb_buffer_t* b) {
  return b ? buffer_new<nb_buffer_s>(0, b->bytes.data(), b->bytes.size()) : nullptr;
}

bool nb_buffer_append(nb_buffer_t* b, const void* data, size_t length) {
  return b && valid(data, length) && b->bytes.append(data, length);
}

bool nb_buffer_assign(nb_buffer_t* b, const nb_buffer_t* other) {
  return b && other && b->bytes.assign(other->bytes.data(), other->bytes.size());
}

bool nb_buffer_assign_data(nb_buffer_t* b, const void* data, size_t length) {
  return b && valid(data, length) && b->bytes.assign(data, length);
}

uint8_t* nb_buffer_data(nb_buffer_t* b) { return data_at(b, 0); }
uint8_t* nb_buffer_data_at(nb_buffer_t* b, size_t offset) { return data_at(b, offset); }
size_t nb_buffer_size(const nb_buffer_t* b) { return b ? b->bytes.size() : 0; }
size_t nb_buffer_capacity(const nb_buffer_t* b) { return b ? b->bytes.capacity() : 0; }
bool nb_buffer_resize(nb_buffer_t* b, size_t size) { return b && b->bytes.resize(size); }
size_t nb_buffer_cut_head(nb_buffer_t* b, size_t count) { return cut_head(b, count); }

void nb_buffer_clear(nb_buffer_t* b) {
  if (b) b->bytes.clear();
}

nb_buffer2_t* nb_buffer2_alloc(size_t capacity) {
  nb_buffer2_t* b = buffer_new<nb_buffer2_s>(capacity);
  if (b) b->refs = 1;
  return b;
}

nb_buffer2_t* nb_buffer2_ref(nb_buffer2_t* b) {
  if (b) HAL_AtomicIncLong(&b->refs);
  return b;
}

void nb_buffer2_unref(nb_buffer2_t* b) {
  if (b && HAL_AtomicDecLong(&b->refs) == 0) buffer_delete(b);
}

nb_buffer2_t* nb_buffer2_copy(const nb_buffer2_t* b) {
  // A copy is a slice of the whole content, so it gets its own count of 1 and its own memory.
  return b ? nb_buffer2_slice(b, 0, b->bytes.size()) : nullptr;
}

nb_buffer2_t* nb_buffer2_slice(const nb_buffer2_t* b, size_t offset, size_t length) {
  // An offset equal to the size yields an empty slice. The length is clamped to what remains, so
  // 100 bytes at offset 6 of 10 gives 4.
  if (!b || offset > b->bytes.size()) return nullptr;
  size_t left = b->bytes.size() - offset;
  nb_buffer2_t* s = buffer_new<nb_buffer2_s>(0, b->bytes.data() + offset, length < left ? length : left);
  if (s) s->refs = 1;
  return s;
}

bool nb_buffer2_append(nb_buffer2_t* b, const void* data, size_t length) {
  return b && valid(data, length) && b->bytes.append(data, length);
}

bool nb_buffer2_assign(nb_buffer2_t* b, const nb_buffer2_t* other) {
  return b && other && b->bytes.assign(other->bytes.data(), other->bytes.size());
}

bool nb_buffer2_assign_data(nb_buffer2_t* b, const void* data, size_t length) {
  return b && valid(data, length) && b->bytes.assign(data, length);
}

uint8_t* nb_buffer2_data(nb_buffer2_t* b) { return data_at(b, 0); }
uint8_t* nb_buffer2_data_at(nb_buffer2_t* b, size_t offset) { return data_at(b, offset); }
size_t nb_buffer2_size(const nb_buffer2_t* b) { return b ? b->bytes.size() : 0; }
size_t nb_buffer2_capacity(const nb_buffer2_t* b) { return b ? b->bytes.capacity() : 0; }
bool nb_buffer2_resize(nb_buffer2_t* b, size_t size) { return b && b->bytes.resize(size); }
size_t nb_buffer2_cut_head(nb_buffer2_t* b, size_t count) { return cut_head(b, count); }

size_t nb_buffer2_cut_tail(nb_buffer2_t* b, size_t count) {
  if (!b) return 0;
  if (count > b->bytes.size()) count = b->bytes.size();
  b->bytes.resize(b->bytes.size() - count);
  return count;
}

void nb_buffer2_clear(nb_buffer2_t* b) {
  if (b) b->bytes.clear();
}

int nb_buffer2_cmp(const nb_buffer2_t* a, const nb_buffer2_t* b) {
  // A null buffer sorts before any non-null one, and two nulls compare equal, through the
  // difference of the two null tests.
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  size_t na = a->bytes.size(), nb = b->bytes.size();
  int c = memcmp(a->bytes.data(), b->bytes.data(), na < nb ? na : nb);
  if (c != 0) return c < 0 ? -1 : 1;
  // When the common prefix is equal, the shorter buffer sorts first, so "ab" comes before "abc".
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // extern "C"
