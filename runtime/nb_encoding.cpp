// Base64 and hexadecimal codecs: pure functions over caller or heap memory.
#include <string.h>

#include "nb_util.h"
#include "zr_hal.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// Digit values of every byte, -1 for characters outside the alphabet; built
// at compile time so that decoding is one lookup per character.
struct DigitTable {
  int8_t value[256];
};

constexpr DigitTable make_base64_table() {
  DigitTable t{};
  for (int i = 0; i < 256; ++i) t.value[i] = -1;
  for (int i = 0; i < 64; ++i) t.value[static_cast<uint8_t>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DigitTable make_hex_table() {
  DigitTable t{};
  for (int i = 0; i < 256; ++i) t.value[i] = -1;
  for (int i = 0; i < 16; ++i) {
    t.value[static_cast<uint8_t>(kHex[i])] = static_cast<int8_t>(i);
    // Lower-case digits decode to the same values as the upper-case digits that put_hex writes.
    t.value[static_cast<uint8_t>("0123456789abcdef"[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr DigitTable kBase64Values = make_base64_table();
constexpr DigitTable kHexValues = make_hex_table();

int base64_value(char c) { return kBase64Values.value[static_cast<uint8_t>(c)]; }
int hex_value(char c) { return kHexValues.value[static_cast<uint8_t>(c)]; }

void put_hex(const uint8_t* in, size_t length, char* out) {
  for (size_t i = 0; i < length; ++i) {
    // Writes the high nibble first, in upper case, so 0xAB becomes "AB".
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 0x0F];
  }
}

// Decodes 2 * count digits; false at the first invalid one.
bool get_hex(const char* text, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

extern "C" {

char* nb_base64_encode(const void* data, size_t length) {
  if (!data && length) return nullptr;
  // Rejects lengths whose encoded size plus terminator would overflow size_t.
  if (length > (SIZE_MAX - 1) / 4 * 3 - 2) return nullptr;
  auto* in = static_cast<const uint8_t*>(data);
  // Each started group of 3 bytes becomes 4 characters, plus a terminator, so 5 bytes need
  // (5+2)/3*4+1 = 9.
  auto* out = static_cast<char*>(HAL_Malloc((length + 2) / 3 * 4 + 1));
  if (!out) return nullptr;
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form a 24-bit value, which is cut into four 6-bit indexes, high bits first.
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = kBase64[(v >> 6) & 63];
    *o++ = kBase64[v & 63];
  }
  if (i < length) {
    // A final group of 1 or 2 bytes is zero-extended. One byte yields two characters and "==", and
    // two bytes yield three characters and "=".
    uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < length ? uint32_t{in[i + 1]} << 8 : 0);
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = i + 1 < length ? kBase64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = '\0';
  return out;
}

uint8_t* nb_base64_decode(const char* text, size_t length, size_t* out_length) {
  if (out_length) *out_length = 0;
  // Only whole groups of 4 characters are accepted, so unpadded input is rejected.
  if ((!text && length) || length % 4 != 0) return nullptr;
  size_t pad = 0;
  // A non-zero length is a multiple of 4, so text[length - 2] is in range.
  if (length && text[length - 1] == '=') pad = text[length - 2] == '=' ? 2 : 1;
  auto* out = static_cast<uint8_t*>(HAL_Malloc(length / 4 * 3 + 1));
  if (!out) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < length; i += 4) {
    bool last = i + 4 == length;
    // Bits under the padding are ignored, as common encoders and decoders do.
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding positions of the last group count as digit 0. An "=" anywhere else, or any
      // character outside the alphabet, fails and frees the output.
      int d = (last && k >= 4 - pad) ? 0 : base64_value(text[i + k]);
      if (d < 0) {
        HAL_Free(out);
        return nullptr;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // A last group padded with "==" gives 1 byte, and one padded with "=" gives 2 bytes.
    size_t take = last ? 3 - pad : 3;
    for (size_t k = 0; k < take; ++k) out[n++] = static_cast<uint8_t>(v >> (16 - 8 * k));
  }
  // The extra allocated byte holds a zero after the data.
  out[n] = 0;
  if (out_length) *out_length = n;
  return out;
}

char* nb_hex(const void* data, size_t length) { return nb_hex_with_limit(data, length, length); }

size_t nb_bytes2hex(const void* data, size_t length, char* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  // fit counts whole bytes that fit along with a terminator, so capacity 8 holds 3 bytes as 6
  // digits. Extra input is dropped.
  size_t fit = (capacity - 1) / 2;
  if (!data) fit = 0;
  if (fit > length) fit = length;
  put_hex(static_cast<const uint8_t*>(data), fit, out);
  out[2 * fit] = '\0';
  return 2 * fit;
}

int nb_bytes2hex2(const void* data, size_t length, char* out, size_t capacity, size_t* written) {
  if (written) *written = 0;
  // Unlike nb_bytes2hex, this fails rather than truncating, and it needs room for a terminator
  // only when it can write one.
  if ((!data && length) || !out || length > SIZE_MAX / 2 || capacity < 2 * length) return -1;
  put_hex(static_cast<const uint8_t*>(data), length, out);
  if (capacity > 2 * length) out[2 * length] = '\0';
  if (written) *written = 2 * length;
  return 0;
}

char* nb_hex_with_limit(const void* data, size_t length, size_t limit) {
  if (!data && length) return nullptr;
  bool cut = length > limit;
  size_t n = cut ? limit : length;
  if (n > (SIZE_MAX - 4) / 2) return nullptr;
  // A truncated result ends in "..." and a terminator, hence 4 extra bytes. Limit 2 over 5 bytes
  // gives 4 digits, then "...".
  auto* out = static_cast<char*>(HAL_Malloc(2 * n + (cut ? 4 : 1)));
  if (!out) return nullptr;
  put_hex(static_cast<const uint8_t*>(data), n, out);
  memcpy(out + 2 * n, cut ? "..." : "", cut ? 4 : 1);
  return out;
}

int nb_hex2bytes2(const char* text, size_t text_length, void* out, size_t capacity, size_t* written) {
  if (written) *written = 0;
  // Requires an even digit count and room for text_length / 2 bytes. A bad digit can fail after
  // earlier bytes were written.
  if ((!text && text_length) || text_length % 2 != 0 || text_length / 2 > capacity || (!out && text_length)) return -1;
  if (!get_hex(text, text_length / 2, static_cast<uint8_t*>(out))) return -1;
  if (written) *written = text_length / 2;
  return 0;
}

int nb_hex2bytes(const char* text, void* out, size_t capacity) {
  size_t n = 0;
  // The count is returned as an int, so counts above INT32_MAX are reported as failure.
  if (!text || nb_hex2bytes2(text, strlen(text), out, capacity, &n) != 0 || n > INT32_MAX) return -1;
  return static_cast<int>(n);
}

uint8_t* nb_bytes(const char* text, size_t* out_length) {
  if (out_length) *out_length = 0;
  if (!text) return nullptr;
  size_t len = strlen(text);
  // An odd-length string fails in nb_hex2bytes2, so len / 2 is the exact decoded size.
  auto* out = static_cast<uint8_t*>(HAL_Malloc(len / 2 + 1));
  size_t n = 0;
  if (!out || nb_hex2bytes2(text, len, out, len / 2, &n) != 0) {
    HAL_Free(out);
    return nullptr;
  }
  if (out_length) *out_length = n;
  return out;
}

}  // extern "C"
