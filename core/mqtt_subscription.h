/*
 * The subscriptions the device holds: an ordered list of (topic, QoS,
 * message callback, user data), at most one entry per topic string. The
 * connection replays the whole list after every connect and routes incoming
 * PUBLISH messages through it by exact topic: filters with "+" or "#" are
 * stored as plain strings and only ever match the identical topic.
 *
 * Not thread-safe: the owning connection uses it on its loop thread only.
 */
#ifndef CORE_MQTT_SUBSCRIPTION_H
#define CORE_MQTT_SUBSCRIPTION_H

#include <stddef.h>
#include <stdint.h>

/* Incoming message: (topic, payload, payload length, QoS, user data). The
 * payload is not NUL-terminated and is valid only during the call. */
typedef void (*mqtt_message_cb)(const char* topic, const uint8_t* payload, size_t payload_length, int qos,
                                void* user_data);

typedef struct mqtt_subscription_list_s mqtt_subscription_list;

/* An empty list, or null without memory. */
mqtt_subscription_list* mqtt_subscription_alloc(void);
/* Null is ignored. */
void mqtt_subscription_free(mqtt_subscription_list* s);

/* Updates QoS, callback and user data of the entry with the same topic in
 * place, else appends a new entry (topic cut at 255 characters). False for a
 * null list, a null or empty topic ("invalid args") or without memory. */
bool mqtt_subscription_add(mqtt_subscription_list* s, const char* topic, unsigned qos, mqtt_message_cb callback,
                           void* user_data);
/* The callback of the entry whose topic equals topic byte for byte. False
 * when there is none or that entry has no callback. */
bool mqtt_subscription_find_message_callback(const mqtt_subscription_list* s, const char* topic,
                                             mqtt_message_cb* callback, void** user_data);
/* Removes the entry with exactly that topic; false when there is none. */
bool mqtt_subscription_remove(mqtt_subscription_list* s, const char* topic);
/* Notes that an UNSUBSCRIBE for the entry with exactly that topic was sent.
 * A later mqtt_subscription_add of the topic clears the note again. */
void mqtt_subscription_mark_unsubscribing(mqtt_subscription_list* s, const char* topic);
/* Removes the entry with exactly that topic only while it carries the note of
 * mqtt_subscription_mark_unsubscribing; false when nothing was removed. */
bool mqtt_subscription_remove_unsubscribed(mqtt_subscription_list* s, const char* topic);
/* Starts the replay after a connect. The session is clean, so the broker
 * holds nothing: an entry whose UNSUBSCRIBE went out and was never answered
 * (the link went down first) is removed, not subscribed again, and every other
 * entry is marked as not sent on this link. */
void mqtt_subscription_begin_replay(mqtt_subscription_list* s);
/* Copies topic (into a buffer of at least 256 bytes) and QoS of the first
 * entry not sent on this link; false when there is none. */
bool mqtt_subscription_next_unsent(const mqtt_subscription_list* s, char* topic_out, unsigned* qos_out);
/* Notes that the SUBSCRIBE of the entry with exactly that topic went out on
 * this link. */
void mqtt_subscription_mark_sent(mqtt_subscription_list* s, const char* topic);
/* Copies topic (into a buffer of at least 256 bytes) and QoS of the entry at
 * *index and advances *index; false at the end. */
bool mqtt_subscription_iterate(const mqtt_subscription_list* s, size_t* index, char* topic_out, unsigned* qos_out);
/* Number of entries. */
size_t mqtt_subscription_count(const mqtt_subscription_list* s);

#endif /* CORE_MQTT_SUBSCRIPTION_H */
