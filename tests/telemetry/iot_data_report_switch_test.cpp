/*
 * The cloud's telemetry switch end to end: the SDK logged in against a real
 * broker and the cloud simulator, "disable_data_report" pushed through the
 * simulator's configuration service, and what reaches its metric service.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "core/cloud_session.h"
#include "core/server_config.h"
#include "telemetry/iot_data_report.h"

namespace {

using cloud_session::advance;
using cloud_session::CloudSessionTest;
using cloud_session::lines;
using cloud_session::run_on_loop;
using cloud_session::wait_until;

class DataReportSwitchTest : public CloudSessionTest {
 protected:
  static void SetUpTestSuite() {
    CloudSessionTest::SetUpTestSuite();
    if (sim_) setenv("ZR_IOT_METRIC_URL", sim_->https_url("/access_v1.http_service/HttpCurveReportRpc").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("ZR_IOT_METRIC_URL");
    CloudSessionTest::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_EQ(sim_->control("POST", "/_test/metrics/reset"), 200);
    CloudSessionTest::SetUp();
  }

  /* Publishes a configuration nobody asked for and waits until the device
   * holds it. */
  void push_switch(int version, int disabled) {
    const auto& d = broker_->device();
    control("POST", "/_test/config/push",
            "{\"product_id\":\"" + d.product_id + "\",\"device_name\":\"" + d.device_name +
                "\",\"version\":" + std::to_string(version) + ",\"param\":{\"disable_data_report\":" +
                std::to_string(disabled) + "}}");
    ASSERT_TRUE(wait_until([&] {
      bool on = !disabled;
      return server_config_get_bool("disable_data_report", &on) && on == (disabled != 0);
    })) << lines().all();
  }

  /* Every metric name the metric service has accepted so far. */
  static std::multiset<std::string> uploaded() {
    std::multiset<std::string> names;
    cJSON* root = cJSON_Parse(sim_control_get("/_test/metrics").c_str());
    const cJSON* upload;
    cJSON_ArrayForEach(upload, cJSON_GetObjectItemCaseSensitive(root, "uploads")) {
      const cJSON* m;
      cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(upload, "metrics")) {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(m, "metric");
        if (cJSON_IsString(name)) names.insert(name->valuestring);
      }
    }
    cJSON_Delete(root);
    return names;
  }

  /* Runs an upload pass now and waits until metric is at the service and
   * nothing is left queued. */
  static void flush_until_uploaded(const std::string& metric) {
    run_on_loop([] { iot_data_report_flush(); });
    ASSERT_TRUE(wait_until([&] { return uploaded().count(metric) == 1; })) << lines().all();
    ASSERT_TRUE(wait_until([] {
      size_t queued = 1;
      run_on_loop([&] { queued = iot_data_report_bundle_count(); });
      return queued == 0;
    }));
  }

  static size_t pending() {
    size_t n = 0;
    run_on_loop([&] { n = iot_data_report_pending_count(); });
    return n;
  }
};

TEST_F(DataReportSwitchTest, DisabledDropsPendingIgnoresRecordsAndReenablingResumes) {
  login();
  /* The configuration pull has subscribed the push topic once its request
   * reached the service. */
  ASSERT_TRUE(wait_until(
      [] { return sim_control_get("/_test/config").find("request_server_config") != std::string::npos; }));
  run_on_loop([] { iot_data_report_record_int("switch_before", 0, 1, nullptr); });
  flush_until_uploaded("switch_before");

  /* An item waiting for the next pass when the switch arrives. The clock is
   * held back meanwhile so that the real time the push needs cannot run that
   * pass early; it is moved past the timer once the switch is in place. */
  const int64_t kHold = 60000;
  advance(-kHold);
  run_on_loop([] { iot_data_report_record_int("switch_pending", 0, 1, nullptr); });
  ASSERT_EQ(1u, pending());
  push_switch(1, 1);

  /* Records are ignored, on the loop and from other threads alike. */
  run_on_loop([] { iot_data_report_record_int("switch_ignored", 0, 1, nullptr); });
  std::thread([] { iot_data_report_record_int("switch_ignored_thread", 0, 1, nullptr); }).join();
  run_on_loop([] {});
  EXPECT_EQ(1u, pending());

  /* The timer's pass drops the pending item and does not re-arm. */
  advance(kHold + IOT_DATA_REPORT_INTERVAL_MS);
  ASSERT_TRUE(lines().wait_count("data report disabled by server_config; stop flushing", 1)) << lines().all();
  EXPECT_EQ(0u, pending());
  bool timer = true;
  run_on_loop([&] { timer = iot_data_report_timer_running(); });
  EXPECT_FALSE(timer);

  /* Switched back on, new records are uploaded again, and nothing recorded
   * while it was off (or dropped by it) comes along. */
  push_switch(2, 0);
  run_on_loop([] { iot_data_report_record_int("switch_after", 0, 1, nullptr); });
  flush_until_uploaded("switch_after");
  auto names = uploaded();
  EXPECT_EQ(1u, names.count("switch_before"));
  EXPECT_EQ(0u, names.count("switch_pending"));
  EXPECT_EQ(0u, names.count("switch_ignored"));
  EXPECT_EQ(0u, names.count("switch_ignored_thread"));
}

}  // namespace
