/*
 * Growable byte storage shared by nb_string, nb_buffer and nb_buffer2.
 *
 * Memory comes from HAL_Realloc/HAL_Free so that allocation failures are
 * reported as false instead of exceptions. One spare byte after the content is
 * always 0, so text users can hand out a terminated C string without copying.
 * Sources may point into the store itself (append of a string to itself).
 */
#ifndef NB_BYTE_STORE_H
#define NB_BYTE_STORE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zr_hal.h"

class NbByteStore {
 public:
  NbByteStore() = default;
  ~NbByteStore() { HAL_Free(data_); }
  NbByteStore(const NbByteStore&) = delete;
  NbByteStore& operator=(const NbByteStore&) = delete;

  char* data() { return data_ ? data_ : empty_text(); }
  const char* data() const { return data_ ? data_ : empty_text(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Makes room for `capacity` content bytes; never shrinks.
  bool reserve(size_t capacity) {
    if (data_ && capacity <= capacity_) return true;
    if (capacity >= SIZE_MAX / 2) return false;
    size_t grown = capacity_ + capacity_ / 2;
    size_t target = capacity > grown ? capacity : grown;
    if (target < 15) target = 15;
    auto* p = static_cast<char*>(HAL_Realloc(data_, target + 1));
    if (!p) return false;
    data_ = p;
    capacity_ = target;
    data_[size_] = '\0';
    return true;
  }

  bool assign(const void* src, size_t n) {
    if (n == 0) {
      clear();
      return true;
    }
    return replace(0, size_, src, n);
  }

  bool append(const void* src, size_t n) { return replace(size_, 0, src, n); }

  bool insert(size_t pos, const void* src, size_t n) { return pos <= size_ && replace(pos, 0, src, n); }

  // Replaces `count` bytes at `pos` (both within the content) by n bytes of src.
  bool replace(size_t pos, size_t count, const void* src, size_t n) {
    if (pos > size_ || count > size_ - pos) return false;
    if (n > count && n - count > SIZE_MAX / 2 - size_) return false;
    size_t new_size = size_ - count + n;
    // Keep a source that lives inside the store valid across the reallocation.
    const char* s = static_cast<const char*>(src);
    uintptr_t at = reinterpret_cast<uintptr_t>(s), base = reinterpret_cast<uintptr_t>(data_);
    bool inside = data_ && at >= base && at - base <= capacity_;
    size_t src_off = inside ? static_cast<size_t>(at - base) : 0;
    if (!reserve(new_size)) return false;
    if (inside) {
      // The tail moves before the copy; copy from a snapshot to stay correct
      // when the source overlaps the moved range.
      char* copy = n ? static_cast<char*>(HAL_Malloc(n)) : nullptr;
      if (n && !copy) return false;
      if (n) memcpy(copy, data_ + src_off, n);
      memmove(data_ + pos + n, data_ + pos + count, size_ - pos - count);
      if (n) memcpy(data_ + pos, copy, n);
      HAL_Free(copy);
    } else {
      memmove(data_ + pos + n, data_ + pos + count, size_ - pos - count);
      if (n) memcpy(data_ + pos, s, n);
    }
    size_ = new_size;
    data_[size_] = '\0';
    return true;
  }

  void erase(size_t pos, size_t count) {
    if (pos >= size_) return;
    if (count > size_ - pos) count = size_ - pos;
    memmove(data_ + pos, data_ + pos + count, size_ - pos - count);
    size_ -= count;
    data_[size_] = '\0';
  }

  // Grows with zero bytes or shrinks.
  bool resize(size_t n) {
    if (n > size_) {
      if (!reserve(n)) return false;
      memset(data_ + size_, 0, n - size_);
    }
    if (data_) {
      size_ = n;
      data_[size_] = '\0';
    }
    return true;
  }

  void clear() {
    size_ = 0;
    if (data_) data_[0] = '\0';
  }

  void swap(NbByteStore& other) {
    char* d = data_;
    size_t s = size_, c = capacity_;
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = d;
    other.size_ = s;
    other.capacity_ = c;
  }

 private:
  // Shared read-only text for stores that never allocated; callers only write
  // after a successful reserve, which replaces it.
  static char* empty_text() {
    static char empty[1] = {'\0'};
    return empty;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

#endif /* NB_BYTE_STORE_H */
