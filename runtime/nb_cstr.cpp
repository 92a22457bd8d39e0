// Plain C-string helpers: null-safe comparisons and copies that always terminate.
#include <string.h>

#include "nb_string.h"
#include "zr_hal.h"

namespace {
unsigned char fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Folds only ASCII A to Z. Every other byte, including non-ASCII ones, compares unchanged.
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}
}  // namespace

extern "C" {

char* nb_cstr_copy(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  auto* copy = static_cast<char*>(HAL_Malloc(n + 1));
  if (copy) memcpy(copy, text, n + 1);
  return copy;
}

bool nb_cstr_equal(const char* a, const char* b) {
  // Two nulls compare equal, and a null never equals a string.
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

bool nb_cstr_equal_ignore_case(const char* a, const char* b) {
  if (!a || !b) return a == b;
  // The loop stops at the end of a or at the first mismatch. The final compare then checks that b
  // ends at the same place.
  for (; *a && fold(*a) == fold(*b); ++a, ++b) {
  }
  return fold(*a) == fold(*b);
}

const char* nb_cstr_find_ignore_case(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  for (const char* h = haystack;; ++h) {
    size_t i = 0;
    while (needle[i] && fold(h[i]) == fold(needle[i])) ++i;
    // The match test runs before the end test, so an empty needle is found at the start, even of
    // an empty haystack.
    if (!needle[i]) return h;
    if (!*h) return nullptr;
  }
}

bool nb_cstr_empty(const char* text) { return !text || !*text; }

size_t nb_str_assign_n(char* dst, size_t capacity, const char* src, size_t n) {
  if (!dst || capacity == 0) return 0;
  size_t len = src ? strnlen(src, n) : 0;
  // Copies at most capacity - 1 bytes and always terminates, so capacity 4 with "hello" stores
  // "hel" and returns 3. memmove allows src to overlap dst.
  if (len > capacity - 1) len = capacity - 1;
  if (len) memmove(dst, src, len);
  dst[len] = '\0';
  return len;
}

size_t nb_str_assign(char* dst, size_t capacity, const char* src) { return nb_str_assign_n(dst, capacity, src, SIZE_MAX); }

char* nb_strncpy(char* dst, const char* src, size_t capacity) {
  nb_str_assign(dst, capacity, src);
  return dst;
}

const char* nb_strnchr(const char* text, int c, size_t n) {
  if (!text) return nullptr;
  for (size_t i = 0; i < n && text[i]; ++i) {
    if (text[i] == static_cast<char>(c)) return text + i;
  }
  return nullptr;
}

}  // extern "C"
