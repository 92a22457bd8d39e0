/*
 * Data items, their JSON form, client tokens and exact 64-bit JSON integers.
 */
#include "data_model/data_model_common.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/iot_logger.h"
#include "nb_util.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "data_model_common";

// Skips only the four JSON whitespace characters.
const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  return p;
}

/* p is at the opening quote; returns the position after the closing one. */
const char* skip_string(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      ++p;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return end;
}

// A container is closed by counting all brackets, and the kinds are not paired, so [1,{2}] ends
// after its final ]. Quoted text inside it is skipped whole.
const char* skip_value(const char* p, const char* end) {
  if (p >= end) return end;
  if (*p == '"') return skip_string(p, end);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      if (*p == '"') {
        p = skip_string(p, end);
        continue;
      }
      if (*p == '{' || *p == '[') ++depth;
      if (*p == '}' || *p == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return end;
  }
  while (p < end && !strchr(",}] \t\r\n", *p)) ++p;
  return p;
}

/* The number text at p..end as an unsigned 64-bit value. */
bool number_to_uint64(const char* p, const char* end, uint64_t* value) {
  const char* q = p;
  while (q < end && *q >= '0' && *q <= '9') ++q;
  // Text that starts with neither a digit nor a minus sign is not a number.
  if (q == p && !(p < end && *p == '-')) return false;
  if (q > p && (q == end || !strchr(".eE", *q))) {
    uint64_t v = 0;
    for (const char* d = p; d < q; ++d) {
      unsigned digit = static_cast<unsigned>(*d - '0');
      // The value saturates instead of wrapping: "18446744073709551616" (2^64) yields UINT64_MAX.
      v = (v > (UINT64_MAX - digit) / 10) ? UINT64_MAX : v * 10 + digit;
    }
    *value = v;
    return true;
  }
  /* A sign, fraction or exponent: the double value, clamped into range so
   * the conversion stays defined. */
  char digits[64];
  const char* stop = skip_value(p, end);
  size_t n = static_cast<size_t>(stop - p);
  // The number text must fit the 63-character buffer, or the read fails.
  if (n == 0 || n >= sizeof digits) return false;
  memcpy(digits, p, n);
  digits[n] = '\0';
  double d = strtod(digits, nullptr);
  // This test also sends NaN to 0, and the clamp maps "-5" to 0 and "1.5e3" to 1500.
  if (!(d > 0)) {
    *value = 0;
  } else if (d >= 18446744073709551616.0) {
    *value = UINT64_MAX;
  } else {
    *value = static_cast<uint64_t>(d);
  }
  return true;
}

}  // namespace

// The copy comes from HAL_Malloc and must be released with HAL_Free.
char* data_model_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char* copy = static_cast<char*>(HAL_Malloc(n));
  if (copy) memcpy(copy, s, n);
  return copy;
}

int data_model_copy_data_item(data_model_data_item_t* dst, const data_model_data_item_t* src) {
  if (!dst || !src) return -1;
  // The copy is built in a local item, so dst is written only on success and stays untouched on
  // failure.
  data_model_data_item_t item;
  memset(&item, 0, sizeof item);
  if (src->data_id) {
    item.data_id = data_model_strdup(src->data_id);
    if (!item.data_id) return -1;
  }
  item.data_type = src->data_type;
  switch (src->data_type) {
    case DATA_TYPE_BOOL:
      item.value.bool_value = src->value.bool_value;
      break;
    case DATA_TYPE_FLOAT:
      item.value.float_value = src->value.float_value;
      break;
    case DATA_TYPE_STRING:
      if (src->value.string_value) {
        item.value.string_value = data_model_strdup(src->value.string_value);
        if (!item.value.string_value) {
          HAL_Free(item.data_id);
          return -1;
        }
      }
      break;
    case DATA_TYPE_INT:
      item.value.int_value = src->value.int_value;
      break;
    case DATA_TYPE_ENUM:
      item.value.enum_value = src->value.enum_value;
      break;
    case DATA_TYPE_TIME:
      item.value.time_value = src->value.time_value;
      break;
    // An unknown type is logged and copied with a zeroed value.
    default:
      IOT_LOGW(kSrc, "data_id:%s, data_type:%d", src->data_id ? src->data_id : "", static_cast<int>(src->data_type));
      break;
  }
  *dst = item;
  return 0;
}

int data_model_copy_data_item_nums(data_model_data_item_t* dst, const data_model_data_item_t* src, int count) {
  if (!dst || !src || count < 1) return -1;
  for (int i = 0; i < count; ++i) {
    if (data_model_copy_data_item(&dst[i], &src[i]) != 0) {
      // On failure, the copies already made are released, so the caller has nothing to free in
      // dst.
      for (int j = 0; j < i; ++j) data_model_release_data_item(&dst[j]);
      return -1;
    }
  }
  return 0;
}

data_model_data_item_t* data_model_dup_data_items(const data_model_data_item_t* src, int count) {
  if (!src || count < 1) return nullptr;
  auto* items = static_cast<data_model_data_item_t*>(HAL_Malloc(sizeof(data_model_data_item_t) * count));
  if (!items) return nullptr;
  if (data_model_copy_data_item_nums(items, src, count) != 0) {
    HAL_Free(items);
    return nullptr;
  }
  return items;
}

// The string is freed only for string items because value is shared storage; zeroing afterwards
// leaves an empty item.
void data_model_release_data_item(data_model_data_item_t* item) {
  if (!item) return;
  HAL_Free(item->data_id);
  if (item->data_type == DATA_TYPE_STRING) HAL_Free(item->value.string_value);
  memset(item, 0, sizeof *item);
}

void data_model_free_data_items(data_model_data_item_t* items, int count) {
  if (!items) return;
  for (int i = 0; i < count; ++i) data_model_release_data_item(&items[i]);
  HAL_Free(items);
}

cJSON* data_model_value_to_cjson(const data_model_data_item_t* item) {
  if (!item) return nullptr;
  switch (item->data_type) {
    case DATA_TYPE_BOOL:
      // Booleans are written as the numbers 1 and 0, not as JSON true or false.
      return cJSON_CreateNumber(item->value.bool_value ? 1 : 0);
    case DATA_TYPE_INT:
      return cJSON_CreateNumber(item->value.int_value);
    case DATA_TYPE_FLOAT:
      return cJSON_CreateNumber(item->value.float_value);
    case DATA_TYPE_STRING:
      return cJSON_CreateString(item->value.string_value ? item->value.string_value : "");
    case DATA_TYPE_ENUM:
      return cJSON_CreateNumber(item->value.enum_value);
    case DATA_TYPE_TIME:
      return cJSON_CreateNumber(item->value.time_value);
    default:
      return cJSON_CreateNull();
  }
}

bool data_model_add_items_to_object(cJSON* object, const data_model_data_item_t* items, int count) {
  // Null items are accepted only when count is 0 or less.
  if (!object || (!items && count > 0)) return false;
  for (int i = 0; i < count; ++i) {
    cJSON* value = data_model_value_to_cjson(&items[i]);
    if (!value) return false;
    if (!cJSON_AddItemToObject(object, items[i].data_id ? items[i].data_id : "", value)) {
      // The object did not take the value, so it is deleted here to avoid leaking it.
      cJSON_Delete(value);
      return false;
    }
  }
  return true;
}

data_model_data_item_t* create_data_items_from_json(const cJSON* object, int* count) {
  // *count is cleared first, so every null return reports zero items.
  if (count) *count = 0;
  if (!cJSON_IsObject(object)) return nullptr;
  int members = cJSON_GetArraySize(object);
  if (members < 1) return nullptr;
  auto* items = static_cast<data_model_data_item_t*>(HAL_Malloc(sizeof(data_model_data_item_t) * members));
  if (!items) return nullptr;
  int n = 0;
  for (const cJSON* member = object->child; member && n < members; member = member->next, ++n) {
    data_model_data_item_t* item = &items[n];
    item->data_id = data_model_strdup(member->string ? member->string : "");
    bool ok = item->data_id != nullptr;
    if (cJSON_IsBool(member)) {
      item->data_type = DATA_TYPE_BOOL;
      item->value.bool_value = cJSON_IsTrue(member) ? 1 : 0;
    } else if (cJSON_IsNumber(member)) {
      double d = member->valuedouble;
      /* Whole numbers inside the 32-bit range are integers; everything else
       * is kept at single precision, as the cloud's float properties are. */
      if (d >= INT32_MIN && d <= INT32_MAX && d == static_cast<double>(static_cast<int32_t>(d))) {
        item->data_type = DATA_TYPE_INT;
        item->value.int_value = static_cast<int32_t>(d);
      } else {
        item->data_type = DATA_TYPE_FLOAT;
        // Rounding through float changes 0.1 to about 0.10000000149.
        item->value.float_value = static_cast<double>(static_cast<float>(d));
      }
    } else if (cJSON_IsString(member)) {
      item->data_type = DATA_TYPE_STRING;
      item->value.string_value = data_model_strdup(member->valuestring);
      ok = ok && item->value.string_value != nullptr;
    } else {
      // Null, arrays and nested objects become string items with a null value.
      item->data_type = DATA_TYPE_STRING;
      item->value.string_value = nullptr;
    }
    if (!ok) {
      // n + 1 also covers the failed item, whose fields have all been set by this point.
      data_model_free_data_items(items, n + 1);
      return nullptr;
    }
  }
  if (count) *count = n;
  return items;
}

void data_model_generate_client_token(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // The token has the form "<global id>-<milliseconds>", cut to size - 1 characters.
  snprintf(buffer, size, "%u-%llu", nb_generate_global_id(), static_cast<unsigned long long>(nb_get_timestamp_ms()));
}

bool data_model_add_uint64(cJSON* object, const char* key, uint64_t value) {
  char digits[24];
  snprintf(digits, sizeof digits, "%" PRIu64, value);
  // The digits are inserted raw, so values above 2^53 are not rounded through a double; 24 bytes
  // hold the 20 digits of UINT64_MAX.
  return cJSON_AddRawToObject(object, key, digits) != nullptr;
}

// Only the members of the outermost object are scanned, and the first matching key wins. A
// malformed separator or an absent key gives false.
bool data_model_read_uint64(const char* text, size_t length, const char* key, uint64_t* value) {
  if (!text || !key || !value) return false;
  const char* end = text + length;
  const char* p = skip_ws(text, end);
  if (p >= end || *p != '{') return false;
  size_t key_length = strlen(key);
  p = skip_ws(p + 1, end);
  while (p < end && *p == '"') {
    const char* name = p + 1;
    p = skip_string(p, end);
    // p - 1 is the closing quote; names are compared byte for byte, without decoding escapes.
    bool match = static_cast<size_t>(p - 1 - name) == key_length && memcmp(name, key, key_length) == 0;
    p = skip_ws(p, end);
    if (p >= end || *p != ':') return false;
    p = skip_ws(p + 1, end);
    if (match) return number_to_uint64(p, end, value);
    p = skip_ws(skip_value(p, end), end);
    if (p >= end || *p != ',') return false;
    p = skip_ws(p + 1, end);
  }
  return false;
}

int data_model_print_json(const cJSON* root, char* buffer, size_t size) {
  if (!root || !buffer || size == 0) return -1;
  char* text = cJSON_PrintUnformatted(root);
  if (!text) return -1;
  size_t n = strlen(text);
  int rc = -1;
  // The text plus its terminator must fit: a 10-character text needs size 11 or more, and the
  // buffer is left untouched otherwise.
  if (n < size) {
    memcpy(buffer, text, n + 1);
    rc = 0;
  }
  cJSON_free(text);
  return rc;
}

void data_model_read_string(const cJSON* object, const char* key, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  // A missing or non-string member leaves out empty; a long one is cut to size - 1 characters.
  if (cJSON_IsString(item) && item->valuestring) snprintf(out, size, "%s", item->valuestring);
}

void data_model_parse_reply(const cJSON* root, data_model_reply_t* reply) {
  if (!reply) return;
  data_model_read_string(root, "clientToken", reply->client_token, sizeof reply->client_token);
  data_model_read_string(root, "status", reply->status, sizeof reply->status);
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "code");
  reply->has_code = cJSON_IsNumber(code);
  if (!reply->has_code) {
    reply->code = -1;
  } else if (code->valuedouble == 0) {
    reply->code = 0;
  } else {
    // A non-zero code whose integer part is 0, such as 0.5, becomes 1, so it never reads as
    // success.
    reply->code = code->valueint != 0 ? code->valueint : 1;
  }
}

cJSON* data_model_parse_payload(const uint8_t* payload, size_t length, char* error_at, size_t error_size) {
  if (error_at && error_size) error_at[0] = '\0';
  if (!payload || length == 0) return nullptr;
  // The payload is copied into a terminated buffer because it may not end in a null byte.
  char* text = static_cast<char*>(HAL_Malloc(length + 1));
  if (!text) return nullptr;
  memcpy(text, payload, length);
  text[length] = '\0';
  const char* parse_end = nullptr;
  // With 0 for require_null_terminated, trailing bytes after the first value are accepted.
  cJSON* root = cJSON_ParseWithLengthOpts(text, length, &parse_end, 0);
  if (!root && error_at && error_size && parse_end) {
    // The error text is up to 32 characters from where parsing stopped, copied before the buffer
    // is freed.
    snprintf(error_at, error_size, "%.32s", parse_end);
  }
  HAL_Free(text);
  return root;
}
