/*
 * Text helpers of the base library.
 *
 * nb_string_t is a reference-counted growable text with an explicit length
 * (it may hold NUL bytes); its content is always followed by a terminating
 * NUL, so nb_string_cstr can be handed to C string functions. A string is not
 * locked: one thread at a time may use it, while ref/unref are atomic and may
 * be called from any thread. Functions that change a string return false when
 * memory runs out or an argument is null, and leave the string unchanged.
 *
 * The nb_cstr_* and nb_str* functions work on plain NUL-terminated strings and
 * may be called from any thread.
 */
#ifndef NB_STRING_H
#define NB_STRING_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

typedef struct nb_string_s nb_string_t;

/* Result of the find functions when nothing matches. */
#define NB_STRING_NPOS ((size_t)-1)

/* ---- creation and lifetime ---- */

/* New string holding a copy of text (null gives an empty string); one
 * reference. Null when memory runs out. */
ZR_API nb_string_t* nb_string_new(const char* text);
/* New string holding the first length bytes of data (null data with a
 * non-zero length gives null). */
ZR_API nb_string_t* nb_string_new_len(const char* data, size_t length);
/* New empty string with room for capacity bytes. */
ZR_API nb_string_t* nb_string_sized_new(size_t capacity);
/* New independent string with the same content; null for null. */
ZR_API nb_string_t* nb_string_copy(const nb_string_t* s);
/* Adds a reference and returns s; null is accepted and returned. */
ZR_API nb_string_t* nb_string_ref(nb_string_t* s);
/* Drops a reference; the last one frees the string. Null is ignored. */
ZR_API void nb_string_unref(nb_string_t* s);

/* ---- changing the content ---- */

/* Replace the content with that of other / data[0..length) / text. */
ZR_API bool nb_string_assign(nb_string_t* s, const nb_string_t* other);
ZR_API bool nb_string_assign_len(nb_string_t* s, const char* data, size_t length);
ZR_API bool nb_string_assign_cstr(nb_string_t* s, const char* text);
/* Append other / one character / text / data[0..length). */
ZR_API bool nb_string_append(nb_string_t* s, const nb_string_t* other);
ZR_API bool nb_string_append_c(nb_string_t* s, char c);
ZR_API bool nb_string_append_cstr(nb_string_t* s, const char* text);
ZR_API bool nb_string_append_len(nb_string_t* s, const char* data, size_t length);
/* Append printf-style formatted text. */
ZR_API bool nb_string_append_format(nb_string_t* s, const char* format, ...) ZR_PRINTF(2, 3);
/* Replace the content with printf-style formatted text. */
ZR_API bool nb_string_format(nb_string_t* s, const char* format, ...) ZR_PRINTF(2, 3);
ZR_API bool nb_string_format_v(nb_string_t* s, const char* format, va_list args);
/* Insert text at the front / at byte position pos (pos <= size). */
ZR_API bool nb_string_prepend(nb_string_t* s, const char* text);
ZR_API bool nb_string_insert(nb_string_t* s, size_t pos, const char* text);
/* Replaces every occurrence of the non-empty text from by to, scanning left to
 * right without rescanning replaced text. Returns the number of replacements,
 * or -1 (invalid argument or no memory; the string is then unchanged). */
ZR_API int nb_string_replace_cstr(nb_string_t* s, const char* from, const char* to);
/* Keeps the first length bytes (no effect when already shorter). */
ZR_API void nb_string_truncate(nb_string_t* s, size_t length);
/* Sets the length: grows with NUL bytes or cuts. */
ZR_API bool nb_string_set_size(nb_string_t* s, size_t length);
/* Empties the string, keeping its memory. */
ZR_API void nb_string_clear(nb_string_t* s);
/* ASCII case conversion in place. */
ZR_API void nb_string_tolower(nb_string_t* s);
ZR_API void nb_string_toupper(nb_string_t* s);
/* Remove ASCII white space (space, \t, \n, \v, \f, \r) at both ends / the
 * start / the end. */
ZR_API void nb_string_trim(nb_string_t* s);
ZR_API void nb_string_ltrim(nb_string_t* s);
ZR_API void nb_string_rtrim(nb_string_t* s);

/* ---- reading ---- */

/* New string with up to length bytes starting at pos (cut at the end); null
 * when pos is beyond the end or memory runs out. */
ZR_API nb_string_t* nb_string_substr(const nb_string_t* s, size_t pos, size_t length);
/* Position of the first occurrence of needle at or after from, or
 * NB_STRING_NPOS. An empty needle matches at from when from <= size. */
ZR_API size_t nb_string_find(const nb_string_t* s, const char* needle, size_t from);
/* The same with a needle of needle_length bytes (it may hold NUL bytes). */
ZR_API size_t nb_string_nfind(const nb_string_t* s, const char* needle, size_t needle_length, size_t from);
/* Position of the last byte that is one of the characters of chars, or
 * NB_STRING_NPOS. */
ZR_API size_t nb_string_find_last_of(const nb_string_t* s, const char* chars);
/* Byte-wise comparison: <0, 0 or >0; a shorter prefix sorts first and null
 * sorts before any string. */
ZR_API int nb_string_cmp(const nb_string_t* a, const nb_string_t* b);
/* The same over at most the first n bytes of each. */
ZR_API int nb_string_ncmp(const nb_string_t* a, const nb_string_t* b, size_t n);
/* Same length and bytes; two nulls are equal. */
ZR_API bool nb_string_equal(const nb_string_t* a, const nb_string_t* b);
/* Content equals text (null text equals only a null string). */
ZR_API bool nb_string_equal_cstr(const nb_string_t* s, const char* text);
/* 32-bit FNV-1a hash of the content; 0 for null. */
ZR_API uint32_t nb_string_hash(const nb_string_t* s);
/* Length in bytes (0 for null). */
ZR_API size_t nb_string_size(const nb_string_t* s);
/* True for null or an empty string. */
ZR_API bool nb_string_empty(const nb_string_t* s);
/* The terminated content; never null ("" for a null string). Valid until the
 * string is changed or freed. */
ZR_API const char* nb_string_cstr(const nb_string_t* s);

/* ---- plain C strings ---- */

/* Heap copy (free with HAL_Free); null for null or when memory runs out. */
ZR_API char* nb_cstr_copy(const char* text);
/* Equal texts; two nulls are equal, null and non-null are not. */
ZR_API bool nb_cstr_equal(const char* a, const char* b);
/* The same ignoring ASCII case. */
ZR_API bool nb_cstr_equal_ignore_case(const char* a, const char* b);
/* First occurrence of needle in haystack ignoring ASCII case, or null (also
 * for null arguments). An empty needle matches at the start. */
ZR_API const char* nb_cstr_find_ignore_case(const char* haystack, const char* needle);
/* True for null or "". */
ZR_API bool nb_cstr_empty(const char* text);
/* Copies src into dst of capacity bytes, cutting it to fit, and always
 * terminates when capacity > 0 (null src copies ""). Returns the number of
 * characters copied. */
ZR_API size_t nb_str_assign(char* dst, size_t capacity, const char* src);
/* The same with at most n characters of src. */
ZR_API size_t nb_str_assign_n(char* dst, size_t capacity, const char* src, size_t n);
/* strncpy that always terminates: copies at most capacity - 1 characters of
 * src into dst (capacity bytes). Returns dst. */
ZR_API char* nb_strncpy(char* dst, const char* src, size_t capacity);
/* First occurrence of c within the first n characters of text (stopping at
 * its terminator), or null. */
ZR_API const char* nb_strnchr(const char* text, int c, size_t n);

ZR_EXTERN_C_END

#endif /* NB_STRING_H */
