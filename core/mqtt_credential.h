/*
 * MQTT credentials: everything the device presents to the broker, derived
 * from the product id, the device name and the device secret. The connection
 * calls it at the start of every connect attempt so that each attempt
 * presents a fresh user name and password.
 *
 * Formats (every text NUL-terminated and below 256 bytes):
 *   client id  = product id + device name
 *   user name  = "<client id>;<sdk app id>;<6 random [a-zA-Z0-9]>;4294967295"
 *   password   = upper-case hex HMAC-SHA256(user name, key) + ";hmacsha256"
 *   PSK        = key, where key = Base64-decoded device secret (1..256 bytes;
 *                the TLS layer takes at most 32, so a longer key fails the
 *                connect attempt later with -104)
 *   PSK identity = client id
 *
 * The record holds secrets (password, PSK): callers must not log it and
 * should clear it (mqtt_connect_params_clear) once it is no longer needed.
 * Nothing here logs a secret.
 */
#ifndef CORE_MQTT_CREDENTIAL_H
#define CORE_MQTT_CREDENTIAL_H

#include <stdint.h>

#define MQTT_CREDENTIAL_TEXT_SIZE 256

typedef struct mqtt_connect_params_s {
  char host[MQTT_CREDENTIAL_TEXT_SIZE];
  uint16_t port;
  char client_id[MQTT_CREDENTIAL_TEXT_SIZE];
  char user_name[MQTT_CREDENTIAL_TEXT_SIZE];
  char password[MQTT_CREDENTIAL_TEXT_SIZE];
  uint8_t psk[MQTT_CREDENTIAL_TEXT_SIZE];
  uint32_t psk_length;
} mqtt_connect_params;

/* Fills out for one connect attempt. host null or "" takes the configured
 * broker host (iot_config_get_mqtt_host); port is stored as given.
 * Returns 0; -104 for null arguments, an empty product id or device name, or
 * a device secret that is not padded standard Base64 of 1 to 256 bytes; -112 when
 * the host, client id, user name or password does not fit its 256-byte
 * field; -1 when the HMAC cannot be computed. On failure out holds no
 * secret. Uses the process-wide rand() through nb_rand: call from one thread
 * at a time (the "iot" loop in practice). */
int mqtt_build_connect_params(const char* product_id, const char* device_name, const char* device_secret,
                              const char* host, uint16_t port, mqtt_connect_params* out);

/* Overwrites the whole record with zeros in a way the compiler keeps. Null is
 * ignored. */
void mqtt_connect_params_clear(mqtt_connect_params* params);

#endif /* CORE_MQTT_CREDENTIAL_H */
