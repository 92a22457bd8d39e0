/*
 * Broker plugin for tests: checks device logins the way the cloud does, so
 * that the SDK's credentials are verified by an independent implementation.
 *
 * A device logs in with
 *   client id  = product id + device name,
 *   user name  = "<client id>;<app id>;<6 characters [A-Za-z0-9]>;4294967295",
 *   password   = upper-case hex HMAC-SHA256 of the user name under the
 *                Base64-decoded device secret, followed by ";hmacsha256".
 * Every refusal (malformed user name, a client id other than the
 * connection's, unknown device, wrong password) answers CONNACK 5 (not
 * authorised): the broker's plugin interface offers no other refusal code for
 * MQTT 3.1.1 (any other result drops the connection without a CONNACK). The
 * reason goes to the broker log as a "zr_auth: ..." line.
 *
 * Options in the mosquitto configuration:
 *   plugin_opt_device.<client id> <Base64 device secret>   one per device
 *   plugin_opt_tool_user <name>, plugin_opt_tool_password <password>
 *                                  one plain login for test tools
 */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#define DEVICE_PREFIX "device."
#define MAX_KEY 256

typedef struct {
  mosquitto_plugin_id_t* id;
  struct mosquitto_opt* options;
  int option_count;
  const char* tool_user;
  const char* tool_password;
} auth_ctx;

/* Equal-time comparison, so a wrong password reveals nothing by its timing. */
static bool same_text(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = (unsigned char)(la != lb);
  for (size_t i = 0; i < la && i < lb; ++i) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

static const char* device_secret(const auth_ctx* ctx, const char* client_id, size_t length) {
  for (int i = 0; i < ctx->option_count; ++i) {
    const char* key = ctx->options[i].key;
    if (strncmp(key, DEVICE_PREFIX, strlen(DEVICE_PREFIX)) != 0) continue;
    key += strlen(DEVICE_PREFIX);
    if (strlen(key) == length && memcmp(key, client_id, length) == 0) return ctx->options[i].value;
  }
  return NULL;
}

/* Splits "<client id>;<app id>;<connection id>;4294967295"; false when the
 * user name does not have that form. */
static bool parse_user_name(const char* user, size_t* client_id_length) {
  const char* field[4];
  size_t length[4];
  const char* p = user;
  for (int i = 0; i < 4; ++i) {
    const char* end = strchr(p, ';');
    if ((end == NULL) != (i == 3)) return false;
    field[i] = p;
    length[i] = end ? (size_t)(end - p) : strlen(p);
    p = end ? end + 1 : p;
  }
  if (length[0] == 0 || length[1] == 0 || length[2] != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    char c = field[2][i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  if (strcmp(field[3], "4294967295") != 0) return false;
  *client_id_length = length[0];
  return true;
}

/* Expected password text for the user name, or false when the secret is not
 * valid Base64 or the digest fails. */
static bool expected_password(const char* secret, const char* user, char out[64 + 12]) {
  unsigned char key[MAX_KEY];
  size_t key_length = 0;
  if (mbedtls_base64_decode(key, sizeof key, &key_length, (const unsigned char*)secret, strlen(secret)) != 0)
    return false;
  unsigned char mac[32];
  int rc = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_length,
                           (const unsigned char*)user, strlen(user), mac);
  memset(key, 0, sizeof key);
  if (rc != 0) return false;
  for (int i = 0; i < 32; ++i) sprintf(out + 2 * i, "%02X", mac[i]);
  strcpy(out + 64, ";hmacsha256");
  return true;
}

static int on_basic_auth(int event, void* event_data, void* userdata) {
  const auth_ctx* ctx = userdata;
  const struct mosquitto_evt_basic_auth* ev = event_data;
  const char* user = ev->username ? ev->username : "";
  const char* password = ev->password ? ev->password : "";
  const char* client_id = mosquitto_client_id(ev->client);

  if (ctx->tool_user && ctx->tool_password && strcmp(user, ctx->tool_user) == 0)
    return same_text(password, ctx->tool_password) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH;

  size_t id_length = 0;
  if (!parse_user_name(user, &id_length) || !client_id || strlen(client_id) != id_length ||
      memcmp(client_id, user, id_length) != 0) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "zr_auth: malformed user name|user=%s", user);
    return MOSQ_ERR_AUTH;
  }
  const char* secret = device_secret(ctx, user, id_length);
  char expected[64 + 12];
  if (!secret || !expected_password(secret, user, expected)) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "zr_auth: unknown device|client_id=%s", client_id);
    return MOSQ_ERR_AUTH;
  }
  if (!same_text(password, expected)) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "zr_auth: password mismatch|client_id=%s", client_id);
    return MOSQ_ERR_AUTH;
  }
  return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
  for (int i = 0; i < supported_version_count; ++i) {
    if (supported_versions[i] == 5) return 5;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata, struct mosquitto_opt* options,
                          int option_count) {
  auth_ctx* ctx = calloc(1, sizeof *ctx);
  if (!ctx) return MOSQ_ERR_NOMEM;
  ctx->id = identifier;
  ctx->options = options;
  ctx->option_count = option_count;
  for (int i = 0; i < option_count; ++i) {
    if (strcmp(options[i].key, "tool_user") == 0) ctx->tool_user = options[i].value;
    if (strcmp(options[i].key, "tool_password") == 0) ctx->tool_password = options[i].value;
  }
  *userdata = ctx;
  return mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL, ctx);
}

int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt* options, int option_count) {
  auth_ctx* ctx = userdata;
  if (ctx) mosquitto_callback_unregister(ctx->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL);
  free(ctx);
  return MOSQ_ERR_SUCCESS;
}
