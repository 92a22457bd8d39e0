/*
 * Thread-safe front of the MQTT stack. Every call packs its arguments into
 * an mqtt_request and posts it to the message loop that allocated the
 * client, where it runs against the mqtt_connection; results come back
 * through the per-request callbacks on that loop.
 *
 * Threads: connect, disconnect, subscribe, unsubscribe, publish, get_state
 * and ref/unref (other than the last) may be called from any thread;
 * alloc, init, uninit and the last unref run on the loop's thread.
 */
#ifndef CORE_MQTT_CLIENT_H
#define CORE_MQTT_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "core/mqtt_connection.h"

typedef struct mqtt_client mqtt_client;

/* One-member callback table. */
typedef struct mqtt_client_callbacks_s {
  mqtt_state_cb on_state; /* may be null */
} mqtt_client_callbacks;

/* New client with one reference, bound to the calling thread's loop, with
 * its own copies of the config's strings; null (logged: "invalid config",
 * "empty device info", "no message loop", "out of memory", "config copy
 * failed") on failure. Loop thread. */
mqtt_client* mqtt_client_alloc(const mqtt_connect_config* config, const mqtt_client_callbacks* callbacks,
                               void* user_data);
mqtt_client* mqtt_client_ref(mqtt_client* c);
/* The last reference tears the connection down and frees the client. */
void mqtt_client_unref(mqtt_client* c);
/* Creates the connection; true when it exists. Idempotent. Loop thread. */
bool mqtt_client_init(mqtt_client* c);
/* Tears the connection down now (pending requests and a connect in
 * progress are settled) and releases it. Loop thread. */
void mqtt_client_uninit(mqtt_client* c);

/* Each returns the request id, or 0 when nothing was posted (logged; the
 * callback is then never called). Once an id is returned the callback runs
 * exactly once on the loop (or, for a request the loop ended before running,
 * on the thread that frees the loop), except for a subscribe queued while
 * not connected. Any thread. */
uint32_t mqtt_client_connect(mqtt_client* c, mqtt_request_cb callback, void* user_data);
/* Non-zero when the disconnect was posted. No result callback. */
uint32_t mqtt_client_disconnect(mqtt_client* c);
/* topic: copied; one of 256 characters or more is refused ("invalid args",
 * 0) rather than cut, which would name another topic. qos 0 or 1. */
uint32_t mqtt_client_subscribe(mqtt_client* c, const char* topic, unsigned qos, mqtt_message_cb message_callback,
                               void* message_user_data, mqtt_request_cb callback, void* user_data);
uint32_t mqtt_client_unsubscribe(mqtt_client* c, const char* topic, mqtt_request_cb callback, void* user_data);
/* payload is copied (null only with length 0, giving an empty message). */
uint32_t mqtt_client_publish(mqtt_client* c, const char* topic, const void* payload, size_t length, unsigned qos,
                             unsigned retain, mqtt_request_cb callback, void* user_data);
/* The connection state (MQTT_STATE_*); 0 without client or connection.
 * Any thread, also while the loop thread runs uninit. */
int mqtt_client_get_state(const mqtt_client* c);

#endif /* CORE_MQTT_CLIENT_H */
