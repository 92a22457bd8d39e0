/*
 * Linked lists of pointers: a plain FIFO list (nb_list2), a reference-counted
 * double-ended list with forward and reverse walks (nb_dlist) and a list kept
 * sorted by a comparison procedure (nb_order_list).
 *
 * The lists do no locking: any thread may use a list, one thread at a time.
 * Nodes come from HAL_Malloc.
 *
 * Ownership: a list given a value_free procedure calls it for every value it
 * drops (remove, clear, erase while walking, free, the last unref). Functions
 * that hand the removed value back to the caller (remove_head, pop_front,
 * pop_back) do not call it: the value then belongs to the caller.
 * Every function accepts a null list and then does nothing, returning null,
 * 0 or false.
 */
#ifndef NB_LIST_H
#define NB_LIST_H

#include <stdbool.h>
#include <stddef.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Disposes of one value held by a list. */
typedef void (*nb_list_value_free_fn)(void* value);
/* Says whether a value is the one searched for; user is the search's pointer. */
typedef bool (*nb_list_match_fn)(void* value, void* user);

/* ---- nb_list2: doubly linked FIFO list ---- */

typedef struct nb_list2_s nb_list2_t;
/* Position of one element while walking; valid until that element is removed. */
typedef struct nb_list2_node_s nb_list2_iterator_t;

/* Empty list; value_free may be null. Null when memory is exhausted. */
ZR_API nb_list2_t* nb_list2_alloc(nb_list_value_free_fn value_free);
/* Calls value_free for every element, then frees the list. */
ZR_API void nb_list2_free(nb_list2_t* list);
/* Adds value at the back; false when a node cannot be allocated (the value is
 * then still the caller's). */
ZR_API bool nb_list2_append(nb_list2_t* list, void* value);
/* Adds value at the front; false when a node cannot be allocated. */
ZR_API bool nb_list2_prepend(nb_list2_t* list, void* value);
/* Removes the first element holding this pointer and calls value_free for it;
 * false when the pointer is not in the list. */
ZR_API bool nb_list2_remove(nb_list2_t* list, void* value);
/* Removes the front element and returns its value to the caller (value_free is
 * not called); null when the list is empty. */
ZR_API void* nb_list2_remove_head(nb_list2_t* list);
/* Front and back values, or null when the list is empty. */
ZR_API void* nb_list2_front(nb_list2_t* list);
ZR_API void* nb_list2_back(nb_list2_t* list);
/* Value at a zero-based position counted from the front, or null past the end. */
ZR_API void* nb_list2_at(nb_list2_t* list, size_t index);
ZR_API size_t nb_list2_size(nb_list2_t* list);
ZR_API bool nb_list2_empty(nb_list2_t* list);
/* First value (from the front) for which match returns true, or null. */
ZR_API void* nb_list2_find(nb_list2_t* list, nb_list_match_fn match, void* user);
/* Removes every element, calling value_free for each. */
ZR_API void nb_list2_clear(nb_list2_t* list);
/* Position of the front element, or null when the list is empty. */
ZR_API nb_list2_iterator_t* nb_list2_iterator(nb_list2_t* list);
ZR_API void* nb_list2_iterator_value(nb_list2_iterator_t* it);
/* Position after it, or null at the end. */
ZR_API nb_list2_iterator_t* nb_list2_iterator_next(nb_list2_iterator_t* it);
/* Removes the element at it (calling value_free) and returns the position of
 * the element after it, or null at the end, so a walk can remove as it goes. */
ZR_API nb_list2_iterator_t* nb_list2_iterator_remove(nb_list2_t* list, nb_list2_iterator_t* it);

/* ---- nb_dlist: reference-counted double-ended list ---- */

typedef struct nb_dlist_s nb_dlist_t;
typedef struct nb_dlist_node_s nb_dlist_iter_t;

/* Empty list with one reference; value_free may be null. Null when memory is
 * exhausted. */
ZR_API nb_dlist_t* nb_dlist_alloc(nb_list_value_free_fn value_free);
/* Adds a reference and returns the list. Any thread (atomic count). */
ZR_API nb_dlist_t* nb_dlist_ref(nb_dlist_t* list);
/* Drops a reference; the last one clears the list (value_free for every
 * element) and frees it. */
ZR_API void nb_dlist_unref(nb_dlist_t* list);
/* Add at either end; false when a node cannot be allocated. */
ZR_API bool nb_dlist_push_back(nb_dlist_t* list, void* value);
ZR_API bool nb_dlist_push_front(nb_dlist_t* list, void* value);
/* Remove at either end and return the value to the caller; null when empty. */
ZR_API void* nb_dlist_pop_back(nb_dlist_t* list);
ZR_API void* nb_dlist_pop_front(nb_dlist_t* list);
ZR_API void* nb_dlist_front(nb_dlist_t* list);
ZR_API void* nb_dlist_back(nb_dlist_t* list);
ZR_API size_t nb_dlist_size(nb_dlist_t* list);
ZR_API bool nb_dlist_empty(nb_dlist_t* list);
/* Removes every element, calling value_free for each. */
ZR_API void nb_dlist_clear(nb_dlist_t* list);
/* Forward walk: front position, then the next one; null at the end. */
ZR_API nb_dlist_iter_t* nb_dlist_iter(nb_dlist_t* list);
ZR_API nb_dlist_iter_t* nb_dlist_iter_next(nb_dlist_iter_t* it);
/* Reverse walk: back position, then the previous one; null at the start. */
ZR_API nb_dlist_iter_t* nb_dlist_riter(nb_dlist_t* list);
ZR_API nb_dlist_iter_t* nb_dlist_riter_next(nb_dlist_iter_t* it);
ZR_API void* nb_dlist_iter_value(nb_dlist_iter_t* it);
/* Removes the element at it (calling value_free) and returns the next position
 * in the forward direction, or null at the end. */
ZR_API nb_dlist_iter_t* nb_dlist_iter_erase(nb_dlist_t* list, nb_dlist_iter_t* it);

/* ---- nb_order_list: sorted list ---- */

/* Orders two values: negative when a sorts before b, 0 when equal, positive
 * after. */
typedef int (*nb_order_list_compare_fn)(const void* a, const void* b);

typedef struct nb_order_list_s nb_order_list_t;
/* A walk position. It holds a reference on its node, so the node may be
 * removed from the list (through this walk or any other call) while the walk
 * stands on it; nb_order_list_iter_next then continues with the next element
 * still in the list. A walk that stops early releases its position with
 * nb_order_list_iter_release. */
typedef struct nb_order_list_node_s nb_order_list_iter_t;

/* Empty list sorted by compare (required). The list does not own its values:
 * clear and free leave them to the caller. Null when memory is exhausted or
 * compare is null. */
ZR_API nb_order_list_t* nb_order_list_alloc(nb_order_list_compare_fn compare);
/* Frees the list. Walks still standing on nodes must be released before. */
ZR_API void nb_order_list_free(nb_order_list_t* list);
/* Inserts value before the first element that does not compare lower, so
 * among equal elements the newest comes first. False when a node cannot be
 * allocated. */
ZR_API bool nb_order_list_insert(nb_order_list_t* list, void* value);
/* Lowest value, or null when empty. */
ZR_API void* nb_order_list_front(nb_order_list_t* list);
/* Removes the lowest element and returns its value; null when empty. */
ZR_API void* nb_order_list_pop_front(nb_order_list_t* list);
/* Removes the first element holding this pointer; false when absent. */
ZR_API bool nb_order_list_remove(nb_order_list_t* list, void* value);
ZR_API size_t nb_order_list_size(nb_order_list_t* list);
ZR_API bool nb_order_list_empty(nb_order_list_t* list);
/* Removes every element. */
ZR_API void nb_order_list_clear(nb_order_list_t* list);
/* Walk in ascending order: the first position (null when empty). */
ZR_API nb_order_list_iter_t* nb_order_list_iter(nb_order_list_t* list);
ZR_API void* nb_order_list_iter_value(nb_order_list_iter_t* it);
/* Releases it and returns the next element still in the list, or null at the
 * end. */
ZR_API nb_order_list_iter_t* nb_order_list_iter_next(nb_order_list_t* list, nb_order_list_iter_t* it);
/* Removes the element at it from the list; the walk stays valid and
 * nb_order_list_iter_next continues after it. */
ZR_API void nb_order_list_iter_remove(nb_order_list_t* list, nb_order_list_iter_t* it);
/* Ends a walk early, releasing its position. Null is ignored. */
ZR_API void nb_order_list_iter_release(nb_order_list_t* list, nb_order_list_iter_t* it);

ZR_EXTERN_C_END

#endif /* NB_LIST_H */
