/*
 * MQTT transport: owns one TLS client, a bounded queue of encoded packets
 * waiting to be written, and an 8192-byte receive buffer (a larger packet is skipped). It writes queued
 * packets as far as the socket accepts (resuming a partly written packet at
 * its first unsent byte), frames received bytes into packets with
 * mqtt_codec, and hands each packet to one of its owner's callbacks.
 *
 * Threads: every function and callback runs on the loop thread that called
 * mqtt_transport_connect (the "iot" loop). Only the reference count is
 * atomic, so ref/unref may be called from any thread.
 *
 * Records passed to callbacks live only for the duration of the call; the
 * publish topic and payload point into the receive buffer.
 */
#ifndef CORE_MQTT_TRANSPORT_H
#define CORE_MQTT_TRANSPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mqtt_codec.h"

/* Capacity asked of the send queue; the ring rounds it up to 64 packets. */
#define MQTT_TRANSPORT_QUEUE_CAPACITY 43
#define MQTT_TRANSPORT_RECV_BUFFER_SIZE 8192
/* Longest received topic copied on the stack; a longer one is copied to
 * the heap. on_publish always gets the whole topic. */
#define MQTT_TRANSPORT_STACK_TOPIC 255

typedef struct mqtt_transport mqtt_transport;

typedef struct mqtt_connack_info_s {
  int status;          /* 0 accepted, -1 refused */
  uint8_t return_code; /* 0..5 */
} mqtt_connack_info_t;

typedef struct mqtt_puback_info_s {
  uint16_t packet_id;
} mqtt_puback_info_t;

typedef struct mqtt_unsuback_info_s {
  uint16_t packet_id;
} mqtt_unsuback_info_t;

typedef struct mqtt_suback_info_s {
  uint16_t packet_id;
  int status; /* 0, or -1 when the broker refused the filter (0x80) */
} mqtt_suback_info_t;

typedef struct mqtt_pingresp_info_s {
  uint8_t reserved; /* always 0 */
} mqtt_pingresp_info_t;

typedef struct mqtt_publish_message_s {
  const char* topic;      /* NUL-terminated, whole */
  const uint8_t* payload; /* not NUL-terminated; null when empty */
  size_t payload_length;
  int qos;                /* 0 or 1 */
  uint8_t retain;
  uint16_t packet_id;     /* QoS 1 only */
} mqtt_publish_message_t;

/* The owner's callbacks; each may be null and receives the user data given
 * to mqtt_transport_alloc last. on_error gets a code and a fixed message;
 * the transport never closes the connection itself after an error. A write
 * that fails calls on_error from inside the send call that wrote, so the
 * owner's state may have changed (lost, reset, even torn down) by the time
 * that call returns 0. */
typedef struct mqtt_transport_callbacks_s {
  void (*on_connected)(void* user_data);
  void (*on_connack)(const mqtt_connack_info_t* info, void* user_data);
  void (*on_publish)(const mqtt_publish_message_t* message, void* user_data);
  void (*on_puback)(const mqtt_puback_info_t* info, void* user_data);
  void (*on_suback)(const mqtt_suback_info_t* info, void* user_data);
  void (*on_unsuback)(const mqtt_unsuback_info_t* info, void* user_data);
  void (*on_pingresp)(const mqtt_pingresp_info_t* info, void* user_data);
  void (*on_error)(int code, const char* message, void* user_data);
} mqtt_transport_callbacks;

/* Where to connect. The PSK and identity are only read during the call. */
typedef struct mqtt_transport_connect_params_s {
  const char* host;
  uint16_t port;
  const uint8_t* psk;
  size_t psk_length;
  const char* psk_identity;
  size_t identity_length;
} mqtt_transport_connect_params;

/* New transport with one reference and a copy of the callbacks (null: none),
 * or null when memory runs out. Any thread. */
mqtt_transport* mqtt_transport_alloc(const mqtt_transport_callbacks* callbacks, void* user_data);
/* Adds a reference; returns t. Null is ignored. Any thread. */
mqtt_transport* mqtt_transport_ref(mqtt_transport* t);
/* Drops a reference; the last one uninitialises and frees. Null is ignored. */
void mqtt_transport_unref(mqtt_transport* t);

/* Creates the send queue and the TLS client. True on success or when already
 * initialised; false (nothing kept) when either cannot be created. */
bool mqtt_transport_init(mqtt_transport* t);
/* Uninitialises and releases the TLS client and frees every queued packet.
 * No callback. */
void mqtt_transport_uninit(mqtt_transport* t);

/* Resets the connected flag and the receive buffer and starts the TLS
 * connection (no TLS-level timeout). Returns -100 (or 0) when it is under
 * way: exactly one of on_connected or on_error follows. -104 for a null or
 * uninitialised transport, null params or an empty host; otherwise the TLS
 * client's error. Loop thread. */
int mqtt_transport_connect(mqtt_transport* t, const mqtt_transport_connect_params* params);
/* Clears the connected flag and closes the TLS connection. Queued packets
 * stay queued. No callback. */
void mqtt_transport_disconnect(mqtt_transport* t);
/* True when the TLS handshake completed and the client is still connected. */
bool mqtt_transport_is_connected(mqtt_transport* t);

/* Encode, queue and write as far as the socket accepts. Return 0 when the
 * packet is queued (written or not); -104 null arguments or an uninitialised
 * transport; -112 the queue already holds 64 packets; -113 no memory; or the
 * codec's error (never -100). A write failure is reported through on_error,
 * before the call returns, not here. Loop thread. */
int mqtt_transport_send_connect_packet(mqtt_transport* t, const mqtt_connect_info_t* info);
int mqtt_transport_send_publish_packet(mqtt_transport* t, const mqtt_publish_info_t* info);
int mqtt_transport_send_puback_packet(mqtt_transport* t, uint16_t packet_id);
int mqtt_transport_send_subscribe_packet(mqtt_transport* t, const mqtt_subscribe_info_t* info);
int mqtt_transport_send_unsubscribe_packet(mqtt_transport* t, const mqtt_unsubscribe_info_t* info);
int mqtt_transport_send_pingreq_packet(mqtt_transport* t);
int mqtt_transport_send_disconnect_packet(mqtt_transport* t);

/* Frees every queued packet, including one partly written. */
void mqtt_transport_clear_sending_queue(mqtt_transport* t);

/* ---- framing, exposed for tests and the fuzz target ---- */

/* Appends len received bytes to the receive buffer and dispatches every
 * complete packet, exactly as a TLS read of those bytes would (a packet
 * larger than the buffer is skipped). Returns the number of bytes taken
 * (fewer than len when they are no packet, or a callback reset the
 * connection). */
size_t mqtt_transport_feed(mqtt_transport* t, const uint8_t* data, size_t len);
/* Packets waiting in the send queue. */
size_t mqtt_transport_queued_count(mqtt_transport* t);

#endif /* CORE_MQTT_TRANSPORT_H */
