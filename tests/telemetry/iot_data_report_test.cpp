/*
 * Runs iot_data_report end to end against the cloud simulator's metric service over HTTPS. Each
 * test gets its own ReportLoop, on which configuration and data report are initialised; metrics
 * are recorded with iot_data_report_record_int and flushed. The test then reads back what the
 * simulator decoded through its /_test/metrics control endpoint. Virtual ticks from
 * HAL_TestAdvanceTicksMs drive the flush timer, and /_test/metrics/fail injects error statuses to
 * exercise retries, drops, the item bound, bundle eviction, records from other threads and uninit
 * during an open upload. Every module call runs on the loop thread through run or wait_on_loop.
 */
#include "telemetry/iot_data_report.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cloudsim_fixture.h"
#include "common/run_on_loop.h"
#include "core/iot_config.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

using namespace std::chrono_literals;

// Appended to the simulator's HTTPS base URL and exported as ZR_IOT_METRIC_URL before init.
constexpr const char* kPath = "/access_v1.http_service/HttpCurveReportRpc";

/* A loop of the test's own with the configuration and telemetry on it. */
class ReportLoop {
 public:
  ReportLoop() {
    nb_thread_params tp{"metrics_test", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
  }
  ~ReportLoop() {
    if (!loop_) return;
    // Both modules are shut down on the loop thread, data report before configuration, before the
    // loop is quit and freed.
    run([] {
      iot_data_report_uninit();
      iot_config_uninit();
    });
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }
  nb_message_loop* loop() const { return loop_; }

  /* Runs fn on the loop thread and waits for it. */
  void run(std::function<void()> fn) {
    // Blocks the calling thread until fn has returned on the loop.
    zr_test::run_on_loop_and_wait(loop_, std::move(fn));
  }

  /* Evaluates pred on the loop until it holds (bounded). */
  bool wait_on_loop(const std::function<bool()>& pred) {
    // Real time bounds the wait at 10 seconds. pred runs on the loop each time, so it reads the
    // module's counters from that thread.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool ok = false;
      run([&] { ok = pred(); });
      if (ok) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  nb_message_loop* loop_ = nullptr;
};

class IotDataReport : public zr_test::CloudsimSuite {
 protected:
  void SetUp() override {
    CloudsimSuite::SetUp();
    // After a fatal failure in the base setup the simulator cannot be relied on, so nothing more
    // is set up.
    if (HasFatalFailure()) return;
    // Clears the simulator's uploads and failure counts so each test starts from zero.
    ASSERT_EQ(sim_->control("POST", "/_test/metrics/reset"), 200);
    setenv("ZR_IOT_METRIC_URL", sim_->https_url(kPath).c_str(), 1);
    setenv("ZR_IOT_CA_FILE", ca_->ca_file().c_str(), 1);
    loop_ = std::make_unique<ReportLoop>();
    bool ok = false;
    loop_->run([&] {
      // If configuration init fails, data report init is skipped through short-circuiting. The
      // device info set here comes back as the product_id and device_id tags.
      ok = iot_config_init() && iot_data_report_init();
      iot_config_set_device_info("prod1", "dev1");
    });
    ASSERT_TRUE(ok);
  }

  void TearDown() override {
    // Destroying the loop runs uninit before the environment variables are removed.
    loop_.reset();
    unsetenv("ZR_IOT_METRIC_URL");
    unsetenv("ZR_IOT_CA_FILE");
  }

  /* What the metric service decoded. */
  struct Received {
    // root owns the parsed tree. The pointers in uploads point into it and stay valid only while
    // this Received lives.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root{nullptr, cJSON_Delete};
    std::vector<cJSON*> uploads;
    int failed = 0;
    int rejected = 0;
  };

  Received received() {
    Received r;
    std::string body;
    // A non-200 answer or an unparsable body leaves an empty Received with zero counts.
    if (sim_->control("GET", "/_test/metrics", "", &body) != 200) return r;
    r.root.reset(cJSON_Parse(body.c_str()));
    if (!r.root) return r;
    cJSON* u;
    cJSON_ArrayForEach(u, cJSON_GetObjectItem(r.root.get(), "uploads")) r.uploads.push_back(u);
    r.failed = cJSON_GetObjectItem(r.root.get(), "failed")->valueint;
    r.rejected = cJSON_GetArraySize(cJSON_GetObjectItem(r.root.get(), "rejected"));
    return r;
  }

  bool wait_for(const std::function<bool(const Received&)>& pred) {
    // Polls the simulator every 10 ms for up to 10 seconds of real time.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(received())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  /* Flushes on the loop and waits until every bundle was answered. */
  void flush_and_settle() {
    loop_->run([] { iot_data_report_flush(); });
    // A zero in-flight count means every upload started by the flush has been answered, whether
    // successfully or not.
    ASSERT_TRUE(loop_->wait_on_loop([] { return iot_data_report_in_flight_count() == 0; }));
  }

  /* With nothing left to send, the timer (re-armed while an upload was
   * open) runs at most once more and is not armed again. */
  void expect_timer_winds_down() {
    // One interval of virtual time lets a timer that was re-armed fire once. Afterwards no delayed
    // task may remain on the loop.
    HAL_TestAdvanceTicksMs(IOT_DATA_REPORT_INTERVAL_MS);
    EXPECT_TRUE(loop_->wait_on_loop([] { return !iot_data_report_timer_running(); }));
    EXPECT_EQ(nb_message_loop_delayed_task_count(loop_->loop()), 0u);
  }

  static cJSON* metric(cJSON* upload, size_t i) {
    return cJSON_GetArrayItem(cJSON_GetObjectItem(upload, "metrics"), static_cast<int>(i));
  }
  static std::string text(cJSON* obj, const char* name) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
    // Missing or wrongly typed members give "<missing>" or -1, so a failed expectation shows a
    // readable value instead of dereferencing null.
    return cJSON_IsString(v) ? v->valuestring : "<missing>";
  }
  static double number(cJSON* obj, const char* name) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
  }

  std::unique_ptr<ReportLoop> loop_;
};

TEST_F(IotDataReport, CountsAggregateAndHistogramsFillCumulativeBuckets) {
  // The forged device_id must be overridden by the common tag, as checked below.
  data_report_tags forged{{"device_id", "forged"}, {"scene", "a\"b"}};
  loop_->run([&] {
    // Three records under the same metric and tags aggregate into one SUM item, so only two items
    // are pending together with the histogram.
    for (int i = 0; i < 3; ++i) iot_data_report_record_int("iot_login_count", 0, 1, &forged);
    iot_data_report_record_int("iot_login_cost_time", 2, 120, &forged);
    EXPECT_EQ(iot_data_report_pending_count(), 2u);
  });
  flush_and_settle();
  Received r = received();
  ASSERT_EQ(r.uploads.size(), 1u) << "rejected: " << r.rejected;
  cJSON* up = r.uploads[0];
  EXPECT_EQ(text(up, "sec_lvl_en_name"), "default");
  EXPECT_EQ(text(up, "app_mark"), iot_config_get_data_report_app_mark());
  EXPECT_EQ(text(up, "env"), iot_config_get_data_report_env());

  /* Items in key order: "iot_login_cost_time|..." < "iot_login_count|...". */
  cJSON* hist = metric(up, 0);
  EXPECT_EQ(text(hist, "metric"), "iot_login_cost_time");
  EXPECT_EQ(text(hist, "cal_op"), "HISTOGRAM");
  cJSON* bv = cJSON_GetObjectItem(hist, "buckets_value");
  EXPECT_EQ(number(bv, "min"), 120);
  EXPECT_EQ(number(bv, "max"), 120);
  EXPECT_EQ(number(bv, "sum"), 120);
  EXPECT_EQ(number(bv, "total_count"), 1);
  const char* bounds[] = {"10", "50", "200", "500", "1000", "2500", "5000", "10000", "4000000000"};
  // As in the unit test, 120 exceeds 10 and 50, so only the buckets from 200 upward count it.
  const int counts[] = {0, 0, 1, 1, 1, 1, 1, 1, 1};
  cJSON* buckets = cJSON_GetObjectItem(bv, "buckets");
  ASSERT_EQ(cJSON_GetArraySize(buckets), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(number(buckets, bounds[i]), counts[i]) << bounds[i];

  cJSON* count = metric(up, 1);
  EXPECT_EQ(text(count, "metric"), "iot_login_count");
  EXPECT_EQ(text(count, "cal_op"), "SUM");
  EXPECT_EQ(number(count, "value"), 3);

  /* Common tags first and winning; the caller's quote arrives intact. */
  cJSON* tags = cJSON_GetObjectItem(up, "tags");
  EXPECT_EQ(text(tags, "device_id"), "dev1");
  EXPECT_EQ(text(tags, "product_id"), "prod1");
  EXPECT_EQ(text(tags, "sdk_version"), iot_config_get_sdk_version());
  EXPECT_EQ(text(tags, "build_profile"), iot_config_get_build_profile());
  EXPECT_EQ(text(tags, "scene"), "a\"b");

  // A successful answer removes the bundle from the queue.
  loop_->run([] { EXPECT_EQ(iot_data_report_bundle_count(), 0u); });
  expect_timer_winds_down();
}

TEST_F(IotDataReport, OneUploadPerTagSetAndIgnoredRecords) {
  data_report_tags a{{"room", "a"}}, b{{"room", "b"}};
  loop_->run([&] {
    // This gives three distinct keys: total_count with room a, total_count with room b and
    // success_count with room a.
    iot_data_report_record_int("av_monitor_total_count", 0, 1, &a);
    iot_data_report_record_int("av_monitor_total_count", 0, 1, &b);
    iot_data_report_record_int("av_monitor_success_count", 0, 1, &a);
    /* Not kept: a null metric and an unregistered histogram. */
    iot_data_report_record_int(nullptr, 0, 1, &a);
    iot_data_report_record_int("av_monitor_total_count", 2, 5, &a);
    EXPECT_EQ(iot_data_report_pending_count(), 3u);
  });
  flush_and_settle();
  Received r = received();
  // Items are grouped into one upload per tag set, so room a carries two metrics and room b one.
  ASSERT_EQ(r.uploads.size(), 2u);
  size_t sizes[2];
  for (int i = 0; i < 2; ++i) sizes[i] = cJSON_GetArraySize(cJSON_GetObjectItem(r.uploads[i], "metrics"));
  EXPECT_EQ(sizes[0] + sizes[1], 3u);
  for (cJSON* up : r.uploads) {
    std::string room = text(cJSON_GetObjectItem(up, "tags"), "room");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(up, "metrics")), room == "a" ? 2 : 1);
  }
}

TEST_F(IotDataReport, BundleAnswered500ThreeTimesIsDropped) {
  ASSERT_EQ(sim_->control("POST", "/_test/metrics/fail", R"({"status": 500})"), 200);
  loop_->run([] { iot_data_report_record_int("iot_login_success", 0, 1, nullptr); });
  // Each flush makes one attempt. The bundle survives the first two failures and is gone after the
  // third.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    flush_and_settle();
    ASSERT_TRUE(wait_for([&](const Received& r) { return r.failed == attempt; }));
    size_t left = 0;
    loop_->run([&] { left = iot_data_report_bundle_count(); });
    EXPECT_EQ(left, attempt < 3 ? 1u : 0u) << "after attempt " << attempt;
  }
  /* Nothing is left to send, even once the service recovers. */
  ASSERT_EQ(sim_->control("POST", "/_test/metrics/fail", R"({"status": 0})"), 200);
  // After recovery the flush has nothing to send, so failed stays at 3 and no upload arrives.
  flush_and_settle();
  Received r = received();
  EXPECT_EQ(r.failed, 3);
  EXPECT_TRUE(r.uploads.empty());
  expect_timer_winds_down();
}

TEST_F(IotDataReport, AFailedBundleIsRetriedAndRemovedOnSuccess) {
  // A 503 counts as a failure like a 500; the bundle stays queued and is sent on the next flush.
  ASSERT_EQ(sim_->control("POST", "/_test/metrics/fail", R"({"status": 503})"), 200);
  loop_->run([] { iot_data_report_record_int("aitalk_total_count", 0, 1, nullptr); });
  flush_and_settle();
  ASSERT_TRUE(wait_for([](const Received& r) { return r.failed == 1; }));
  ASSERT_EQ(sim_->control("POST", "/_test/metrics/fail", R"({"status": 0})"), 200);
  flush_and_settle();
  Received r = received();
  ASSERT_EQ(r.uploads.size(), 1u);
  EXPECT_EQ(text(metric(r.uploads[0], 0), "metric"), "aitalk_total_count");
  loop_->run([] { EXPECT_EQ(iot_data_report_bundle_count(), 0u); });
}

TEST_F(IotDataReport, AtMostThirtyItemsAreHeld) {
  /* Without queued bundles the pending items with the smallest keys go. */
  loop_->run([] {
    // Recording 35 metrics against a limit of 30 evicts metric_00 to metric_04, the smallest keys.
    // The zero padding keeps key order equal to numeric order.
    for (int i = 0; i < 35; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "metric_%02d", i);
      iot_data_report_record_int(name, 0, 1, nullptr);
    }
    EXPECT_EQ(iot_data_report_item_count(), 30u);
  });
  flush_and_settle();
  Received r = received();
  ASSERT_EQ(r.uploads.size(), 1u);
  cJSON* metrics = cJSON_GetObjectItem(r.uploads[0], "metrics");
  ASSERT_EQ(cJSON_GetArraySize(metrics), 30);
  EXPECT_EQ(text(cJSON_GetArrayItem(metrics, 0), "metric"), "metric_05");
  EXPECT_EQ(text(cJSON_GetArrayItem(metrics, 29), "metric"), "metric_34");
}

TEST_F(IotDataReport, AtTheBoundTheOldestIdleBundleGoesFirst) {
  ASSERT_EQ(sim_->control("POST", "/_test/metrics/fail", R"({"status": 500})"), 200);
  data_report_tags old_tags{{"set", "old"}}, new_tags{{"set", "new"}};
  loop_->run([&] {
    // The 20 items form one bundle, which the failed flush leaves idle in the queue.
    for (int i = 0; i < 20; ++i) iot_data_report_record_int(("old_" + std::to_string(i)).c_str(), 0, 1, &old_tags);
  });
  flush_and_settle(); /* one failed attempt: the bundle waits idle */
  ASSERT_EQ(sim_->control("POST", "/_test/metrics/fail", R"({"status": 0})"), 200);
  loop_->run([&] {
    EXPECT_EQ(iot_data_report_bundle_count(), 1u);
    // 20 held plus 15 new exceeds 30, so the idle old bundle is dropped as a whole and all 15 new
    // items stay pending.
    for (int i = 0; i < 15; ++i) iot_data_report_record_int(("new_" + std::to_string(i)).c_str(), 0, 1, &new_tags);
    EXPECT_EQ(iot_data_report_bundle_count(), 0u);
    EXPECT_EQ(iot_data_report_pending_count(), 15u);
  });
  flush_and_settle();
  Received r = received();
  ASSERT_EQ(r.uploads.size(), 1u);
  EXPECT_EQ(text(cJSON_GetObjectItem(r.uploads[0], "tags"), "set"), "new");
}

TEST_F(IotDataReport, OneSecondTimerInVirtualTime) {
  loop_->run([] {
    EXPECT_FALSE(iot_data_report_timer_running());
    // The first record arms the timer.
    iot_data_report_record_int("cs_segment_upload_total_count", 0, 1, nullptr);
    EXPECT_TRUE(iot_data_report_timer_running());
  });
  /* Not due yet: nothing is sent. The real clock runs on as well, so "not
     yet" is checked with a wide margin rather than one millisecond short. */
  HAL_TestAdvanceTicksMs(500);
  loop_->run([] { EXPECT_EQ(iot_data_report_pending_count(), 1u); });
  HAL_TestAdvanceTicksMs(500);
  // 500 plus 500 ms of virtual time brings the total to the one-second mark, so the timer's pass
  // sends the pending item.
  ASSERT_TRUE(loop_->wait_on_loop([] { return iot_data_report_pending_count() == 0; }));
  ASSERT_TRUE(wait_for([](const Received& r) { return r.uploads.size() == 1; }));
  ASSERT_TRUE(loop_->wait_on_loop([] { return iot_data_report_bundle_count() == 0; }));
  expect_timer_winds_down();
}

TEST_F(IotDataReport, RecordsFromOtherThreadsReachTheLoop) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Four threads of 25 records each should sum to a value of 100 in one item.
      for (int i = 0; i < 25; ++i) iot_data_report_record_int("av_app_call_total_count", 0, 1, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  // An empty task run on the loop after the joins and before the flush.
  loop_->run([] {});
  flush_and_settle();
  Received r = received();
  ASSERT_EQ(r.uploads.size(), 1u);
  EXPECT_EQ(number(metric(r.uploads[0], 0), "value"), 100);
}

TEST_F(IotDataReport, UninitWhileAnUploadIsOpen) {
  ASSERT_EQ(sim_->control("POST", "/_test/metrics/fail", R"({"status": 500})"), 200);
  loop_->run([] {
    iot_data_report_record_int("iot_login_count", 0, 1, nullptr);
    iot_data_report_flush();
    // The 500 answer has not arrived yet, so one upload is still open when uninit runs.
    EXPECT_EQ(iot_data_report_in_flight_count(), 1u);
    iot_data_report_uninit();
    /* Everything is gone; later calls are harmless. */
    iot_data_report_record_int("iot_login_count", 0, 1, nullptr);
    iot_data_report_flush();
    EXPECT_EQ(iot_data_report_item_count(), 0u);
    EXPECT_FALSE(iot_data_report_timer_running());
  });
  loop_->run([] {}); /* the late completion is ignored */
}

TEST(IotDataReportLifecycle, InitNeedsALoopAndIsIdempotent) {
  // With no message loop, init fails. On the loop a second init and a second uninit are both
  // accepted.
  EXPECT_FALSE(iot_data_report_init());
  ReportLoop loop;
  loop.run([] {
    EXPECT_TRUE(iot_data_report_init());
    EXPECT_TRUE(iot_data_report_init());
    iot_data_report_uninit();
    iot_data_report_uninit();
    EXPECT_EQ(iot_data_report_pending_count(), 0u);
  });
}

}  // namespace
