// Variant packing (format letters to array elements and back) and deep copy.
#include <cstdarg>

#include "nb_variant_internal.h"
#include "zr_hal.h"

using namespace nb_variant_detail;

namespace {

// Appends one element per letter, consuming the arguments each letter takes.
// Every letter's arguments are consumed even when the element cannot be added,
// so the walk stays aligned and owned pointers are released. 0, -1, -2.
int append_valist(nb_variant* array, const char* format, va_list* ap) {
  int result = is_array(array) ? 0 : -1;
  for (const char* p = format; p && *p; ++p) {
    nb_variant* e;
    switch (*p) {
      case 'o':
        e = nb_variant_int8_new(static_cast<int8_t>(va_arg(*ap, int)));
        break;
      case 'y':
        e = nb_variant_uint8_new(static_cast<uint8_t>(va_arg(*ap, int)));
        break;
      case 'n':
        e = nb_variant_int16_new(static_cast<int16_t>(va_arg(*ap, int)));
        break;
      case 'q':
        e = nb_variant_uint16_new(static_cast<uint16_t>(va_arg(*ap, int)));
        break;
      case 'i':
        e = nb_variant_int32_new(static_cast<int32_t>(va_arg(*ap, int)));
        break;
      case 'u':
        e = nb_variant_uint32_new(static_cast<uint32_t>(va_arg(*ap, unsigned int)));
        break;
      case 'b':
        e = nb_variant_bool_new(va_arg(*ap, int) != 0);
        break;
      case 'x':
        e = nb_variant_int64_new(va_arg(*ap, int64_t));
        break;
      case 't':
        e = nb_variant_uint64_new(va_arg(*ap, uint64_t));
        break;
      case 'd':
        e = nb_variant_double_new(va_arg(*ap, double));
        break;
      case 'f':
        e = nb_variant_float_new(static_cast<float>(va_arg(*ap, double)));
        break;
      case '*':
        e = nb_variant_ptr_new(va_arg(*ap, void*));
        break;
      case 'c':
        e = nb_variant_str_new(va_arg(*ap, const char*));
        break;
      case 'a': {
        void* ptr = va_arg(*ap, void*);
        auto free_fn = va_arg(*ap, nb_variant_free_fn);
        e = nb_variant_autoptr_new(ptr, free_fn);
        break;
      }
      case 's': {
        void* object = va_arg(*ap, void*);
        auto ref_fn = va_arg(*ap, nb_variant_ref_fn);
        auto unref_fn = va_arg(*ap, nb_variant_free_fn);
        e = nb_variant_sharedptr_new(object, ref_fn, unref_fn);
        break;
      }
      default:
        continue;  // unknown letters take no argument
    }
    int rc = array_push(array, e);
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

// Writes the first width bytes of an element's payload through out.
void write_payload(const nb_variant* e, void* out, size_t width) {
  if (out) std::memcpy(out, e->payload.raw, width);
}

// A new variant holding a deep copy of src, or null. Containers are copied
// whole or not at all, so a copied argument bag never has a missing element.
nb_variant* copy_of(const nb_variant* src) {
  switch (src->tag) {
    case 'a':
      return nb_variant_ref(const_cast<nb_variant*>(src));  // owned pointers are shared, not copied
    case 'c':
      return vstr_sized_new(src->payload.str, src->length);
    case 'm':
      return vstr_buf_new(src->payload.ptr, src->length);
    case 's':
      return nb_variant_sharedptr_new(src->payload.ptr, src->ref_fn, src->release_fn);
    case '[': {
      nb_variant* copy = nb_variant_array_new();
      if (!copy) return nullptr;
      for (const nb_variant* e : *src->payload.array) {
        if (array_push(copy, copy_of(e)) != 0) {
          nb_variant_unref(copy);
          return nullptr;
        }
      }
      return copy;
    }
    case '{': {
      nb_variant* copy = nb_variant_dict_new();
      if (!copy) return nullptr;
      for (const auto& entry : *src->payload.dict) {
        if (dict_store(copy, entry.first.c_str(), copy_of(entry.second)) != 0) {
          nb_variant_unref(copy);
          return nullptr;
        }
      }
      return copy;
    }
    default: {  // scalars, raw pointers and the null variant
      nb_variant* copy = nb_variant_new();
      if (copy) {
        copy->tag = src->tag;
        copy->payload = src->payload;
        copy->length = src->length;
      }
      return copy;
    }
  }
}

// Deep copy of src into an existing dst (src is not an owned pointer).
nb_variant* concat_into(nb_variant* dst, const nb_variant* src) {
  if (dst == src) {
    // Copying a container into itself would walk it while it grows.
    nb_variant* snapshot = copy_of(src);
    if (!snapshot) return nullptr;
    nb_variant* r = concat_into(dst, snapshot);
    nb_variant_unref(snapshot);
    return r;
  }
  if (src->tag == '[') {
    if (!is_array(dst)) {
      nb_variant_clear(dst);
      if (!make_array(dst)) return nullptr;
    }
    for (const nb_variant* e : *src->payload.array) {
      if (array_push(dst, copy_of(e)) != 0) return nullptr;
    }
    return dst;
  }
  if (src->tag == '{') {
    if (!is_dict(dst)) {
      nb_variant_clear(dst);
      if (!make_dict(dst)) return nullptr;
    }
    for (const auto& entry : *src->payload.dict) {
      if (dict_store(dst, entry.first.c_str(), copy_of(entry.second)) != 0) return nullptr;
    }
    return dst;
  }
  nb_variant* copy = copy_of(src);
  if (!copy) return nullptr;
  // Move the fresh copy's content into dst and drop the empty record.
  nb_variant_clear(dst);
  dst->tag = copy->tag;
  dst->payload = copy->payload;
  dst->length = copy->length;
  dst->ref_fn = copy->ref_fn;
  dst->release_fn = copy->release_fn;
  HAL_Free(copy);
  return dst;
}

}  // namespace

extern "C" {

nb_variant* nb_variant_pack(const char* format, ...) {
  if (!format || !*format) return nullptr;
  nb_variant* array = nb_variant_array_new();
  va_list ap;
  va_start(ap, format);
  int rc = append_valist(array, format, &ap);  // with a null array it only releases
  va_end(ap);
  // A bag with a missing element would shift every later index, so a partial
  // pack is no pack.
  if (rc != 0) {
    nb_variant_unref(array);
    return nullptr;
  }
  return array;
}

int nb_variant_array_append_vals(nb_variant* array, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = append_valist(array, format, &ap);
  va_end(ap);
  return rc;
}

int nb_variant_unpack(const nb_variant* array, const char* format, ...) {
  if (!is_array(array) || !format) return 0;
  const nb_variant_array_impl& elements = *array->payload.array;
  const size_t n = std::strlen(format);
  if (n > elements.size()) return 0;
  va_list ap;
  va_start(ap, format);
  for (size_t i = 0; i < n; ++i) {
    const nb_variant* e = elements[i];
    switch (format[i]) {
      case '*':
      case 'a':
      case 'c':
      case 's':
        write_payload(e, va_arg(ap, void**), sizeof(void*));
        break;
      case 'f':
      case 'i':
      case 'u':
        write_payload(e, va_arg(ap, void*), 4);
        break;
      case 'b':
      case 'o':
      case 'y':
        write_payload(e, va_arg(ap, void*), 1);
        break;
      case 'd':
      case 't':
      case 'x':
        write_payload(e, va_arg(ap, void*), 8);
        break;
      case 'n':
      case 'q':
        write_payload(e, va_arg(ap, void*), 2);
        break;
      default:
        break;  // skips the element, consumes no argument
    }
  }
  va_end(ap);
  return static_cast<int>(n);
}

nb_variant* nb_variant_concat(nb_variant* dst, const nb_variant* src) {
  if (!src) return nullptr;
  if (!dst) return copy_of(src);
  if (src->tag == 'a') return nullptr;
  // src may be held only by dst (an element of it); keep it alive while dst's
  // content is cleared or replaced.
  nb_variant* keep = nb_variant_ref(const_cast<nb_variant*>(src));
  nb_variant* r = concat_into(dst, src);
  nb_variant_unref(keep);
  return r;
}

nb_variant* nb_variant_dup(const nb_variant* src) { return nb_variant_concat(nullptr, src); }

}  // extern "C"
