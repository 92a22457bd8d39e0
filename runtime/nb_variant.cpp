// Variant core: records, ownership, the scalar, pointer and string forms.
// Arrays and dictionaries live in nb_variant_container.cpp, packing and
// copying in nb_variant_pack.cpp, the JSON form in nb_variant_json.cpp.
#include <string_view>

#include "nb_variant_internal.h"
#include "zr_hal.h"

using namespace nb_variant_detail;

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

}  // namespace

extern "C" {

// ---- creation and ownership ----

nb_variant* nb_variant_new(void) { return alloc_variant(0); }

#define NB_DEFINE_NEW(name, type, letter)           \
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

}  // extern "C"
