/*
 * Registers a device with a gateway over HTTPS and hands the device secret it returns to a
 * callback. dynamic_register_request checks and copies the credentials into the single module
 * state g, then submit builds a JSON body, signs it with HMAC-SHA256 over a source string and
 * posts it. _on_http_response uses the generation to tell a current completion from a stale one,
 * and handle_body parses the reply, decrypts the AES-CBC payload with the product secret and a
 * configured IV, and extracts the secret. Once a request is accepted, each outcome goes through
 * finish, which clears g before calling the user callback, so only one registration runs at a
 * time. The pure steps at the end take everything as arguments and do not touch g.
 */
#include "core/dynamic_register.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/iot_config.h"
#include "core/iot_endpoints.h"
#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "nb_btree.h"
#include "nb_buffer.h"
#include "nb_http_client.h"
#include "nb_util.h"
#include "zr_hal.h"
#include "zr_hal_tls.h"

namespace {

const char* const kSrc = "dynamic_register";
const char* const kPath = "/device/register";
constexpr uint32_t kHttpTimeoutMs = 10000;
// A sign source longer than 511 characters is rejected with -3 rather than truncated into a wrong
// signature.
constexpr size_t kMaxSignSource = 511;
// Bodies over 8192 bytes are refused before they are copied or parsed.
constexpr size_t kMaxResponse = 8192;
// A psk is accepted only when it is 1 to 255 characters long.
constexpr size_t kMaxDeviceSecret = 255;

/* Module state; loop thread only. */
struct dynreg_state {
  // Set by the first init and never cleared by deinit, so later init calls return at once.
  bool initialised = false;
  // True from acceptance until finish or release_request; a request arriving while it is set gets
  // DYNREG_ERR_BUSY.
  bool in_flight = false;
  /* Tells a completion of the current request from one that was cancelled
   * by deinit and arrives later. */
  uintptr_t generation = 0;
  // Id the HTTP client gave the submission; 0 when none is pending.
  uint32_t request_id = 0;
  // Created by submit when g holds none; release_request frees it, so each finished request drops
  // its client.
  nb_http_client* http = nullptr;
  std::string product_id, device_name, product_secret;
  dynamic_register_callback_t callback = nullptr;
  /* Callback of a request cancelled by deinit, told when its completion
   * arrives. */
  dynamic_register_callback_t cancelled_callback = nullptr;
};

// Single instance, so the module serves one registration at a time.
dynreg_state g;

struct cjson_deleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

/* Releases everything a request held: the HTTP client and the copied
 * strings (the secret's bytes are wiped first). */
void release_request() {
  // Does not touch callback, cancelled_callback or generation; finish and deinit each decide who
  // is told.
  g.in_flight = false;
  g.request_id = 0;
  if (g.http) {
    nb_http_client_free(g.http);
    g.http = nullptr;
  }
  dynamic_register_wipe(&g.product_id);
  dynamic_register_wipe(&g.device_name);
  dynamic_register_wipe(&g.product_secret);
}

/* Ends the current request: releases it, then reports through the callback
 * taken beforehand so that the callback may start a new registration. */
int finish(int code, const char* message, void* data = nullptr) {
  dynamic_register_callback_t cb = g.callback;
  g.callback = nullptr;
  release_request();
  if (cb) cb(code, message, data);
  // Returning the code lets callers end with a single return finish(...).
  return code;
}

int compare_names(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

/* A random unsigned 64-bit nonce of two 32-bit draws, the high one with its
 * top bit cleared so that the value stays within a signed 64-bit range. */
uint64_t make_nonce() {
  uint32_t draws[2];
  if (HAL_TLS_Random(draws, sizeof(draws)) != 0) {
    draws[0] = static_cast<uint32_t>(nb_rand());
    draws[1] = static_cast<uint32_t>(nb_rand()) ^ (static_cast<uint32_t>(nb_rand()) << 16);
  }
  // The mask keeps 31 bits of the high draw: with draws[0] = 0xFFFFFFFF the high half is
  // 0x7FFFFFFF, so the nonce is at most 2^63 - 1.
  return static_cast<uint64_t>(draws[0] & 0x7FFFFFFFu) << 32 | draws[1];
}

/* Text of a JSON code that may come as a string or as a number. */
std::string code_text(const cJSON* item) {
  // A string code is used as is, whatever its content.
  if (cJSON_IsString(item) && item->valuestring) return item->valuestring;
  /* A number beyond long long (or not finite) has no integer text; converting it would be undefined. */
  if (cJSON_IsNumber(item) && item->valuedouble >= -9223372036854775808.0 && item->valuedouble < 9223372036854775808.0)
    return std::to_string(static_cast<long long>(item->valuedouble));
  // Reached when the code is missing, of another type, or a number outside the range checked
  // above.
  return "unknown";
}

int handle_body(const char* data, size_t size) {
  // An empty or missing body fails here before cJSON sees it.
  if (size == 0) {
    IOT_LOGE(kSrc, "empty response body");
    return finish(DYNREG_ERR_RESPONSE, "empty response");
  }
  if (size > kMaxResponse) {
    IOT_LOGE(kSrc, "response too large|size=%zu", size);
    return finish(DYNREG_ERR_RESPONSE, "response too large");
  }
  std::string text;
  try {
    // The copy gives cJSON a buffer owned by this function.
    text.assign(data, size);
  } catch (const std::bad_alloc&) {
    IOT_LOGE(kSrc, "failed to allocate response buffer");
    return finish(-2, "alloc resp_str failed");
  }
  std::unique_ptr<cJSON, cjson_deleter> root(cJSON_ParseWithLength(text.c_str(), text.size()));
  if (!root || !cJSON_IsObject(root.get())) {
    IOT_LOGE(kSrc, "failed to parse JSON response");
    return finish(DYNREG_ERR_RESPONSE, "invalid json");
  }
  // Error is looked for under Response first, then at the top level; an Error object in either
  // place wins over any Payload.
  const cJSON* response = cJSON_GetObjectItemCaseSensitive(root.get(), "Response");
  const cJSON* error = cJSON_IsObject(response) ? cJSON_GetObjectItemCaseSensitive(response, "Error") : nullptr;
  if (!cJSON_IsObject(error)) error = cJSON_GetObjectItemCaseSensitive(root.get(), "Error");
  if (cJSON_IsObject(error)) {
    // The code may be named Error or Code.
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(error, "Error");
    if (!code) code = cJSON_GetObjectItemCaseSensitive(error, "Code");
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(error, "Message");
    const char* message_text = cJSON_IsString(message) && message->valuestring ? message->valuestring : nullptr;
    IOT_LOGE(kSrc, "server rejected|error_code=%s|error_message=%s", code_text(code).c_str(),
             message_text ? message_text : "unknown");
    // message_text points into root, which lives until this function returns, so it is still valid
    // while finish runs the callback.
    return finish(DYNREG_ERR_NETWORK, message_text ? message_text : "server rejected");
  }
  if (!cJSON_IsObject(response)) {
    IOT_LOGE(kSrc, "missing Response field in response");
    return finish(DYNREG_ERR_RESPONSE, "missing Response");
  }
  const cJSON* payload = cJSON_GetObjectItemCaseSensitive(response, "Payload");
  if (!cJSON_IsString(payload) || !payload->valuestring) {
    IOT_LOGE(kSrc, "missing or invalid Payload field");
    return finish(DYNREG_ERR_RESPONSE, "missing Payload");
  }

  uint8_t iv[16];
  std::string plain;
  // A malformed IV setting ends as -1 and decryption is skipped.
  int rc = iot_endpoints_dynamic_register_iv(iv) ? 0 : -1;
  if (rc != 0) IOT_LOGE(kSrc, "registration IV setting is not 32 hexadecimal digits");
  // The product secret is still in g here because finish has not run yet.
  if (rc == 0) rc = dynamic_register_decrypt(payload->valuestring, g.product_secret.c_str(), iv, &plain);
  if (rc != 0) {
    IOT_LOGE(kSrc, "payload decryption failed|error=%d", rc);
    return finish(rc, "decrypt failed");
  }
  std::string secret;
  rc = dynamic_register_parse_plain(plain, &secret);
  // The plaintext holds the secret, so it is wiped whether parsing succeeded or not.
  dynamic_register_wipe(&plain);
  if (rc != 0) {
    IOT_LOGE(kSrc, "inner payload parsing failed|error=%d", rc);
    return finish(DYNREG_ERR_RESPONSE, "parse plain failed");
  }
  IOT_LOGI(kSrc, "dynamic register succeeded|product_id=%s|device_name=%s", g.product_id.c_str(),
           g.device_name.c_str());
  // The callback gets a pointer to secret, which is wiped as soon as it returns, so it must copy
  // what it needs.
  finish(0, nullptr, &secret[0]);
  dynamic_register_wipe(&secret);
  return 0;
}

void _on_http_response(uint32_t request_id, int code, const char* message, nb_btree_t*, nb_buffer_t* body,
                       void* user) {
  // Stale when nothing is in flight or the generation differs: request at generation 1, deinit
  // bumps to 2, a new request to 3; the late completion carries 1 and goes to cancelled_callback
  // with -4.
  if (!g.in_flight || reinterpret_cast<uintptr_t>(user) != g.generation) {
    dynamic_register_callback_t cb = g.cancelled_callback;
    g.cancelled_callback = nullptr;
    if (cb) cb(-4, "dynamic register deinit", nullptr);
    return;
  }
  // Negative codes come from the client itself; others are HTTP statuses.
  if (code < 0) {
    IOT_LOGE(kSrc, "HTTP request failed|error_code=%d|error_message=%s", code, message ? message : "");
    finish(DYNREG_ERR_NETWORK, message && *message ? message : "network error");
    return;
  }
  if (code < 200 || code > 299) {
    IOT_LOGE(kSrc, "HTTP status error|http_status=%d|http_status_error=%d", code, DYNREG_ERR_NETWORK);
    finish(DYNREG_ERR_NETWORK, "http status not 2xx");
    return;
  }
  size_t size = body ? nb_buffer_size(body) : 0;
  // A missing body counts as size 0, which handle_body rejects as empty.
  handle_body(size ? reinterpret_cast<const char*>(nb_buffer_data(body)) : "", size);
}

/* Length of text when it is at most max characters, else max + 1. */
size_t bounded_length(const char* text, size_t max) { return text ? strnlen(text, max + 1) : 0; }

/* Signs and submits the request whose strings are in g; reports failures
 * through finish(). */
int submit() {
  std::string body;
  // The body is built first because the sign source covers its SHA-256 hash.
  int rc = dynamic_register_build_body(g.product_id.c_str(), g.device_name.c_str(), &body);
  if (rc != 0) {
    IOT_LOGE(kSrc, "build request body failed|error=%d", rc);
    return finish(-2, "build body failed");
  }
  // The same host goes into the sign source, the Host header and the URL, so the three agree.
  const char* host = iot_config_get_dynamic_register_host();
  uint64_t timestamp = nb_get_timestamp_s();
  uint64_t nonce = make_nonce();
  std::string source, signature;
  rc = dynamic_register_sign_source(host, body, timestamp, nonce, &source);
  if (rc != 0) {
    IOT_LOGE(kSrc, "build sign source failed|error=%d", rc);
    return finish(rc, "build sign source failed");
  }
  rc = dynamic_register_signature(source, g.product_secret.c_str(), &signature);
  if (rc != 0) {
    IOT_LOGE(kSrc, "HMAC-SHA256 failed|error=%d", rc);
    return finish(-1, "hmac failed");
  }

  // These strings and signature must outlive the headers tree, which only borrows their pointers
  // until after submission.
  std::string timestamp_text = std::to_string(timestamp), nonce_text = std::to_string(nonce);
  const char* const headers_kv[][2] = {
      {"Content-Type", "application/json"},   {"Host", host},
      {"X-ZR-Algorithm", "HmacSha256"},       {"X-ZR-Timestamp", timestamp_text.c_str()},
      {"X-ZR-Nonce", nonce_text.c_str()},     {"X-ZR-Signature", signature.c_str()},
  };
  /* The client copies names and values at submission, so the tree only
   * borrows them. */
  nb_btree_t* headers = nb_btree_new(compare_names, nullptr, nullptr);
  bool ok = headers != nullptr;
  for (const auto& kv : headers_kv) {
    // After the first failed insert ok stays false and the rest are skipped.
    if (ok) ok = nb_btree_insert(headers, const_cast<char*>(kv[0]), const_cast<char*>(kv[1]));
  }
  if (!ok) {
    nb_btree_free(headers);
    // Every exit after signing wipes the signature.
    dynamic_register_wipe(&signature);
    IOT_LOGE(kSrc, "failed to allocate headers");
    return finish(-2, "headers alloc failed");
  }

  std::string url;
  nb_buffer_t* buffer = nullptr;
  try {
    // On bad_alloc url stays empty or buffer stays null, which the check below catches.
    url = std::string("https://") + host + kPath;
    buffer = nb_buffer_alloc(body.size());
  } catch (const std::bad_alloc&) {
  }
  if (url.empty() || !buffer || !nb_buffer_append(buffer, body.data(), body.size())) {
    nb_buffer_free(buffer);
    nb_btree_free(headers);
    dynamic_register_wipe(&signature);
    IOT_LOGE(kSrc, "failed to allocate register url");
    return finish(-2, "url alloc failed");
  }

  if (!g.http) {
    g.http = nb_http_client_alloc();
    if (!g.http || !nb_http_client_init(g.http)) {
      nb_buffer_free(buffer);
      nb_btree_free(headers);
      dynamic_register_wipe(&signature);
      IOT_LOGE(kSrc, "failed to create HTTP client");
      return finish(-2, "http client create failed");
    }
    nb_http_client_set_timeout(g.http, kHttpTimeoutMs);
    /* Certificate verification stays on (the client's default): the gateway
     * must chain to ZR_IOT_CA_FILE when set, else to the system trust store. */
  }
  // The generation travels as the user pointer and comes back unchanged to _on_http_response,
  // which compares it with g.generation.
  g.request_id = nb_http_client_request(g.http, NB_HTTP_POST, url.c_str(), headers, buffer, nullptr, nullptr,
                                        _on_http_response, reinterpret_cast<void*>(g.generation), nullptr);
  nb_btree_free(headers);
  dynamic_register_wipe(&signature);
  // An id of 0 means the client refused the submission.
  if (g.request_id == 0) {
    IOT_LOGE(kSrc, "HTTP request submission failed");
    return finish(-1, "http request submit failed");
  }
  IOT_LOGI(kSrc, "dynamic register request sent|product_id=%s|device_name=%s|host=%s", g.product_id.c_str(),
           g.device_name.c_str(), host);
  return 0;
}

}  // namespace

void dynamic_register_init(void) {
  // Only the first call marks the module ready; request calls this itself, so an explicit init is
  // optional.
  if (g.initialised) return;
  g.initialised = true;
  IOT_LOGI(kSrc, "dynamic_register_init done");
}

void dynamic_register_deinit(void) {
  // Only an in-flight request has a callback to move; without one, cancelled_callback is left as
  // it was.
  if (g.in_flight) {
    /* The cancelled request's completion still arrives (with -4) and tells
     * this callback; the generation tells it from a later request's. */
    g.cancelled_callback = g.callback;
    g.callback = nullptr;
    // After this bump, the cancelled request's completion no longer matches g.generation.
    ++g.generation;
  }
  // Frees the client, which cancels the pending submission, and wipes the copied credentials.
  release_request();
  IOT_LOGI(kSrc, "dynamic_register_deinit done");
}

int dynamic_register_request(const char* product_id, const char* device_name, const char* product_secret,
                             dynamic_register_callback_t callback) {
  // Each length is capped at 64, so a 100-character product id measures 64 and fails the check
  // below with -3 without reading past it.
  size_t pid = bounded_length(product_id, 63), name = bounded_length(device_name, 63),
         secret = bounded_length(product_secret, 63);
  // The secret needs at least 16 characters because decryption uses its first 16 bytes as a
  // 128-bit key.
  if (!callback || pid < 1 || pid > 63 || name < 1 || name > 63 || secret < 16 || secret > 63) return -3;
  // Fails with -4 before any state is touched when the core has no message loop.
  if (!zr_iot_core_get_message_loop()) return -4;
  dynamic_register_init();
  if (g.in_flight) return DYNREG_ERR_BUSY;
  try {
    // Copies exactly the measured lengths.
    g.product_id.assign(product_id, pid);
    g.device_name.assign(device_name, name);
    g.product_secret.assign(product_secret, secret);
  } catch (const std::bad_alloc&) {
    release_request();
    return -2;
  }
  g.in_flight = true;
  // A fresh generation makes any completion still due from a deinit-cancelled request stale.
  ++g.generation;
  g.callback = callback;
  // When submit fails it has already reported through the callback via finish, so the caller sees
  // both the code and the callback.
  return submit();
}

/* ---- pure steps ---- */

int dynamic_register_build_body(const char* product_id, const char* device_name, std::string* out) {
  // Null names become empty strings in the body.
  std::unique_ptr<cJSON, cjson_deleter> obj(cJSON_CreateObject());
  if (!obj || !cJSON_AddStringToObject(obj.get(), "ProductId", product_id ? product_id : "") ||
      !cJSON_AddStringToObject(obj.get(), "DeviceName", device_name ? device_name : "")) {
    return -2;
  }
  char* text = cJSON_PrintUnformatted(obj.get());
  if (!text) return -2;
  int rc = 0;
  try {
    out->assign(text);
  } catch (const std::bad_alloc&) {
    rc = -2;
  }
  cJSON_free(text);
  return rc;
}

int dynamic_register_sign_source(const char* host, const std::string& body, uint64_t timestamp_s,
                                 uint64_t nonce, std::string* out) {
  uint8_t digest[32];
  // The source signs the body's SHA-256, not the body itself.
  if (HAL_TLS_SHA256(body.data(), body.size(), digest) != 0) return -1;
  char hash[65];
  // 32 bytes give 64 hex digits plus the terminator, filling all 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(hash + 2 * i, 3, "%02x", digest[i]);
  char source[kMaxSignSource + 1];
  // Fields are method, host, path, an empty line, algorithm, timestamp, nonce and body hash, one
  // per line.
  int n = std::snprintf(source, sizeof(source), "POST\n%s\n%s\n\n%s\n%llu\n%llu\n%s", host ? host : "", kPath,
                        "HmacSha256", static_cast<unsigned long long>(timestamp_s),
                        static_cast<unsigned long long>(nonce), hash);
  // A result over 511 means snprintf truncated the source.
  if (n < 0 || static_cast<size_t>(n) > kMaxSignSource) return -3;
  try {
    out->assign(source, static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return -2;
  }
  return 0;
}

int dynamic_register_signature(const std::string& source, const char* product_secret, std::string* out) {
  if (!product_secret) return -1;
  uint8_t mac[32];
  int rc = HAL_TLS_HMAC_SHA256(product_secret, std::strlen(product_secret), source.data(), source.size(), mac);
  // Positive HAL failure codes are reported as -1 so that callers only see negative errors.
  if (rc != 0) return rc < 0 ? rc : -1;
  // Base64 of 32 bytes is 44 characters plus a terminator, which fits in 48.
  char text[48];
  size_t written = 0;
  rc = HAL_TLS_Base64_Encode(mac, sizeof(mac), text, sizeof(text), &written);
  explicit_bzero(mac, sizeof(mac));
  if (rc != 0 || written < 1 || written > 47) {
    explicit_bzero(text, sizeof(text));
    return rc < 0 ? rc : -1;
  }
  int result = 0;
  try {
    out->assign(text, written);
  } catch (const std::bad_alloc&) {
    result = -2;
  }
  explicit_bzero(text, sizeof(text));
  return result;
}

int dynamic_register_decrypt(const char* payload_b64, const char* product_secret, const uint8_t iv[16],
                             std::string* plain) {
  // AES-128 needs 16 key bytes; a shorter secret is refused before decoding.
  if (!payload_b64 || !product_secret || std::strlen(product_secret) < 16) return -1;
  size_t length = 0;
  uint8_t* cipher = nb_base64_decode(payload_b64, std::strlen(payload_b64), &length);
  if (!cipher) return DYNREG_ERR_RESPONSE;
  // CBC works on whole 16-byte blocks, so an empty or ragged ciphertext is a response error.
  if (length == 0 || length % 16 != 0) {
    HAL_Free(cipher);
    return DYNREG_ERR_RESPONSE;
  }
  uint8_t* out = static_cast<uint8_t*>(HAL_Malloc(length));
  if (!out) {
    HAL_Free(cipher);
    return -2;
  }
  uint8_t iv_copy[16];
  // The call gets a local copy, so whatever it does to the IV buffer never reaches the caller's
  // iv.
  std::memcpy(iv_copy, iv, 16);
  int rc = HAL_TLS_AES_CBC_Decrypt(reinterpret_cast<const uint8_t*>(product_secret), 128, iv_copy, cipher,
                                   length, out);
  HAL_Free(cipher);
  if (rc != 0) rc = rc < 0 ? rc : -1;

  /* PKCS#7: the last byte n (1..16) gives the padding length when all n
   * padding bytes equal it. Otherwise the text is kept whole: a gateway that
   * pads with zeros or spaces still yields parseable JSON, and a wrong key
   * or IV fails in the JSON parse that follows. */
  size_t keep = length;
  if (rc == 0) {
    // Example: a 32-byte plaintext ending in four 0x04 bytes keeps 28; one ending in a space
    // (0x20, above 16) is kept whole.
    uint8_t n = out[length - 1];
    bool good = n >= 1 && n <= 16;
    for (size_t i = 0; good && i < n; ++i) good = out[length - 1 - i] == n;
    if (good) keep = length - n;
  }
  if (rc == 0) {
    try {
      plain->assign(reinterpret_cast<const char*>(out), keep);
    } catch (const std::bad_alloc&) {
      rc = -2;
    }
  }
  // The decrypted bytes are wiped on success and failure alike before the buffer is freed.
  explicit_bzero(out, length);
  HAL_Free(out);
  return rc;
}

int dynamic_register_parse_plain(const std::string& plain, std::string* device_secret) {
  std::unique_ptr<cJSON, cjson_deleter> root(cJSON_ParseWithLength(plain.c_str(), plain.size()));
  if (!cJSON_IsObject(root.get())) return DYNREG_ERR_RESPONSE;
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root.get(), "encryptionType");
  const cJSON* psk = cJSON_GetObjectItemCaseSensitive(root.get(), "psk");
  int rc = DYNREG_ERR_RESPONSE;
  // Only encryptionType 2 with a string psk yields a secret; anything else is DYNREG_ERR_RESPONSE.
  if (cJSON_IsNumber(type) && type->valuedouble == 2 && cJSON_IsString(psk) && psk->valuestring) {
    size_t n = std::strlen(psk->valuestring);
    if (n >= 1 && n <= kMaxDeviceSecret) {
      try {
        device_secret->assign(psk->valuestring, n);
        rc = 0;
      } catch (const std::bad_alloc&) {
        rc = -2;
      }
    }
  }
  /* cJSON keeps its own copy of the secret: wipe it before it is freed. */
  if (cJSON_IsString(psk) && psk->valuestring) explicit_bzero(psk->valuestring, std::strlen(psk->valuestring));
  // The tree is freed on return by root's deleter, after the psk bytes were wiped.
  return rc;
}

void dynamic_register_wipe(std::string* s) {
  if (!s) return;
  // clear alone keeps the old bytes in the string's buffer, so they are zeroed first.
  if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
  s->clear();
}
