// Record layout of a variant, shared by the variant sources (core, packing,
// JSON). Nothing outside runtime/nb_variant*.cpp includes this.
#ifndef NB_VARIANT_INTERNAL_H
#define NB_VARIANT_INTERNAL_H

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "nb_variant.h"

using nb_variant_array_impl = std::vector<nb_variant*>;
using nb_variant_dict_impl = std::unordered_map<std::string, nb_variant*>;

struct nb_variant {
  volatile int32_t refs;
  char tag;
  uint32_t length;  // strings, buffers and sized pointers
  // Eight bytes holding the scalar (at offset 0) or a pointer. Readers copy
  // the first bytes out as the requested type, which is why it is raw bytes.
  union {
    unsigned char raw[8];
    void* ptr;
    char* str;
    nb_variant_array_impl* array;
    nb_variant_dict_impl* dict;
  } payload;
  nb_variant_ref_fn ref_fn;       // 's' only
  nb_variant_free_fn release_fn;  // 'a': free procedure; 's': unref procedure
};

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

namespace nb_variant_detail {

template <class T>
inline T payload_as(const nb_variant* v) {
  T out;
  std::memcpy(&out, v->payload.raw, sizeof(T));
  return out;
}

template <class T>
inline void store_payload(nb_variant* v, T value) {
  std::memset(v->payload.raw, 0, sizeof(v->payload.raw));
  std::memcpy(v->payload.raw, &value, sizeof(T));
}

inline bool is_array(const nb_variant* v) { return v && v->tag == '['; }
inline bool is_dict(const nb_variant* v) { return v && v->tag == '{'; }

// Appends an element whose reference the caller hands over. On failure the
// element is released (an owned pointer's free procedure runs). 0, -1, -2.
int array_push(nb_variant* array, nb_variant* element);
// Stores an element under key, handing over its reference like array_push.
int dict_store(nb_variant* dict, const char* key, nb_variant* element);
// Turns a null variant into an empty array or dictionary in place; false when
// memory is exhausted.
bool make_array(nb_variant* v);
bool make_dict(nb_variant* v);

}  // namespace nb_variant_detail

#endif  // NB_VARIANT_INTERNAL_H
