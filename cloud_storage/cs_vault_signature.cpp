/*
 * Computes the object storage service's Authorization value and the header encodings an upload
 * needs, using the HAL's SHA-1 and HMAC-SHA1. cs_vault_authorization hashes the request text with
 * SHA-1, then runs two HMAC rounds: the first is keyed by the secret key, the second by the hex
 * result of the first. The intermediate key and the HMAC buffers are zeroed once used.
 */
#include "cloud_storage/cs_vault_signature.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "zr_hal_tls.h"

namespace {

std::string hex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    // High nibble first, in lower case: the byte 0xAB gives "ab".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

/* Lower-case hex HMAC-SHA1 of text under key; false when the digest fails. */
bool hmac_sha1_hex(const std::string& key, const std::string& text, std::string* out) {
  uint8_t mac[20];
  if (HAL_TLS_HMAC_SHA1(key.data(), key.size(), text.data(), text.size(), mac) != 0) return false;
  *out = hex(mac, sizeof(mac));
  // The raw MAC is zeroed because it can be a signing key.
  explicit_bzero(mac, sizeof(mac));
  return true;
}

void wipe(std::string& s) {
  // clear() alone keeps the old bytes in the string's buffer, so they are zeroed first.
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

}  // namespace

std::string cs_vault_percent_encode(const char* text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    // The unreserved set stays as it is. For example, "a b/" gives "a%20b%2F", and bytes of 0x80
    // or above are escaped one by one.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string cs_vault_endpoint_host(const char* endpoint) {
  if (!endpoint) return std::string();
  const char* scheme_end = std::strstr(endpoint, "://");
  const char* host = scheme_end ? scheme_end + 3 : endpoint;
  return std::string(host, std::strcspn(host, "/"));
}

bool cs_vault_tagging(const char* tag_json, std::string* out) {
  if (!tag_json || !*tag_json || !out) return false;
  // A parse failure gives null, and the lookups on null give null, so the single ok check covers
  // it.
  cJSON* tag = cJSON_Parse(tag_json);
  const cJSON* key = cJSON_GetObjectItemCaseSensitive(tag, "key");
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(tag, "value");
  bool ok = cJSON_IsObject(tag) && cJSON_IsString(key) && cJSON_IsString(value);
  if (ok) *out = cs_vault_percent_encode(key->valuestring) + "=" + cs_vault_percent_encode(value->valuestring);
  cJSON_Delete(tag);
  return ok;
}

int cs_vault_authorization(const char* secret_id, const char* secret_key, int64_t now_s, const std::string& path,
                           const cs_vault_headers& signed_headers, std::string* out) {
  if (!secret_id || !secret_key || !out) return -1;
  char key_time[48];
  // For example, now 1000 gives "1000;4600". The same text is used for both q-sign-time and
  // q-key-time.
  std::snprintf(key_time, sizeof(key_time), "%lld;%lld", (long long)now_s, (long long)(now_s + CS_VAULT_KEY_TIME_S));

  std::string header_list, header_text;
  // The map iterates in byte order of the names, which keeps header_list and header_text in the
  // same order. Names are joined as given; only the values are percent-encoded.
  for (const auto& [name, value] : signed_headers) {
    if (!header_list.empty()) {
      header_list += ';';
      header_text += '&';
    }
    header_list += name;
    header_text += name + "=" + cs_vault_percent_encode(value.c_str());
  }
  const std::string http_text = "put\n" + path + "\n\n" + header_text + "\n";
  uint8_t digest[20];
  if (HAL_TLS_SHA1(http_text.data(), http_text.size(), digest) != 0) return -1;
  const std::string to_sign = std::string("sha1\n") + key_time + "\n" + hex(digest, sizeof(digest)) + "\n";

  std::string sign_key, signature;
  bool ok = hmac_sha1_hex(secret_key, key_time, &sign_key) && hmac_sha1_hex(sign_key, to_sign, &signature);
  // The intermediate key is wiped whether or not the second HMAC succeeded.
  wipe(sign_key);
  if (!ok) return -1;
  *out = std::string("q-sign-algorithm=sha1&q-ak=") + secret_id + "&q-sign-time=" + key_time +
         "&q-key-time=" + key_time + "&q-header-list=" + header_list + "&q-url-param-list=&q-signature=" + signature;
  wipe(signature);
  return 0;
}
