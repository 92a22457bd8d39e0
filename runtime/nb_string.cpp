/*
 * Reference-counted strings whose bytes live in an NbByteStore embedded in the record. The record
 * is placement-constructed in HAL_Malloc memory and destroyed by the final unref. Mutators return
 * false, or -1 for replace, on a null string, null input or a failed store operation. Formatting
 * and replace build their result in a separate store, so the target is only changed once that
 * result is complete. Lookups, comparisons and hashing use a std::string_view of exactly size()
 * bytes, so an embedded NUL counts like any other byte.
 */
#include "nb_string.h"

#include <new>
#include <string_view>

#include "runtime/nb_byte_store.h"
#include "zr_hal.h"

struct nb_string_s {
  volatile int32_t refs;
  NbByteStore text;
};

namespace {

std::string_view view(const nb_string_t* s) { return {s->text.data(), s->text.size()}; }

nb_string_t* string_alloc(size_t capacity) {
  void* mem = HAL_Malloc(sizeof(nb_string_t));
  if (!mem) return nullptr;
  // The string starts with one reference and an empty store. If reserve fails, the store is
  // destroyed before its memory goes back to the heap.
  auto* s = new (mem) nb_string_t{1, {}};
  // Reserve at once so that the content pointer is always the string's own.
  if (!s->text.reserve(capacity)) {
    s->~nb_string_t();
    HAL_Free(mem);
    return nullptr;
  }
  return s;
}

// The C whitespace set (space and codes 9 through 13), tested without any locale lookup.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// ASCII only: bytes outside A-Z, including those above 127, pass through unchanged; upper works
// the same way for a-z.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Formats into a fresh store; the arguments may point into the target string,
// so the target is only touched once formatting is complete.
bool format_to_store(NbByteStore& out, const char* format, va_list args) {
  va_list probe;
  // The sizing pass uses a copy because a va_list cannot be traversed twice. It returns the length
  // without the terminator; for example, "%d" with 42 gives n = 2.
  va_copy(probe, args);
  int n = HAL_Vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (n < 0 || !out.reserve(static_cast<size_t>(n)) || !out.resize(static_cast<size_t>(n))) return false;
  // vsnprintf writes the terminator too: the store keeps a spare byte for it.
  HAL_Vsnprintf(out.data(), static_cast<size_t>(n) + 1, format, args);
  return true;
}

}  // namespace

extern "C" {

nb_string_t* nb_string_new(const char* text) { return nb_string_new_len(text, text ? strlen(text) : 0); }

nb_string_t* nb_string_new_len(const char* data, size_t length) {
  // Null data is accepted only with length 0, which yields an empty string.
  if (!data && length) return nullptr;
  nb_string_t* s = string_alloc(length);
  if (s && length) s->text.assign(data, length);  // cannot fail: room is reserved
  return s;
}

nb_string_t* nb_string_sized_new(size_t capacity) { return string_alloc(capacity); }

// The copy is a new record with its own single reference, not a shared one.
nb_string_t* nb_string_copy(const nb_string_t* s) { return s ? nb_string_new_len(s->text.data(), s->text.size()) : nullptr; }

nb_string_t* nb_string_ref(nb_string_t* s) {
  if (s) HAL_AtomicIncLong(&s->refs);
  return s;
}

void nb_string_unref(nb_string_t* s) {
  // Only the last unref destroys the store and frees the record.
  if (!s || HAL_AtomicDecLong(&s->refs) != 0) return;
  s->~nb_string_t();
  HAL_Free(s);
}

bool nb_string_assign(nb_string_t* s, const nb_string_t* other) {
  return s && other && s->text.assign(other->text.data(), other->text.size());
}

bool nb_string_assign_len(nb_string_t* s, const char* data, size_t length) {
  return s && (data || !length) && s->text.assign(data, length);
}

bool nb_string_assign_cstr(nb_string_t* s, const char* text) { return s && text && s->text.assign(text, strlen(text)); }

bool nb_string_append(nb_string_t* s, const nb_string_t* other) {
  return s && other && s->text.append(other->text.data(), other->text.size());
}

bool nb_string_append_c(nb_string_t* s, char c) { return s && s->text.append(&c, 1); }

bool nb_string_append_cstr(nb_string_t* s, const char* text) { return s && text && s->text.append(text, strlen(text)); }

bool nb_string_append_len(nb_string_t* s, const char* data, size_t length) {
  return s && (data || !length) && s->text.append(data, length);
}

bool nb_string_append_format(nb_string_t* s, const char* format, ...) {
  if (!s || !format) return false;
  NbByteStore out;
  va_list args;
  va_start(args, format);
  bool ok = format_to_store(out, format, args);
  va_end(args);
  // The text is formatted into out first, so arguments pointing into s stay valid while
  // formatting; s changes only in the final append.
  return ok && s->text.append(out.data(), out.size());
}

bool nb_string_format(nb_string_t* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = nb_string_format_v(s, format, args);
  va_end(args);
  return ok;
}

bool nb_string_format_v(nb_string_t* s, const char* format, va_list args) {
  if (!s || !format) return false;
  NbByteStore out;
  if (!format_to_store(out, format, args)) return false;
  // The old text ends up in out, which goes out of scope at the end of this function.
  s->text.swap(out);
  return true;
}

bool nb_string_prepend(nb_string_t* s, const char* text) { return nb_string_insert(s, 0, text); }

bool nb_string_insert(nb_string_t* s, size_t pos, const char* text) {
  return s && text && s->text.insert(pos, text, strlen(text));
}

int nb_string_replace_cstr(nb_string_t* s, const char* from, const char* to) {
  // An empty pattern is refused: it would match at every position without advancing, so the loop
  // would never end.
  if (!s || !from || !*from || !to) return -1;
  std::string_view src = view(s), pat(from), rep(to);
  NbByteStore out;
  int count = 0;
  size_t pos = 0;
  // Matches do not overlap, because the search resumes after each hit. For example, replacing "aa"
  // in "aaa" with "b" gives "ba" with a count of 1.
  for (size_t hit; (hit = src.find(pat, pos)) != std::string_view::npos; pos = hit + pat.size()) {
    if (!out.append(src.data() + pos, hit - pos) || !out.append(rep.data(), rep.size())) return -1;
    ++count;
  }
  // When nothing matches, s is left untouched and the tail is never copied.
  if (count == 0) return 0;
  if (!out.append(src.data() + pos, src.size() - pos)) return -1;
  s->text.swap(out);
  return count;
}

void nb_string_truncate(nb_string_t* s, size_t length) {
  // This only shortens; a length at or above the current size is ignored, unlike in
  // nb_string_set_size.
  if (s && length < s->text.size()) s->text.resize(length);
}

bool nb_string_set_size(nb_string_t* s, size_t length) { return s && s->text.resize(length); }

void nb_string_clear(nb_string_t* s) {
  if (s) s->text.clear();
}

void nb_string_tolower(nb_string_t* s) {
  if (!s) return;
  for (size_t i = 0; i < s->text.size(); ++i) s->text.data()[i] = lower(s->text.data()[i]);
}

void nb_string_toupper(nb_string_t* s) {
  if (!s) return;
  for (size_t i = 0; i < s->text.size(); ++i) s->text.data()[i] = upper(s->text.data()[i]);
}

void nb_string_ltrim(nb_string_t* s) {
  if (!s) return;
  size_t n = 0;
  while (n < s->text.size() && is_space(s->text.data()[n])) ++n;
  // n may equal the size, in which case everything is erased.
  s->text.erase(0, n);
}

void nb_string_rtrim(nb_string_t* s) {
  if (!s) return;
  size_t n = s->text.size();
  while (n > 0 && is_space(s->text.data()[n - 1])) --n;
  s->text.resize(n);
}

void nb_string_trim(nb_string_t* s) {
  // Trimming the right side first leaves fewer bytes for the left erase to shift.
  nb_string_rtrim(s);
  nb_string_ltrim(s);
}

nb_string_t* nb_string_substr(const nb_string_t* s, size_t pos, size_t length) {
  if (!s || pos > s->text.size()) return nullptr;
  // pos equal to the size gives an empty string. substr clamps length to what remains, so any
  // length too large takes the rest.
  return nb_string_new_len(s->text.data() + pos, view(s).substr(pos, length).size());
}

size_t nb_string_find(const nb_string_t* s, const char* needle, size_t from) {
  return needle ? nb_string_nfind(s, needle, strlen(needle), from) : NB_STRING_NPOS;
}

size_t nb_string_nfind(const nb_string_t* s, const char* needle, size_t needle_length, size_t from) {
  if (!s || (!needle && needle_length)) return NB_STRING_NPOS;
  // An empty needle matches at from, provided from is not past the end.
  size_t hit = view(s).find(std::string_view(needle ? needle : "", needle_length), from);
  return hit == std::string_view::npos ? NB_STRING_NPOS : hit;
}

size_t nb_string_find_last_of(const nb_string_t* s, const char* chars) {
  if (!s || !chars) return NB_STRING_NPOS;
  // Finds the last byte equal to any of the chars; chars is read up to its NUL.
  size_t hit = view(s).find_last_of(chars);
  return hit == std::string_view::npos ? NB_STRING_NPOS : hit;
}

int nb_string_cmp(const nb_string_t* a, const nb_string_t* b) {
  // A null string orders before any non-null one, and two nulls compare as 0.
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  return view(a).compare(view(b));
}

int nb_string_ncmp(const nb_string_t* a, const nb_string_t* b, size_t n) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  // Compares at most the first n bytes of each string; a shorter string orders as a prefix.
  return view(a).substr(0, n).compare(view(b).substr(0, n));
}

bool nb_string_equal(const nb_string_t* a, const nb_string_t* b) {
  // Two nulls are equal; a null and a non-null never are.
  if (!a || !b) return a == b;
  return view(a) == view(b);
}

bool nb_string_equal_cstr(const nb_string_t* s, const char* text) {
  if (!s || !text) return !s && !text;
  return view(s) == std::string_view(text);
}

uint32_t nb_string_hash(const nb_string_t* s) {
  if (!s) return 0;
  // 32-bit FNV-1a over the bytes, with offset basis 2166136261 and prime 16777619. The empty
  // string hashes to the basis itself.
  uint32_t h = 2166136261u;
  for (char c : view(s)) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

size_t nb_string_size(const nb_string_t* s) { return s ? s->text.size() : 0; }

// A null string counts as empty.
bool nb_string_empty(const nb_string_t* s) { return !s || s->text.size() == 0; }

const char* nb_string_cstr(const nb_string_t* s) { return s ? s->text.data() : ""; }

}  // extern "C"
