/*
 * Big-endian byte sink shared by the fMP4 box writer and the decoder
 * configuration record builders. It writes into a caller buffer and keeps
 * counting past its end, so one pass both fills a large enough buffer and
 * tells the size a small one would have needed. Internal to cloud_storage/.
 */
#ifndef CLOUD_STORAGE_CS_FMP4_SINK_H
#define CLOUD_STORAGE_CS_FMP4_SINK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct cs_fmp4_sink {
  uint8_t* buf;
  size_t cap;
  size_t pos; /* bytes produced so far; may exceed cap */

  bool fits() const { return pos <= cap; }
  void bytes(const void* data, size_t n) {
    if (n && pos + n <= cap) memcpy(buf + pos, data, n);
    pos += n;
  }
  void u8(uint32_t v) {
    if (pos < cap) buf[pos] = static_cast<uint8_t>(v);
    ++pos;
  }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(uint32_t v) {
    u8(v >> 16);
    u16(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void zeros(size_t n) {
    while (n--) u8(0);
  }
  /* Writes a 32-bit value at an earlier offset (a box size). */
  void patch32(size_t at, uint32_t v) {
    if (at + 4 > cap) return;
    buf[at] = static_cast<uint8_t>(v >> 24);
    buf[at + 1] = static_cast<uint8_t>(v >> 16);
    buf[at + 2] = static_cast<uint8_t>(v >> 8);
    buf[at + 3] = static_cast<uint8_t>(v);
  }
  /* Opens a box (size patched by end_box); returns its start offset. */
  size_t box(const char type[4]) {
    size_t at = pos;
    u32(0);
    bytes(type, 4);
    return at;
  }
  /* A full box: box header plus version and 24-bit flags. */
  size_t full_box(const char type[4], uint8_t version, uint32_t flags) {
    size_t at = box(type);
    u8(version);
    u24(flags);
    return at;
  }
  void end_box(size_t at) { patch32(at, static_cast<uint32_t>(pos - at)); }
};

#endif /* CLOUD_STORAGE_CS_FMP4_SINK_H */
