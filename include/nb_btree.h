/*
 * Balanced ordered map (nb_btree) and ordered set (nb_set) of pointers, both
 * ordered by a comparison procedure over the keys.
 *
 * No locking: any thread may use a tree, one thread at a time. Memory comes
 * from HAL_Malloc.
 *
 * Ownership: a tree given key_free / value_free calls them for every key and
 * value it drops (remove, clear, free, and the replaced parts of insert and
 * replace). When an insertion fails for lack of memory the key and value
 * stay the caller's. Every function accepts a null tree and then does
 * nothing, returning null, 0 or false.
 */
#ifndef NB_BTREE_H
#define NB_BTREE_H

#include <stdbool.h>
#include <stddef.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Orders two keys: negative when a sorts before b, 0 when equal, positive
 * after. */
typedef int (*nb_btree_compare_fn)(const void* a, const void* b);
/* Disposes of one key or value. */
typedef void (*nb_btree_free_fn)(void* p);
/* Returns a copy of a key or value (null when it cannot be made). */
typedef void* (*nb_btree_copy_fn)(const void* p);

typedef struct nb_btree_s nb_btree_t;
/* One entry; valid until the entry is removed. */
typedef struct nb_btree_node_s nb_btree_node_t;

/* Empty tree ordered by compare (required); key_free and value_free may be
 * null. Null when memory is exhausted or compare is null. */
ZR_API nb_btree_t* nb_btree_new(nb_btree_compare_fn compare, nb_btree_free_fn key_free, nb_btree_free_fn value_free);
/* Disposes of every entry, then frees the tree. */
ZR_API void nb_btree_free(nb_btree_t* tree);
/* Stores value under key. When the key is already present the stored key is
 * kept and the given one is freed with key_free, and the value is replaced,
 * the old one freed with value_free. False when memory is exhausted. */
ZR_API bool nb_btree_insert(nb_btree_t* tree, void* key, void* value);
/* Like insert, except that an existing entry takes the given key and the old
 * key is freed with key_free. */
ZR_API bool nb_btree_replace(nb_btree_t* tree, void* key, void* value);
/* The value stored under key, or null. */
ZR_API void* nb_btree_find(nb_btree_t* tree, const void* key);
/* The entry of key, or null. */
ZR_API nb_btree_node_t* nb_btree_find_node(nb_btree_t* tree, const void* key);
/* Removes the entry of key, freeing its key and value; false when absent. */
ZR_API bool nb_btree_remove(nb_btree_t* tree, const void* key);
/* Removes an entry found in this tree, freeing its key and value, and returns
 * the entry that followed it (null at the end), so a walk can remove as it
 * goes. */
ZR_API nb_btree_node_t* nb_btree_remove_node(nb_btree_t* tree, nb_btree_node_t* node);
/* Lowest and highest entries, or null when the tree is empty. */
ZR_API nb_btree_node_t* nb_btree_first_node(nb_btree_t* tree);
ZR_API nb_btree_node_t* nb_btree_last_node(nb_btree_t* tree);
/* The entry with the next higher key, or null after the last. */
ZR_API nb_btree_node_t* nb_btree_next_node(nb_btree_t* tree, nb_btree_node_t* node);
ZR_API void* nb_btree_node_key(nb_btree_node_t* node);
ZR_API void* nb_btree_node_value(nb_btree_node_t* node);
/* First entry whose key does not compare lower than key, or null. */
ZR_API nb_btree_node_t* nb_btree_low_bound(nb_btree_t* tree, const void* key);
/* Removes (and frees) every entry whose key compares lower than key; returns
 * how many were removed. */
ZR_API size_t nb_btree_remove_until(nb_btree_t* tree, const void* key);
ZR_API size_t nb_btree_size(nb_btree_t* tree);
/* Removes every entry, freeing keys and values. */
ZR_API void nb_btree_clear(nb_btree_t* tree);
/* Replaces the content of dst by copies of the entries of src, made with
 * key_copy and value_copy. A null copy procedure shares the pointer, which is
 * refused (false) when dst would free it. False also when memory is
 * exhausted; dst then holds the entries copied so far. */
ZR_API bool nb_btree_assign(nb_btree_t* dst, nb_btree_t* src, nb_btree_copy_fn key_copy, nb_btree_copy_fn value_copy);
/* New tree with the order and destructors of tree and copies of its entries
 * (see nb_btree_assign); null on failure. */
ZR_API nb_btree_t* nb_btree_copy(nb_btree_t* tree, nb_btree_copy_fn key_copy, nb_btree_copy_fn value_copy);

/* ---- nb_set: ordered set of keys over the same tree ---- */

typedef struct nb_set_s nb_set_t;
typedef struct nb_set_node_s nb_set_node_t;

/* Empty set ordered by compare (required); key_free may be null. */
ZR_API nb_set_t* nb_set_alloc(nb_btree_compare_fn compare, nb_btree_free_fn key_free);
ZR_API void nb_set_free(nb_set_t* set);
/* Adds key. When an equal key is present it is kept and the given one is
 * freed with key_free. False only when memory is exhausted. */
ZR_API bool nb_set_insert(nb_set_t* set, void* key);
ZR_API bool nb_set_contains(nb_set_t* set, const void* key);
/* Removes and frees the equal key; false when absent. */
ZR_API bool nb_set_remove(nb_set_t* set, const void* key);
ZR_API size_t nb_set_size(nb_set_t* set);
ZR_API void nb_set_clear(nb_set_t* set);
/* Walk in ascending order. */
ZR_API nb_set_node_t* nb_set_first_node(nb_set_t* set);
ZR_API nb_set_node_t* nb_set_next_node(nb_set_t* set, nb_set_node_t* node);
ZR_API void* nb_set_node_key(nb_set_node_t* node);

ZR_EXTERN_C_END

#endif /* NB_BTREE_H */
