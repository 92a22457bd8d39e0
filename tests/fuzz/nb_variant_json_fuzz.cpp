// libFuzzer target for the variant JSON reader: any text either fails to
// parse or yields a variant whose dump parses back to the same content. The
// reader matches 64-bit digits back to their numbers by position, which is
// where a mismatch would show, so besides comparing the two dumps as JSON
// (dictionaries have no member order) their number literals must be the
// same digits.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nb_variant.h"
#include "zr_hal.h"

namespace {

/* The number literals of a JSON text, outside strings, sorted. */
std::vector<std::string> numbers(const char* text) {
  std::vector<std::string> out;
  bool in_string = false;
  for (const char* p = text; *p; ++p) {
    if (in_string) {
      if (*p == '\\' && p[1]) ++p;
      else if (*p == '"') in_string = false;
    } else if (*p == '"') {
      in_string = true;
    } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
      const char* start = p;
      while (p[1] && std::strchr("-+.eE0123456789", p[1])) ++p;
      out.emplace_back(start, p + 1);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

/* Same JSON value, members of an object in any order. The dumps hold each
 * key once, so equal sizes and every member of a found equal in b suffice:
 * one pass per level (cJSON_Compare checks both ways at every level, which
 * is exponential in the depth and stalled the fuzzer on nested inputs). */
bool same_value(const cJSON* a, const cJSON* b) {
  if ((a->type & 0xff) != (b->type & 0xff)) return false;
  if (cJSON_IsNumber(a)) return a->valuedouble == b->valuedouble;
  if (cJSON_IsString(a)) return std::strcmp(a->valuestring, b->valuestring) == 0;
  if (!cJSON_IsArray(a) && !cJSON_IsObject(a)) return true;
  if (cJSON_GetArraySize(a) != cJSON_GetArraySize(b)) return false;
  const cJSON* y = b->child;
  for (const cJSON* x = a->child; x; x = x->next, y = y ? y->next : nullptr) {
    const cJSON* other = cJSON_IsObject(a) ? cJSON_GetObjectItemCaseSensitive(b, x->string) : y;
    if (!other || !same_value(x, other)) return false;
  }
  return true;
}

bool same_content(const char* a, const char* b) {
  cJSON* ja = cJSON_Parse(a);
  cJSON* jb = cJSON_Parse(b);
  bool same = ja && jb && same_value(ja, jb);
  cJSON_Delete(ja);
  cJSON_Delete(jb);
  return same && numbers(a) == numbers(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nb_variant* v = nb_variant_from_dump(text.c_str());
  if (!v) return 0;
  char* first = nb_variant_dump(v);
  nb_variant_unref(v);
  if (!first) return 0;
  nb_variant* again = nb_variant_from_dump(first);
  if (!again) abort();  // our own dump must parse
  char* second = nb_variant_dump(again);
  nb_variant_unref(again);
  if (!second || !same_content(first, second)) abort();
  HAL_Free(first);
  HAL_Free(second);
  return 0;
}
