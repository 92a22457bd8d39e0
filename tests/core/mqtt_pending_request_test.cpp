// The pending-request table: capacity per kind, lookups by packet id,
// time-outs in virtual time and aborts, each request settled exactly once.
#include "core/mqtt_pending_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zr_hal.h"

namespace {

struct Result {
  uint32_t request_id;
  int error;
  std::string message;
};

void record(uint32_t request_id, int error, const char* message, void* user) {
  static_cast<std::vector<Result>*>(user)->push_back({request_id, error, message});
}

struct TableDeleter {
  void operator()(mqtt_pending_request_table* t) const { mqtt_pending_request_free(t); }
};
using Table = std::unique_ptr<mqtt_pending_request_table, TableDeleter>;

// Fills each of the three kinds up to MQTT_PENDING_REQUEST_CAPACITY and expects the next add of
// that kind to fail while the following kind still accepts entries, so capacity is counted per
// kind.
TEST(MqttPendingRequest, TenPerKindAndOnlyKnownKinds) {
  Table t(mqtt_pending_request_alloc());
  ASSERT_TRUE(t);
  for (int type : {MQTT_PENDING_SUBSCRIBE, MQTT_PENDING_UNSUBSCRIBE, MQTT_PENDING_PUBLISH}) {
    for (uint16_t i = 0; i < MQTT_PENDING_REQUEST_CAPACITY; ++i) {
      // Ids are kind*100+i, so ids never repeat across kinds; the checks below on 403 (publish)
      // and 205 (another kind) depend on this formula.
      uint16_t id = static_cast<uint16_t>(type * 100 + i);
      EXPECT_TRUE(mqtt_pending_request_add(t.get(), type, id, id, "t", nullptr, nullptr));
    }
    // Id 999 is not in use, so this failure can only come from the full kind and not from a clash
    // of ids.
    EXPECT_FALSE(mqtt_pending_request_add(t.get(), type, 999, 1, "t", nullptr, nullptr)) << type;
  }
  // Kind values other than the three constants are refused.
  for (int bad : {0, 1, 5}) EXPECT_FALSE(mqtt_pending_request_add(t.get(), bad, 1, 1, "t", nullptr, nullptr));

  // A freed slot is reused, and ids are looked up within their own kind only.
  EXPECT_TRUE(mqtt_pending_request_remove(t.get(), MQTT_PENDING_PUBLISH, 403));
  // The second remove of the same id fails, so remove reports whether it actually took an entry
  // out.
  EXPECT_FALSE(mqtt_pending_request_remove(t.get(), MQTT_PENDING_PUBLISH, 403));
  EXPECT_FALSE(mqtt_pending_request_has_packet_id(t.get(), 403));
  // The remove above freed one publish slot, so this add succeeds; a null topic is accepted and is
  // read back as an empty string.
  EXPECT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_PUBLISH, 7, 77, nullptr, nullptr, nullptr));
  mqtt_pending_request_info info{};
  ASSERT_TRUE(mqtt_pending_request_find(t.get(), MQTT_PENDING_PUBLISH, 7, &info));
  EXPECT_EQ(77u, info.request_id);
  EXPECT_STREQ("", info.topic);
  // Id 7 exists only as a publish, so find matches on both kind and packet id.
  EXPECT_FALSE(mqtt_pending_request_find(t.get(), MQTT_PENDING_SUBSCRIBE, 7, &info));
  // has_packet_id ignores kind: 7 is a publish, while 205 was added under a different kind and is
  // found as well.
  EXPECT_TRUE(mqtt_pending_request_has_packet_id(t.get(), 7));
  EXPECT_TRUE(mqtt_pending_request_has_packet_id(t.get(), 205));
}

// find fills the caller's info struct: id, request id, topic, callback and user pointer all read
// back as given to add.
TEST(MqttPendingRequest, FindCopiesEntryAndCutsLongTopic) {
  Table t(mqtt_pending_request_alloc());
  std::vector<Result> results;
  std::string long_topic(300, 'x');
  ASSERT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_SUBSCRIBE, 42, 4242, long_topic.c_str(), record,
                                       &results));
  mqtt_pending_request_info info{};
  ASSERT_TRUE(mqtt_pending_request_find(t.get(), MQTT_PENDING_SUBSCRIBE, 42, &info));
  EXPECT_EQ(42, info.packet_id);
  EXPECT_EQ(4242u, info.request_id);
  // Of the 300-character topic, only the first 255 characters are kept.
  EXPECT_EQ(std::string(255, 'x'), info.topic);
  EXPECT_EQ(&record, info.callback);
  EXPECT_EQ(&results, info.user_data);
}

// Time here is HAL virtual ticks that the test moves forward itself, so the deadlines are exact.
TEST(MqttPendingRequest, TimeoutsInVirtualTime) {
  Table t(mqtt_pending_request_alloc());
  std::vector<Result> results;
  // With nothing pending there is no deadline, which is reported as 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFu, mqtt_pending_request_next_timeout_ms(t.get(), HAL_GetTicksTimeMs(), 5000));

  ASSERT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_PUBLISH, 1, 11, "a", record, &results));
  // The publish is added at T and the subscribe at T+2000, so now = T+2000.
  HAL_TestAdvanceTicksMs(2000);
  ASSERT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_SUBSCRIBE, 2, 12, "b", record, &results));
  uint64_t now = HAL_GetTicksTimeMs();
  // The oldest entry, the publish, is 2000 ms old, so with a 5000 ms limit 5000-2000 = 3000 ms
  // remain.
  EXPECT_EQ(3000u, mqtt_pending_request_next_timeout_ms(t.get(), now, 5000));
  // A limit of 0 means no deadline even while entries are pending.
  EXPECT_EQ(0xFFFFFFFFu, mqtt_pending_request_next_timeout_ms(t.get(), now, 0));
  // At now+2999 the publish is 4999 ms old, one short of the limit, so nothing expires and no
  // callback runs.
  EXPECT_EQ(0, mqtt_pending_request_check_timeout(t.get(), now + 2999, 5000));
  EXPECT_TRUE(results.empty());

  // Exactly at its age the publish expires; the subscribe 2 s later.
  EXPECT_EQ(1, mqtt_pending_request_check_timeout(t.get(), now + 3000, 5000));
  // At now+3000 the publish is exactly 5000 ms old and expires; check_timeout returns how many
  // entries it settled.
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(11u, results[0].request_id);
  // -107 with "ack timeout" is what a time-out settlement is expected to deliver.
  EXPECT_EQ(-107, results[0].error);
  EXPECT_EQ("ack timeout", results[0].message);
  // At now+6000 the subscribe is 6000 ms old; an overdue entry gives 0 rather than a wrapped
  // negative.
  EXPECT_EQ(0u, mqtt_pending_request_next_timeout_ms(t.get(), now + 6000, 5000));
  EXPECT_EQ(1, mqtt_pending_request_check_timeout(t.get(), now + 6000, 5000));
  EXPECT_EQ(12u, results[1].request_id);
  // Expired entries were removed, so a much later check settles nothing a second time.
  EXPECT_EQ(0, mqtt_pending_request_check_timeout(t.get(), now + 60000, 5000));
  EXPECT_EQ(2u, results.size());
}

// An abort settles every entry once, in scan order, even when a callback adds
// a new request to the table while the abort is running.
struct Reentrant {
  // The table is carried so the callback can add to the same table while abort_all is still
  // walking it.
  mqtt_pending_request_table* table;
  std::vector<Result> results;
};

// Records the settlement, and only for request 1 adds publish id 9 (request 99); request 99 adds
// nothing more, so the chain stops there.
void add_from_callback(uint32_t request_id, int error, const char* message, void* user) {
  auto* r = static_cast<Reentrant*>(user);
  r->results.push_back({request_id, error, message});
  if (request_id == 1) mqtt_pending_request_add(r->table, MQTT_PENDING_PUBLISH, 9, 99, "late", add_from_callback, r);
}

// Requests 3, 2 and 1 are added in that order but are settled as 1, 2, 3, so abort order follows
// the table's scan and not the order of insertion.
TEST(MqttPendingRequest, AbortAllSettlesEachOnceInScanOrder) {
  Table t(mqtt_pending_request_alloc());
  Reentrant r{t.get(), {}};
  ASSERT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_PUBLISH, 3, 3, "p", add_from_callback, &r));
  ASSERT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_UNSUBSCRIBE, 2, 2, "u", add_from_callback, &r));
  ASSERT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_SUBSCRIBE, 1, 1, "s", add_from_callback, &r));
  // An entry without a callback is removed silently, which is why four results are expected from
  // five entries.
  ASSERT_TRUE(mqtt_pending_request_add(t.get(), MQTT_PENDING_SUBSCRIBE, 4, 0, "resub", nullptr, nullptr));
  mqtt_pending_request_abort_all(t.get(), -151, "disconnected");
  ASSERT_EQ(4u, r.results.size());  // the entry added from the callback is aborted as well
  EXPECT_EQ(1u, r.results[0].request_id);
  EXPECT_EQ(2u, r.results[1].request_id);
  EXPECT_EQ(3u, r.results[2].request_id);
  // The entry added during the abort is settled after every entry that was already there.
  EXPECT_EQ(99u, r.results[3].request_id);
  for (const auto& res : r.results) {
    EXPECT_EQ(-151, res.error);
    EXPECT_EQ("disconnected", res.message);
  }
  // After the abort, no id of any kind remains, including the entry that had no callback.
  for (uint16_t id : {1, 2, 3, 4, 9}) EXPECT_FALSE(mqtt_pending_request_has_packet_id(t.get(), id)) << id;
  // Aborting an empty table calls nothing, even with a null message.
  mqtt_pending_request_abort_all(t.get(), -1, nullptr);
  EXPECT_EQ(4u, r.results.size());
}

}  // namespace
