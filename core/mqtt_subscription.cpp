/*
 * Subscriptions are held in a std::vector, searched linearly by exact string comparison; insertion
 * order is the replay order. Two flags per entry drive reconnects: unsubscribing marks a topic
 * whose UNSUBSCRIBE is unanswered, and sent marks a topic already subscribed on the current link,
 * so begin_replay, then next_unsent and mark_sent in turn, walk the replay. Mutating calls locate
 * the entry with the const find and turn its pointer into an index, so no pointer is kept across a
 * change of the vector.
 */
#include "mqtt_subscription.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "iot_logger.h"
#include "mqtt_pending_request.h"

#define SRC "mqtt_subscription"

namespace {

struct subscription_entry {
  std::string topic;
  unsigned qos;
  mqtt_message_cb callback;
  void* user_data;
  // An UNSUBSCRIBE went out and no subscribe of the topic came after it.
  bool unsubscribing;
  // Its SUBSCRIBE went out on the current link.
  bool sent;
};

}  // namespace

struct mqtt_subscription_list_s {
  std::vector<subscription_entry> entries;

  // Compares the whole stored string with the C string and returns the first match; null gives
  // null.
  const subscription_entry* find(const char* topic) const {
    if (!topic) return nullptr;
    for (const auto& e : entries) {
      if (e.topic == topic) return &e;
    }
    return nullptr;
  }
};

// nothrow new makes an allocation failure return null instead of throwing out through the C
// interface.
mqtt_subscription_list* mqtt_subscription_alloc(void) { return new (std::nothrow) mqtt_subscription_list_s(); }

void mqtt_subscription_free(mqtt_subscription_list* s) { delete s; }

bool mqtt_subscription_add(mqtt_subscription_list* s, const char* topic, unsigned qos, mqtt_message_cb callback,
                           void* user_data) {
  if (!s || !topic || !*topic) {
    IOT_LOGE(SRC, "invalid args");
    return false;
  }
  // The key keeps at most 255 characters, so two topics that differ only beyond that share one
  // entry.
  std::string key(topic, strnlen(topic, MQTT_TOPIC_SIZE - 1));
  for (auto& e : s->entries) {
    if (e.topic != key) continue;
    // Re-adding leaves sent untouched, so a topic already subscribed on this link is not queued
    // again by the replay.
    e.qos = qos;
    e.callback = callback;
    e.user_data = user_data;
    e.unsubscribing = false;
    return true;
  }
  try {
    // A new entry starts unsent and not unsubscribing, so the next next_unsent picks it up;
    // push_back may throw bad_alloc, caught here.
    s->entries.push_back(subscription_entry{std::move(key), qos, callback, user_data, false, false});
  } catch (const std::bad_alloc&) {
    IOT_LOGE(SRC, "out of memory");
    return false;
  }
  return true;
}

bool mqtt_subscription_find_message_callback(const mqtt_subscription_list* s, const char* topic,
                                             mqtt_message_cb* callback, void** user_data) {
  const subscription_entry* e = s ? s->find(topic) : nullptr;
  if (!e || !e->callback) return false;
  if (callback) *callback = e->callback;
  if (user_data) *user_data = e->user_data;
  return true;
}

bool mqtt_subscription_remove(mqtt_subscription_list* s, const char* topic) {
  const subscription_entry* e = s ? s->find(topic) : nullptr;
  if (!e) return false;
  // find returns a pointer into data(), so the difference is the element's index.
  s->entries.erase(s->entries.begin() + (e - s->entries.data()));
  return true;
}

void mqtt_subscription_mark_unsubscribing(mqtt_subscription_list* s, const char* topic) {
  const subscription_entry* e = s ? s->find(topic) : nullptr;
  if (e) s->entries[e - s->entries.data()].unsubscribing = true;
}

bool mqtt_subscription_remove_unsubscribed(mqtt_subscription_list* s, const char* topic) {
  const subscription_entry* e = s ? s->find(topic) : nullptr;
  // A subscribe of the topic after its UNSUBSCRIBE clears the note, so a late UNSUBACK leaves the
  // renewed subscription in place.
  if (!e || !e->unsubscribing) return false;
  s->entries.erase(s->entries.begin() + (e - s->entries.data()));
  return true;
}

void mqtt_subscription_begin_replay(mqtt_subscription_list* s) {
  if (!s) return;
  auto& e = s->entries;
  e.erase(std::remove_if(e.begin(), e.end(), [](const subscription_entry& x) { return x.unsubscribing; }), e.end());
  for (auto& x : e) x.sent = false;
}

bool mqtt_subscription_next_unsent(const mqtt_subscription_list* s, char* topic_out, unsigned* qos_out) {
  if (!s) return false;
  for (const auto& e : s->entries) {
    if (e.sent) continue;
    // Copies the terminating NUL too; stored topics are at most 255 characters, so 256 bytes
    // suffice.
    if (topic_out) memcpy(topic_out, e.topic.c_str(), e.topic.size() + 1);
    if (qos_out) *qos_out = e.qos;
    return true;
  }
  return false;
}

void mqtt_subscription_mark_sent(mqtt_subscription_list* s, const char* topic) {
  const subscription_entry* e = s ? s->find(topic) : nullptr;
  if (e) s->entries[e - s->entries.data()].sent = true;
}

// *index is the caller's cursor starting at 0; removing entries between calls shifts the later
// ones down by one.
bool mqtt_subscription_iterate(const mqtt_subscription_list* s, size_t* index, char* topic_out, unsigned* qos_out) {
  if (!s || !index || *index >= s->entries.size()) return false;
  const subscription_entry& e = s->entries[*index];
  if (topic_out) memcpy(topic_out, e.topic.c_str(), e.topic.size() + 1);
  if (qos_out) *qos_out = e.qos;
  ++*index;
  return true;
}

size_t mqtt_subscription_count(const mqtt_subscription_list* s) { return s ? s->entries.size() : 0; }
