/*
 * Provides three containers whose memory comes from HAL_Malloc and HAL_Realloc. nb_array stores
 * elements of one fixed byte size inline in a single block, while nb_heap and nb_stack store
 * caller pointers in a shared PointerVector. Every growth path goes through grow, so a failed
 * insert or push leaves size and contents unchanged. The free callback given at creation runs on
 * each element or value the container drops by removal, shrinking, clearing or freeing, but never
 * on pop. Each entry point treats a null container as empty or as failure.
 */
#include "nb_array.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zr_hal.h"

namespace {

// Capacity for at least need items: doubles, so appends cost amortised O(1).
// False when the byte count would overflow or memory is exhausted.
bool grow(void** data, size_t* capacity, size_t need, size_t item_size) {
  if (need <= *capacity) return true;
  // Starts at 4 and doubles: capacity 0 with need 5 goes 4, 8, and capacity 10 with need 11 goes
  // to 20. Once cap passes half of SIZE_MAX, doubling would wrap, so cap jumps straight to need.
  size_t cap = *capacity < 4 ? 4 : *capacity;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  // Checked before multiplying, so cap * item_size cannot wrap into a small allocation.
  if (cap > SIZE_MAX / item_size) return false;
  void* p = HAL_Realloc(*data, cap * item_size);
  // *data and *capacity are written only after success, so on failure the caller still holds its
  // old block and capacity.
  if (!p) return false;
  *data = p;
  *capacity = cap;
  return true;
}

void swap_bytes(char* a, char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    a[i] = b[i];
    b[i] = c;
  }
}

// Bottom-up merge sort through a scratch block of the same size; taking the
// left run on ties keeps it stable.
void merge_sort(char* a, size_t n, size_t es, nb_array_compare_fn compare, char* scratch) {
  // Each pass merges runs of the given width from src into dst, then the two swap roles. With n =
  // 5, widths 1, 2 and 4 make three passes, so the sorted data ends in scratch and is copied back
  // at the end.
  char* src = a;
  char* dst = scratch;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // mid and hi are clamped to n, so a last run with no right half is copied through unchanged.
      size_t mid = lo + width < n ? lo + width : n;
      size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right element is taken only when it is strictly less; on equal keys the left one
        // comes first, which keeps the sort stable.
        size_t take = compare(src + j * es, src + i * es) < 0 ? j++ : i++;
        memcpy(dst + k++ * es, src + take * es, es);
      }
      // Only one of these two copies moves anything: the run left over once the other run is used
      // up.
      memcpy(dst + k * es, src + i * es, (mid - i) * es);
      k += mid - i;
      memcpy(dst + k * es, src + j * es, (hi - j) * es);
    }
    char* t = src;
    src = dst;
    dst = t;
  }
  if (src != a) memcpy(a, src, n * es);
}

// Stable and needs no memory; the fallback when no scratch block can be had.
void insertion_sort(char* a, size_t n, size_t es, nb_array_compare_fn compare) {
  for (size_t i = 1; i < n; ++i) {
    // Moves the new element down past each strictly greater one, so equal elements keep their
    // order, at O(n squared) compares.
    for (size_t j = i; j > 0 && compare(a + j * es, a + (j - 1) * es) < 0; --j) {
      swap_bytes(a + j * es, a + (j - 1) * es, es);
    }
  }
}

// A growable vector of pointers, the storage of the heap and the stack.
struct PointerVector {
  void** items = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  bool push(void* value) {
    void* data = items;
    // grow takes void**, so it works on a copy; items is updated only after growth succeeds.
    if (!grow(&data, &capacity, size + 1, sizeof(void*))) return false;
    items = static_cast<void**>(data);
    items[size++] = value;
    return true;
  }

  void clear(void (*value_free)(void*)) {
    // Shrink before each call so a destructor never sees a dropped slot.
    while (size > 0) {
      void* value = items[--size];
      if (value_free) value_free(value);
    }
  }

  // Called only when the owning heap or stack is itself being freed.
  void release(void (*value_free)(void*)) {
    clear(value_free);
    HAL_Free(items);
  }
};

// Placement new on HAL_Malloc memory runs the default member initialisers; the record is later
// released with HAL_Free alone.
template <typename T>
T* new_record() {
  void* mem = HAL_Malloc(sizeof(T));
  return mem ? new (mem) T() : nullptr;
}

}  // namespace

// data holds size contiguous elements of element_size bytes, with room for capacity of them.
// element_size is never 0, because nb_array_new refuses it.
struct nb_array_s {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  size_t element_size = 0;
  nb_array_element_free_fn element_free = nullptr;
};

// values is kept in heap order: each item compares no less than its parent at (i - 1) / 2, so the
// smallest sits at index 0.
struct nb_heap_s {
  PointerVector values;
  nb_array_compare_fn compare = nullptr;
  nb_heap_value_free_fn value_free = nullptr;
};

struct nb_stack_s {
  PointerVector values;
  nb_heap_value_free_fn value_free = nullptr;
};

extern "C" {

/* ---- nb_array ---- */

nb_array_t* nb_array_new(size_t element_size, nb_array_element_free_fn element_free) {
  if (element_size == 0) return nullptr;
  nb_array_t* array = new_record<nb_array_t>();
  if (!array) return nullptr;
  array->element_size = element_size;
  array->element_free = element_free;
  return array;
}

void nb_array_free(nb_array_t* array) {
  if (!array) return;
  // Shrinking to 0 runs element_free on each element, last to first, before the block is released.
  nb_array_set_size(array, 0);
  HAL_Free(array->data);
  HAL_Free(array);
}

bool nb_array_insert(nb_array_t* array, size_t index, const void* elements, size_t count) {
  // index may equal size, which appends. elements may be null only when count is 0.
  if (!array || index > array->size || (!elements && count > 0)) return false;
  if (count == 0) return true;
  // Rejects a count whose sum with size would wrap before grow sees it.
  if (count > SIZE_MAX - array->size) return false;
  void* data = array->data;
  if (!grow(&data, &array->capacity, array->size + count, array->element_size)) return false;
  array->data = static_cast<char*>(data);
  size_t es = array->element_size;
  char* at = array->data + index * es;
  // Opens a gap of count slots. With size 3, index 1 and count 2, elements 1 and 2 move to slots 3
  // and 4, and the new bytes fill slots 1 and 2.
  memmove(at + count * es, at, (array->size - index) * es);
  memcpy(at, elements, count * es);
  array->size += count;
  return true;
}

bool nb_array_append(nb_array_t* array, const void* elements, size_t count) {
  return array && nb_array_insert(array, array->size, elements, count);
}

bool nb_array_prepend(nb_array_t* array, const void* elements, size_t count) {
  return nb_array_insert(array, 0, elements, count);
}

bool nb_array_remove(nb_array_t* array, size_t index) {
  if (!array || index >= array->size) return false;
  size_t es = array->element_size;
  char* at = array->data + index * es;
  // element_free sees the element in place before the tail slides over it.
  if (array->element_free) array->element_free(at);
  memmove(at, at + es, (array->size - index - 1) * es);
  --array->size;
  return true;
}

bool nb_array_set_size(nb_array_t* array, size_t size) {
  if (!array) return false;
  size_t es = array->element_size;
  if (size > array->size) {
    void* data = array->data;
    if (!grow(&data, &array->capacity, size, es)) return false;
    array->data = static_cast<char*>(data);
    // New slots are zero-filled, so growing through set_size yields elements of all zero bytes.
    memset(array->data + array->size * es, 0, (size - array->size) * es);
    array->size = size;
    return true;
  }
  // Frees from the last element down, and size drops before each call, so element_free never sees
  // a slot that is still counted.
  while (array->size > size) {
    --array->size;
    if (array->element_free) array->element_free(array->data + array->size * es);
  }
  return true;
}

size_t nb_array_size(nb_array_t* array) { return array ? array->size : 0; }

void* nb_array_at(nb_array_t* array, size_t index) {
  return array && index < array->size ? array->data + index * array->element_size : nullptr;
}

// Returns null for an empty array even when a block remains from earlier growth.
void* nb_array_data(nb_array_t* array) { return array && array->size ? array->data : nullptr; }

void nb_array_sort(nb_array_t* array, nb_array_compare_fn compare) {
  if (!array || !compare || array->size < 2) return;
  size_t es = array->element_size;
  // If no scratch block of size * element_size bytes can be had, the stable insertion sort runs
  // instead, so equal elements end in the same order either way.
  auto* scratch = static_cast<char*>(HAL_Malloc(array->size * es));
  if (scratch) {
    merge_sort(array->data, array->size, es, compare, scratch);
    HAL_Free(scratch);
  } else {
    insertion_sort(array->data, array->size, es, compare);
  }
}

void nb_array_quick_sort(nb_array_t* array, nb_array_compare_fn compare) {
  // qsort does not guarantee stability: equal elements may come out in any order, unlike
  // nb_array_sort.
  if (array && compare && array->size > 1) qsort(array->data, array->size, array->element_size, compare);
}

void nb_array_foreach(nb_array_t* array, nb_array_foreach_fn fn, void* user) {
  if (!array || !fn) return;
  for (size_t i = 0; i < array->size; ++i) fn(array->data + i * array->element_size, user);
}

/* ---- nb_heap: binary min-heap in an array ---- */

nb_heap_t* nb_heap_init(nb_array_compare_fn compare, nb_heap_value_free_fn value_free) {
  if (!compare) return nullptr;
  nb_heap_t* heap = new_record<nb_heap_t>();
  if (!heap) return nullptr;
  heap->compare = compare;
  heap->value_free = value_free;
  return heap;
}

void nb_heap_free(nb_heap_t* heap) {
  if (!heap) return;
  heap->values.release(heap->value_free);
  HAL_Free(heap);
}

bool nb_heap_push(nb_heap_t* heap, void* value) {
  if (!heap || !heap->values.push(value)) return false;
  void** v = heap->values.items;
  // Sifts the new value up while it is strictly less than its parent; from i = 5 the parent is 2,
  // then 0.
  for (size_t i = heap->values.size - 1; i > 0;) {
    size_t parent = (i - 1) / 2;
    if (heap->compare(v[i], v[parent]) >= 0) break;
    void* t = v[i];
    v[i] = v[parent];
    v[parent] = t;
    i = parent;
  }
  return true;
}

void* nb_heap_top(nb_heap_t* heap) { return heap && heap->values.size ? heap->values.items[0] : nullptr; }

void* nb_heap_pop(nb_heap_t* heap) {
  if (!heap || heap->values.size == 0) return nullptr;
  void** v = heap->values.items;
  void* top = v[0];
  size_t n = --heap->values.size;
  // The last value moves to the root. With one value left, n becomes 0, the loop finds no child
  // and ends at once.
  v[0] = v[n];
  for (size_t i = 0;;) {
    // The children of i sit at 2i + 1 and 2i + 2. The smaller child swaps with i until neither
    // child is smaller.
    size_t low = i, left = 2 * i + 1, right = left + 1;
    if (left < n && heap->compare(v[left], v[low]) < 0) low = left;
    if (right < n && heap->compare(v[right], v[low]) < 0) low = right;
    if (low == i) break;
    void* t = v[i];
    v[i] = v[low];
    v[low] = t;
    i = low;
  }
  return top;
}

size_t nb_heap_size(nb_heap_t* heap) { return heap ? heap->values.size : 0; }

bool nb_heap_empty(nb_heap_t* heap) { return nb_heap_size(heap) == 0; }

void nb_heap_clear(nb_heap_t* heap) {
  if (heap) heap->values.clear(heap->value_free);
}

/* ---- nb_stack ---- */

nb_stack_t* nb_stack_alloc(nb_heap_value_free_fn value_free) {
  nb_stack_t* stack = new_record<nb_stack_t>();
  if (stack) stack->value_free = value_free;
  return stack;
}

void nb_stack_free(nb_stack_t* stack) {
  if (!stack) return;
  stack->values.release(stack->value_free);
  HAL_Free(stack);
}

// The top of the stack is the last slot, so push is amortised O(1) and pop is O(1).
bool nb_stack_push(nb_stack_t* stack, void* value) { return stack && stack->values.push(value); }

void* nb_stack_top(nb_stack_t* stack) {
  return stack && stack->values.size ? stack->values.items[stack->values.size - 1] : nullptr;
}

void* nb_stack_pop(nb_stack_t* stack) {
  return stack && stack->values.size ? stack->values.items[--stack->values.size] : nullptr;
}

size_t nb_stack_size(nb_stack_t* stack) { return stack ? stack->values.size : 0; }

bool nb_stack_empty(nb_stack_t* stack) { return nb_stack_size(stack) == 0; }

void nb_stack_clear(nb_stack_t* stack) {
  if (stack) stack->values.clear(stack->value_free);
}

}  // extern "C"
