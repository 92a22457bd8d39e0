/*
 * Cloud storage API against real peers: the SDK logged in to mosquitto and
 * the cloud simulator (plans, pushes, buckets, reports), segments and
 * pictures uploaded to nginx, frames of an x264 clip pushed into channel 0.
 * Checked: the plans reply, plan-change pushes that start recording, the
 * plan checks of the calls, how events and continuous recording share the
 * worker, the blocking stop, and deinit with open events.
 */
#include "zr_iot_cloud_storage.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/media_clips.h"
#include "common/object_store_fixture.h"
#include "common/temp_dir.h"
#include "core/cloud_session.h"
#include "zr_iot_av_channel.h"

namespace {

using cloud_session::lines;
using cloud_session::run_on_loop;
using cloud_session::wait_until;
using namespace std::chrono_literals;

/* What the module told the application. */
struct Seen {
  // Every callback and every reader takes mu, so the module's callbacks can append to the three
  // vectors while the test thread copies them.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> inits;
  std::vector<std::pair<int, int>> plans; /* channel, plan */
  std::vector<zr_iot_cloud_storage_event_result> events;
};
// A function-local static, so the plain C callbacks, which get no user pointer, all reach the same
// record; SetUp empties it before each test.
Seen& seen() {
  static Seen s;
  return s;
}

// A null message is stored as "(null)" so tests can compare strings; PlansReplyKeepsFourChannels
// expects that value on a successful init.
void on_init_result(int code, const char* message) {
  std::lock_guard<std::mutex> g(seen().mu);
  seen().inits.emplace_back(code, message ? message : "(null)");
}
// Keeps each (channel, plan) pair in arrival order and always returns 0.
int on_plan_changed(uint8_t channel_id, int plan) {
  std::lock_guard<std::mutex> g(seen().mu);
  seen().plans.emplace_back(channel_id, plan);
  return 0;
}
// Copies the result by value, so the record does not depend on the pointer after the callback
// returns.
void on_event_result(uint8_t, const zr_iot_cloud_storage_event_result* r) {
  std::lock_guard<std::mutex> g(seen().mu);
  seen().events.push_back(*r);
}

class CloudStorageTest : public cloud_session::CloudSessionTest {
 protected:
  // The base suite setup runs first because the object store is started against its ca_ and sim_.
  // Then an 8 s clip is encoded: 25 fps × 8 s gives 200 frames, and the 50 is a key frame every 50
  // frames, which is every 2 s.
  static void SetUpTestSuite() {
    CloudSessionTest::SetUpTestSuite();
    store_ = new zr_test::ObjectStore();
    std::string error;
    ASSERT_TRUE(store_->start(*ca_, *sim_, &error)) << error;
    clip_dir_ = new zr_test::TempDir();
    // 8 s of 320x180 at 25 fps with a key frame every 2 s.
    ASSERT_TRUE(zr_test::EncodeVideoClip(clip_dir_->file("clip.h264"), false, 320, 180, 25, 50, 8));
    // The clip's access units stay in memory for the whole suite; Push indexes into them.
    clip_ = new std::vector<zr_test::AccessUnit>(
        zr_test::SplitAccessUnits(zr_test::ReadBytes(clip_dir_->file("clip.h264")), false, 25));
  }
  // Frees in the reverse order of creation and tears down the base suite last.
  static void TearDownTestSuite() {
    delete clip_;
    delete clip_dir_;
    delete store_;
    CloudSessionTest::TearDownTestSuite();
  }

  // Each test starts with empty callback records, a reset simulator storage state, a fresh login
  // and channel 0 created anew; Init waits for exactly one init result, so the records must be
  // empty first.
  void SetUp() override {
    CloudSessionTest::SetUp();
    {
      std::lock_guard<std::mutex> g(seen().mu);
      seen().inits.clear();
      seen().plans.clear();
      seen().events.clear();
    }
    control("POST", "/_test/storage/reset");
    login();
    channel_ = zr_iot_create_video_channel(0, 0);
    ASSERT_NE(nullptr, channel_);
  }
  // Deinit comes first, then the empty run_on_loop serves as a barrier: work queued on the loop by
  // deinit runs before the channel is destroyed. channel_ can be null when the SDK's own deinit
  // already ended it.
  void TearDown() override {
    zr_iot_cloud_storage_deinit();
    run_on_loop([] {});
    if (channel_) zr_iot_destroy_video_channel(channel_);
    CloudSessionTest::TearDown();
  }

  /* Sets the simulator's plans and starts the module; waits for its result. */
  void Init(const std::string& plans, int expected = 0) {
    // The plans are set in the simulator before init, so the module's plans reply carries them;
    // the config holds the init-result, event-result and plan-change callbacks in that order.
    control("POST", "/_test/storage", "{\"plans\":" + plans + "}");
    zr_iot_cloud_storage_config config{on_init_result, on_event_result, on_plan_changed};
    ASSERT_EQ(0, zr_iot_cloud_storage_init(&config));
    ASSERT_TRUE(wait_until([] { return Inits().size() == 1; })) << lines().all();
    EXPECT_EQ(expected, Inits()[0].first);
  }
  // The accessors return copies under the lock, so tests iterate and index without holding mu
  // while callbacks keep appending.
  static std::vector<std::pair<int, std::string>> Inits() {
    std::lock_guard<std::mutex> g(seen().mu);
    return seen().inits;
  }
  static std::vector<std::pair<int, int>> Plans() {
    std::lock_guard<std::mutex> g(seen().mu);
    return seen().plans;
  }
  static std::vector<zr_iot_cloud_storage_event_result> Events() {
    std::lock_guard<std::mutex> g(seen().mu);
    return seen().events;
  }

  // Has the simulator push a plan change to this device, named by the broker's product id and
  // device name; params is inserted as raw JSON text.
  void PushPlan(const std::string& params) {
    const auto& d = broker_->device();
    control("POST", "/_test/storage/push",
            "{\"product_id\":\"" + d.product_id + "\",\"device_name\":\"" + d.device_name + "\",\"params\":" + params +
                "}");
  }

  /* Pushes the clip's frames [from, to), 5 ms apart. */
  void Push(size_t from, size_t to, uint64_t offset_ms = 0) {
    // i wraps modulo the clip size, so a range past 200 replays the clip; offset_ms shifts every
    // timestamp. With the 5 ms pause, Push(0, 50) takes about 250 ms.
    for (size_t i = from; i < to; ++i) {
      const auto& u = (*clip_)[i % clip_->size()];
      av_video_frame_t f{1, u.key ? 1 : 0, 0, 320, 180, u.data.data(), static_cast<uint32_t>(u.data.size()),
                         u.ts_ms + offset_ms};
      // An ASSERT here only returns from Push; the calling test goes on unless the caller checks
      // for the fatal failure.
      ASSERT_EQ(0, zr_iot_push_video_frame(channel_, &f));
      std::this_thread::sleep_for(5ms);
    }
  }

  /* Records 2 s on the full-time channel 0, then stops it on *stopper (its
   * result in *result) and returns once the worker's stop is under way; the
   * stop waits for its final report, which the cloud answers 1 s late. */
  struct Joined {  // a thread joined however the test ends
    // Destroying a joinable std::thread calls std::terminate, so the destructor joins the thread
    // even when an ASSERT leaves the test early.
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  };
  // Uses a full-time plan (type 1) and waits for the first ready segment before pushing 2 s of
  // frames. It sets the 1000 ms report delay before launching the stop, so the stop's final report
  // is answered late. Callers wrap it in ASSERT_NO_FATAL_FAILURE because its ASSERTs only return
  // from this helper.
  void RecordThenStopSlowly(Joined* stopper, int* result) {
    Init(R"([{"channelId":0,"status":1,"type":1}])");
    ASSERT_EQ(0, zr_iot_cloud_storage_start_continuous_recording(0));
    ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
    Push(0, 50);
    control("POST", "/_test/storage", R"({"delay_ms":{"vodCloudStorageReport":1000}})");
    // result points into the caller's frame. Callers declare that int before the Joined, so the
    // thread is joined before the int goes out of scope. Read it only after the join.
    stopper->t = std::thread([result] { *result = zr_iot_cloud_storage_stop_continuous_recording(0); });
    // Returns while the stop is blocked on its delayed report, so the caller acts during the stop.
    ASSERT_TRUE(lines().wait_count("|cs_worker_thread_stop|-channel_id:0", 1)) << lines().all();
  }

  /* "isFinalSegment" of each segment report with "uploadStatus" success. */
  static std::vector<std::string> FinalFlags() {
    std::vector<std::string> out;
    // Walks the simulator's message log in order. If parsing fails, root is null, cJSON's lookups
    // yield null, the loop body never runs and the result is empty; cJSON_Delete accepts null.
    cJSON* root = cJSON_Parse(sim_control_get("/_test/storage").c_str());
    const cJSON* m;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root, "messages")) {
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(m, "body");
      const cJSON* method = cJSON_GetObjectItemCaseSensitive(body, "method");
      if (!cJSON_IsString(method) || std::string(method->valuestring) != "vodCloudStorageReport") continue;
      const cJSON* p = cJSON_GetObjectItemCaseSensitive(body, "params");
      const cJSON* status = cJSON_GetObjectItemCaseSensitive(p, "uploadStatus");
      const cJSON* final_flag = cJSON_GetObjectItemCaseSensitive(p, "isFinalSegment");
      // Reports whose upload failed, or whose flag is not a string, are skipped.
      if (cJSON_IsString(status) && std::string(status->valuestring) == "success" && cJSON_IsString(final_flag)) {
        out.emplace_back(final_flag->valuestring);
      }
    }
    cJSON_Delete(root);
    return out;
  }

  // Counts only channel 0's worker stops in the captured log lines.
  static size_t WorkerStops() { return lines().count("|cs_worker_thread_stop|-channel_id:0"); }

  // Suite-wide objects shared by every test, created in SetUpTestSuite and deleted in
  // TearDownTestSuite; channel_ is per test.
  static inline zr_test::ObjectStore* store_ = nullptr;
  static inline zr_test::TempDir* clip_dir_ = nullptr;
  static inline std::vector<zr_test::AccessUnit>* clip_ = nullptr;
  zr_iot_av_channel_t* channel_ = nullptr;
};

// Before Init, the start calls give -4 and the plan type reads unknown. A null config, or one
// without a result callback, gives -3 even then. After Init, another init gives -5, channel 5 and
// a null event give -3, stopping channel 2 that never recorded gives -100, and stopping unknown
// event 99 gives -103.
TEST_F(CloudStorageTest, RefusesBadCallsAndCallsBeforeInit) {
  zr_iot_cloud_storage_event event{};
  EXPECT_EQ(-4, zr_iot_cloud_storage_start_continuous_recording(0));
  EXPECT_EQ(-4, zr_iot_cloud_storage_report_event_snapshot(0, &event));
  EXPECT_EQ(ZR_CS_PLAN_UNKNOWN, zr_iot_cloud_storage_get_plan_type(0));
  EXPECT_EQ(-3, zr_iot_cloud_storage_init(nullptr));
  zr_iot_cloud_storage_config no_result{nullptr, on_event_result, on_plan_changed};
  EXPECT_EQ(-3, zr_iot_cloud_storage_init(&no_result));
  Init(R"([{"channelId":0,"status":1,"type":2,"imageStatus":0}])");
  zr_iot_cloud_storage_config config{on_init_result, nullptr, nullptr};
  EXPECT_EQ(-5, zr_iot_cloud_storage_init(&config));
  EXPECT_EQ(-3, zr_iot_cloud_storage_start_continuous_recording(5));
  EXPECT_EQ(-3, zr_iot_cloud_storage_start_event_recording(0, nullptr));
  EXPECT_EQ(-100, zr_iot_cloud_storage_stop_continuous_recording(2));
  EXPECT_EQ(-103, zr_iot_cloud_storage_stop_event_recording(0, 99));
}

// The first case lists six channels, but only four are kept. Channels 0 to 3 read 2, 3, 4 and 1
// from their status, type and imageStatus. Channel 4 is dropped and reads 0, the same as every
// channel in the empty list.
TEST_F(CloudStorageTest, PlansReplyKeepsFourChannels) {
  struct Case {
    const char* plans;
    std::vector<int> expected; /* plan types of channels 0..4 */
  } cases[] = {
      {R"([{"channelId":0,"status":1,"type":1,"imageStatus":1},{"channelId":1,"status":1,"type":2},)"
       R"({"channelId":2,"status":0,"imageStatus":1},{"channelId":3,"status":0},)"
       R"({"channelId":4,"status":1,"type":1},{"channelId":5,"status":1,"type":1}])",
       {2, 3, 4, 1, 0}},
      {"[]", {0, 0, 0, 0, 0}},
  };
  // Each case deinits, drains the loop and clears the init results, so the next Init again waits
  // for a single result. The lock_guard holds mu to the end of the loop body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plans);
    Init(c.plans);
    EXPECT_EQ("(null)", Inits()[0].second);
    for (uint8_t ch = 0; ch <= 4; ++ch) EXPECT_EQ(c.expected[ch], zr_iot_cloud_storage_get_plan_type(ch)) << +ch;
    zr_iot_cloud_storage_deinit();
    run_on_loop([] {});
    std::lock_guard<std::mutex> g(seen().mu);
    seen().inits.clear();
  }
  // Only the first case exceeds the limit, so the warning appears once for the two cases.
  EXPECT_EQ(1u, lines().count("plan_count exceeds max|count:6|max:4"));
  EXPECT_TRUE(Plans().empty());  // a reply changes no plan by itself
}

// A push for a channel missing from the plans reply both reports FULLTIME and starts recording,
// with no start call from the test.
TEST_F(CloudStorageTest, FullTimePushForAnUnknownChannelRecords) {
  Init("[]");
  PushPlan(R"({"channelId":0,"packageType":"video","status":1,"type":1})");
  ASSERT_TRUE(wait_until([] { return Plans().size() == 1; })) << lines().all();
  EXPECT_EQ((std::pair<int, int>(0, ZR_CS_PLAN_FULLTIME)), Plans()[0]);
  EXPECT_EQ(ZR_CS_PLAN_FULLTIME, zr_iot_cloud_storage_get_plan_type(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  // The plan ends: recording stops by itself, and the change is told.
  PushPlan(R"({"channelId":0,"packageType":"video","status":0})");
  ASSERT_TRUE(wait_until([] { return Plans().size() == 2; })) << lines().all();
  EXPECT_EQ((std::pair<int, int>(0, ZR_CS_PLAN_NONE)), Plans()[1]);
  EXPECT_EQ(1u, lines().count("stop worker thread|channel_id:0"));
  ASSERT_TRUE(lines().wait_count("|notify_stop_worker_thread_result|-success|state:", 1)) << lines().all();
  // A picture plan on a channel without video plan.
  PushPlan(R"({"channelId":0,"packageType":"image","status":1,"type":1})");
  ASSERT_TRUE(wait_until([] { return Plans().size() == 3; })) << lines().all();
  EXPECT_EQ((std::pair<int, int>(0, ZR_CS_PLAN_IMAGE_ONLY)), Plans()[2]);
}

// The segment report has to be in flight, so deinit lands while the worker waits on the delayed
// final report.
TEST_F(CloudStorageTest, DeinitWhileThePlanEndStopsTheWorkerFreesEverything) {
  Init("[]");
  PushPlan(R"({"channelId":0,"packageType":"video","status":1,"type":1})");
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  zr_iot_cloud_storage_event event{};
  event.event_id = 3;
  ASSERT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &event));
  Push(0, 60);
  /* The stop waits for its final report, answered late. */
  control("POST", "/_test/storage", R"({"delay_ms":{"vodCloudStorageReport":1000}})");
  PushPlan(R"({"channelId":0,"packageType":"video","status":0})");
  ASSERT_TRUE(lines().wait_count("|_do_report_media_segment|-channel_id:0|name:", 1)) << lines().all();
  /* The worker goes down mid-stop: everything is freed (the leak check at
   * exit sees what would be left) and the open event is answered once. */
  ASSERT_EQ(0, zr_iot_cloud_storage_deinit());
  run_on_loop([] {});
  // State 3 is the worker's state at destruction; no stop success is told, and event 3 gets -106.
  EXPECT_EQ(1u, lines().count("destroy while state:3")) << lines().all();
  EXPECT_EQ(0u, lines().count("|notify_stop_worker_thread_result|-success|state:"));
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(-106, Events()[0].report_code);
}

// The stop thread is blocked on the delayed report when deinit runs. Deinit answers it with 0, so
// join returns.
TEST_F(CloudStorageTest, DeinitReleasesAStopThatWaitsForItsWorker) {
  int stopped = -99;
  Joined stopper;
  ASSERT_NO_FATAL_FAILURE(RecordThenStopSlowly(&stopper, &stopped));
  ASSERT_TRUE(lines().wait_count("|_do_report_media_segment|-channel_id:0|name:", 1)) << lines().all();
  ASSERT_EQ(0, zr_iot_cloud_storage_deinit());
  stopper.t.join();  // answered by the deinit, once
  EXPECT_EQ(0, stopped);
  EXPECT_EQ(1u, lines().count("destroy while state:3"));
}

// The event start is accepted during the stop, and the log records a start after stop with
// pre_offset_s 0.
TEST_F(CloudStorageTest, EventStartedWhileTheWorkerStopsGetsItsVideo) {
  int stopped = -99;
  Joined stopper;
  ASSERT_NO_FATAL_FAILURE(RecordThenStopSlowly(&stopper, &stopped));
  zr_iot_cloud_storage_event event{};
  event.event_id = 7;
  EXPECT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &event));
  stopper.t.join();
  EXPECT_EQ(0, stopped);
  EXPECT_EQ(1u, lines().count("start after stop|channel_id:0|pre_offset_s:0"));
  /* Once stopped, the worker records again for the event. */
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 2)) << lines().all();
  // Clears the report delay so the second worker run reports without waiting.
  control("POST", "/_test/storage", R"({"delay_ms":{"vodCloudStorageReport":0}})");
  Push(50, 150);
  ASSERT_EQ(0, zr_iot_cloud_storage_stop_event_recording(0, 7));
  // Two worker runs, the stopped continuous one and the event's one, each end with a final report
  // flagged "true".
  EXPECT_EQ(2u, WorkerStops());
  EXPECT_EQ(std::vector<std::string>({"true", "true"}), FinalFlags());
  ASSERT_TRUE(wait_until([] { return Events().size() == 1; })) << lines().all();
  EXPECT_EQ(0, Events()[0].report_code);
}

/* The application stops the SDK with recording and an event still open: the
 * SDK stops the module (the event answered once), and the module starts
 * afresh on the SDK started again. */
TEST_F(CloudStorageTest, SdkDeinitEndsTheModule) {
  // Recording and event 4 are open when zr_iot_deinit runs. The module is then uninitialized: -4,
  // plan unknown, event answered with -106. channel_ is nulled so TearDown does not destroy it
  // again.
  Init(R"([{"channelId":0,"status":1,"type":1}])");
  ASSERT_EQ(0, zr_iot_cloud_storage_start_continuous_recording(0));
  zr_iot_cloud_storage_event event{};
  event.event_id = 4;
  ASSERT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &event));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  ASSERT_EQ(0, zr_iot_deinit());
  channel_ = nullptr;  // the SDK's deinit ended the channels
  EXPECT_EQ(1u, lines().count("deinit: cloud storage was still initialized, stopped"));
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(-106, Events()[0].report_code);
  EXPECT_EQ(ZR_CS_PLAN_UNKNOWN, zr_iot_cloud_storage_get_plan_type(0));
  EXPECT_EQ(-4, zr_iot_cloud_storage_start_continuous_recording(0));
  {
    std::lock_guard<std::mutex> g(seen().mu);
    seen().inits.clear();
  }
  // Repeats the base setup and login by hand. The init results were cleared first, so Init's wait
  // for one result holds.
  CloudSessionTest::SetUp();
  login();
  Init(R"([{"channelId":0,"status":1,"type":1}])");
  EXPECT_EQ(ZR_CS_PLAN_FULLTIME, zr_iot_cloud_storage_get_plan_type(0));
}

// Type 2 on channel 0 refuses continuous recording. Channel 1, with status 0 and only an image
// plan, refuses both kinds. No worker is started.
TEST_F(CloudStorageTest, CallsThePlanDoesNotAllowGetMinus102) {
  Init(R"([{"channelId":0,"status":1,"type":2},{"channelId":1,"status":0,"imageStatus":1}])");
  zr_iot_cloud_storage_event event{};
  event.event_id = 1;
  EXPECT_EQ(-102, zr_iot_cloud_storage_start_continuous_recording(0));
  EXPECT_EQ(-102, zr_iot_cloud_storage_start_continuous_recording(1));
  EXPECT_EQ(-102, zr_iot_cloud_storage_start_event_recording(1, &event));
  EXPECT_EQ(0u, lines().count("cs_worker_thread_start"));
}

// Under continuous recording, an event uses the running worker. A second start with the open id 5
// gives -1, and stopping the event stops no worker.
TEST_F(CloudStorageTest, EventsDuringContinuousRecordingLeaveTheWorker) {
  Init(R"([{"channelId":0,"status":1,"type":1}])");
  ASSERT_EQ(0, zr_iot_cloud_storage_start_continuous_recording(0));
  zr_iot_cloud_storage_event event{};
  event.event_id = 5;
  ASSERT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &event));
  EXPECT_EQ(-1, zr_iot_cloud_storage_start_event_recording(0, &event));  // still open
  ASSERT_EQ(0, zr_iot_cloud_storage_stop_event_recording(0, 5));
  EXPECT_EQ(0u, WorkerStops());
  ASSERT_TRUE(wait_until([] { return Events().size() == 1; })) << lines().all();
  EXPECT_EQ(0, Events()[0].report_code);
  Push(0, 100);
  ASSERT_EQ(0, zr_iot_cloud_storage_stop_continuous_recording(0));
  EXPECT_EQ(1u, WorkerStops());
  EXPECT_EQ("true", FinalFlags().back());
  // The worker has already stopped, so this returns 0 at once. Channel 2 in
  // RefusesBadCallsAndCallsBeforeInit never recorded and gave -100.
  EXPECT_EQ(0, zr_iot_cloud_storage_stop_continuous_recording(0));  // nothing runs: at once
}

// With plan type 2, frames pushed before any event stay buffered. Event 1 asks for 2 s of
// pre-record, which covers the 50 frames at 25 fps.
TEST_F(CloudStorageTest, LastStopEventWaitsForTheUploads) {
  Init(R"([{"channelId":0,"status":1,"type":2}])");
  Push(0, 50);  // 2 s buffered
  zr_iot_cloud_storage_event a{}, b{};
  a.event_id = 1;
  a.pre_record_s = 2;
  b.event_id = 2;
  ASSERT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &a));
  ASSERT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &b));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Push(50, 150, 0);
  // Closing event 1 leaves the worker running for event 2; only the last stop stops it.
  ASSERT_EQ(0, zr_iot_cloud_storage_stop_event_recording(0, 1));
  EXPECT_EQ(0u, WorkerStops());  // event 2 still open
  ASSERT_EQ(0, zr_iot_cloud_storage_stop_event_recording(0, 2));
  EXPECT_EQ(1u, WorkerStops());
  // Returned only once the final segment was stored and reported.
  std::vector<std::string> finals = FinalFlags();
  ASSERT_FALSE(finals.empty()) << lines().all();
  EXPECT_EQ("true", finals.back());
  ASSERT_TRUE(wait_until([] { return Events().size() == 2; })) << lines().all();
  for (const auto& e : Events()) EXPECT_EQ(0, e.report_code + e.picture_code);
}

// Two open events, 8 and 9, are each answered once with report_code -106 and picture_code 0.
TEST_F(CloudStorageTest, DeinitCancelsOpenEventsOnce) {
  Init(R"([{"channelId":0,"status":1,"type":2}])");
  zr_iot_cloud_storage_event a{}, b{};
  a.event_id = 8;
  b.event_id = 9;
  ASSERT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &a));
  ASSERT_EQ(0, zr_iot_cloud_storage_start_event_recording(0, &b));
  ASSERT_EQ(0, zr_iot_cloud_storage_deinit());
  run_on_loop([] {});
  std::vector<zr_iot_cloud_storage_event_result> events = Events();
  ASSERT_EQ(2u, events.size());
  for (const auto& e : events) {
    EXPECT_EQ(-106, e.report_code);
    EXPECT_EQ(0, e.picture_code);
  }
  // After deinit, stopping event 8 gives -4. After draining the loop, no third result arrives.
  EXPECT_EQ(-4, zr_iot_cloud_storage_stop_event_recording(0, 8));
  run_on_loop([] {});
  EXPECT_EQ(2u, Events().size());
}

}  // namespace
