// Byte-order helpers. Values are assembled byte by byte, so pointers need no
// alignment and the code is the same on any host.
#include <string.h>

#include "nb_util.h"

namespace {

// Writes the most significant byte first, so a uint16_t 0x1234 is stored as 0x12 then 0x34.
template <typename T>
void set_be(void* p, T v) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <typename T>
T get_be(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  T v = 0;
  // Each step shifts the value up one byte and adds the next, so 0x12 0x34 reads back as 0x1234.
  // The cast keeps narrow types from widening through int promotion.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | b[i]);
  return v;
}

template <typename T>
void set_le(void* p, T v) {
  auto* b = static_cast<uint8_t*>(p);
  // Byte i receives bits 8*i and up, so the least significant byte lands at the lowest address.
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T get_le(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  T v = 0;
  // Walks from the last byte down so the first byte ends up least significant. The test i-- > 0
  // lets the unsigned index stop after 0.
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | b[i]);
  return v;
}

// Network order is the big-endian byte layout reinterpreted as a host value;
// the conversion is its own inverse.
template <typename T>
T swap_to_net(T v) {
  // Stores the big-endian bytes of v into out's own memory, so the returned host value has network
  // layout on any host.
  T out;
  set_be(&out, v);
  return out;
}

template <typename T>
void write_be(uint8_t** cursor, T v) {
  // Advances the cursor by the value's width. The caller must leave that many bytes writable,
  // since no bound is checked.
  set_be(*cursor, v);
  *cursor += sizeof(T);
}

template <typename T>
T read_be(const uint8_t** cursor) {
  T v = get_be<T>(*cursor);
  *cursor += sizeof(T);
  return v;
}

}  // namespace

extern "C" {

void Set8(void* p, uint8_t v) { *static_cast<uint8_t*>(p) = v; }
uint8_t Get8(const void* p) { return *static_cast<const uint8_t*>(p); }
void SetBE16(void* p, uint16_t v) { set_be(p, v); }
void SetBE32(void* p, uint32_t v) { set_be(p, v); }
void SetBE64(void* p, uint64_t v) { set_be(p, v); }
uint16_t GetBE16(const void* p) { return get_be<uint16_t>(p); }
uint32_t GetBE32(const void* p) { return get_be<uint32_t>(p); }
uint64_t GetBE64(const void* p) { return get_be<uint64_t>(p); }
void SetLE16(void* p, uint16_t v) { set_le(p, v); }
void SetLE32(void* p, uint32_t v) { set_le(p, v); }
void SetLE64(void* p, uint64_t v) { set_le(p, v); }
uint16_t GetLE16(const void* p) { return get_le<uint16_t>(p); }
uint32_t GetLE32(const void* p) { return get_le<uint32_t>(p); }
uint64_t GetLE64(const void* p) { return get_le<uint64_t>(p); }

uint16_t nb_net_hton16(uint16_t v) { return swap_to_net(v); }
uint32_t nb_net_hton32(uint32_t v) { return swap_to_net(v); }
uint64_t nb_net_hton64(uint64_t v) { return swap_to_net(v); }
uint16_t nb_net_ntoh16(uint16_t v) { return swap_to_net(v); }
uint32_t nb_net_ntoh32(uint32_t v) { return swap_to_net(v); }
uint64_t nb_net_ntoh64(uint64_t v) { return swap_to_net(v); }

// Cursor writers and readers are always big-endian. Writing with nb_write_uint16 and reading with
// nb_read_uint16 from the same start round-trips the value, and each cursor moves by 2.
void nb_write_uint8(uint8_t** cursor, uint8_t v) { write_be(cursor, v); }
void nb_write_uint16(uint8_t** cursor, uint16_t v) { write_be(cursor, v); }
void nb_write_uint32(uint8_t** cursor, uint32_t v) { write_be(cursor, v); }
void nb_write_uint64(uint8_t** cursor, uint64_t v) { write_be(cursor, v); }
uint8_t nb_read_uint8(const uint8_t** cursor) { return read_be<uint8_t>(cursor); }
uint16_t nb_read_uint16(const uint8_t** cursor) { return read_be<uint16_t>(cursor); }
uint32_t nb_read_uint32(const uint8_t** cursor) { return read_be<uint32_t>(cursor); }
uint64_t nb_read_uint64(const uint8_t** cursor) { return read_be<uint64_t>(cursor); }

void nb_write_array(uint8_t** cursor, const void* data, size_t length) {
  // A zero length skips memcpy, so a null data pointer is tolerated in that case. The cursor still
  // moves by length.
  if (length) memcpy(*cursor, data, length);
  *cursor += length;
}

void nb_read_array(const uint8_t** cursor, void* out, size_t length) {
  if (length) memcpy(out, *cursor, length);
  *cursor += length;
}

}  // extern "C"
