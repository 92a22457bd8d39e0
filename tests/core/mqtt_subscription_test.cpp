// The subscription list: one entry per exact topic, update in place, order
// kept for the replay, and no wildcard interpretation when routing.
#include "core/mqtt_subscription.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr free the list at the end of each test, including after a failed ASSERT.
struct ListDeleter {
  void operator()(mqtt_subscription_list* s) const { mqtt_subscription_free(s); }
};
using List = std::unique_ptr<mqtt_subscription_list, ListDeleter>;

// Two distinct no-op callbacks, so a test can tell which callback a topic routes to by comparing
// addresses.
void cb_a(const char*, const uint8_t*, size_t, int, void*) {}
void cb_b(const char*, const uint8_t*, size_t, int, void*) {}

// Walks mqtt_subscription_iterate with a cursor that starts at 0; qos starts at 9 so that a value
// the call never wrote would stand out.
std::vector<std::pair<std::string, unsigned>> entries(const mqtt_subscription_list* s) {
  std::vector<std::pair<std::string, unsigned>> out;
  size_t index = 0;
  char topic[256];
  unsigned qos = 9;
  while (mqtt_subscription_iterate(s, &index, topic, &qos)) out.emplace_back(topic, qos);
  return out;
}

TEST(MqttSubscription, AddUpdatesInPlaceAndKeepsOrder) {
  List s(mqtt_subscription_alloc());
  ASSERT_TRUE(s);
  int ua = 0, ub = 0;
  EXPECT_TRUE(mqtt_subscription_add(s.get(), "a/1", 0, cb_a, &ua));
  EXPECT_TRUE(mqtt_subscription_add(s.get(), "b/2", 1, cb_b, &ub));
  EXPECT_TRUE(mqtt_subscription_add(s.get(), "c/3", 0, nullptr, nullptr));
  // Adding a topic that is already listed replaces its qos, callback and user pointer; the entry
  // keeps its first position.
  EXPECT_TRUE(mqtt_subscription_add(s.get(), "a/1", 1, cb_b, &ub));  // same topic: updated, not appended
  // Empty and null topics are refused and leave the list unchanged.
  EXPECT_FALSE(mqtt_subscription_add(s.get(), "", 0, cb_a, nullptr));
  EXPECT_FALSE(mqtt_subscription_add(s.get(), nullptr, 0, cb_a, nullptr));
  using E = std::vector<std::pair<std::string, unsigned>>;
  EXPECT_EQ((E{{"a/1", 1}, {"b/2", 1}, {"c/3", 0}}), entries(s.get()));

  mqtt_message_cb cb = nullptr;
  void* user = nullptr;
  ASSERT_TRUE(mqtt_subscription_find_message_callback(s.get(), "a/1", &cb, &user));
  EXPECT_EQ(&cb_b, cb);
  EXPECT_EQ(&ub, user);
  // An entry without callback is kept for the replay but routes nothing.
  EXPECT_FALSE(mqtt_subscription_find_message_callback(s.get(), "c/3", &cb, &user));

  // The second remove fails, so remove reports whether the topic was listed.
  EXPECT_TRUE(mqtt_subscription_remove(s.get(), "b/2"));
  EXPECT_FALSE(mqtt_subscription_remove(s.get(), "b/2"));
  EXPECT_EQ((E{{"a/1", 1}, {"c/3", 0}}), entries(s.get()));
  EXPECT_EQ(2u, mqtt_subscription_count(s.get()));
}

// Topics are compared as plain strings: + and # are not expanded, and both case and a trailing
// slash matter.
TEST(MqttSubscription, RoutingIsByExactTopicOnly) {
  List s(mqtt_subscription_alloc());
  ASSERT_TRUE(mqtt_subscription_add(s.get(), "$thing/down/+/P1/dev", 1, cb_a, nullptr));
  ASSERT_TRUE(mqtt_subscription_add(s.get(), "$thing/down/#", 1, cb_a, nullptr));
  ASSERT_TRUE(mqtt_subscription_add(s.get(), "x/y", 1, cb_b, nullptr));
  struct Case {
    const char* topic;
    bool routed;
  } cases[] = {
      {"$thing/down/property/P1/dev", false},
      {"$thing/down/event", false},
      {"$thing/down/+/P1/dev", true},
      {"$thing/down/#", true},
      {"x/y", true},
      {"x/y/", false},
      {"x/Y", false},
      {"x", false},
  };
  // A null user out-pointer is accepted when only the callback is wanted.
  for (const auto& c : cases) {
    mqtt_message_cb cb = nullptr;
    EXPECT_EQ(c.routed, mqtt_subscription_find_message_callback(s.get(), c.topic, &cb, nullptr)) << c.topic;
  }
}

// A 400-character topic is stored as its first 255 characters.
TEST(MqttSubscription, LongTopicIsCutTo255) {
  List s(mqtt_subscription_alloc());
  std::string topic(400, 't');
  ASSERT_TRUE(mqtt_subscription_add(s.get(), topic.c_str(), 0, cb_a, nullptr));
  auto e = entries(s.get());
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ(std::string(255, 't'), e[0].first);
}

// remove_unsubscribed drops only an entry that was marked as unsubscribing and has not been added
// again since.
TEST(MqttSubscription, UnsubscribedRemovalOnlyWhileNoSubscribeCameAfter) {
  List s(mqtt_subscription_alloc());
  ASSERT_TRUE(mqtt_subscription_add(s.get(), "a", 0, cb_a, nullptr));
  ASSERT_TRUE(mqtt_subscription_add(s.get(), "b", 0, cb_a, nullptr));
  // The entry was never marked, so it stays.
  EXPECT_FALSE(mqtt_subscription_remove_unsubscribed(s.get(), "a"));  // never unsubscribed
  mqtt_subscription_mark_unsubscribing(s.get(), "a");
  mqtt_subscription_mark_unsubscribing(s.get(), "b");
  // Marking a topic that is not listed creates no entry.
  mqtt_subscription_mark_unsubscribing(s.get(), "none");
  // Adding "a" again clears its unsubscribing mark, so the removal below refuses it, while "b"
  // still carries its mark and is removed.
  ASSERT_TRUE(mqtt_subscription_add(s.get(), "a", 1, cb_a, nullptr));  // subscribed again
  EXPECT_FALSE(mqtt_subscription_remove_unsubscribed(s.get(), "a"));
  EXPECT_TRUE(mqtt_subscription_remove_unsubscribed(s.get(), "b"));
  auto e = entries(s.get());
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ("a", e[0].first);
}

TEST(MqttSubscription, ReplayDropsUnansweredUnsubscribesAndHandsOutEachEntryOnce) {
  List s(mqtt_subscription_alloc());
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(mqtt_subscription_add(s.get(), t, 1, cb_a, nullptr));
  mqtt_subscription_mark_unsubscribing(s.get(), "b");
  // Starting a replay drops entries still marked as unsubscribing, which is why the count below is
  // 2 and "b" is never handed out.
  mqtt_subscription_begin_replay(s.get());
  char topic[256];
  unsigned qos = 9;
  std::vector<std::string> sent;
  // Each topic that is handed out is marked sent before the next one is asked for; the test
  // expects every entry exactly once.
  while (mqtt_subscription_next_unsent(s.get(), topic, &qos)) {
    sent.push_back(topic);
    mqtt_subscription_mark_sent(s.get(), topic);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), sent);
  // qos holds the value of the last entry handed out, "c", added with QoS 1.
  EXPECT_EQ(1u, qos);
  EXPECT_EQ(2u, mqtt_subscription_count(s.get()));
  /* A new link sends everything again. */
  mqtt_subscription_begin_replay(s.get());
  // A new replay clears the sent marks, so the first entry, "a", comes first again.
  ASSERT_TRUE(mqtt_subscription_next_unsent(s.get(), topic, &qos));
  EXPECT_STREQ("a", topic);
}

}  // namespace
