// Variant arrays and dictionaries: element storage, typed adders and
// readers, container edits. Every path that adds an element takes over the
// element's reference and releases it when the element cannot be stored.
#include <memory>

#include "nb_variant_internal.h"
#include "zr_hal.h"

using namespace nb_variant_detail;

namespace {

// Both accessors check the tag first, so a null, scalar or mismatched variant yields nullptr
// instead of a read of the wrong union member.
nb_variant_array_impl* array_of(const nb_variant* v) { return is_array(v) ? v->payload.array : nullptr; }
nb_variant_dict_impl* dict_of(const nb_variant* v) { return is_dict(v) ? v->payload.dict : nullptr; }

// Returns a borrowed pointer without taking a reference, or nullptr when the variant is not an
// array or index is at or past the end.
const nb_variant* element_at(const nb_variant* array, uint32_t index) {
  nb_variant_array_impl* a = array_of(array);
  return a && index < a->size() ? (*a)[index] : nullptr;
}

// Inserts an element whose reference the caller hands over.
int array_insert_owned(nb_variant* array, uint32_t index, nb_variant* element) {
  // A null element means its constructor failed, so it is reported as -2 like the other memory
  // failures rather than as a bad argument.
  if (!element) return -2;
  nb_variant_array_impl* a = array_of(array);
  // An array may not hold itself, which would form a reference cycle. index equal to size is
  // accepted and appends: for three elements, indexes 0 to 3 pass and 4 is refused.
  if (!a || element == array || index > a->size()) {
    nb_variant_unref(element);
    return -1;
  }
  // vector::insert can throw bad_alloc when it grows, and the handed-over reference is then
  // released so it does not leak.
  try {
    a->insert(a->begin() + index, element);
  } catch (...) {
    nb_variant_unref(element);
    return -2;
  }
  return 0;
}

// The returned element stays owned by the dictionary; no reference is taken.
const nb_variant* dict_find(const nb_variant* dict, const char* key) {
  nb_variant_dict_impl* d = dict_of(dict);
  if (!d || !key) return nullptr;
  try {
    auto it = d->find(key);
    return it == d->end() ? nullptr : it->second;
  } catch (...) {
    return nullptr;  // the lookup key could not be built
  }
}

// Keys for storing must be non-null and non-empty, while lookups through dict_find accept an empty
// key.
bool dict_key_ok(const nb_variant* dict, const char* key) { return is_dict(dict) && key && *key; }

}  // namespace

namespace nb_variant_detail {

// The unique_ptr frees the vector if reserve throws. The tag is written only after the payload is
// in place, so on failure v is left as it was. Reserving four slots lets the first pushes skip
// reallocation.
bool make_array(nb_variant* v) {
  try {
    auto a = std::make_unique<nb_variant_array_impl>();
    a->reserve(4);
    v->payload.array = a.release();
  } catch (...) {
    return false;
  }
  v->tag = '[';
  return true;
}

// As in make_array, the tag is set only once the map exists.
bool make_dict(nb_variant* v) {
  try {
    v->payload.dict = new nb_variant_dict_impl();
  } catch (...) {
    return false;
  }
  v->tag = '{';
  return true;
}

int array_push(nb_variant* array, nb_variant* element) {
  nb_variant_array_impl* a = array_of(array);
  // For a non-array the index passed is 0, and array_insert_owned then refuses it with -1 and
  // releases the element.
  return array_insert_owned(array, a ? static_cast<uint32_t>(a->size()) : 0, element);
}

int dict_store(nb_variant* dict, const char* key, nb_variant* element) {
  if (!element) return -2;
  // The self check keeps a dictionary from storing itself; either refusal releases the handed-over
  // element.
  if (!dict_key_ok(dict, key) || element == dict) {
    nb_variant_unref(element);
    return -1;
  }
  try {
    // try_emplace builds the key string and inserts only for a new key; for an existing key the
    // slot is updated below instead.
    auto [it, inserted] = dict->payload.dict->try_emplace(key, element);
    if (!inserted) {
      nb_variant* old = it->second;
      // The replacement is stored before the old value is released, so any release procedure of
      // the old value sees the dictionary already holding the new one.
      it->second = element;
      nb_variant_unref(old);
    }
  } catch (...) {
    nb_variant_unref(element);
    return -2;
  }
  return 0;
}

}  // namespace nb_variant_detail

extern "C" {

// ---- arrays ----

#define NB_DEFINE_ADD(name, type, letter)                     \
  int varray_add_##name(nb_variant* array, type value) {      \
    if (!is_array(array)) return -1;                          \
    return array_push(array, nb_variant_##name##_new(value)); \
  }
// Each scalar adder checks the container before building the element, so nothing is constructed
// for a non-array; a failed constructor arrives as null and gives -2.
NB_VARIANT_SCALARS(NB_DEFINE_ADD)
NB_DEFINE_ADD(bool, bool, 'b')
NB_DEFINE_ADD(ptr, void*, '*')
NB_DEFINE_ADD(str, const char*, 'c')
#undef NB_DEFINE_ADD

int varray_add_sized_str(nb_variant* array, const char* bytes, uint32_t length) {
  if (!is_array(array)) return -1;
  return array_push(array, vstr_sized_new(bytes, length));
}

int varray_add_autoptr(nb_variant* array, void* ptr, nb_variant_free_fn free_fn) {
  // array_push releases the element when it cannot be added, so the free
  // procedure runs on every failure path.
  return array_push(array, nb_variant_autoptr_new(ptr, free_fn));
}

int varray_add_sharedptr(nb_variant* array, void* object, nb_variant_ref_fn ref_fn, nb_variant_free_fn unref_fn) {
  if (!is_array(array)) return -1;
  return array_push(array, nb_variant_sharedptr_new(object, ref_fn, unref_fn));
}

// The child is returned borrowed, since the array holds its only reference. If the push fails, the
// child has already been released and nullptr is returned.
nb_variant* varray_add_array(nb_variant* array) {
  if (!is_array(array)) return nullptr;
  nb_variant* child = nb_variant_array_new();
  return array_push(array, child) == 0 ? child : nullptr;
}

nb_variant* varray_add_dict(nb_variant* array) {
  if (!is_array(array)) return nullptr;
  nb_variant* child = nb_variant_dict_new();
  return array_push(array, child) == 0 ? child : nullptr;
}

#define NB_DEFINE_READ(name, type, letter)                      \
  type varray_##name(const nb_variant* array, uint32_t index) { \
    return nb_variant_get_##name(element_at(array, index));     \
  }
// A non-array or an out-of-range index hands a null element to the getter, which supplies the
// fallback value.
NB_VARIANT_SCALARS(NB_DEFINE_READ)
NB_DEFINE_READ(bool, bool, 'b')
NB_DEFINE_READ(ptr, void*, '*')
NB_DEFINE_READ(str, const char*, 'c')
#undef NB_DEFINE_READ

uint32_t nb_variant_array_size(const nb_variant* array) {
  nb_variant_array_impl* a = array_of(array);
  return a ? static_cast<uint32_t>(a->size()) : 0;
}

// For a non-array the size is 0, and the insert then fails with -1.
int nb_variant_array_append(nb_variant* array, nb_variant* v) {
  return nb_variant_array_insert(array, nb_variant_array_size(array), v);
}

int nb_variant_array_prepend(nb_variant* array, nb_variant* v) { return nb_variant_array_insert(array, 0, v); }

// A new reference is taken so the caller keeps its own; that added reference is the one released
// if insertion fails.
int nb_variant_array_insert(nb_variant* array, uint32_t index, nb_variant* v) {
  if (!v) return -1;
  return array_insert_owned(array, index, nb_variant_ref(v));
}

// Only existing slots are replaced, so index equal to size is refused. Referencing v before
// releasing old keeps v alive when it is the very variant already stored there.
int nb_variant_array_set(nb_variant* array, uint32_t index, nb_variant* v) {
  nb_variant_array_impl* a = array_of(array);
  if (!a || !v || v == array || index >= a->size()) return -1;
  nb_variant* old = (*a)[index];
  (*a)[index] = nb_variant_ref(v);
  nb_variant_unref(old);
  return 0;
}

int nb_variant_array_remove(nb_variant* array, uint32_t index) {
  nb_variant_array_impl* a = array_of(array);
  if (!a || index >= a->size()) return -1;
  nb_variant* old = (*a)[index];
  // The slot is erased before the release, so the array no longer lists the element while its
  // release runs.
  a->erase(a->begin() + index);
  nb_variant_unref(old);
  return 0;
}

void nb_variant_array_clear(nb_variant* array) {
  nb_variant_array_impl* a = array_of(array);
  if (!a) return;
  // Empty the array before releasing, so that the array is consistent while
  // element procedures run.
  nb_variant_array_impl old;
  // After the swap the array is empty; the old vector's storage is freed when the function
  // returns.
  old.swap(*a);
  for (nb_variant* e : old) nb_variant_unref(e);
}

// When an element is found, the caller gets a new reference and must release it, unlike element_at
// and the varray readers, which only lend the pointer.
nb_variant* nb_variant_array_index(const nb_variant* array, uint32_t index) {
  return nb_variant_ref(const_cast<nb_variant*>(element_at(array, index)));
}

// ---- dictionaries ----

#define NB_DEFINE_DICT_SET(name, type, letter)                          \
  int vdict_set_##name(nb_variant* dict, const char* key, type value) { \
    if (!dict_key_ok(dict, key)) return -1;                             \
    return dict_store(dict, key, nb_variant_##name##_new(value));       \
  }
NB_VARIANT_SCALARS(NB_DEFINE_DICT_SET)
NB_DEFINE_DICT_SET(bool, bool, 'b')
NB_DEFINE_DICT_SET(ptr, void*, '*')
NB_DEFINE_DICT_SET(str, const char*, 'c')
#undef NB_DEFINE_DICT_SET

int vdict_set_sized_ptr(nb_variant* dict, const char* key, void* ptr, uint32_t length) {
  if (!dict_key_ok(dict, key)) return -1;
  return dict_store(dict, key, nb_variant_sized_ptr_new(ptr, length));
}

int vdict_set_bytes(nb_variant* dict, const char* key, const void* bytes, uint32_t length) {
  if (!dict_key_ok(dict, key)) return -1;
  return dict_store(dict, key, vstr_buf_new(bytes, length));
}

// No key check here: the owned buffer is always wrapped first, so dict_store's -1 path releases it
// on a bad dictionary or key. vdict_set_autoptr does the same.
int vdict_set_bytes_owned(nb_variant* dict, const char* key, void* bytes, uint32_t length) {
  return dict_store(dict, key, vstr_buf_new_owned(bytes, length));
}

int vdict_set_autoptr(nb_variant* dict, const char* key, void* ptr, nb_variant_free_fn free_fn) {
  return dict_store(dict, key, nb_variant_autoptr_new(ptr, free_fn));
}

int vdict_set_sharedptr(nb_variant* dict, const char* key, void* object, nb_variant_ref_fn ref_fn,
                        nb_variant_free_fn unref_fn) {
  if (!dict_key_ok(dict, key)) return -1;
  return dict_store(dict, key, nb_variant_sharedptr_new(object, ref_fn, unref_fn));
}

// The default is used only for a missing key; a present entry of another type is passed to the
// getter.
#define NB_DEFINE_DEFAULT(name, type, letter)                                      \
  type vdict_##name##_default(const nb_variant* dict, const char* key, type def) { \
    const nb_variant* e = dict_find(dict, key);                                    \
    return e ? nb_variant_get_##name(e) : def;                                     \
  }
NB_VARIANT_SCALARS(NB_DEFINE_DEFAULT)
NB_DEFINE_DEFAULT(bool, bool, 'b')
NB_DEFINE_DEFAULT(ptr, void*, '*')
NB_DEFINE_DEFAULT(str, const char*, 'c')
#undef NB_DEFINE_DEFAULT

void* vdict_bytes(const nb_variant* dict, const char* key) {
  const nb_variant* e = dict_find(dict, key);
  // Only buffer variants tagged 'm' yield their pointer, which stays owned by the stored element.
  return e && e->tag == 'm' ? e->payload.ptr : nullptr;
}

nb_variant* vdict_child(nb_variant* dict, const char* key) {
  // An existing entry is returned only when it is a dictionary; any other value under key is left
  // in place and nullptr is returned.
  if (const nb_variant* e = dict_find(dict, key)) return e->tag == '{' ? const_cast<nb_variant*>(e) : nullptr;
  // Checked before creating the child, so no dictionary is built for a bad key; the new child is
  // returned borrowed, like varray_add_dict.
  if (!dict_key_ok(dict, key)) return nullptr;
  nb_variant* child = nb_variant_dict_new();
  return dict_store(dict, key, child) == 0 ? child : nullptr;
}

// A new reference is taken as in nb_variant_array_insert, so the caller's own reference is
// untouched on success and on failure.
int nb_variant_dict_put(nb_variant* dict, const char* key, nb_variant* v) {
  if (!v) return -1;
  return dict_store(dict, key, nb_variant_ref(v));
}

// As with nb_variant_array_index, a found value comes back with a new reference for the caller to
// release.
nb_variant* nb_variant_dict_get(const nb_variant* dict, const char* key) {
  return nb_variant_ref(const_cast<nb_variant*>(dict_find(dict, key)));
}

bool nb_variant_dict_contains(const nb_variant* dict, const char* key) { return dict_find(dict, key) != nullptr; }

// Gives -1 for bad arguments or a missing key and -2 when the lookup key cannot be allocated; the
// entry is erased before its value is released.
int nb_variant_dict_erase(nb_variant* dict, const char* key) {
  nb_variant_dict_impl* d = dict_of(dict);
  if (!d || !key) return -1;
  try {
    auto it = d->find(key);
    if (it == d->end()) return -1;
    nb_variant* old = it->second;
    d->erase(it);
    nb_variant_unref(old);
  } catch (...) {
    return -2;
  }
  return 0;
}

uint32_t nb_variant_dict_size(const nb_variant* dict) {
  nb_variant_dict_impl* d = dict_of(dict);
  return d ? static_cast<uint32_t>(d->size()) : 0;
}

void nb_variant_dict_clear(nb_variant* dict) {
  nb_variant_dict_impl* d = dict_of(dict);
  if (!d) return;
  // Same swap-then-release order as nb_variant_array_clear.
  nb_variant_dict_impl old;
  old.swap(*d);
  for (auto& entry : old) nb_variant_unref(entry.second);
}

void nb_variant_dict_foreach(const nb_variant* dict, nb_variant_dict_foreach_fn fn, void* user) {
  nb_variant_dict_impl* d = dict_of(dict);
  if (!d || !fn) return;
  // The order is that of the unordered_map and so is unspecified; fn must not insert or erase in
  // this dictionary during the walk. Values are lent, not referenced.
  for (auto& entry : *d) fn(entry.first.c_str(), entry.second, user);
}

}  // extern "C"
