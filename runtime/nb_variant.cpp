// Variant core: records, ownership, scalar and string forms, arrays and
// dictionaries. Packing and copying live in nb_variant_pack.cpp, the JSON
// form in nb_variant_json.cpp.
#include <memory>
#include <string_view>

#include "nb_variant_internal.h"
#include "zr_hal.h"

using namespace nb_variant_detail;

// The scalar types with their constructor/reader names and tags. bool is
// handled apart: it is stored as one byte and read back as 0 or 1.
#define NB_VARIANT_SCALARS(X) \
  X(int8, int8_t, 'o')        \
  X(uint8, uint8_t, 'y')      \
  X(int16, int16_t, 'n')      \
  X(uint16, uint16_t, 'q')    \
  X(int32, int32_t, 'i')      \
  X(uint32, uint32_t, 'u')    \
  X(int64, int64_t, 'x')      \
  X(uint64, uint64_t, 't')    \
  X(float, float, 'f')        \
  X(double, double, 'd')

namespace {

// A fresh record with one reference; HAL_Malloc zero-fills, so payload,
// length and procedures start cleared.
nb_variant* alloc_variant(char tag) {
  auto* v = static_cast<nb_variant*>(HAL_Malloc(sizeof(nb_variant)));
  if (v) {
    v->refs = 1;
    v->tag = tag;
  }
  return v;
}

// Heap copy of n bytes plus a NUL; zeros when src is null.
char* copy_bytes(const void* src, size_t n) {
  auto* buf = static_cast<char*>(HAL_Malloc(n + 1));
  if (buf && src) std::memcpy(buf, src, n);
  return buf;
}

// Stores an owned buffer; an empty one is kept as "no buffer" so that empty
// strings have a single form.
void put_buffer(nb_variant* v, char tag, char* buf, uint32_t length) {
  if (length == 0) {
    HAL_Free(buf);
    buf = nullptr;
  }
  v->tag = tag;
  v->payload.str = buf;
  v->length = length;
}

// Creates a string or buffer variant over a copy of bytes.
nb_variant* new_copied(char tag, const void* bytes, uint32_t length) {
  nb_variant* v = alloc_variant(tag);
  if (!v) return nullptr;
  char* buf = nullptr;
  if (length > 0 && !(buf = copy_bytes(bytes, length))) {
    HAL_Free(v);
    return nullptr;
  }
  put_buffer(v, tag, buf, length);
  return v;
}

// Creates a string or buffer variant that takes over a heap block.
nb_variant* new_owned(char tag, void* block, uint32_t length) {
  nb_variant* v = alloc_variant(tag);
  if (!v) {
    HAL_Free(block);
    return nullptr;
  }
  put_buffer(v, tag, static_cast<char*>(block), block ? length : 0);
  return v;
}

// Replaces v's content with a copy of bytes. The copy is made before v is
// cleared, since bytes may be v's own buffer.
void set_copied(nb_variant* v, char tag, const void* bytes, uint32_t length) {
  if (!v) return;
  char* buf = length > 0 ? copy_bytes(bytes, length) : nullptr;
  nb_variant_clear(v);
  if (length > 0 && !buf) return;
  put_buffer(v, tag, buf, length);
}

bool text_length(const char* text, uint32_t* length) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > UINT32_MAX) return false;
  *length = static_cast<uint32_t>(n);
  return true;
}

nb_variant_array_impl* array_of(const nb_variant* v) { return is_array(v) ? v->payload.array : nullptr; }
nb_variant_dict_impl* dict_of(const nb_variant* v) { return is_dict(v) ? v->payload.dict : nullptr; }

const nb_variant* element_at(const nb_variant* array, uint32_t index) {
  nb_variant_array_impl* a = array_of(array);
  return a && index < a->size() ? (*a)[index] : nullptr;
}

// Inserts an element whose reference the caller hands over.
int array_insert_owned(nb_variant* array, uint32_t index, nb_variant* element) {
  if (!element) return -2;
  nb_variant_array_impl* a = array_of(array);
  if (!a || element == array || index > a->size()) {
    nb_variant_unref(element);
    return -1;
  }
  try {
    a->insert(a->begin() + index, element);
  } catch (...) {
    nb_variant_unref(element);
    return -2;
  }
  return 0;
}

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

bool dict_key_ok(const nb_variant* dict, const char* key) { return is_dict(dict) && key && *key; }

}  // namespace

namespace nb_variant_detail {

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
  return array_insert_owned(array, a ? static_cast<uint32_t>(a->size()) : 0, element);
}

int dict_store(nb_variant* dict, const char* key, nb_variant* element) {
  if (!element) return -2;
  if (!dict_key_ok(dict, key) || element == dict) {
    nb_variant_unref(element);
    return -1;
  }
  try {
    auto [it, inserted] = dict->payload.dict->try_emplace(key, element);
    if (!inserted) {
      nb_variant* old = it->second;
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

// ---- creation and ownership ----

nb_variant* nb_variant_new(void) { return alloc_variant(0); }

#define NB_DEFINE_NEW(name, type, letter)          \
  nb_variant* nb_variant_##name##_new(type value) { \
    nb_variant* v = alloc_variant(letter);          \
    if (v) store_payload(v, value);                 \
    return v;                                       \
  }
NB_VARIANT_SCALARS(NB_DEFINE_NEW)
#undef NB_DEFINE_NEW

nb_variant* nb_variant_bool_new(bool value) {
  nb_variant* v = alloc_variant('b');
  if (v) store_payload<uint8_t>(v, value ? 1 : 0);
  return v;
}

nb_variant* nb_variant_ptr_new(void* ptr) { return nb_variant_sized_ptr_new(ptr, 0); }

nb_variant* nb_variant_sized_ptr_new(void* ptr, uint32_t length) {
  nb_variant* v = alloc_variant('*');
  if (v) {
    v->payload.ptr = ptr;
    v->length = length;
  }
  return v;
}

nb_variant* nb_variant_autoptr_new(void* ptr, nb_variant_free_fn free_fn) {
  nb_variant* v = alloc_variant('a');
  if (!v) {
    if (ptr && free_fn) free_fn(ptr);
    return nullptr;
  }
  v->payload.ptr = ptr;
  v->release_fn = free_fn;
  return v;
}

nb_variant* nb_variant_sharedptr_new(void* object, nb_variant_ref_fn ref_fn, nb_variant_free_fn unref_fn) {
  void* held = ref_fn ? ref_fn(object) : object;
  nb_variant* v = alloc_variant('s');
  if (!v) {
    if (held && unref_fn) unref_fn(held);
    return nullptr;
  }
  v->payload.ptr = held;
  v->ref_fn = ref_fn;
  v->release_fn = unref_fn;
  return v;
}

nb_variant* nb_variant_str_new(const char* text) {
  uint32_t n;
  return text_length(text, &n) ? new_copied('c', text, n) : nullptr;
}

nb_variant* vstr_sized_new(const char* bytes, uint32_t length) { return new_copied('c', bytes, length); }
nb_variant* vstr_new_owned(char* text, uint32_t length) { return new_owned('c', text, length); }
nb_variant* vstr_buf_new(const void* bytes, uint32_t length) { return new_copied('m', bytes, length); }
nb_variant* vstr_buf_new_owned(void* bytes, uint32_t length) { return new_owned('m', bytes, length); }

nb_variant* nb_variant_array_new(void) {
  nb_variant* v = alloc_variant(0);
  if (v && !make_array(v)) {
    HAL_Free(v);
    return nullptr;
  }
  return v;
}

nb_variant* nb_variant_dict_new(void) {
  nb_variant* v = alloc_variant(0);
  if (v && !make_dict(v)) {
    HAL_Free(v);
    return nullptr;
  }
  return v;
}

nb_variant* nb_variant_ref(nb_variant* v) {
  if (v) HAL_AtomicIncLong(&v->refs);
  return v;
}

void nb_variant_unref(void* p) {
  auto* v = static_cast<nb_variant*>(p);
  if (v && HAL_AtomicDecLong(&v->refs) == 0) {
    nb_variant_clear(v);
    HAL_Free(v);
  }
}

void nb_variant_clear(nb_variant* v) {
  if (!v) return;
  // Detach the content first: a free or unref procedure that looks at v
  // then sees the null variant, never half-released content.
  const char tag = v->tag;
  const auto payload = v->payload;
  const nb_variant_free_fn release = v->release_fn;
  v->tag = 0;
  v->length = 0;
  std::memset(v->payload.raw, 0, sizeof(v->payload.raw));
  v->ref_fn = nullptr;
  v->release_fn = nullptr;

  switch (tag) {
    case '[':
      for (nb_variant* e : *payload.array) nb_variant_unref(e);
      delete payload.array;
      break;
    case '{':
      for (auto& entry : *payload.dict) nb_variant_unref(entry.second);
      delete payload.dict;
      break;
    case 'a':
    case 's':
      if (release && payload.ptr) release(payload.ptr);
      break;
    case 'c':
    case 'm':
      HAL_Free(payload.ptr);
      break;
    default:
      break;
  }
}

#define NB_DEFINE_SET(name, type, letter)                   \
  void nb_variant_##name##_set(nb_variant* v, type value) { \
    if (!v) return;                                         \
    nb_variant_clear(v);                                    \
    v->tag = letter;                                        \
    store_payload(v, value);                                \
  }
NB_VARIANT_SCALARS(NB_DEFINE_SET)
#undef NB_DEFINE_SET

void nb_variant_bool_set(nb_variant* v, bool value) {
  if (!v) return;
  nb_variant_clear(v);
  v->tag = 'b';
  store_payload<uint8_t>(v, value ? 1 : 0);
}

void nb_variant_ptr_set(nb_variant* v, void* ptr) {
  if (!v) return;
  nb_variant_clear(v);
  v->tag = '*';
  v->payload.ptr = ptr;
}

void nb_variant_autoptr_set(nb_variant* v, void* ptr, nb_variant_free_fn free_fn) {
  if (!v) {
    if (ptr && free_fn) free_fn(ptr);
    return;
  }
  nb_variant_clear(v);
  v->tag = 'a';
  v->payload.ptr = ptr;
  v->release_fn = free_fn;
}

void nb_variant_sharedptr_set(nb_variant* v, void* object, nb_variant_ref_fn ref_fn, nb_variant_free_fn unref_fn) {
  if (!v) return;
  // Acquire the new object before releasing the old one, which may be the same.
  void* held = ref_fn ? ref_fn(object) : object;
  nb_variant_clear(v);
  v->tag = 's';
  v->payload.ptr = held;
  v->ref_fn = ref_fn;
  v->release_fn = unref_fn;
}

void nb_variant_str_set(nb_variant* v, const char* text) {
  uint32_t n;
  if (!text_length(text, &n)) {
    nb_variant_clear(v);
    return;
  }
  set_copied(v, 'c', text, n);
}

void vstr_buf_set(nb_variant* v, const void* bytes, uint32_t length) { set_copied(v, 'm', bytes, length); }

// ---- inspecting one variant ----

char nb_variant_type(const nb_variant* v) { return v ? v->tag : 0; }
uint32_t nb_variant_length(const nb_variant* v) { return v ? v->length : 0; }

#define NB_DEFINE_GET(name, type, letter) \
  type nb_variant_get_##name(const nb_variant* v) { return v ? payload_as<type>(v) : type{}; }
NB_VARIANT_SCALARS(NB_DEFINE_GET)
#undef NB_DEFINE_GET

bool nb_variant_get_bool(const nb_variant* v) { return v && payload_as<uint8_t>(v) != 0; }
void* nb_variant_get_ptr(const nb_variant* v) { return v ? v->payload.ptr : nullptr; }
const char* nb_variant_get_str(const nb_variant* v) { return v ? v->payload.str : nullptr; }

int nb_variant_str_cmp(const nb_variant* v, const char* text) {
  if (!v || v->tag != 'c') return -1;
  std::string_view stored(v->payload.str ? v->payload.str : "", v->length);
  int r = stored.compare(text ? text : "");
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// ---- arrays ----

#define NB_DEFINE_ADD(name, type, letter)                   \
  int varray_add_##name(nb_variant* array, type value) {    \
    if (!is_array(array)) return -1;                        \
    return array_push(array, nb_variant_##name##_new(value)); \
  }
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

#define NB_DEFINE_READ(name, type, letter)                          \
  type varray_##name(const nb_variant* array, uint32_t index) {     \
    return nb_variant_get_##name(element_at(array, index));         \
  }
NB_VARIANT_SCALARS(NB_DEFINE_READ)
NB_DEFINE_READ(bool, bool, 'b')
NB_DEFINE_READ(ptr, void*, '*')
NB_DEFINE_READ(str, const char*, 'c')
#undef NB_DEFINE_READ

uint32_t nb_variant_array_size(const nb_variant* array) {
  nb_variant_array_impl* a = array_of(array);
  return a ? static_cast<uint32_t>(a->size()) : 0;
}

int nb_variant_array_append(nb_variant* array, nb_variant* v) {
  return nb_variant_array_insert(array, nb_variant_array_size(array), v);
}

int nb_variant_array_prepend(nb_variant* array, nb_variant* v) { return nb_variant_array_insert(array, 0, v); }

int nb_variant_array_insert(nb_variant* array, uint32_t index, nb_variant* v) {
  if (!v) return -1;
  return array_insert_owned(array, index, nb_variant_ref(v));
}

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
  old.swap(*a);
  for (nb_variant* e : old) nb_variant_unref(e);
}

nb_variant* nb_variant_array_index(const nb_variant* array, uint32_t index) {
  return nb_variant_ref(const_cast<nb_variant*>(element_at(array, index)));
}

// ---- dictionaries ----

#define NB_DEFINE_DICT_SET(name, type, letter)                                  \
  int vdict_set_##name(nb_variant* dict, const char* key, type value) {         \
    if (!dict_key_ok(dict, key)) return -1;                                     \
    return dict_store(dict, key, nb_variant_##name##_new(value));               \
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

#define NB_DEFINE_DEFAULT(name, type, letter)                                   \
  type vdict_##name##_default(const nb_variant* dict, const char* key, type def) { \
    const nb_variant* e = dict_find(dict, key);                                 \
    return e ? nb_variant_get_##name(e) : def;                                  \
  }
NB_VARIANT_SCALARS(NB_DEFINE_DEFAULT)
NB_DEFINE_DEFAULT(bool, bool, 'b')
NB_DEFINE_DEFAULT(ptr, void*, '*')
NB_DEFINE_DEFAULT(str, const char*, 'c')
#undef NB_DEFINE_DEFAULT

void* vdict_bytes(const nb_variant* dict, const char* key) {
  const nb_variant* e = dict_find(dict, key);
  return e && e->tag == 'm' ? e->payload.ptr : nullptr;
}

nb_variant* vdict_child(nb_variant* dict, const char* key) {
  if (const nb_variant* e = dict_find(dict, key)) return e->tag == '{' ? const_cast<nb_variant*>(e) : nullptr;
  if (!dict_key_ok(dict, key)) return nullptr;
  nb_variant* child = nb_variant_dict_new();
  return dict_store(dict, key, child) == 0 ? child : nullptr;
}

int nb_variant_dict_put(nb_variant* dict, const char* key, nb_variant* v) {
  if (!v) return -1;
  return dict_store(dict, key, nb_variant_ref(v));
}

nb_variant* nb_variant_dict_get(const nb_variant* dict, const char* key) {
  return nb_variant_ref(const_cast<nb_variant*>(dict_find(dict, key)));
}

bool nb_variant_dict_contains(const nb_variant* dict, const char* key) { return dict_find(dict, key) != nullptr; }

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
  nb_variant_dict_impl old;
  old.swap(*d);
  for (auto& entry : old) nb_variant_unref(entry.second);
}

void nb_variant_dict_foreach(const nb_variant* dict, nb_variant_dict_foreach_fn fn, void* user) {
  nb_variant_dict_impl* d = dict_of(dict);
  if (!d || !fn) return;
  for (auto& entry : *d) fn(entry.first.c_str(), entry.second, user);
}

}  // extern "C"
