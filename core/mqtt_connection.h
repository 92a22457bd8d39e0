/*
 * MQTT 3.1.1 session of the device over the MQTT transport: connects and
 * logs in with fresh credentials per attempt, tracks the connection state,
 * keeps the link alive with PINGREQ, reconnects with a jittered exponential
 * back-off after a loss, assigns packet ids, matches acknowledgements to
 * outstanding requests (10 per kind) with a time-out, limits the publish
 * rate, replays the subscriptions after every connect and routes incoming
 * PUBLISH messages by exact topic.
 *
 * Threads: everything runs on the message loop that allocated the
 * connection, including every callback. Only ref/unref and
 * mqtt_connection_get_state may be called from other threads.
 */
#ifndef CORE_MQTT_CONNECTION_H
#define CORE_MQTT_CONNECTION_H

#include <stdint.h>

#include "core/mqtt_pending_request.h"
#include "core/mqtt_subscription.h"
#include "nb_buffer.h"

/* Connection states. */
#define MQTT_STATE_DISCONNECTED 0
#define MQTT_STATE_CONNECTING 1
#define MQTT_STATE_RECONNECTING 2
#define MQTT_STATE_CONNECTED 3

/* Request types. */
#define MQTT_REQUEST_CONNECT 0
#define MQTT_REQUEST_DISCONNECT 1
#define MQTT_REQUEST_SUBSCRIBE 2
#define MQTT_REQUEST_UNSUBSCRIBE 3
#define MQTT_REQUEST_PUBLISH 4

/* Fixed limits. */
#define MQTT_DEFAULT_PORT 8883
#define MQTT_DEFAULT_REQUEST_TIMEOUT_MS 5000u
#define MQTT_DEFAULT_RECONNECT_BASE_MS 2000u
#define MQTT_MAX_RECONNECT_BASE_MS 30000u
#define MQTT_PUBLISH_RATE_LIMIT 100u
#define MQTT_PUBLISH_RATE_WINDOW_MS 5000u
#define MQTT_MAX_OUTSTANDING_PINGS 3
/* A link must stay up this long before a loss starts the back-off afresh:
 * a broker that accepts and then drops the device (a duplicate client id,
 * say) must not get a reconnect every 2 s for ever. */
#define MQTT_BACKOFF_RESET_MS 60000u

typedef struct mqtt_connection mqtt_connection;

/* Configuration, copied at allocation. */
typedef struct mqtt_connect_config_s {
  const char* product_id;    /* required, non-empty */
  const char* device_name;   /* required, non-empty */
  const char* device_secret; /* required, non-empty Base64 */
  const char* host;          /* null or "": the configured MQTT host */
  uint16_t port;             /* 0: 8883 */
  uint32_t request_timeout_ms; /* 0: 5000; connect and acknowledgement time-out */
  uint8_t auto_reconnect;      /* reconnect after a loss */
  uint32_t reconnect_base_delay_ms; /* 0: 2000 */
  uint32_t max_reconnect_attempts;  /* 0: unlimited */
  uint8_t keepalive_enabled;
  uint32_t keepalive_interval_ms;
} mqtt_connect_config;

/* Checks that the device texts of a config are present and non-empty,
 * logging "invalid config" or "empty device info" under src otherwise. */
bool mqtt_connect_config_check(const mqtt_connect_config* config, const char* src);

/* Copies src into dst with texts of its own (a null host stays null).
 * False on a memory failure, with nothing left to release. */
bool mqtt_connect_config_copy(mqtt_connect_config* dst, const mqtt_connect_config* src);

/* Frees the texts of a copy, wiping the secret first, and clears it. */
void mqtt_connect_config_release(mqtt_connect_config* config);

/* State change: (state, error, message, user data); message never null. */
typedef void (*mqtt_state_cb)(int state, int error, const char* message, void* user_data);

/* One-member callback table given at allocation. */
typedef struct mqtt_connection_callbacks_s {
  mqtt_state_cb on_state; /* may be null */
} mqtt_connection_callbacks;

/* One operation handed over by the MQTT client. */
typedef struct mqtt_request_s {
  unsigned type;       /* MQTT_REQUEST_* */
  uint32_t request_id; /* non-zero */
  mqtt_request_cb callback;
  void* user_data;
  mqtt_connection* connection; /* holds a reference */
  char topic[MQTT_TOPIC_SIZE];
  unsigned qos;
  unsigned retain;
  nb_buffer2_t* payload; /* publish only; present even when empty */
  mqtt_message_cb message_callback; /* subscribe only */
  void* message_user_data;
} mqtt_request;

/* Zeroed request holding a reference on connection (may be null) and a fresh
 * request id, or null without memory. Any thread. */
mqtt_request* mqtt_request_alloc(mqtt_connection* connection, unsigned type, mqtt_request_cb callback,
                                 void* user_data);
/* Drops the connection reference and the payload, frees the record. Null is
 * ignored. Any thread. */
void mqtt_request_free(mqtt_request* request);
/* Calls callback (when non-null) with message, or "" for null. */
void mqtt_notify_request_result(uint32_t request_id, int error, const char* message, mqtt_request_cb callback,
                                void* user_data);

/* New, initialised connection with one reference on the calling thread's
 * loop, or null (logged: "invalid config", "empty device info", "no message
 * loop", "message pump not available", "out of memory", ...). Loop thread. */
mqtt_connection* mqtt_connection_alloc(const mqtt_connect_config* config, const mqtt_connection_callbacks* callbacks,
                                       void* user_data);
/* Reference counting; null is ignored. The last unref frees the record (after
 * an uninit when it was still initialised). Any thread. */
mqtt_connection* mqtt_connection_ref(mqtt_connection* c);
void mqtt_connection_unref(mqtt_connection* c);
/* True when the allocation completed. */
bool mqtt_connection_init(mqtt_connection* c);
/* Settles a connect request in progress with (-4, "connection destroyed"),
 * disconnects, frees the tables and releases the transport. Loop thread. */
void mqtt_connection_uninit(mqtt_connection* c);

/* Starts an attempt. request: an application connect (type 0), or null for
 * an automatic reconnect. -100: under way, the request is answered when the
 * attempt ends. Any other value: the attempt already ended and the request
 * was answered with it (-110 not initialised, -103 already connecting or
 * connected, -101 reconnect in progress, or the credential or transport
 * error). A link that fails while the subscriptions are replayed after the
 * CONNACK answers the request with that loss's error, not "connected". The
 * connection owns and frees the request in every case. */
int mqtt_connection_connect(mqtt_connection* c, mqtt_request* request);
/* Ends the session: pending requests get (-151, "disconnected"), state 0. */
void mqtt_connection_disconnect(mqtt_connection* c);
/* One of MQTT_STATE_*; 0 for null. Any thread (a relaxed read). */
int mqtt_connection_get_state(const mqtt_connection* c);

/* 0: accepted, the request's callback follows (a subscribe queued while not
 * connected is answered never; an unsubscribe while not connected and a QoS 0
 * publish have been answered already). Otherwise an error the caller reports
 * (-110 not initialised or not connected, -114 QoS above 1, -104 empty topic,
 * -112 no packet id or pending list full, -113 subscription list, -101 rate
 * limit, or the transport's error). The caller keeps and frees the request. */
int mqtt_connection_subscribe(mqtt_connection* c, mqtt_request* request);
int mqtt_connection_unsubscribe(mqtt_connection* c, mqtt_request* request);
int mqtt_connection_publish(mqtt_connection* c, mqtt_request* request);

/* ---- pure schedule helpers, exposed for tests ---- */

/* Back-off base of the next attempt: configured base on the first, else
 * twice the previous, never above 30000 ms. */
uint32_t mqtt_reconnect_next_base(uint32_t previous_base, uint32_t configured_base, uint32_t attempt);
/* Delay for a base: base - base/5 + random % ((2*base/5) | 1), i.e. within
 * ±20 %; bases below 5 ms are used as they are. */
uint32_t mqtt_reconnect_jitter(uint32_t base, uint32_t random);
/* Milliseconds until the keep-alive timer must run again; see the .cpp. */
uint32_t mqtt_keepalive_timer_delay(uint32_t pending_next_ms, bool keepalive_enabled, uint32_t interval_ms,
                                    uint64_t last_activity, uint8_t outstanding_pings, uint64_t now);
/* Interval between PINGREQs: half the keep-alive interval while no ping is
 * outstanding, else min(interval/4, 10000) ms. */
uint32_t mqtt_keepalive_ping_step(uint32_t interval_ms, uint8_t outstanding_pings);
/* Publish rate window: true when one more publish is allowed at now (and
 * counts it, starting a new window when the old one is 5000 ms old). */
bool mqtt_rate_limit_take(uint32_t* count, uint64_t* window_start, uint64_t now);

#endif /* CORE_MQTT_CONNECTION_H */
