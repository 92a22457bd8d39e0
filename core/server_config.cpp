/*
 * Pulls a server-side configuration object over MQTT and serves its keys to any thread. Init
 * registers the reply topic with the core, which subscribes it at each login. A successful SUBACK
 * while connected, or server_config_update_server_config, publishes one request carrying a token,
 * the time, a sequence number and the stored version. Replies are decoded, and their "param"
 * object replaces the stored one only when nothing is stored yet or the remote version is higher.
 * The stored object and its version sit behind g_config_mu; module state is loop-only, and
 * first_pull_done limits each module to one successful request.
 */
#include "core/server_config.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/iot_json.h"
#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "core/zr_iot_impl.h"
#include "nb_util.h"

namespace {

const char* const kSrc = "server_config";
constexpr size_t kTopicSize = 256;
const char* const kRequestTopic = "$opt/operation/%s/%s";
const char* const kResponseTopic = "$opt/operation/result/%s/%s";
constexpr size_t kRequestSize = 256;
constexpr int kMqttConnected = 3;

/* ---- codec helpers ---- */

/* Unsigned 64-bit value of a number node (negative values give 0). */
uint64_t read_u64(const cJSON* node) {
  // A node's text that does not start with '-' is parsed as decimal for exact 64-bit values. On
  // overflow, errno is set, and the double path below clamps the value to UINT64_MAX.
  if (node->valuestring && node->valuestring[0] != '-') {
    errno = 0;
    unsigned long long v = std::strtoull(node->valuestring, nullptr, 10);
    if (errno == 0) return v;
  }
  double d = node->valuedouble;
  // Also catches NaN, since every comparison with NaN is false.
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return (uint64_t)d;
}

/* ---- module state (loop thread, except the guarded configuration) ---- */

struct server_config {
  bool initialised = false;
  // Set only once a request publish is accepted; it blocks every later request of this module.
  bool first_pull_done = false;
  // Incremented before each encode attempt, so a failed attempt still uses up a number.
  uint32_t seq = 0;
  /* The reply topic, registered with the core, which subscribes it for every
   * login with that login's identity. */
  uint32_t down_topic = 0;
};

server_config* g_sc = nullptr;

/* The stored configuration and its version. Replaced on the loop, read by
 * the getters on any thread, hence the lock. Never log while holding it: the
 * logger reads its switches through the getters. */
std::mutex g_config_mu;
cJSON* g_config = nullptr;
uint64_t g_version = 0;

void _send_request(server_config* sc) {
  char topic[kTopicSize];
  if (!zr_iot_core_format_topic(kRequestTopic, topic, sizeof topic)) {
    IOT_LOGE(kSrc, "skipped: topics not ready (product_id/device_id null)");
    return;
  }
  char token[64];
  // The token joins a global id with the current milliseconds.
  std::snprintf(token, sizeof(token), "%u-%llu", nb_generate_global_id(),
                (unsigned long long)nb_get_timestamp_ms());
  // Reading the version takes g_config_mu, which nothing on this path holds.
  server_config_request_t req{token, nb_get_timestamp_s(), ++sc->seq, server_config_get_version()};
  char buffer[kRequestSize];
  int ret = server_config_codec_encode_request(&req, buffer, sizeof(buffer));
  if (ret != 0) {
    IOT_LOGE(kSrc, "encode request_server_config failed|ret=%d", ret);
    return;
  }
  // The lambda captures nothing, so it converts to the plain callback pointer the publish call
  // needs.
  uint32_t id = zr_iot_core_publish(
      topic, buffer, std::strlen(buffer), 1,
      [](uint32_t, int code, const char* msg, void*) {
        if (code != 0) IOT_LOGE(kSrc, "publish request_server_config failed|code=%d|msg=%s", code, msg ? msg : "");
      },
      nullptr);
  if (id == 0) {
    IOT_LOGE(kSrc, "publish request_server_config failed immediately");
    return;
  }
  sc->first_pull_done = true;
  IOT_LOGI(kSrc, "request_server_config published|seq=%u|version=%llu", sc->seq, (unsigned long long)req.version);
}

void _handle_publish_server_config(const uint8_t* payload, size_t length) {
  server_config_publish_t msg;
  int ret = server_config_codec_decode_publish(reinterpret_cast<const char*>(payload), length, &msg);
  if (ret != 0) {
    IOT_LOGE(kSrc, "decode publish_server_config failed|ret=%d", ret);
    return;
  }
  uint64_t local = 0;
  {
    std::lock_guard<std::mutex> lock(g_config_mu);
    local = g_version;
    // A stored version of 0 takes any reply, even one with version 0; otherwise the remote version
    // must be strictly higher, so local 5 against remote 5 is kept.
    if (local == 0 || local < msg.version) {
      cJSON_Delete(g_config);
      g_config = msg.param;
      g_version = msg.version;
      // Ownership passes to g_config; nulling msg.param also tells the code below that the update
      // took place.
      msg.param = nullptr;
    }
  }
  // A non-null param means the reply was not newer and is freed here, outside the lock, since
  // logging takes the getters' lock.
  if (msg.param) {
    cJSON_Delete(msg.param);
    IOT_LOGI(kSrc, "server_config up-to-date|local=%llu|remote=%llu", (unsigned long long)local,
             (unsigned long long)msg.version);
    return;
  }
  IOT_LOGI(kSrc, "server_config updated|version=%llu|seq=%llu", (unsigned long long)msg.version,
           (unsigned long long)msg.seq);
}

void _on_down_message(const char* topic, const uint8_t* payload, size_t length, int, void*) {
  // The payload is not NUL-terminated, so at most 400 of its bytes are printed, bounded by its
  // length.
  IOT_LOGI(kSrc, "received down message|topic=%s|size=%zu|payload=%.*s", topic ? topic : "", length,
           (int)(length > 400 ? 400 : length), payload ? reinterpret_cast<const char*>(payload) : "");
  _handle_publish_server_config(payload, length);
}

void _on_subscribe_result(uint32_t, int code, const char* msg, void*) {
  server_config* sc = g_sc;
  if (!sc) return;
  if (code != 0) {
    /* The next login subscribes again. */
    IOT_LOGE(kSrc, "subscribe server_config down topic failed|code=%d|msg=%s", code, msg ? msg : "");
    return;
  }
  // Sends only the first request; later logins re-subscribe but do not pull again.
  if (!sc->first_pull_done && zr_iot_core_mqtt_get_state() == kMqttConnected) _send_request(sc);
}

}  // namespace

/* ---- codec ---- */

int server_config_codec_encode_request(const server_config_request_t* request, char* buffer, size_t size) {
  if (!request || !request->client_token || !buffer || size == 0) return -1;
  cJSON* obj = cJSON_CreateObject();
  if (!obj) return -2;
  /* Numbers go in as raw decimal text so that 64-bit values stay exact. */
  char num[3][24];
  std::snprintf(num[0], sizeof(num[0]), "%llu", (unsigned long long)request->timestamp);
  std::snprintf(num[1], sizeof(num[1]), "%llu", (unsigned long long)request->seq);
  std::snprintf(num[2], sizeof(num[2]), "%llu", (unsigned long long)request->version);
  bool ok = cJSON_AddStringToObject(obj, "type", "request_server_config") &&
            cJSON_AddStringToObject(obj, "clientToken", request->client_token) &&
            cJSON_AddRawToObject(obj, "timestamp", num[0]) && cJSON_AddRawToObject(obj, "seq", num[1]) &&
            (request->version == 0 || cJSON_AddRawToObject(obj, "version", num[2]));
  if (!ok) {
    cJSON_Delete(obj);
    return -3;
  }
  char* text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (!text) return -2; /* no memory for the text: not a size problem */
  size_t n = std::strlen(text);
  // The text and its NUL must both fit: with size 10, a 10-character text gives -4.
  int ret = n < size ? 0 : -4;
  if (ret == 0) std::memcpy(buffer, text, n + 1);
  cJSON_free(text);
  return ret;
}

int server_config_codec_decode_publish(const char* data, size_t length, server_config_publish_t* out) {
  if (!data || length == 0 || !out) return -1;
  cJSON* root = iot_json_parse_exact(data, length);
  if (!root) return -2;
  int ret = 0;
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root, "type");
  const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "version");
  const cJSON* param = cJSON_GetObjectItemCaseSensitive(root, "param");
  // The fields are checked in order, so the first failing one picks the code: type -3, version -4,
  // param -5.
  if (!cJSON_IsString(type) || std::strcmp(type->valuestring, "publish_server_config") != 0) {
    ret = -3;
  } else if (!cJSON_IsNumber(version)) {
    ret = -4;
  } else if (!cJSON_IsObject(param)) {
    ret = -5;
  }
  if (ret != 0) {
    cJSON_Delete(root);
    return ret;
  }
  std::memset(out, 0, sizeof(*out));
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "clientToken");
  // A token longer than out->client_token is cut to fit and always ends in a NUL.
  if (cJSON_IsString(token)) std::snprintf(out->client_token, sizeof(out->client_token), "%s", token->valuestring);
  const cJSON* ts = cJSON_GetObjectItemCaseSensitive(root, "timestamp");
  if (cJSON_IsNumber(ts)) out->timestamp = read_u64(ts);
  const cJSON* seq = cJSON_GetObjectItemCaseSensitive(root, "seq");
  if (cJSON_IsNumber(seq)) out->seq = read_u64(seq);
  out->version = read_u64(version);
  // Detached, so deleting root keeps param alive; on 0 the caller owns out->param.
  out->param = cJSON_DetachItemFromObjectCaseSensitive(root, "param");
  cJSON_Delete(root);
  return out->param ? 0 : -6;
}

bool server_config_codec_read_int(const cJSON* node, int64_t* out) { return iot_json_read_int64(node, out); }

/* ---- lifecycle and pull ---- */

bool server_config_init(void) {
  if (g_sc) return true;
  auto* sc = new (std::nothrow) server_config();
  if (!sc) return false;
  // The callbacks take no user data; they find the module through g_sc.
  sc->down_topic = zr_iot_core_add_down_topic(kResponseTopic, 1, _on_down_message, _on_subscribe_result, nullptr);
  if (sc->down_topic == 0) {
    delete sc;
    return false;
  }
  sc->initialised = true;
  g_sc = sc;
  return true;
}

void server_config_uninit(void) {
  server_config* sc = g_sc;
  if (!sc) return;
  zr_iot_core_remove_down_topic(sc->down_topic);
  g_sc = nullptr;
  delete sc;
  // The stored configuration is cleared after the module is gone, so the getters report nothing
  // and the version goes back to 0.
  std::lock_guard<std::mutex> lock(g_config_mu);
  cJSON_Delete(g_config);
  g_config = nullptr;
  g_version = 0;
}

void server_config_update_server_config(void) {
  server_config* sc = g_sc;
  if (!sc || !sc->initialised) {
    IOT_LOGW(kSrc, "server_config not initialized, skip update");
    return;
  }
  if (sc->first_pull_done) {
    IOT_LOGI(kSrc, "server_config already pulled, skip");
    return;
  }
  if (zr_iot_core_mqtt_get_state() != kMqttConnected) {
    IOT_LOGW(kSrc, "mqtt not connected, skip update");
    return;
  }
  if (!zr_iot_core_get_product_id() || !zr_iot_core_get_device_id()) {
    IOT_LOGE(kSrc, "skipped: topics not ready (product_id/device_id null)");
    return;
  }
  /* The core subscribes the reply topic when a login connects; the request
   * follows its SUBACK. */
  if (zr_iot_core_down_topic_subscribed(sc->down_topic)) {
    _send_request(sc);
    return;
  }
  IOT_LOGI(kSrc, "subscribe already in flight, wait for SUBACK");
}

/* ---- look-ups ---- */

uint64_t server_config_get_version(void) {
  std::lock_guard<std::mutex> lock(g_config_mu);
  return g_version;
}

bool server_config_get_bool(const char* key, bool* out) {
  if (!key || !out) return false;
  std::lock_guard<std::mutex> lock(g_config_mu);
  const cJSON* item = g_config ? cJSON_GetObjectItemCaseSensitive(g_config, key) : nullptr;
  if (cJSON_IsBool(item)) {
    *out = cJSON_IsTrue(item);
    return true;
  }
  if (cJSON_IsNumber(item)) {
    *out = item->valuedouble != 0;
    return true;
  }
  return false;
}

bool server_config_get_int(const char* key, int64_t* out) {
  if (!key || !out) return false;
  std::lock_guard<std::mutex> lock(g_config_mu);
  const cJSON* item = g_config ? cJSON_GetObjectItemCaseSensitive(g_config, key) : nullptr;
  return server_config_codec_read_int(item, out);
}

bool server_config_get_string(const char* key, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  if (!key) return false;
  std::lock_guard<std::mutex> lock(g_config_mu);
  const cJSON* item = g_config ? cJSON_GetObjectItemCaseSensitive(g_config, key) : nullptr;
  if (!cJSON_IsString(item)) return false;
  size_t n = std::strlen(item->valuestring);
  // Copies at most size-1 bytes and reports truncation as false. For example, with size 4, "hello"
  // leaves "hel" in the buffer and returns false.
  size_t copy = n < size ? n : size - 1;
  std::memcpy(buffer, item->valuestring, copy);
  buffer[copy] = '\0';
  return copy == n;
}
