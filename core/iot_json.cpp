#include "core/iot_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

/* Skips one JSON string starting at its opening quote. */
const char* skip_string(const char* p, const char* end) {
  for (++p; p < end && *p != '"'; ++p)
    if (*p == '\\') ++p;
  return p < end ? p + 1 : end;
}

/* Walks text that cJSON has just parsed into node, in step with the tree
 * (cJSON keeps members and items in text order, duplicates included), and
 * attaches the decimal text of every integer number to its node. Returns the
 * position after the value, or null when the text and the tree disagree or a
 * text cannot be allocated. */
const char* keep_exact_integers(cJSON* node, const char* p, const char* end) {
  p = skip_ws(p, end);
  if (p >= end) return nullptr;
  if (cJSON_IsObject(node) || cJSON_IsArray(node)) {
    bool object = cJSON_IsObject(node);
    ++p; /* '{' or '[' */
    for (cJSON* child = node->child; child; child = child->next) {
      p = skip_ws(p, end);
      if (object) {
        p = skip_ws(skip_string(p, end), end);
        if (p >= end || *p != ':') return nullptr;
        ++p;
      }
      p = keep_exact_integers(child, p, end);
      if (!p) return nullptr;
      p = skip_ws(p, end);
      if (p < end && *p == ',') ++p;
    }
    p = skip_ws(p, end);
    return p < end ? p + 1 : nullptr;
  }
  if (cJSON_IsString(node)) return skip_string(p, end);
  if (cJSON_IsNumber(node)) {
    const char* start = p;
    bool integral = true;
    while (p < end && (std::strchr("+-0123456789.eE", *p) != nullptr)) {
      if (*p == '.' || *p == 'e' || *p == 'E') integral = false;
      ++p;
    }
    if (integral && p > start && !node->valuestring) {
      size_t n = (size_t)(p - start);
      auto* text = static_cast<char*>(cJSON_malloc(n + 1));
      if (!text) return nullptr;
      std::memcpy(text, start, n);
      text[n] = '\0';
      node->valuestring = text;
    }
    return p;
  }
  /* true, false, null */
  while (p < end && *p >= 'a' && *p <= 'z') ++p;
  return p;
}

int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return (int64_t)v;
}

}  // namespace

cJSON* iot_json_parse_exact(const char* text, size_t length) {
  if (!text) return nullptr;
  cJSON* root = cJSON_ParseWithLength(text, length);
  if (root && !keep_exact_integers(root, text, text + length)) {
    cJSON_Delete(root);
    return nullptr;
  }
  return root;
}

bool iot_json_read_int64(const cJSON* node, int64_t* out) {
  if (!cJSON_IsNumber(node) || !out) return false;
  if (node->valuestring) {
    errno = 0;
    long long v = std::strtoll(node->valuestring, nullptr, 10);
    if (errno == 0) {
      *out = v;
      return true;
    }
  }
  *out = saturate(node->valuedouble);
  return true;
}
