#include "core/mqtt_credential.h"

#include <stdio.h>
#include <string.h>

#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "nb_util.h"
#include "zr_hal.h"
#include "zr_hal_tls.h"

namespace {

const char kSrc[] = "mqtt_credential";

constexpr size_t kKeyCapacity = MQTT_CREDENTIAL_TEXT_SIZE;
constexpr size_t kHmacLength = 32;
constexpr char kPasswordSuffix[] = ";hmacsha256";

/* Zeroes memory that held a secret; the volatile stores cannot be dropped as
 * dead writes. */
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *v++ = 0;
}

/* Snprintf into a fixed field; false when the text does not fit. */
template <size_t N, typename... Args>
bool format_into(char (&out)[N], const char* format, Args... args) {
  int n = snprintf(out, N, format, args...);
  return n >= 0 && static_cast<size_t>(n) < N;
}

/* Decodes the device secret into key (kKeyCapacity bytes). False for text
 * that is not padded standard Base64, decodes to nothing, or to more than the key
 * can hold. The heap copy of the decoded secret is wiped before it is freed. */
bool decode_secret(const char* secret, uint8_t* key, uint32_t* key_length) {
  size_t n = 0;
  uint8_t* decoded = nb_base64_decode(secret, strlen(secret), &n);
  if (decoded == nullptr) return false;
  const bool ok = n > 0 && n <= kKeyCapacity;
  if (ok) {
    memcpy(key, decoded, n);
    *key_length = static_cast<uint32_t>(n);
  }
  wipe(decoded, n);
  HAL_Free(decoded);
  return ok;
}

int _mqtt_generate_client_id(const char* product_id, const char* device_name, mqtt_connect_params* out) {
  if (product_id[0] == '\0' || device_name[0] == '\0') {
    IOT_LOGE(kSrc, "empty product_id or device_id");
    return -104;
  }
  if (!format_into(out->client_id, "%s%s", product_id, device_name)) {
    IOT_LOGE(kSrc, "client_id buffer too small");
    return -112;
  }
  return 0;
}

/* Six characters from [a-zA-Z0-9]; only makes user names differ between
 * attempts, so the C library generator is good enough. */
void generate_connection_id(char (&out)[7]) {
  for (int i = 0; i < 6; ++i) {
    const int r = nb_rand();
    if (r % 3 == 0) {
      out[i] = static_cast<char>('a' + nb_rand() % 26);
    } else if (r % 3 == 1) {
      out[i] = static_cast<char>('A' + nb_rand() % 26);
    } else {
      out[i] = static_cast<char>('0' + nb_rand() % 10);
    }
  }
  out[6] = '\0';
}

int _mqtt_generate_username(mqtt_connect_params* out) {
  char connection_id[7];
  generate_connection_id(connection_id);
  if (!format_into(out->user_name, "%s;%s;%s;%u", out->client_id, iot_config_get_mqtt_sdk_appid(), connection_id,
                   0xFFFFFFFFu)) {
    IOT_LOGE(kSrc, "username buffer too small");
    return -112;
  }
  return 0;
}

int _mqtt_hmac_sha256(const uint8_t* key, size_t key_length, const char* text, uint8_t* mac) {
  const int rc = HAL_TLS_HMAC_SHA256(key, key_length, text, strlen(text), mac);
  if (rc != 0) IOT_LOGE(kSrc, "hmac failed (%d)", rc);
  return rc;
}

int _mqtt_generate_password(const char* device_secret, mqtt_connect_params* out) {
  uint8_t key[kKeyCapacity];
  uint32_t key_length = 0;
  if (!decode_secret(device_secret, key, &key_length)) {
    IOT_LOGE(kSrc, "decode device secret failed");
    return -104;
  }
  uint8_t mac[kHmacLength];
  int rc = _mqtt_hmac_sha256(key, key_length, out->user_name, mac);
  wipe(key, sizeof key);
  if (rc != 0) {
    IOT_LOGE(kSrc, "hmac failed");
    wipe(mac, sizeof mac);
    return -1;
  }
  size_t digits = 0;
  rc = nb_bytes2hex2(mac, sizeof mac, out->password, sizeof out->password, &digits);
  wipe(mac, sizeof mac);
  if (rc != 0 || digits != 2 * kHmacLength) {
    IOT_LOGE(kSrc, "hmac to hex failed");
    return -1;
  }
  if (digits + sizeof kPasswordSuffix > sizeof out->password) {
    IOT_LOGE(kSrc, "password buffer too small");
    return -112;
  }
  memcpy(out->password + digits, kPasswordSuffix, sizeof kPasswordSuffix);
  return 0;
}

int _mqtt_decode_psk(const char* device_secret, mqtt_connect_params* out) {
  if (!decode_secret(device_secret, out->psk, &out->psk_length)) {
    IOT_LOGE(kSrc, "decode device secret failed");
    return -104;
  }
  return 0;
}

}  // namespace

void mqtt_connect_params_clear(mqtt_connect_params* params) {
  if (params != nullptr) wipe(params, sizeof *params);
}

int mqtt_build_connect_params(const char* product_id, const char* device_name, const char* device_secret,
                              const char* host, uint16_t port, mqtt_connect_params* out) {
  if (product_id == nullptr || device_name == nullptr || device_secret == nullptr || out == nullptr) {
    IOT_LOGE(kSrc, "invalid args");
    return -104;
  }
  mqtt_connect_params_clear(out);
  const char* broker = (host != nullptr && host[0] != '\0') ? host : iot_config_get_mqtt_host();
  /* A cut host name would connect somewhere else: refuse it instead. */
  if (!format_into(out->host, "%s", broker)) {
    IOT_LOGE(kSrc, "host buffer too small");
    mqtt_connect_params_clear(out);
    return -112;
  }
  out->port = port;

  int rc = _mqtt_generate_client_id(product_id, device_name, out);
  if (rc == 0) rc = _mqtt_generate_username(out);
  if (rc == 0) rc = _mqtt_generate_password(device_secret, out);
  if (rc == 0) rc = _mqtt_decode_psk(device_secret, out);
  if (rc != 0) mqtt_connect_params_clear(out);
  return rc;
}
