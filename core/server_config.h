/*
 * Server configuration: a device-side configuration object the cloud keeps
 * per device, pulled over MQTT once per SDK initialisation and replaced by
 * every newer version the cloud publishes (requested or not).
 *
 * Request: QoS 1 on "$opt/operation/<product id>/<device name>".
 * Reply and pushes: "$opt/operation/result/<product id>/<device name>".
 *
 * The pull and the messages run on the "iot" loop thread. The typed getters
 * may be called from any thread (the logger and telemetry read their
 * switches through them); they take a short lock around the stored object.
 */
#ifndef CORE_SERVER_CONFIG_H
#define CORE_SERVER_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

/* ---- lifecycle and pull (loop thread) ---- */

/* Creates the module and registers the reply topic with the core, which
 * subscribes it at every login with that login's identity (so pushes reach
 * the module whichever device is logged in). True, also when it exists
 * already; false without core object or memory. */
bool server_config_init(void);
/* Ends the reply topic's registration (unsubscribing it when subscribed),
 * drops the configuration and removes the module. */
void server_config_uninit(void);
/* Pulls the configuration unless a pull was made already: publishes one
 * request once the reply topic's SUBACK came (at once when it came already).
 * Failures are logged only. Called by the core after every successful login. */
void server_config_update_server_config(void);

/* ---- look-ups (any thread) ---- */

/* Version of the stored configuration; 0 when none or not initialised. */
uint64_t server_config_get_version(void);
/* True when key holds a JSON boolean (its value) or a number (value != 0);
 * out is left untouched otherwise. Keys are case-sensitive. */
bool server_config_get_bool(const char* key, bool* out);
/* True when key holds a number; integers are exact over the whole signed
 * 64-bit range, fractions are truncated, larger values saturate. out is
 * left untouched otherwise. */
bool server_config_get_int(const char* key, int64_t* out);
/* Copies the string value of key into buffer, cut to size - 1 characters
 * and NUL-terminated; true only when the whole value fit. A missing or
 * non-string key leaves "" (when size > 0) and gives false. */
bool server_config_get_string(const char* key, char* buffer, size_t size);

/* ---- pure codec ---- */

/* One request_server_config message. client_token is "%u-%llu" (a fresh id
 * and wall-clock milliseconds); version 0 leaves the member out. */
typedef struct {
  const char* client_token;
  uint64_t timestamp; /* wall-clock seconds */
  uint64_t seq;
  uint64_t version;
} server_config_request_t;

/* Writes the request as compact JSON (members type, clientToken, timestamp,
 * seq, version) into buffer with its NUL. 0, or -1 bad arguments, -2 no
 * memory for the JSON object or its text, -3 adding a member failed, -4 the
 * text does not fit. */
int server_config_codec_encode_request(const server_config_request_t* request, char* buffer, size_t size);

/* One publish_server_config message. */
typedef struct {
  char client_token[64]; /* first 63 characters, "" when absent */
  uint64_t timestamp;    /* 0 when absent */
  uint64_t seq;          /* 0 when absent */
  uint64_t version;
  /* The configuration object, owned by the caller (cJSON_Delete). Integer
   * members keep their exact decimal text, which server_config_get_int reads. */
  cJSON* param;
} server_config_publish_t;

/* Decodes length bytes of data into out. 0, or -1 bad arguments, -2 not
 * JSON or no memory to parse it, -3 wrong or missing type, -4 version missing or not a number, -5
 * param missing or not an object, -6 detaching param failed. out->param is
 * only set on success. */
int server_config_codec_decode_publish(const char* data, size_t length, server_config_publish_t* out);

/* Reads a number node of a decoded configuration: its exact integer when it
 * carries one, else its double value truncated and saturated. False for a
 * null or non-number node. */
bool server_config_codec_read_int(const cJSON* node, int64_t* out);

#endif /* CORE_SERVER_CONFIG_H */
