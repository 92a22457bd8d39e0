// JSON form of variants through cJSON. Each variant is an object with one
// member named after its type. cJSON keeps numbers as doubles, which cannot
// hold every 64-bit integer, so 64-bit values are written as raw digit text
// and read back from the digits of the source text.
#include <cjson/cJSON.h>

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <type_traits>

#include "nb_util.h"
#include "nb_variant_internal.h"
#include "zr_hal.h"

using namespace nb_variant_detail;

namespace {

// ---- writing ----

const char* dump_key(char tag) {
  // Gives the member name for each tag; any tag not listed is written under "null".
  switch (tag) {
    case 'o':
      return "int8";
    case 'y':
      return "uint8";
    case 'n':
      return "int16";
    case 'q':
      return "uint16";
    case 'i':
      return "int32";
    case 'u':
      return "uint32";
    case 'x':
      return "int64";
    case 't':
      return "uint64";
    case 'f':
      return "float";
    case 'd':
      return "double";
    case 'b':
      return "bool";
    case '*':
      return "ptr";
    case 'a':
      return "autoptr";
    case 's':
      return "sharedptr";
    case 'c':
      return "string";
    case 'm':
      return "bytes";
    case '[':
      return "array";
    case '{':
      return "dict";
    default:
      return "null";
  }
}

// Declared ahead because value_to_json and to_json call each other for container elements.
cJSON* to_json(const nb_variant* v);

cJSON* value_to_json(const nb_variant* v) {
  // Room for a 64-bit decimal of 20 digits and a sign.
  char text[32];
  switch (v->tag) {
    case 'o':
      return cJSON_CreateNumber(payload_as<int8_t>(v));
    case 'y':
      return cJSON_CreateNumber(payload_as<uint8_t>(v));
    case 'n':
      return cJSON_CreateNumber(payload_as<int16_t>(v));
    case 'q':
      return cJSON_CreateNumber(payload_as<uint16_t>(v));
    case 'i':
      return cJSON_CreateNumber(payload_as<int32_t>(v));
    case 'u':
      return cJSON_CreateNumber(payload_as<uint32_t>(v));
    case 'x':
      // Raw items are printed verbatim, so the exact digits reach the text; a double would round
      // values above 2^53, such as 9007199254740993.
      std::snprintf(text, sizeof(text), "%" PRId64, payload_as<int64_t>(v));
      return cJSON_CreateRaw(text);
    case 't':
      std::snprintf(text, sizeof(text), "%" PRIu64, payload_as<uint64_t>(v));
      return cJSON_CreateRaw(text);
    case 'f':
      return cJSON_CreateNumber(payload_as<float>(v));
    case 'd':
      return cJSON_CreateNumber(payload_as<double>(v));
    case 'b':
      return cJSON_CreateBool(payload_as<uint8_t>(v) != 0);
    case '*':
    case 'a':
    case 's':
      // Pointers are written as address text only; from_json has no case that reads them back.
      std::snprintf(text, sizeof(text), "%p", v->payload.ptr);
      return cJSON_CreateString(text);
    case 'c':
      return cJSON_CreateString(v->payload.str ? v->payload.str : "");
    case 'm': {
      // A zero-length buffer becomes "" without calling nb_hex.
      if (v->length == 0) return cJSON_CreateString("");
      char* hex = nb_hex(v->payload.ptr, v->length);
      cJSON* item = hex ? cJSON_CreateString(hex) : nullptr;
      // nb_hex's result comes from the platform heap and is released whether or not the string
      // item was made.
      HAL_Free(hex);
      return item;
    }
    case '[': {
      cJSON* array = cJSON_CreateArray();
      for (const nb_variant* e : *v->payload.array) {
        // Once creation of the array has failed, the first element makes item null and nullptr is
        // returned; deleting the array also frees items already attached.
        cJSON* item = array ? to_json(e) : nullptr;
        if (!item) {
          cJSON_Delete(array);
          return nullptr;
        }
        cJSON_AddItemToArray(array, item);
      }
      return array;
    }
    case '{': {
      cJSON* object = cJSON_CreateObject();
      for (const auto& entry : *v->payload.dict) {
        cJSON* item = object ? to_json(entry.second) : nullptr;
        // A failed add leaves item unattached, so it is deleted separately from the object.
        if (!item || !cJSON_AddItemToObject(object, entry.first.c_str(), item)) {
          cJSON_Delete(item);
          cJSON_Delete(object);
          return nullptr;
        }
      }
      return object;
    }
    default:
      return cJSON_CreateNull();
  }
}

// {"<type>": value}, or null when memory is exhausted.
cJSON* to_json(const nb_variant* v) {
  // The member name comes from dump_key: an int32 of 7 becomes {"int32":7}, and an array holding
  // it becomes {"array":[{"int32":7}]}.
  cJSON* object = cJSON_CreateObject();
  cJSON* value = object ? value_to_json(v) : nullptr;
  if (!value || !cJSON_AddItemToObject(object, dump_key(v->tag), value)) {
    cJSON_Delete(value);
    cJSON_Delete(object);
    return nullptr;
  }
  return object;
}

// Compact text in a cJSON allocation (release with cJSON_free), or null.
char* print(const nb_variant* v) {
  cJSON* json = to_json(v);
  if (!json) return nullptr;
  // The text is a cJSON allocation, freed with cJSON_free by the callers below.
  char* text = cJSON_PrintUnformatted(json);
  cJSON_Delete(json);
  return text;
}

// ---- reading ----

// The source text of every number item, keyed by the item. cJSON visits
// numbers in document order, so the n-th number literal of the text belongs
// to the n-th number item of the tree.
class NumberTexts {
 public:
  NumberTexts(const char* text, const cJSON* root) {
    std::vector<std::string_view> literals;
    // Keys and string values are skipped whole, so the digits in a key like "int32" are never
    // taken as numbers; letters and punctuation are passed over. From {"int64":12,"x":"3"} only
    // "12" is collected.
    for (const char* p = text; *p;) {
      if (*p == '"') {  // skip strings, including keys, honouring escapes
        for (++p; *p && *p != '"'; ++p) {
          // A backslash skips the next character, so an escaped quote does not end the string.
          if (*p == '\\' && p[1]) ++p;
        }
        if (*p) ++p;
      } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
        const char* start = p;
        while (*p && std::strchr("0123456789+-.eE", *p)) ++p;
        literals.emplace_back(start, static_cast<size_t>(p - start));
      } else {
        ++p;
      }
    }
    std::vector<const cJSON*> items;
    collect(root, &items);
    if (items.size() > literals.size()) return;  // cannot happen for text cJSON accepted
    // Pairing is by position: the i-th number item in tree order gets the i-th literal.
    for (size_t i = 0; i < items.size(); ++i) texts_.emplace(items[i], literals[i]);
  }

  std::string_view of(const cJSON* item) const {
    auto it = texts_.find(item);
    return it == texts_.end() ? std::string_view() : it->second;
  }

 private:
  // Each node is visited before its children and its children before its later siblings, which is
  // the order in which their values appear in the text.
  static void collect(const cJSON* item, std::vector<const cJSON*>* out) {
    for (; item; item = item->next) {
      if (cJSON_IsNumber(item)) out->push_back(item);
      collect(item->child, out);
    }
  }

  // The views point into the caller's text, which must outlive this index.
  std::unordered_map<const cJSON*, std::string_view> texts_;
};

// A JSON number as sign and magnitude: exact from plain integer digits,
// otherwise the double truncated toward zero. False when it does not fit.
bool integer_of(const cJSON* item, std::string_view digits, bool* negative, uint64_t* magnitude) {
  *negative = !digits.empty() && digits[0] == '-';
  if (*negative) digits.remove_prefix(1);
  // Plain means digits only after the sign: "12" is plain, "1.5" and "1e3" are not.
  bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (plain) {
    uint64_t m = 0;
    for (char c : digits) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Overflow is checked before multiplying. For 18446744073709551615 the last step has m =
      // 1844674407370955161 and d = 5, equal to the bound, so it passes; a final digit of 6
      // exceeds the bound and fails.
      if (m > (UINT64_MAX - d) / 10) return false;
      m = m * 10 + d;
    }
    *magnitude = m;
    return true;
  }
  // Fractions and exponents use cJSON's double truncated toward zero: "2.9" gives 2 and "-1e2"
  // gives negative 100. The sign is taken again from the double, so "-0.5" gives 0 and not
  // negative.
  double d = std::trunc(item->valuedouble);
  // 2^64 is the first magnitude past uint64_t's range.
  if (!std::isfinite(d) || std::fabs(d) >= 18446744073709551616.0) return false;
  *negative = d < 0;
  *magnitude = static_cast<uint64_t>(std::fabs(d));
  return true;
}

// Reads a number into a signed or unsigned integer of the given width; false
// when it is out of that type's range.
template <class T>
bool read_integer(const cJSON* item, const NumberTexts& texts, T* out) {
  bool negative;
  uint64_t magnitude;
  if (!integer_of(item, texts.of(item), &negative, &magnitude)) return false;
  // "-0" takes the non-negative path and yields 0 for signed and unsigned types alike.
  if (negative && magnitude != 0) {
    if (!std::is_signed<T>::value) return false;
    // The magnitude of the lowest value is one more than the highest.
    if (magnitude - 1 > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(-static_cast<T>(magnitude - 1) - 1);
    return true;
  }
  // For uint16_t, 65535 is accepted and 65536 refused.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  *out = static_cast<T>(magnitude);
  return true;
}

template <class T>
nb_variant* integer_variant(const cJSON* value, const NumberTexts& texts, nb_variant* (*make)(T)) {
  // A non-number or out-of-range value gives nullptr, which from_json passes on.
  T n;
  return cJSON_IsNumber(value) && read_integer(value, texts, &n) ? make(n) : nullptr;
}

nb_variant* bytes_variant(const char* hex) {
  size_t digits = std::strlen(hex);
  // Each byte takes two hex digits, so "0a1b" gives 2 bytes; an odd count is refused.
  if (digits % 2 != 0 || digits / 2 > UINT32_MAX) return nullptr;
  size_t n = digits / 2;
  // An empty string decodes to a zero-length buffer without allocating.
  if (n == 0) return vstr_buf_new(nullptr, 0);
  void* bytes = HAL_Malloc(n);
  if (!bytes) return nullptr;
  // Anything short of a full decode frees the buffer; on success the variant owns it.
  if (nb_hex2bytes(hex, bytes, n) != static_cast<int>(n)) {
    HAL_Free(bytes);
    return nullptr;
  }
  return vstr_buf_new_owned(bytes, static_cast<uint32_t>(n));
}

nb_variant* from_json(const cJSON* object, const NumberTexts& texts) {
  // Only the first member of a variant object is read, and it must have a name; later members are
  // ignored.
  if (!cJSON_IsObject(object) || !object->child || !object->child->string) return nullptr;
  const cJSON* value = object->child;
  const std::string_view key = value->string;

  if (key == "array") {
    if (!cJSON_IsArray(value)) return nullptr;
    nb_variant* array = nb_variant_array_new();
    if (!array) return nullptr;
    for (const cJSON* item = value->child; item; item = item->next) {
      // An element that fails to convert is left out, so a partly bad array still converts.
      // array_push's result is ignored because on failure it has already released the element.
      if (nb_variant* e = from_json(item, texts)) array_push(array, e);
    }
    return array;
  }
  if (key == "dict") {
    if (!cJSON_IsObject(value)) return nullptr;
    nb_variant* dict = nb_variant_dict_new();
    if (!dict) return nullptr;
    for (const cJSON* item = value->child; item; item = item->next) {
      // item->string is the member name used as key; an empty name is refused by dict_store, which
      // releases the element.
      if (nb_variant* e = from_json(item, texts)) dict_store(dict, item->string, e);
    }
    return dict;
  }
  if (key == "bool") {
    if (cJSON_IsBool(value)) return nb_variant_bool_new(cJSON_IsTrue(value));
    // Numbers are also accepted for bool, and any nonzero value reads as true.
    return cJSON_IsNumber(value) ? nb_variant_bool_new(value->valuedouble != 0) : nullptr;
  }
  if (key == "bytes") return cJSON_IsString(value) ? bytes_variant(value->valuestring) : nullptr;
  if (key == "string") return cJSON_IsString(value) ? nb_variant_str_new(value->valuestring) : nullptr;
  if (key == "null") return cJSON_IsNull(value) ? nb_variant_new() : nullptr;
  if (key == "double") return cJSON_IsNumber(value) ? nb_variant_double_new(value->valuedouble) : nullptr;
  if (key == "float") {
    // Doubles beyond float's range are refused rather than becoming infinity.
    if (!cJSON_IsNumber(value) || std::fabs(value->valuedouble) > FLT_MAX) return nullptr;
    return nb_variant_float_new(static_cast<float>(value->valuedouble));
  }
  if (key == "int16") return integer_variant<int16_t>(value, texts, nb_variant_int16_new);
  if (key == "uint16") return integer_variant<uint16_t>(value, texts, nb_variant_uint16_new);
  if (key == "int32") return integer_variant<int32_t>(value, texts, nb_variant_int32_new);
  if (key == "uint32") return integer_variant<uint32_t>(value, texts, nb_variant_uint32_new);
  // The 64-bit forms depend on the source digits from NumberTexts, which is how the raw digits
  // written by value_to_json come back exactly.
  if (key == "int64") return integer_variant<int64_t>(value, texts, nb_variant_int64_new);
  if (key == "uint64") return integer_variant<uint64_t>(value, texts, nb_variant_uint64_new);
  return nullptr;  // int8, uint8 and the pointer forms are not read back
}

}  // namespace

extern "C" {

char* nb_variant_dump(const nb_variant* v) {
  if (!v) return nullptr;
  char* text = print(v);
  if (!text) return nullptr;
  // Hand out a platform-heap block, which is what callers release.
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(HAL_Malloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  cJSON_free(text);
  // nullptr when the copy cannot be allocated; the cJSON text is freed either way.
  return copy;
}

// Returns the text length without terminator, -1 for bad arguments or a failed conversion, -2 when
// the buffer is too small. The terminator needs room, so a 10-character text needs size 11, and
// the error message is truncated to size.
int nb_variant_dump_buf(const nb_variant* v, char* buffer, size_t size) {
  if (!v || (!buffer && size > 0)) return -1;
  char* text = print(v);
  if (!text) return -1;
  size_t n = std::strlen(text);
  int result;
  if (n >= size || n > INT_MAX) {
    if (size > 0) std::snprintf(buffer, size, "%s", "not enough buffer");
    result = -2;
  } else {
    std::memcpy(buffer, text, n + 1);
    result = static_cast<int>(n);
  }
  cJSON_free(text);
  return result;
}

nb_variant* nb_variant_from_dump(const char* text) {
  if (!text) return nullptr;
  cJSON* root = cJSON_Parse(text);
  if (!root) return nullptr;
  nb_variant* v = nullptr;
  try {
    // The index scans the same text cJSON parsed, so the literal positions match the tree.
    NumberTexts texts(text, root);
    v = from_json(root, texts);
  } catch (...) {
    v = nullptr;  // no memory for the number index
  }
  // The tree is no longer needed after conversion; the number index holds views into text, not
  // into the tree.
  cJSON_Delete(root);
  return v;
}

}  // extern "C"
