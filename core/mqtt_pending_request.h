/*
 * Outstanding MQTT requests waiting for their acknowledgement: one fixed
 * block with three lists of 10 entries each, for SUBSCRIBE (type 2),
 * UNSUBSCRIBE (type 3) and QoS 1 PUBLISH (type 4). An entry remembers the
 * packet id, the request id and the result callback so that the SUBACK,
 * UNSUBACK or PUBACK, a time-out or an abort can settle the request exactly
 * once.
 *
 * Not thread-safe: the owning connection uses it on its loop thread only.
 */
#ifndef CORE_MQTT_PENDING_REQUEST_H
#define CORE_MQTT_PENDING_REQUEST_H

#include <stdint.h>

/* Entries per request kind. */
#define MQTT_PENDING_REQUEST_CAPACITY 10
/* Topic storage per entry, including the terminating NUL. */
#define MQTT_TOPIC_SIZE 256

/* Request kinds; they equal the request types of mqtt_request. */
#define MQTT_PENDING_SUBSCRIBE 2
#define MQTT_PENDING_UNSUBSCRIBE 3
#define MQTT_PENDING_PUBLISH 4

/* Result of a request: (request id, error, message, user data). The message
 * is never null. */
typedef void (*mqtt_request_cb)(uint32_t request_id, int error, const char* message, void* user_data);

typedef struct mqtt_pending_request_table_s mqtt_pending_request_table;

/* What mqtt_pending_request_find copies out of an entry. topic points into
 * the table and stays valid until the entry is removed. */
typedef struct mqtt_pending_request_info_s {
  uint16_t packet_id;
  uint32_t request_id; /* 0 for internal resubscriptions */
  const char* topic;
  mqtt_request_cb callback;
  void* user_data;
} mqtt_pending_request_info;

/* A zeroed table (all entries free), or null without memory. */
mqtt_pending_request_table* mqtt_pending_request_alloc(void);
/* Frees the table without calling any callback. Null is ignored. */
void mqtt_pending_request_free(mqtt_pending_request_table* t);

/* Takes the first free entry of the type's list, copies the topic (cut at 255
 * characters; empty for null) and stamps the creation time with the monotonic
 * clock. False with "queue full" when all 10 entries are in use, "invalid
 * type" for a type other than 2, 3, 4, or for a null table. */
bool mqtt_pending_request_add(mqtt_pending_request_table* t, int type, uint16_t packet_id, uint32_t request_id,
                              const char* topic, mqtt_request_cb callback, void* user_data);
/* Copies the entry in use with that packet id into out. False when there is
 * none (or on null arguments). */
bool mqtt_pending_request_find(const mqtt_pending_request_table* t, int type, uint16_t packet_id,
                               mqtt_pending_request_info* out);
/* Clears the entry in use with that packet id; false when there is none. */
bool mqtt_pending_request_remove(mqtt_pending_request_table* t, int type, uint16_t packet_id);
/* True when any entry of any list uses the packet id. */
bool mqtt_pending_request_has_packet_id(const mqtt_pending_request_table* t, uint16_t packet_id);

/* Settles every entry in use whose age (now - creation time) has reached
 * timeout_ms: logs it, calls its callback with (-107, "ack timeout") and
 * clears it. Lists are scanned subscribe, unsubscribe, publish, each from
 * entry 0. Returns the number of entries settled. */
int mqtt_pending_request_check_timeout(mqtt_pending_request_table* t, uint64_t now, uint32_t timeout_ms);
/* Milliseconds until the earliest entry in use reaches timeout_ms (0 when one
 * is already due); 0xFFFFFFFF when none is in use or timeout_ms is 0. */
uint32_t mqtt_pending_request_next_timeout_ms(const mqtt_pending_request_table* t, uint64_t now,
                                              uint32_t timeout_ms);
/* Calls every entry in use with (error, message) and clears it. */
void mqtt_pending_request_abort_all(mqtt_pending_request_table* t, int error, const char* message);

#endif /* CORE_MQTT_PENDING_REQUEST_H */
