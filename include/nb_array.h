/*
 * Growable vector of fixed-size elements (nb_array), priority heap of
 * pointers (nb_heap) and stack of pointers (nb_stack).
 *
 * No locking: any thread may use one of them, one thread at a time. Memory
 * comes from HAL_Malloc.
 *
 * Ownership: a container given a destructor calls it for every element it
 * drops (remove, shrinking, clear, free). Functions that hand an element back
 * (nb_heap_pop, nb_stack_pop) do not call it. Every function accepts a null
 * container and then does nothing, returning null, 0 or false.
 */
#ifndef NB_ARRAY_H
#define NB_ARRAY_H

#include <stdbool.h>
#include <stddef.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Orders two elements (nb_array: pointers to the elements; nb_heap: the
 * stored pointers): negative when a sorts before b, 0 when equal, positive
 * after. */
typedef int (*nb_array_compare_fn)(const void* a, const void* b);

/* ---- nb_array ---- */

typedef struct nb_array_s nb_array_t;
/* Disposes of one dropped element; receives a pointer to the element. */
typedef void (*nb_array_element_free_fn)(void* element);
/* Called for each element by nb_array_foreach with a pointer to it. */
typedef void (*nb_array_foreach_fn)(void* element, void* user);

/* Empty array of element_size-byte elements (element_size > 0);
 * element_free may be null. Null when memory is exhausted. */
ZR_API nb_array_t* nb_array_new(size_t element_size, nb_array_element_free_fn element_free);
/* Disposes of every element, then frees the array. */
ZR_API void nb_array_free(nb_array_t* array);
/* Copy count elements from elements (which must not point into the array)
 * to the back, the front, or before position index (index <= size). False,
 * with the array unchanged, when memory is exhausted or index is past the
 * end. */
ZR_API bool nb_array_append(nb_array_t* array, const void* elements, size_t count);
ZR_API bool nb_array_prepend(nb_array_t* array, const void* elements, size_t count);
ZR_API bool nb_array_insert(nb_array_t* array, size_t index, const void* elements, size_t count);
/* Disposes of the element at index and closes the gap; false past the end. */
ZR_API bool nb_array_remove(nb_array_t* array, size_t index);
/* Grows with zero-filled elements or shrinks, disposing of the elements cut
 * off. False when memory is exhausted. */
ZR_API bool nb_array_set_size(nb_array_t* array, size_t size);
ZR_API size_t nb_array_size(nb_array_t* array);
/* Pointer to the element at index, or null past the end. Valid until the
 * array next grows or changes around it. */
ZR_API void* nb_array_at(nb_array_t* array, size_t index);
/* The elements as one contiguous block (null when there is none). */
ZR_API void* nb_array_data(nb_array_t* array);
/* Sorts stably (equal elements keep their order). */
ZR_API void nb_array_sort(nb_array_t* array, nb_array_compare_fn compare);
/* Sorts with quicksort: no extra memory, equal elements in any order. */
ZR_API void nb_array_quick_sort(nb_array_t* array, nb_array_compare_fn compare);
/* Calls fn for each element from the first to the last. fn must not add or
 * remove elements. */
ZR_API void nb_array_foreach(nb_array_t* array, nb_array_foreach_fn fn, void* user);

/* ---- nb_heap: the lowest value (by compare) on top ---- */

typedef struct nb_heap_s nb_heap_t;
/* Disposes of one value. */
typedef void (*nb_heap_value_free_fn)(void* value);

/* Empty heap ordered by compare (required); value_free may be null. Null when
 * memory is exhausted or compare is null. */
ZR_API nb_heap_t* nb_heap_init(nb_array_compare_fn compare, nb_heap_value_free_fn value_free);
/* Disposes of every value, then frees the heap. */
ZR_API void nb_heap_free(nb_heap_t* heap);
/* False when memory is exhausted. */
ZR_API bool nb_heap_push(nb_heap_t* heap, void* value);
/* The lowest value, or null when empty. */
ZR_API void* nb_heap_top(nb_heap_t* heap);
/* Removes the lowest value and returns it to the caller; null when empty. */
ZR_API void* nb_heap_pop(nb_heap_t* heap);
ZR_API size_t nb_heap_size(nb_heap_t* heap);
ZR_API bool nb_heap_empty(nb_heap_t* heap);
/* Disposes of every value. */
ZR_API void nb_heap_clear(nb_heap_t* heap);

/* ---- nb_stack: last in, first out ---- */

typedef struct nb_stack_s nb_stack_t;

/* Empty stack; value_free may be null. Null when memory is exhausted. */
ZR_API nb_stack_t* nb_stack_alloc(nb_heap_value_free_fn value_free);
/* Disposes of every value, then frees the stack. */
ZR_API void nb_stack_free(nb_stack_t* stack);
/* False when memory is exhausted. */
ZR_API bool nb_stack_push(nb_stack_t* stack, void* value);
/* The value pushed last, or null when empty. */
ZR_API void* nb_stack_top(nb_stack_t* stack);
/* Removes the value pushed last and returns it to the caller; null when
 * empty. */
ZR_API void* nb_stack_pop(nb_stack_t* stack);
ZR_API size_t nb_stack_size(nb_stack_t* stack);
ZR_API bool nb_stack_empty(nb_stack_t* stack);
/* Disposes of every value. */
ZR_API void nb_stack_clear(nb_stack_t* stack);

ZR_EXTERN_C_END

#endif /* NB_ARRAY_H */
