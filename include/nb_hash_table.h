/*
 * Hash map of pointers with open addressing, and the hash and equality
 * procedures for the common key kinds.
 *
 * No locking: any thread may use a table, one thread at a time. Memory comes
 * from HAL_Malloc.
 *
 * Ownership: after nb_hash_table_set_dtor the table calls key_free and
 * value_free for every key and value it drops (insert over an existing key,
 * remove, remove_all, free). When an insertion fails for lack of memory the
 * key and value stay the caller's. Every function accepts a null table and
 * then does nothing, returning null, 0 or false.
 */
#ifndef NB_HASH_TABLE_H
#define NB_HASH_TABLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Hash of a key. Any value may be returned. */
typedef uint32_t (*nb_hash_fn)(const void* key);
/* True when two keys are equal; equal keys must hash alike. */
typedef bool (*nb_equal_fn)(const void* a, const void* b);
/* Disposes of one key or value. */
typedef void (*nb_hash_free_fn)(void* p);
/* Called for each entry by nb_hash_table_foreach. */
typedef void (*nb_hash_foreach_fn)(void* key, void* value, void* user);

/* Keys that are NUL-terminated texts, compared by content. */
ZR_API uint32_t nb_str_hash(const void* key);
ZR_API bool nb_str_equal(const void* a, const void* b);
/* Keys that point to an int. */
ZR_API uint32_t nb_int_hash(const void* key);
ZR_API bool nb_int_equal(const void* a, const void* b);
/* Keys that point to an int64_t. */
ZR_API uint32_t nb_int64_hash(const void* key);
ZR_API bool nb_int64_equal(const void* a, const void* b);
/* Keys that point to a double; 0.0 and -0.0 are the same key. */
ZR_API uint32_t nb_double_hash(const void* key);
ZR_API bool nb_double_equal(const void* a, const void* b);

typedef struct nb_hash_table_s nb_hash_table_t;
/* Position of one entry while walking. Valid until the next insertion;
 * removing entries (nb_hash_table_iter_remove, nb_hash_table_remove) keeps
 * it valid. */
typedef struct nb_hash_slot_s nb_hash_table_iter_t;

/* Empty table with the given equality and hash procedures (both required).
 * Null when memory is exhausted or a procedure is missing. */
ZR_API nb_hash_table_t* nb_hash_table_new(nb_equal_fn equal, nb_hash_fn hash);
/* Disposes of every entry, then frees the table. */
ZR_API void nb_hash_table_free(nb_hash_table_t* table);
/* Sets the procedures that dispose of dropped keys and values (either may be
 * null). */
ZR_API void nb_hash_table_set_dtor(nb_hash_table_t* table, nb_hash_free_fn key_free, nb_hash_free_fn value_free);
/* Stores value under key. An existing equal key is replaced together with its
 * value, and both old ones are freed (a pointer given again is not). False
 * when memory is exhausted. */
ZR_API bool nb_hash_table_insert(nb_hash_table_t* table, void* key, void* value);
/* The same as nb_hash_table_insert: the given key always replaces an equal
 * stored one. */
ZR_API bool nb_hash_table_replace(nb_hash_table_t* table, void* key, void* value);
/* The value stored under key, or null (see nb_hash_table_contains to tell a
 * null value from a missing key). */
ZR_API void* nb_hash_table_find(nb_hash_table_t* table, const void* key);
ZR_API bool nb_hash_table_contains(nb_hash_table_t* table, const void* key);
/* Removes the entry of key, freeing its key and value; false when absent. */
ZR_API bool nb_hash_table_remove(nb_hash_table_t* table, const void* key);
/* Removes every entry, freeing keys and values. */
ZR_API void nb_hash_table_remove_all(nb_hash_table_t* table);
ZR_API size_t nb_hash_table_size(nb_hash_table_t* table);
/* Calls fn for every entry, in no particular order. fn must not insert into
 * or remove from the table. */
ZR_API void nb_hash_table_foreach(nb_hash_table_t* table, nb_hash_foreach_fn fn, void* user);
/* Walk in no particular order: the first entry, then the next; null at the
 * end. */
ZR_API nb_hash_table_iter_t* nb_hash_table_iter(nb_hash_table_t* table);
ZR_API nb_hash_table_iter_t* nb_hash_table_iter_next(nb_hash_table_t* table, nb_hash_table_iter_t* it);
ZR_API void* nb_hash_table_iter_key(nb_hash_table_iter_t* it);
ZR_API void* nb_hash_table_iter_value(nb_hash_table_iter_t* it);
/* Removes the entry at it (freeing key and value) and returns the next entry,
 * or null at the end. */
ZR_API nb_hash_table_iter_t* nb_hash_table_iter_remove(nb_hash_table_t* table, nb_hash_table_iter_t* it);

ZR_EXTERN_C_END

#endif /* NB_HASH_TABLE_H */
