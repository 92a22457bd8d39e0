/*
 * The SDK's core object: the device's login over MQTT with its retry policy,
 * the connection events for the application and the state observers of the
 * SDK's own modules, and the MQTT face those modules publish and subscribe
 * through (zr_iot_core_*).
 *
 * One core object exists per initialisation of the SDK; the init task
 * creates it and the deinit task tears it down. Everything here runs on the
 * "iot" loop thread, except ref/unref, which any thread may call.
 */
#ifndef CORE_ZR_IOT_IMPL_H
#define CORE_ZR_IOT_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include "core/mqtt_pending_request.h"
#include "core/mqtt_subscription.h"
#include "zr_iot.h"
#include "zr_iot_core.h"
#include "zr_iot_login.h"

typedef struct zr_iot_impl zr_iot_impl;

/* Most state observers at a time. */
#define ZR_IOT_MAX_MQTT_STATE_OBSERVERS 16
/* Connect attempts of one login: the first and this many retries. */
#define ZR_IOT_LOGIN_MAX_RETRIES 3

/* ---- core object (loop thread) ---- */

/* New core object with one reference, or null without memory. storage_path
 * (copied) and event_callback may be null. */
zr_iot_impl* zr_iot_impl_alloc(const char* storage_path, zr_iot_event_callback_t event_callback);
/* Readies the object; everything it needs comes with allocation, so this
 * only refuses null. */
bool zr_iot_impl_init(zr_iot_impl* impl);
/* Cancels a scheduled retry, ends a pending login with (-4, "deinit during
 * login"), tears the connection down and forgets the state observers. */
void zr_iot_impl_uninit(zr_iot_impl* impl);
/* Reference counting; null is ignored. Any thread. */
zr_iot_impl* zr_iot_impl_ref(zr_iot_impl* impl);
void zr_iot_impl_unref(zr_iot_impl* impl);

/* Ids of the last login (kept until logout), or null; the storage path or
 * null. Null object gives null. */
const char* zr_iot_impl_get_product_id(const zr_iot_impl* impl);
const char* zr_iot_impl_get_device_id(const zr_iot_impl* impl);
const char* zr_iot_impl_get_storage_path(const zr_iot_impl* impl);

/* Logs in with copies of the three texts; callback receives the outcome
 * once (required). Logs out: ends a pending login with -6, tears the
 * connection down and frees the identity. */
void zr_iot_impl_login(zr_iot_impl* impl, const char* product_id, const char* device_id, const char* secret,
                       zr_iot_login_callback_t callback);
void zr_iot_impl_logout(zr_iot_impl* impl);

/* The core object of the running SDK, as kept in the process state: set by
 * the init task, detached by the deinit task (set returns the previous one,
 * whose reference passes to the caller). */
zr_iot_impl* zr_iot_impl_set_instance(zr_iot_impl* impl);
zr_iot_impl* zr_iot_impl_get_instance(void);

/* Login outcome for a failed connect result: the code the login callback
 * gets when the attempt is final, and whether it may be retried at all. */
bool zr_iot_impl_is_retriable(int connect_error);
int zr_iot_impl_map_login_error(int connect_error);

/* ---- MQTT face of the SDK's modules (loop thread) ---- */

/* The state observers, subscribe, unsubscribe and publish are public
 * (zr_iot_core.h); the SDK's modules use them on the loop thread too. */

/* ---- down topics of the logged-in device (loop thread) ----
 *
 * A module that listens on a topic of the device ("$thing/down/property/<product
 * id>/<device name>" and the like) registers it once, as a format whose two
 * "%s" take the product id and the device name, and keeps the registration for
 * as long as it runs. The core subscribes every registration with the identity
 * of the current login when that login connects (at once when one is connected
 * already), the MQTT session replays it after each reconnect, and logout drops
 * it with the connection. The next login subscribes it again, with that login's
 * identity, so a module never subscribes or resubscribes by itself.
 *
 * Messages and subscribe results reach the module only while it is registered:
 * after zr_iot_core_remove_down_topic nothing more is delivered, even while the
 * UNSUBSCRIBE is still on its way. All callbacks run on the loop thread. */

/* Registers format (two "%s" and no other conversion; the topic it gives must
 * stay under 256 characters) with QoS 0 or 1. handler(topic, payload, length,
 * qos, user) gets the messages; on_subscribed(request id, error, message, user)
 * (may be null) gets the result of each SUBSCRIBE the core sends for it (0 on
 * SUBACK; a subscribe queued while the link is down is answered never). Returns
 * a registration id, or 0 for invalid arguments, a format registered already,
 * no core object or no memory. Loop thread. */
uint32_t zr_iot_core_add_down_topic(const char* format, int qos, mqtt_message_cb handler, mqtt_request_cb on_subscribed,
                                    void* user);
/* Ends a registration: unsubscribes its topic when subscribed and forgets it.
 * Unknown ids (and 0) are ignored. Loop thread. */
void zr_iot_core_remove_down_topic(uint32_t id);
/* True while the current login's SUBSCRIBE of the registration was
 * acknowledged. Loop thread. */
bool zr_iot_core_down_topic_subscribed(uint32_t id);
/* Writes format (as for zr_iot_core_add_down_topic) with the current login's
 * product id and device name into out (size bytes). False, with out empty when
 * size > 0, before login, after logout, for a bad format or a topic that does
 * not fit. Loop thread. */
bool zr_iot_core_format_topic(const char* format, char* out, size_t size);

#endif /* CORE_ZR_IOT_IMPL_H */
