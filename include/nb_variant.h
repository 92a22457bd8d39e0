/*
 * Variant values: reference-counted, self-describing values used as the
 * argument bag of posted tasks and as option dictionaries.
 *
 * A variant holds one of: a scalar, a raw pointer, an owned pointer with its
 * free procedure, a shared pointer with its ref/unref procedures, a string, a
 * byte buffer, an array of variants or a dictionary from string keys to
 * variants. Its type tag is one character (see nb_variant_type); the same
 * letters describe the formats of nb_variant_pack and nb_variant_unpack:
 *
 *   'o' int8   'y' uint8   'n' int16  'q' uint16  'i' int32  'u' uint32
 *   'x' int64  't' uint64  'f' float  'd' double  'b' bool (one byte)
 *   '*' raw pointer (not owned, optional length)
 *   'a' owned pointer, released with its free procedure
 *   's' shared pointer, acquired and released with its ref/unref procedures
 *   'c' string (owned copy; empty text is stored without a buffer)
 *   'm' byte buffer (owned)   '[' array   '{' dictionary   0 null
 *
 * Ownership: constructors return a variant with one reference; the last
 * nb_variant_unref clears and frees it. A container holds one reference of
 * each element. nb_variant_array_index and nb_variant_dict_get hand out an
 * extra reference; every other reader returns a borrowed payload that stays
 * valid while the container holds the element. Heap blocks handed over
 * (vstr_new_owned, vstr_buf_new_owned) and every buffer returned to the caller
 * (nb_variant_dump) belong to the platform heap: HAL_Malloc / HAL_Free.
 *
 * Failure handling: operations on a null variant or on the wrong container
 * kind do nothing and return 0, null or the given default. Memory exhaustion
 * while adding an element leaves the container unchanged; data whose
 * ownership was handed over is released at once.
 *
 * Threads: reference counts are atomic, so a variant may be released on any
 * thread. Contents are not locked: one thread fills a variant and then hands
 * it over; two threads never edit one variant at the same time.
 *
 * Results: functions returning int give 0 on success, -1 for a null or wrong
 * kind of variant, an empty key or an index out of range, -2 when memory is
 * exhausted.
 */
#ifndef NB_VARIANT_H
#define NB_VARIANT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

typedef struct nb_variant nb_variant;

/* Releases an owned pointer ('a'); also the unref procedure of a shared pointer. */
typedef void (*nb_variant_free_fn)(void* p);
/* Acquires a shared object and returns what the variant stores for it. */
typedef void* (*nb_variant_ref_fn)(void* object);
/* Called once per dictionary entry with the borrowed key and value. The
 * callback must not add or remove entries of the dictionary being walked. */
typedef void (*nb_variant_dict_foreach_fn)(const char* key, nb_variant* value, void* user);

/* ---- creation and ownership ---- */

/* Constructors: a new variant with one reference, or null when memory is
 * exhausted. */
ZR_API nb_variant* nb_variant_new(void); /* the null variant (tag 0) */
ZR_API nb_variant* nb_variant_int8_new(int8_t value);
ZR_API nb_variant* nb_variant_uint8_new(uint8_t value);
ZR_API nb_variant* nb_variant_int16_new(int16_t value);
ZR_API nb_variant* nb_variant_uint16_new(uint16_t value);
ZR_API nb_variant* nb_variant_int32_new(int32_t value);
ZR_API nb_variant* nb_variant_uint32_new(uint32_t value);
ZR_API nb_variant* nb_variant_int64_new(int64_t value);
ZR_API nb_variant* nb_variant_uint64_new(uint64_t value);
ZR_API nb_variant* nb_variant_float_new(float value);
ZR_API nb_variant* nb_variant_double_new(double value);
ZR_API nb_variant* nb_variant_bool_new(bool value);
/* Raw pointer, not owned. */
ZR_API nb_variant* nb_variant_ptr_new(void* ptr);
/* Raw pointer with the length of what it points to, not owned. */
ZR_API nb_variant* nb_variant_sized_ptr_new(void* ptr, uint32_t length);
/* Owned pointer: free_fn(ptr) runs when the variant is cleared. Ownership
 * always passes: when the variant cannot be created, free_fn(ptr) runs at once
 * and null is returned. A null ptr is stored but never passed to free_fn. */
ZR_API nb_variant* nb_variant_autoptr_new(void* ptr, nb_variant_free_fn free_fn);
/* Shared pointer: stores ref_fn(object) (object itself when ref_fn is null) and
 * calls unref_fn on the stored value when cleared. The caller keeps its own
 * reference. On failure the acquired reference is dropped again. */
ZR_API nb_variant* nb_variant_sharedptr_new(void* object, nb_variant_ref_fn ref_fn, nb_variant_free_fn unref_fn);
/* String copy; null or "" give a string variant without buffer. */
ZR_API nb_variant* nb_variant_str_new(const char* text);
/* String of exactly length bytes (which may contain NULs) plus a terminating
 * NUL; null bytes give zeros, length 0 gives no buffer. */
ZR_API nb_variant* vstr_sized_new(const char* bytes, uint32_t length);
/* String that takes over text, a HAL_Malloc block of length bytes plus a NUL.
 * Ownership always passes (freed at once on failure, or when length is 0). */
ZR_API nb_variant* vstr_new_owned(char* text, uint32_t length);
/* Buffer copy of length bytes; null bytes give a zero-filled buffer. */
ZR_API nb_variant* vstr_buf_new(const void* bytes, uint32_t length);
/* Buffer that takes over bytes, a HAL_Malloc block of length bytes. Ownership
 * always passes (freed at once on failure). */
ZR_API nb_variant* vstr_buf_new_owned(void* bytes, uint32_t length);
/* Empty array (initial capacity 4) and empty dictionary. */
ZR_API nb_variant* nb_variant_array_new(void);
ZR_API nb_variant* nb_variant_dict_new(void);

/* Adds one reference and returns v; null is ignored. */
ZR_API nb_variant* nb_variant_ref(nb_variant* v);
/* Drops one reference of a variant; the last one clears and frees it. Takes
 * void* so that it serves directly as the free procedure of a posted task's
 * argument bag. Null is ignored. Any thread. */
ZR_API void nb_variant_unref(void* v);
/* Releases the content (elements, entries, owned buffers, owned and shared
 * pointers) and makes v the null variant. */
ZR_API void nb_variant_clear(nb_variant* v);

/* Setters: clear v, then store the new value and tag in place. A setter that
 * copies (str, buf) leaves v the null variant when memory is exhausted; the
 * text or bytes it copies may be v's own content. */
ZR_API void nb_variant_int8_set(nb_variant* v, int8_t value);
ZR_API void nb_variant_uint8_set(nb_variant* v, uint8_t value);
ZR_API void nb_variant_int16_set(nb_variant* v, int16_t value);
ZR_API void nb_variant_uint16_set(nb_variant* v, uint16_t value);
ZR_API void nb_variant_int32_set(nb_variant* v, int32_t value);
ZR_API void nb_variant_uint32_set(nb_variant* v, uint32_t value);
ZR_API void nb_variant_int64_set(nb_variant* v, int64_t value);
ZR_API void nb_variant_uint64_set(nb_variant* v, uint64_t value);
ZR_API void nb_variant_float_set(nb_variant* v, float value);
ZR_API void nb_variant_double_set(nb_variant* v, double value);
ZR_API void nb_variant_bool_set(nb_variant* v, bool value);
ZR_API void nb_variant_ptr_set(nb_variant* v, void* ptr);
/* With a null v, free_fn(ptr) runs at once: ownership always passes. */
ZR_API void nb_variant_autoptr_set(nb_variant* v, void* ptr, nb_variant_free_fn free_fn);
ZR_API void nb_variant_sharedptr_set(nb_variant* v, void* object, nb_variant_ref_fn ref_fn, nb_variant_free_fn unref_fn);
ZR_API void nb_variant_str_set(nb_variant* v, const char* text);
ZR_API void vstr_buf_set(nb_variant* v, const void* bytes, uint32_t length);

/* ---- inspecting one variant ---- */

/* The type tag, 0 for the null variant and for a null pointer. */
ZR_API char nb_variant_type(const nb_variant* v);
/* Length of a string, buffer or sized pointer; 0 otherwise. */
ZR_API uint32_t nb_variant_length(const nb_variant* v);
/* Payload readers: the payload read as the requested type, without
 * conversion and without checking the tag; 0 or null for a null variant.
 * nb_variant_get_str gives null for an empty string (no buffer). */
ZR_API int8_t nb_variant_get_int8(const nb_variant* v);
ZR_API uint8_t nb_variant_get_uint8(const nb_variant* v);
ZR_API int16_t nb_variant_get_int16(const nb_variant* v);
ZR_API uint16_t nb_variant_get_uint16(const nb_variant* v);
ZR_API int32_t nb_variant_get_int32(const nb_variant* v);
ZR_API uint32_t nb_variant_get_uint32(const nb_variant* v);
ZR_API int64_t nb_variant_get_int64(const nb_variant* v);
ZR_API uint64_t nb_variant_get_uint64(const nb_variant* v);
ZR_API float nb_variant_get_float(const nb_variant* v);
ZR_API double nb_variant_get_double(const nb_variant* v);
ZR_API bool nb_variant_get_bool(const nb_variant* v);
ZR_API void* nb_variant_get_ptr(const nb_variant* v);
ZR_API const char* nb_variant_get_str(const nb_variant* v);
/* Compares a string variant with text like strcmp (embedded NULs count as
 * content). Null or empty text compares equal only to a string without
 * buffer. A null or non-string variant compares unequal (non-zero) to
 * everything. */
ZR_API int nb_variant_str_cmp(const nb_variant* v, const char* text);

/* ---- arrays ---- */

/* Append a new element of that type to array. 0, -1 (not an array), -2. */
ZR_API int varray_add_int8(nb_variant* array, int8_t value);
ZR_API int varray_add_uint8(nb_variant* array, uint8_t value);
ZR_API int varray_add_int16(nb_variant* array, int16_t value);
ZR_API int varray_add_uint16(nb_variant* array, uint16_t value);
ZR_API int varray_add_int32(nb_variant* array, int32_t value);
ZR_API int varray_add_uint32(nb_variant* array, uint32_t value);
ZR_API int varray_add_int64(nb_variant* array, int64_t value);
ZR_API int varray_add_uint64(nb_variant* array, uint64_t value);
ZR_API int varray_add_float(nb_variant* array, float value);
ZR_API int varray_add_double(nb_variant* array, double value);
ZR_API int varray_add_bool(nb_variant* array, bool value);
ZR_API int varray_add_ptr(nb_variant* array, void* ptr);
/* String copy, as nb_variant_str_new. */
ZR_API int varray_add_str(nb_variant* array, const char* text);
/* String of length bytes, as vstr_sized_new. */
ZR_API int varray_add_sized_str(nb_variant* array, const char* bytes, uint32_t length);
/* Owned pointer. Ownership always passes: whenever the element is not added
 * (null or wrong array, no memory), free_fn(ptr) runs at once. */
ZR_API int varray_add_autoptr(nb_variant* array, void* ptr, nb_variant_free_fn free_fn);
/* Shared pointer, as nb_variant_sharedptr_new; the caller keeps its own
 * reference whatever the result. */
ZR_API int varray_add_sharedptr(nb_variant* array, void* object, nb_variant_ref_fn ref_fn, nb_variant_free_fn unref_fn);
/* Append a new empty array or dictionary and return it, borrowed (the
 * container holds it); null on failure. */
ZR_API nb_variant* varray_add_array(nb_variant* array);
ZR_API nb_variant* varray_add_dict(nb_variant* array);

/* Element readers: the payload of element index read as that type, without
 * conversion; 0 or null for a null or non-array variant and for an index past
 * the end. Borrowed: valid while the array holds the element. */
ZR_API int8_t varray_int8(const nb_variant* array, uint32_t index);
ZR_API uint8_t varray_uint8(const nb_variant* array, uint32_t index);
ZR_API int16_t varray_int16(const nb_variant* array, uint32_t index);
ZR_API uint16_t varray_uint16(const nb_variant* array, uint32_t index);
ZR_API int32_t varray_int32(const nb_variant* array, uint32_t index);
ZR_API uint32_t varray_uint32(const nb_variant* array, uint32_t index);
ZR_API int64_t varray_int64(const nb_variant* array, uint32_t index);
ZR_API uint64_t varray_uint64(const nb_variant* array, uint32_t index);
ZR_API float varray_float(const nb_variant* array, uint32_t index);
ZR_API double varray_double(const nb_variant* array, uint32_t index);
ZR_API bool varray_bool(const nb_variant* array, uint32_t index);
ZR_API void* varray_ptr(const nb_variant* array, uint32_t index);
ZR_API const char* varray_str(const nb_variant* array, uint32_t index);

/* Element count; 0 for a null or non-array variant. */
ZR_API uint32_t nb_variant_array_size(const nb_variant* array);
/* Container edits. The array takes its own reference of an inserted variant
 * and drops it on removal or replacement. A null v, or the array itself, is
 * refused (-1). insert accepts index == size (append); set and remove need
 * index < size. */
ZR_API int nb_variant_array_append(nb_variant* array, nb_variant* v);
ZR_API int nb_variant_array_prepend(nb_variant* array, nb_variant* v);
ZR_API int nb_variant_array_insert(nb_variant* array, uint32_t index, nb_variant* v);
ZR_API int nb_variant_array_set(nb_variant* array, uint32_t index, nb_variant* v);
ZR_API int nb_variant_array_remove(nb_variant* array, uint32_t index);
ZR_API void nb_variant_array_clear(nb_variant* array);
/* Element index with an extra reference (the caller unrefs it); null past the
 * end. */
ZR_API nb_variant* nb_variant_array_index(const nb_variant* array, uint32_t index);

/* ---- dictionaries ---- */

/* Store a new variant under key (the key is copied). An existing entry with
 * the same key is replaced and its value released. A null or non-dictionary
 * dict, or a null or empty key, stores nothing and returns -1; the new value
 * is released then, which for an owned pointer calls its free procedure. */
ZR_API int vdict_set_int8(nb_variant* dict, const char* key, int8_t value);
ZR_API int vdict_set_uint8(nb_variant* dict, const char* key, uint8_t value);
ZR_API int vdict_set_int16(nb_variant* dict, const char* key, int16_t value);
ZR_API int vdict_set_uint16(nb_variant* dict, const char* key, uint16_t value);
ZR_API int vdict_set_int32(nb_variant* dict, const char* key, int32_t value);
ZR_API int vdict_set_uint32(nb_variant* dict, const char* key, uint32_t value);
ZR_API int vdict_set_int64(nb_variant* dict, const char* key, int64_t value);
ZR_API int vdict_set_uint64(nb_variant* dict, const char* key, uint64_t value);
ZR_API int vdict_set_float(nb_variant* dict, const char* key, float value);
ZR_API int vdict_set_double(nb_variant* dict, const char* key, double value);
ZR_API int vdict_set_bool(nb_variant* dict, const char* key, bool value);
ZR_API int vdict_set_ptr(nb_variant* dict, const char* key, void* ptr);
ZR_API int vdict_set_sized_ptr(nb_variant* dict, const char* key, void* ptr, uint32_t length);
ZR_API int vdict_set_str(nb_variant* dict, const char* key, const char* text);
ZR_API int vdict_set_bytes(nb_variant* dict, const char* key, const void* bytes, uint32_t length);
/* bytes is a HAL_Malloc block; ownership always passes. */
ZR_API int vdict_set_bytes_owned(nb_variant* dict, const char* key, void* bytes, uint32_t length);
/* Ownership of ptr always passes, as varray_add_autoptr. */
ZR_API int vdict_set_autoptr(nb_variant* dict, const char* key, void* ptr, nb_variant_free_fn free_fn);
ZR_API int vdict_set_sharedptr(nb_variant* dict, const char* key, void* object, nb_variant_ref_fn ref_fn,
                               nb_variant_free_fn unref_fn);

/* The stored payload read as that type, or def when the dictionary, the key
 * or the entry is missing. vdict_bool_default gives 0 or 1;
 * vdict_str_default gives null for a stored empty string. Borrowed. */
ZR_API int8_t vdict_int8_default(const nb_variant* dict, const char* key, int8_t def);
ZR_API uint8_t vdict_uint8_default(const nb_variant* dict, const char* key, uint8_t def);
ZR_API int16_t vdict_int16_default(const nb_variant* dict, const char* key, int16_t def);
ZR_API uint16_t vdict_uint16_default(const nb_variant* dict, const char* key, uint16_t def);
ZR_API int32_t vdict_int32_default(const nb_variant* dict, const char* key, int32_t def);
ZR_API uint32_t vdict_uint32_default(const nb_variant* dict, const char* key, uint32_t def);
ZR_API int64_t vdict_int64_default(const nb_variant* dict, const char* key, int64_t def);
ZR_API uint64_t vdict_uint64_default(const nb_variant* dict, const char* key, uint64_t def);
ZR_API float vdict_float_default(const nb_variant* dict, const char* key, float def);
ZR_API double vdict_double_default(const nb_variant* dict, const char* key, double def);
ZR_API bool vdict_bool_default(const nb_variant* dict, const char* key, bool def);
ZR_API void* vdict_ptr_default(const nb_variant* dict, const char* key, void* def);
ZR_API const char* vdict_str_default(const nb_variant* dict, const char* key, const char* def);
/* The buffer stored under key (a 'm' entry), or null. Borrowed. */
ZR_API void* vdict_bytes(const nb_variant* dict, const char* key);
/* The dictionary stored under key, borrowed. A missing key gets a new empty
 * dictionary; a key holding another type gives null. */
ZR_API nb_variant* vdict_child(nb_variant* dict, const char* key);

/* Store v itself under key (the dictionary takes one reference). v must not
 * be dict itself. 0, -1, -2. */
ZR_API int nb_variant_dict_put(nb_variant* dict, const char* key, nb_variant* v);
/* The stored variant with an extra reference (the caller unrefs it), or null. */
ZR_API nb_variant* nb_variant_dict_get(const nb_variant* dict, const char* key);
ZR_API bool nb_variant_dict_contains(const nb_variant* dict, const char* key);
/* Removes the entry and drops its reference; -1 when absent. */
ZR_API int nb_variant_dict_erase(nb_variant* dict, const char* key);
ZR_API uint32_t nb_variant_dict_size(const nb_variant* dict);
ZR_API void nb_variant_dict_clear(nb_variant* dict);
/* Calls fn for every entry, in no particular order. */
ZR_API void nb_variant_dict_foreach(const nb_variant* dict, nb_variant_dict_foreach_fn fn, void* user);

/* ---- packing ---- */

/* New array with one element per format letter, taken from the variadic
 * arguments (after default promotion):
 *   'o' 'y' 'n' 'q' 'i' 'u'  int, truncated to the tag's width
 *   'b'                      int, stored as 0 or 1
 *   'x' 't'                  int64_t / uint64_t (pass 64-bit values)
 *   'd'                      double;  'f' double, stored as float
 *   '*'                      void*;   'c' const char*, copied
 *   'a'                      void*, nb_variant_free_fn (ownership passes)
 *   's'                      void*, nb_variant_ref_fn, nb_variant_free_fn
 * Unknown letters are skipped and consume nothing. Null for a null or empty
 * format or when memory is exhausted (owned pointers are then released). */
ZR_API nb_variant* nb_variant_pack(const char* format, ...);
/* Appends the elements described by format (letters as nb_variant_pack).
 * 0; -1 for a null or non-array variant (owned pointers are still released);
 * -2 when some element could not be created (the others are appended). */
ZR_API int nb_variant_array_append_vals(nb_variant* array, const char* format, ...);
/* Walks format and array together and writes each element through the next
 * pointer argument: 'b' 'o' 'y' one byte, 'n' 'q' two, 'f' 'i' 'u' four,
 * 'd' 't' 'x' eight, '*' 'a' 'c' 's' the stored pointer (for 'c' the string,
 * still owned by the array). Other letters skip an element and consume no
 * argument; a null pointer argument is consumed and skipped. Returns the
 * number of letters walked, or 0 (writing nothing) when the format is longer
 * than the array or the variant is not an array. */
ZR_API int nb_variant_unpack(const nb_variant* array, const char* format, ...);

/* ---- copy and text form ---- */

/* Deep copy of src. With a null dst: a new variant (one reference) holding
 * the copy. Otherwise into dst, which is returned (no extra reference): an
 * array src appends copies of its elements to dst's array and a dictionary
 * src stores copies of its entries in dst's dictionary (replacing equal
 * keys), converting dst to that container kind first if needed; any other
 * src replaces dst's content with a copy. Strings and buffers are copied,
 * shared pointers re-acquired through their ref procedure. An owned pointer
 * is not copied: with a null dst the result is src itself with one more
 * reference, otherwise null (dst unchanged). Null for a null src or when
 * memory is exhausted. */
ZR_API nb_variant* nb_variant_concat(nb_variant* dst, const nb_variant* src);
/* nb_variant_concat(null, src). */
ZR_API nb_variant* nb_variant_dup(const nb_variant* src);

/* Compact JSON text of v, each variant written as an object with one member
 * named after its type ({"int32":5}, {"array":[...]}, {"dict":{"k":{...}}});
 * 64-bit integers keep all their digits, buffers are upper-case hex, pointers
 * are "%p" text. Strings are written up to their first NUL. A HAL_Malloc
 * block (free with HAL_Free), or null. */
ZR_API char* nb_variant_dump(const nb_variant* v);
/* The same text into buffer. Its length; -1 for a null variant; -2 when text
 * plus NUL does not fit, the buffer then holding as much of
 * "not enough buffer" as fits (when size > 0). */
ZR_API int nb_variant_dump_buf(const nb_variant* v, char* buffer, size_t size);
/* Variant parsed from text written by nb_variant_dump, or null. The int8,
 * uint8 and pointer forms do not parse back; failed elements of arrays and
 * dictionaries are left out. */
ZR_API nb_variant* nb_variant_from_dump(const char* text);

ZR_EXTERN_C_END

#endif /* NB_VARIANT_H */
