/*
 * Event processor against real peers: the SDK logged in to mosquitto and the
 * cloud simulator (buckets, event reports), pictures uploaded over HTTPS to
 * nginx behind the simulator's signature check. Checked: reports with and
 * without pictures, the end that comes before the picture bucket, the queue
 * of pictures, three failed uploads, a channel without plans, duplicate ids
 * and the release that cancels open events.
 */
#include "cloud_storage/cs_event_processor.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/object_store_fixture.h"
#include "core/cloud_session.h"

namespace {

using cloud_session::lines;
using cloud_session::run_on_loop;
using cloud_session::wait_until;
using namespace std::chrono_literals;

/* One "vodEventReport" the simulator received. */
struct EventReport {
  // event_id from params.eventId ("" when not a string); thumbnail is filled only when present as
  // a string.
  std::string event_id, thumbnail;
  // has_thumbnail is true even for an empty thumbnail string; has_size is whether imageSizeKB is
  // present; is_static whether isStaticEvent is true.
  bool has_thumbnail = false, has_size = false, is_static = false;
  int64_t start_s = 0, end_s = 0;
};

// One result callback, copied by Relay.
struct Result {
  uint8_t channel_id;
  uint32_t event_id;
  int report_code, picture_code;
};

class CsEventProcessorTest : public cloud_session::CloudSessionTest {
 protected:
  // The object store is started once for the suite, with the suite's CA and simulator.
  static void SetUpTestSuite() {
    CloudSessionTest::SetUpTestSuite();
    store_ = new zr_test::ObjectStore();
    std::string error;
    ASSERT_TRUE(store_->start(*ca_, *sim_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    CloudSessionTest::TearDownTestSuite();
  }

  void SetUp() override {
    CloudSessionTest::SetUp();
    // Clears the simulator's storage records and any fault left by an earlier test.
    control("POST", "/_test/storage/reset");
    control("POST", "/_test/storage/fault", R"({"mode":"none"})");
    login();
    // Channel 0 in use with an event video plan; PictureFailuresAndMissingPlansStillReport changes
    // the plan to none.
    channel_.channel_id = 0;
    channel_.in_use = 1;
    channel_.video_plan_type = CS_PLAN_EVENT;
    // The signaling and the processor are created on the loop; the processor gets the channel and
    // the signaling.
    run_on_loop([&] {
      sig_ = cs_signaling_alloc();
      proc_ = cs_event_processor_alloc(&channel_, sig_);
    });
    ASSERT_NE(nullptr, proc_);
    // Waits for the camstream subscription before tests send requests.
    ASSERT_TRUE(lines().wait_count("|-subscribed: topic=$camstream/down/service/", 1)) << lines().all();
  }
  void TearDown() override {
    control("POST", "/_test/storage/fault", R"({"mode":"none"})");
    // The processor is released before the signaling it was given.
    Release();
    run_on_loop([&] { cs_signaling_unref(sig_); });
    CloudSessionTest::TearDown();
  }

  void Release() {
    // Released on the loop; proc_ is nulled so the helpers use no released processor.
    run_on_loop([&] {
      cs_event_processor_unref(proc_);
      proc_ = nullptr;
    });
  }

  // Runs on the loop; user is the fixture, so results_ is only touched on that thread.
  static void Relay(uint8_t channel_id, const zr_iot_cloud_storage_event_result* r, void* user) {
    static_cast<CsEventProcessorTest*>(user)->results_.push_back(
        {channel_id, r->event_id, r->report_code, r->picture_code});
  }

  // A picture event points at picture_ with all 2048 bytes; every event carries data "motion".
  zr_iot_cloud_storage_event Event(uint32_t id, bool picture) {
    zr_iot_cloud_storage_event e{};
    e.event_id = id;
    if (picture) {
      e.picture_data = picture_;
      e.picture_size = sizeof picture_;
    }
    e.data = "motion";
    return e;
  }

  int Begin(uint32_t id, bool picture) {
    // -99 is what a helper returns if the loop task did not set rc; otherwise the processor's
    // return code.
    int rc = -99;
    zr_iot_cloud_storage_event e = Event(id, picture);
    run_on_loop([&] { rc = cs_process_begin_event(proc_, &e, Relay, this); });
    return rc;
  }
  int End(uint32_t id) {
    int rc = -99;
    run_on_loop([&] { rc = cs_process_end_event(proc_, id, Relay, this); });
    return rc;
  }
  int Snapshot(uint32_t id, bool picture) {
    int rc = -99;
    zr_iot_cloud_storage_event e = Event(id, picture);
    run_on_loop([&] { rc = cs_process_snapshot_event(proc_, &e, Relay, this); });
    return rc;
  }

  /* Results so far, read on the loop. */
  std::vector<Result> Results() {
    std::vector<Result> out;
    // Copied on the loop, since results_ is only written there.
    run_on_loop([&] { out = results_; });
    return out;
  }
  bool WaitResults(size_t n) {
    // Up to 30 s, as results wait for uploads over HTTPS and their retries.
    return wait_until([&] { return Results().size() >= n; }, 30s);
  }

  /* Bodies of the requests of a method the simulator received. */
  static std::vector<const cJSON*> Bodies(const cJSON* state, const std::string& method) {
    // The pointers point into state, so they are valid only until state is deleted, as Requests
    // and Reports do after use.
    std::vector<const cJSON*> out;
    const cJSON* m;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(state, "messages")) {
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(m, "body");
      const cJSON* name = cJSON_GetObjectItemCaseSensitive(body, "method");
      if (cJSON_IsString(name) && method == name->valuestring) out.push_back(body);
    }
    return out;
  }
  static size_t Requests(const std::string& method) {
    cJSON* root = cJSON_Parse(sim_control_get("/_test/storage").c_str());
    size_t n = Bodies(root, method).size();
    cJSON_Delete(root);
    return n;
  }

  static std::vector<EventReport> Reports() {
    std::vector<EventReport> out;
    cJSON* root = cJSON_Parse(sim_control_get("/_test/storage").c_str());
    for (const cJSON* body : Bodies(root, "vodEventReport")) {
      const cJSON* p = cJSON_GetObjectItemCaseSensitive(body, "params");
      EventReport r;
      const cJSON* v = cJSON_GetObjectItemCaseSensitive(p, "eventId");
      r.event_id = cJSON_IsString(v) ? v->valuestring : "";
      v = cJSON_GetObjectItemCaseSensitive(p, "thumbnail");
      r.has_thumbnail = cJSON_IsString(v);
      if (r.has_thumbnail) r.thumbnail = v->valuestring;
      r.has_size = cJSON_HasObjectItem(p, "imageSizeKB");
      r.is_static = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(p, "isStaticEvent"));
      out.push_back(r);
    }
    cJSON_Delete(root);
    return out;
  }

  static inline zr_test::ObjectStore* store_ = nullptr;
  cs_channel_context channel_{};
  cs_signaling* sig_ = nullptr;
  cs_event_processor* proc_ = nullptr;
  std::vector<Result> results_; /* loop thread */
  // 2048 bytes, the first four set and the rest zero; the uploaded object must equal them byte for
  // byte.
  uint8_t picture_[2048] = {0xFF, 0xD8, 0xFF, 0xE0};
};

TEST_F(CsEventProcessorTest, EventWithoutPictureIsReportedAtItsEnd) {
  // An event without picture is opened; nothing is reported until its end.
  ASSERT_EQ(0, Begin(7, false));
  run_on_loop([&] { EXPECT_TRUE(cs_event_processor_has_active_event(proc_)); });
  // The same id while the event is open is refused with -1.
  EXPECT_EQ(-1, Begin(7, false));  // duplicate while open
  EXPECT_TRUE(Reports().empty());
  ASSERT_EQ(0, End(7));
  // A second end of the same id gives -103.
  EXPECT_EQ(-103, End(7));
  ASSERT_TRUE(WaitResults(1)) << lines().all();
  auto results = Results();
  EXPECT_EQ(7u, results[0].event_id);
  EXPECT_EQ(0, results[0].report_code);
  EXPECT_EQ(0, results[0].picture_code);
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  // The report's eventId is built from the event's id, here 7.
  EXPECT_EQ("_sys_id7_data", reports[0].event_id);
  // Without a picture the report still carries a thumbnail, as an empty string, and no image size.
  EXPECT_TRUE(reports[0].has_thumbnail);
  EXPECT_EQ("", reports[0].thumbnail);
  EXPECT_FALSE(reports[0].has_size);
  EXPECT_FALSE(reports[0].is_static);
  run_on_loop([&] { EXPECT_EQ(0, cs_event_processor_event_count(proc_)); });
}

TEST_F(CsEventProcessorTest, EndBeforeTheBucketWaitsForThePicture) {
  // The bucket request is delayed 500 ms, so the end comes before it and the report waits for the
  // picture.
  control("POST", "/_test/storage", R"({"delay_ms":{"createVodUpload":500}})");
  ASSERT_EQ(0, Begin(1, true));
  ASSERT_EQ(0, End(1));
  // The wait is logged once for the channel and event.
  EXPECT_EQ(1u, lines().count("wait begin|channel_id:0|event_id:1"));
  ASSERT_TRUE(WaitResults(1)) << lines().all();
  EXPECT_EQ(0, Results()[0].report_code);
  EXPECT_EQ(0, Results()[0].picture_code);
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  // The thumbnail is a path starting with "/events/", and the stored object there holds the
  // picture.
  ASSERT_EQ(0u, reports[0].thumbnail.rfind("/events/", 0)) << reports[0].thumbnail;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(picture_), sizeof picture_), store_->object(reports[0].thumbnail));
  // A second picture uses the cached bucket: no new request.
  ASSERT_EQ(0, Begin(2, true));
  ASSERT_EQ(0, End(2));
  ASSERT_TRUE(WaitResults(2)) << lines().all();
  EXPECT_EQ(0, Results()[1].picture_code);
  // The second picture uses the cached bucket: createVodUpload was requested only once.
  EXPECT_EQ(1u, Requests("createVodUpload"));
}

TEST_F(CsEventProcessorTest, SnapshotsWaitTheirTurnForUpload) {
  ASSERT_EQ(0, Snapshot(11, true));
  // The second snapshot waits behind the first upload; the next task is started once.
  ASSERT_EQ(0, Snapshot(12, true));
  ASSERT_TRUE(WaitResults(2)) << lines().all();
  EXPECT_EQ(1u, lines().count("_execute_next_pic_upload_task"));
  auto results = Results();
  // Results come in the order the snapshots were given.
  EXPECT_EQ(11u, results[0].event_id);
  EXPECT_EQ(12u, results[1].event_id);
  auto reports = Reports();
  ASSERT_EQ(2u, reports.size());
  for (const auto& r : reports) {
    // Snapshots are reported as static, with an image size and an uploaded thumbnail.
    EXPECT_TRUE(r.is_static);
    EXPECT_TRUE(r.has_size);
    EXPECT_TRUE(store_->has_object(r.thumbnail)) << r.thumbnail;
  }
  for (const auto& r : results) EXPECT_EQ(0, r.report_code + r.picture_code);
}

TEST_F(CsEventProcessorTest, PictureFailuresAndMissingPlansStillReport) {
  // Every upload answers 500, so the picture of event 21 fails.
  control("POST", "/_test/storage/fault", R"({"mode":"status","status":500})");
  ASSERT_EQ(0, Begin(21, true));
  ASSERT_EQ(0, End(21));
  ASSERT_TRUE(WaitResults(1)) << lines().all();
  // Two attempts are logged, then one exhaustion line; the event is still reported with
  // report_code 0 and picture_code -105.
  EXPECT_EQ(1u, lines().count("pic upload retry exhausted|event_id:21|type:duration|file:"));
  EXPECT_EQ(2u, lines().count("|event_id:21|attempt:"));
  EXPECT_EQ(0, Results()[0].report_code);
  EXPECT_EQ(-105, Results()[0].picture_code);
  // No plan at all: the snapshot is reported without picture.
  run_on_loop([&] { channel_.video_plan_type = CS_PLAN_NONE; });
  ASSERT_EQ(0, Snapshot(22, true));
  // Without a plan the snapshot is logged as not supported and reported without picture; a begin
  // event is refused with -3.
  EXPECT_EQ(1u, lines().count(" notsupported|channel_id:0|event_id:22|video_plan_type:1|img_plan:0"));
  EXPECT_EQ(-3, Begin(23, false));
  ASSERT_TRUE(WaitResults(2)) << lines().all();
  EXPECT_EQ(0, Results()[1].report_code);
  EXPECT_EQ(-105, Results()[1].picture_code);
  auto reports = Reports();
  ASSERT_EQ(2u, reports.size());
  for (const auto& r : reports) {
    // Neither report has a thumbnail or an image size.
    EXPECT_FALSE(r.has_thumbnail);
    EXPECT_FALSE(r.has_size);
  }
}

TEST_F(CsEventProcessorTest, AFailedReportGivesMinus104) {
  // The report request answers 500, which the result gives as report_code -104; without picture,
  // picture_code is 0.
  control("POST", "/_test/storage", R"({"codes":{"vodEventReport":500}})");
  ASSERT_EQ(0, Snapshot(31, false));
  ASSERT_TRUE(WaitResults(1)) << lines().all();
  EXPECT_EQ(-104, Results()[0].report_code);
  EXPECT_EQ(0, Results()[0].picture_code);
}

TEST_F(CsEventProcessorTest, ReleaseCancelsOpenEventsOnce) {
  // The bucket request is never answered, so event 42 keeps waiting for it.
  control("POST", "/_test/storage", R"({"silent":["createVodUpload"]})");
  ASSERT_EQ(0, Begin(41, false));
  ASSERT_EQ(0, Begin(42, true));  // its bucket never comes
  // The release cancels both open events at once, so the results are there right after it.
  Release();
  auto results = Results();
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(41u, results[0].event_id);
  // A cancelled event gets report_code -106, and the one whose picture was pending also gets
  // picture_code -105.
  EXPECT_EQ(-106, results[0].report_code);
  EXPECT_EQ(0, results[0].picture_code);
  EXPECT_EQ(42u, results[1].event_id);
  EXPECT_EQ(-106, results[1].report_code);
  EXPECT_EQ(-105, results[1].picture_code);
  // Each cancellation is logged; the text matches both ids 41 and 42.
  EXPECT_EQ(2u, lines().count("cancel event|channel_id:0|event_id:4"));
  // The signaling fails the silent request at its release; nothing more comes.
  run_on_loop([&] {
    // Releasing the signaling fails the unanswered bucket request; no further result reaches the
    // released processor.
    cs_signaling_unref(sig_);
    sig_ = nullptr;
  });
  run_on_loop([] {});
  EXPECT_EQ(2u, Results().size());
}

}  // namespace
