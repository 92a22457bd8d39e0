/*
 * The SDK core's MQTT face: an application publishes and subscribes on its
 * own topics over the SDK's cloud session, watches the session's state, and
 * reads the current login's ids and the storage path.
 *
 * Threads: the SDK runs every MQTT operation on its "iot" loop thread, and
 * so must the caller. zr_iot_core_get_message_loop may be called from any
 * thread; everything else is for the loop thread: post a task onto that loop
 * (nb_message_loop_post_task) and make the calls inside it. Calls from any
 * other thread are refused (0, false, or null) instead of racing the
 * session. All callbacks run on the loop thread; texts and payloads handed
 * to them are valid only during the call.
 *
 * Topics are at most 255 characters; QoS is 0 or 1. The session replays
 * subscriptions after a reconnect, but a logout ends them: subscribe again
 * after the next login.
 */
#ifndef ZR_IOT_CORE_H
#define ZR_IOT_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "nb_message_loop.h"
#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* A message on a subscribed topic: (topic, payload, payload length, QoS,
 * user). The payload is not NUL-terminated. */
typedef void (*zr_iot_mqtt_message_cb)(const char* topic, const uint8_t* payload, size_t payload_length, int qos,
                                       void* user);
/* The result of a request: (request id, 0 or a negative error, a short
 * fixed text, user). */
typedef void (*zr_iot_mqtt_request_cb)(uint32_t request_id, int error, const char* message, void* user);
/* The session state: 0 disconnected, 1 connecting, 2 reconnecting,
 * 3 connected. */
typedef void (*zr_iot_mqtt_state_observer_t)(int state, void* user);

/* The SDK's "iot" loop, or null when the SDK is not initialised. Any thread. */
ZR_API nb_message_loop* zr_iot_core_get_message_loop(void);

/* Product id and device name of the current login, or null before login,
 * after logout, or without SDK. Loop thread. */
ZR_API const char* zr_iot_core_get_product_id(void);
ZR_API const char* zr_iot_core_get_device_id(void);
/* The storage path given to zr_iot_init, or null. Loop thread. */
ZR_API const char* zr_iot_core_get_storage_path(void);

/* The session state (0..3); 0 without session. Loop thread. */
ZR_API int zr_iot_core_mqtt_get_state(void);
/* Adds an observer of the session state; at most 16. True when added; false
 * for a null procedure, without SDK, when 16 exist, or off the loop thread.
 * Observers are called in the order they were added (a removal moves the
 * last one into the freed place). */
ZR_API bool zr_iot_core_add_mqtt_state_observer(zr_iot_mqtt_state_observer_t proc, void* user);
/* Removes the observer added with the same pair; unknown pairs are ignored. */
ZR_API void zr_iot_core_remove_mqtt_state_observer(zr_iot_mqtt_state_observer_t proc, void* user);

/* Subscribes topic: its messages go to handler(…, handler_user), the
 * request's result to callback(…, user) once (callback may be null; a
 * subscribe made while the link is down is sent at the next connect).
 * Returns the request id, or 0 when it was not made (no session, invalid
 * arguments, no memory, off the loop thread). */
ZR_API uint32_t zr_iot_core_subscribe(const char* topic, int qos, zr_iot_mqtt_message_cb handler,
                                      void* handler_user, zr_iot_mqtt_request_cb callback, void* user);
/* Unsubscribes topic; results as zr_iot_core_subscribe. */
ZR_API uint32_t zr_iot_core_unsubscribe(const char* topic, zr_iot_mqtt_request_cb callback, void* user);
/* Publishes length bytes of payload (copied; may be null when length is 0)
 * with retain off; callback (may be null) gets the result once: 0 when the
 * broker acknowledged QoS 1, or when a QoS 0 message was written. Returns
 * the request id, or 0 as for zr_iot_core_subscribe. */
ZR_API uint32_t zr_iot_core_publish(const char* topic, const void* payload, size_t length, int qos,
                                    zr_iot_mqtt_request_cb callback, void* user);

ZR_EXTERN_C_END

#endif /* ZR_IOT_CORE_H */
