/*
 * Exercises the SDK's public lifecycle from gtest: init and deinit return codes, argument limits,
 * the init task's configuration and logging, experiment methods, dynamic registration, the NTP
 * query and what deinit does with queued tasks. SDK callbacks record into the shared Recorder
 * g_rec. Each test clears it in SetUp and then waits on it with a five-second bound, so checks
 * never read results the loop thread has not yet delivered. run_on_loop and LoopGate let a test
 * read loop-owned state or hold the loop busy so requests queue behind it. TearDown deinitialises
 * whenever a loop still exists, so an initialised SDK does not carry into the next test.
 * DeinitUploadTest reuses the cloud-session fixture to check that what deinit flushes reaches the
 * simulator's collectors.
 */
#include "core/zr_iot.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/run_on_loop.h"
#include "core/cloud_session.h"
#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "zr_hal.h"

namespace {

/* A loopback port nobody listens on: bound, read back, and released again. */
int closed_loopback_port() {
  // Binding to port 0 lets the system pick a free port, which getsockname reads back. Closing the
  // socket leaves that port with no listener. If creating or binding fails, the function returns
  // 0.
  int s = HAL_socket_create(0);
  uint16_t port = 0;
  if (s >= 0 && HAL_bind(s, HAL_str2addr("127.0.0.1"), 0) == 0) {
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
  }
  HAL_close(s);
  return port;
}

using namespace std::chrono_literals;

/* Collects what SDK callbacks deliver and lets the test wait for it with a bound. */
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> lines;   /* (level, line) from the log callback */
  std::vector<std::pair<int, std::string>> results; /* (code, message) from result callbacks */

  void reset() {
    std::lock_guard<std::mutex> g(mu);
    lines.clear();
    results.clear();
  }
  // Returns false if fewer than n results arrived within 5 s. The predicate is rechecked on each
  // notify from on_log and on_result.
  bool wait_results(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 5s, [&] { return results.size() >= n; });
  }
  // Matches a substring against every recorded line, including lines from earlier in the same
  // test, until reset clears them.
  bool wait_line(const std::string& needle) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 5s, [&] {
      for (auto& e : lines)
        if (e.second.find(needle) != std::string::npos) return true;
      return false;
    });
  }
};

// The log callback takes no user pointer and on_result ignores its data argument, so both reach
// the recorder through this global.
Recorder g_rec;

void on_log(int level, const char* line) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  g_rec.lines.emplace_back(level, line);
  g_rec.cv.notify_all();
}

void on_result(int code, const char* message, void* data) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  // A null message is stored as "(null)", which is the message the tests expect for successful
  // results.
  g_rec.results.emplace_back(code, message ? message : "(null)");
  g_rec.cv.notify_all();
}

/* Runs fn on the "iot" loop and waits for it. */
void run_on_loop(std::function<void()> fn) {
  // Because this waits for fn to finish, fn can capture the test's locals by reference.
  zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(), std::move(fn), 5s);
}

/* Holds the loop busy until released, so that requests queue up behind it. */
struct LoopGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void block() {
    // The posted task occupies the loop thread until release sets open, or for at most 10 s. A
    // return of 0 from the post fails the assertion.
    ASSERT_NE(nb_message_loop_post_task(
                  zr_iot_core_get_message_loop(),
                  [](void* p) {
                    auto* g = static_cast<LoopGate*>(p);
                    std::unique_lock<std::mutex> l(g->mu);
                    g->cv.wait_for(l, 10s, [&] { return g->open; });
                  },
                  this, nullptr),
              0u);
  }
  // Must run within the 10 s bound, or the loop resumes on its own. The lock makes the blocked
  // task see open when it wakes.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

// By default storage is "/tmp/zr", the region is empty, and log level 4 passes all four internal
// levels to the callback.
zr_iot_init_params_t params(const char* storage = "/tmp/zr", const char* region = "", int log_level = 4) {
  zr_iot_init_params_t p{};
  p.storage_path = storage;
  p.region = region;
  p.log_level = log_level;
  p.log_callback = on_log;
  return p;
}

class ZrIotTest : public ::testing::Test {
 protected:
  void SetUp() override { g_rec.reset(); }
  // Deinit without a prior init returns -4, so it is called only while a loop exists.
  void TearDown() override {
    if (zr_iot_core_get_message_loop()) {
      EXPECT_EQ(zr_iot_deinit(), 0);
    }
  }
  /* Init and wait until the init task has run. */
  void init(const zr_iot_init_params_t& p) {
    ASSERT_EQ(zr_iot_init(&p), 0);
    // The empty task queues behind the init task, so its completion means the init task has run.
    run_on_loop([] {});
  }
};

TEST_F(ZrIotTest, InitTwiceDeinitAndInitAgain) {
  // -4 means not initialised. A second init while initialised gives -5. After deinit the loop
  // pointer is null again and init can succeed anew.
  EXPECT_EQ(zr_iot_deinit(), -4);
  auto p = params();
  ASSERT_EQ(zr_iot_init(&p), 0);
  EXPECT_EQ(zr_iot_init(&p), -5);
  EXPECT_EQ(zr_iot_deinit(), 0);
  EXPECT_EQ(zr_iot_core_get_message_loop(), nullptr);
  EXPECT_EQ(zr_iot_deinit(), -4);
  ASSERT_EQ(zr_iot_init(&p), 0);
  EXPECT_NE(zr_iot_core_get_message_loop(), nullptr);
  EXPECT_STREQ(zr_iot_get_sdk_version(), "2.9.320");
}

TEST_F(ZrIotTest, InitArgumentLimits) {
  // Strings of up to 256 characters are accepted and 257 gives -3. Null storage and region are
  // accepted. Region names are case-sensitive: "Europe" is refused while "europe" succeeds in
  // another test.
  const std::string s256(256, 's'), s257(257, 's');
  struct {
    const char* storage;
    const char* region;
    int rc;
  } cases[] = {
      {s256.c_str(), "", 0},          {s257.c_str(), "", -3},     {nullptr, nullptr, 0},
      {"", "ap-bangkok", 0},          {"/x", "mars", -3},         {"/x", "Europe", -3},
      {"/x", s257.c_str(), -3},       {"/x", "us-east", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.storage ? c.storage : "(null)").substr(0, 8) + " / " +
                 std::string(c.region ? c.region : "(null)").substr(0, 16));
    auto p = params(c.storage, c.region);
    EXPECT_EQ(zr_iot_init(&p), c.rc);
    // Only successful inits are deinitialised, so every case starts from the uninitialised state.
    if (c.rc == 0) {
      EXPECT_EQ(zr_iot_deinit(), 0);
    }
  }
  // A null params pointer is refused, and no failed init leaves a loop behind.
  EXPECT_EQ(zr_iot_init(nullptr), -3);
  EXPECT_EQ(zr_iot_core_get_message_loop(), nullptr);
}

TEST_F(ZrIotTest, InitTaskBringsUpConfigurationAndLogger) {
  // With log_level 3, information lines reach the callback at level 3, as checked below.
  init(params("/data/iot", "europe", 3));
  std::string region, storage;
  run_on_loop([&] {
    region = iot_config_get_region();
    storage = zr_iot_core_get_storage_path();
  });
  EXPECT_EQ(region, "europe");
  EXPECT_EQ(storage, "/data/iot");
  ASSERT_TRUE(g_rec.wait_line("storage_path=/data/iot region=europe sdk_version=2.9.320 platform=unknown"));
  std::lock_guard<std::mutex> g(g_rec.mu);
  for (auto& l : g_rec.lines) {
    // Only the startup line is checked. It must carry the "[IOT_SDK] " prefix, the " I " level
    // letter and the "|zr_iot:" tag.
    if (l.second.find("storage_path=") == std::string::npos) {
      continue;
    }
    EXPECT_EQ(l.first, 3); /* information, on the application's scale */
    EXPECT_EQ(l.second.rfind("[IOT_SDK] ", 0), 0u);
    EXPECT_NE(l.second.find(" I "), std::string::npos);
    EXPECT_NE(l.second.find("|zr_iot:"), std::string::npos);
  }
}

TEST_F(ZrIotTest, LogLevelFiltersTheCallbackAndConvertsLevels) {
  /* log_level -> internal levels (1 all .. 4 error) that reach the callback. */
  struct {
    int log_level;
    std::vector<int> passing;
  } cases[] = {{1, {4}}, {2, {3, 4}}, {3, {2, 3, 4}}, {4, {1, 2, 3, 4}}, {0, {2, 3, 4}}, {9, {2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_level);
    g_rec.reset();
    init(params("/x", "", c.log_level));
    for (int level = 1; level <= 4; ++level) {
      iot_logger_write("filter_probe", "probe", level, level, 0, 0, 0, 0, "probe level %d", level);
    }
    std::vector<std::pair<int, int>> seen; /* (internal level, callback level) */
    {
      std::lock_guard<std::mutex> g(g_rec.mu);
      for (auto& l : g_rec.lines) {
        auto pos = l.second.find("probe level ");
        // The character 12 positions after "probe level " is the internal level, for example 3 in
        // "probe level 3".
        if (pos != std::string::npos) seen.emplace_back(l.second[pos + 12] - '0', l.first);
      }
    }
    ASSERT_EQ(seen.size(), c.passing.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].first, c.passing[i]);
      EXPECT_EQ(seen[i].second, 5 - c.passing[i]);
    }
    // Deinit is needed in each round, otherwise the next init would return -5.
    ASSERT_EQ(zr_iot_deinit(), 0);
  }
}

TEST_F(ZrIotTest, ExperimentMethods) {
  // Before init the call is refused at once with -4.
  EXPECT_EQ(zr_iot_call_experiment_api("enable_cloud_proxy", nullptr, on_result), -4);
  init(params());
  struct {
    const char* method;
    const char* params;
    int code;
    const char* message;
  } cases[] = {
      {"set_expected_av_params",
       R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":90,"max_fps":15,"max_video_width":1280,"max_video_height":720})",
       0, "(null)"},
      {"set_expected_av_params", R"({"expected_audio_codec":"aac"})", -3, "set expected av params failed"},
      {"disable_audio_decoding", nullptr, 0, "(null)"},
      {"enable_cloud_proxy", "ignored", 0, "(null)"},
      {"set_source_av_params", R"({"source_video_codec":"H265"})", 0, "(null)"},
      {"set_source_av_params", nullptr, -3, "set source av params failed"},
      {"set_kp_miniapp_flavor", "DEMO", 0, "(null)"},
      {"set_kp_miniapp_flavor", "debug", -3, "set kp miniapp flavor failed"},
      {"set_mqtt_custom_params", R"({"keep_alive_interval_s":120})", 0, "(null)"},
      {"set_mqtt_custom_params", R"({"keep_alive_interval_s":1})", -3, "set mqtt custom params failed"},
      {"set_mqtt_custom_params", R"({"keep_alive_interval_s":45})", 0, "(null)"},
      {"Enable_cloud_proxy", nullptr, -3, "unknown method"},
      {"no_such_method", "{}", -3, "unknown method"},
  };
  // A return of 0 only means the request was accepted. Its result comes later through on_result.
  for (const auto& c : cases) ASSERT_EQ(zr_iot_call_experiment_api(c.method, c.params, on_result), 0) << c.method;
  // Results are compared by index, so the cases rely on callbacks arriving in submission order.
  // Method names are case-sensitive. keep_alive 1 is refused, and a later 45 replaces an earlier
  // 120.
  ASSERT_TRUE(g_rec.wait_results(sizeof(cases) / sizeof(cases[0])));
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(g_rec.results[i].first, cases[i].code);
    EXPECT_EQ(g_rec.results[i].second, cases[i].message);
  }
  uint64_t ability = 0;
  int audio_off = 0, proxy = 0, flavor = 0, source = 0;
  uint32_t keepalive = 0;
  run_on_loop([&] {
    ability = iot_config_get_sys_device_ability();
    audio_off = iot_config_get_disable_audio_decoding();
    proxy = iot_config_get_enable_cloud_proxy();
    flavor = iot_config_get_kp_miniapp_flavor();
    source = iot_config_get_source_video_codec();
    keepalive = iot_config_get_mqtt_keepalive_interval_ms();
  });
  EXPECT_EQ(ability, 96678715045ull);
  EXPECT_EQ(audio_off, 1);
  EXPECT_EQ(proxy, 1);
  EXPECT_EQ(flavor, 2);
  EXPECT_EQ(source, 2);
  // The last accepted keep_alive_interval_s of 45 is stored in milliseconds as 45000.
  EXPECT_EQ(keepalive, 45000u);
  EXPECT_TRUE(g_rec.wait_line("unknown experiment method: no_such_method"));

  /* Immediate refusals, and a request without callback. */
  EXPECT_EQ(zr_iot_call_experiment_api(nullptr, "{}", on_result), -3);
  // A null or empty method, or one of 257 characters, is refused immediately with -3. A
  // 256-character method without a callback is accepted and is still logged as unknown.
  EXPECT_EQ(zr_iot_call_experiment_api("", "{}", on_result), -3);
  EXPECT_EQ(zr_iot_call_experiment_api(std::string(257, 'm').c_str(), nullptr, on_result), -3);
  EXPECT_EQ(zr_iot_call_experiment_api(std::string(256, 'm').c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(g_rec.wait_line("unknown experiment method: mmmm"));
}

TEST_F(ZrIotTest, DynamicRegisterValidationInFlightAndFailure) {
  const std::string secret = "ProductSecret-0123456789";
  zr_iot_device_info_t ok{"prod1", "dev1", secret.c_str()};
  EXPECT_EQ(zr_iot_dynamic_register(&ok, on_result), -4);
  // Pointing the registration host at a closed loopback port makes the request fail without any
  // network traffic.
  const std::string gateway = "127.0.0.1:" + std::to_string(closed_loopback_port());
  setenv("ZR_IOT_DYNREG_HOST", gateway.c_str(), 1);
  init(params());

  // Secrets of 16 to 63 characters pass, while 15 and 64 are refused. Product and device names of
  // 64 characters, or empty or null names, are refused, and so are a null info pointer and a null
  // callback.
  const std::string s15(15, 'k'), s16(16, 'k'), s63(63, 'k'), s64(64, 'k');
  struct {
    zr_iot_device_info_t info;
    int rc;
  } invalid[] = {
      {{"p", "d", s15.c_str()}, -3},          {{"p", "d", s64.c_str()}, -3}, {{"", "d", s16.c_str()}, -3},
      {{s64.c_str(), "d", s16.c_str()}, -3},  {{"p", nullptr, s16.c_str()}, -3},
      {{"p", s64.c_str(), s16.c_str()}, -3},  {{"p", "d", nullptr}, -3},
  };
  for (const auto& c : invalid) EXPECT_EQ(zr_iot_dynamic_register(&c.info, on_result), c.rc);
  EXPECT_EQ(zr_iot_dynamic_register(nullptr, on_result), -3);
  EXPECT_EQ(zr_iot_dynamic_register(&ok, nullptr), -3);

  /* While one registration waits on the loop, a second one and deinit are refused. */
  LoopGate gate;
  // The gate keeps the 63-character edge request pending on the loop, so the in-flight checks
  // below are deterministic.
  gate.block();
  const std::string p63(63, 'p'), d63(63, 'd');
  zr_iot_device_info_t edge{p63.c_str(), d63.c_str(), s63.c_str()};
  ASSERT_EQ(zr_iot_dynamic_register(&edge, on_result), 0);
  // While a registration is in flight, both another registration and deinit return -20.
  EXPECT_EQ(zr_iot_dynamic_register(&ok, on_result), -20);
  EXPECT_EQ(zr_iot_deinit(), -20);
  gate.release();

  /* With no gateway listening the request fails through the callback. */
  ASSERT_TRUE(g_rec.wait_results(1));
  // The failed connection is reported as -21 with a non-empty message.
  EXPECT_EQ(g_rec.results[0].first, -21);
  EXPECT_FALSE(g_rec.results[0].second.empty());
  ASSERT_EQ(zr_iot_dynamic_register(&ok, on_result), 0);
  ASSERT_TRUE(g_rec.wait_results(2));
  EXPECT_TRUE(g_rec.wait_line("deinit blocked: dynamic register in flight"));

  std::lock_guard<std::mutex> g(g_rec.mu);
  for (auto& l : g_rec.lines) {
    // No log line may contain either secret, including the 63-character one.
    EXPECT_EQ(l.second.find(secret), std::string::npos) << l.second;
    EXPECT_EQ(l.second.find(s63), std::string::npos) << l.second;
  }
  unsetenv("ZR_IOT_DYNREG_HOST");
}

TEST_F(ZrIotTest, NtpTimeBeforeSynchronisation) {
  uint64_t ms = 7;
  // A null pointer gives -3. Before synchronisation the call gives -30 and leaves the output
  // untouched.
  EXPECT_EQ(zr_iot_get_ntp_time(nullptr), -3);
  EXPECT_EQ(zr_iot_get_ntp_time(&ms), -30);
  EXPECT_EQ(ms, 7u);
}

TEST_F(ZrIotTest, DeinitDisposesOfQueuedTasksWithoutRunningThem) {
  init(params());
  // Static because probe's static functions cannot capture locals. The counters are reset in case
  // the test runs repeatedly.
  static std::atomic<int> ran{0}, freed{0};
  ran = 0;
  freed = 0;
  struct probe {
    static void run(void*) { ++ran; }
    static void dispose(void* p) {
      delete static_cast<std::string*>(p);
      ++freed;
    }
  };
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  for (int i = 0; i < 5; ++i) {
    // The one-hour delay keeps the tasks queued at deinit. dispose frees each string payload.
    ASSERT_NE(nb_message_loop_post_delayed_task(loop, probe::run, new std::string(64, 'a'), probe::dispose,
                                                3600 * 1000),
              0u);
  }
  ASSERT_EQ(zr_iot_deinit(), 0);
  EXPECT_EQ(ran.load(), 0);
  // Deinit disposes of all five tasks without running any of them.
  EXPECT_EQ(freed.load(), 5);
}

TEST_F(ZrIotTest, DeinitFromInsideTheLoopIsRefusedInsteadOfWaitingForItself) {
  init(params());
  int rc = 0;
  // Deinit called on the loop thread returns -1 instead of waiting for itself, and the loop stays
  // alive for the later deinit.
  run_on_loop([&] { rc = zr_iot_deinit(); });
  EXPECT_EQ(rc, -1);
  EXPECT_NE(zr_iot_core_get_message_loop(), nullptr);
  EXPECT_EQ(zr_iot_deinit(), 0);
}

TEST_F(ZrIotTest, RepeatedInitDeinitReleasesEverything) {
  /* LeakSanitizer checks at exit that nothing of the cycles stays allocated. */
  for (int i = 0; i < 20; ++i) {
    // Cycles vary the storage between null and "/a", the region between "china" and "us-east", and
    // the log level from 1 to 4.
    auto p = params(i % 2 ? "/a" : nullptr, i % 3 ? "china" : "us-east", 1 + i % 4);
    ASSERT_EQ(zr_iot_init(&p), 0);
    if (i % 2) {
      // Odd cycles leave an experiment request behind, without a callback, when deinit runs.
      ASSERT_EQ(zr_iot_call_experiment_api("enable_cloud_proxy", nullptr, nullptr), 0);
    }
    iot_logger_write("cycle", "probe", i, 4, 0, 0, 0, 0, "cycle %d", i);
    ASSERT_EQ(zr_iot_deinit(), 0);
  }
}

}  // namespace

namespace {

/* The SDK against the simulator's log and metric collectors. */
class DeinitUploadTest : public cloud_session::CloudSessionTest {
 protected:
  void SetUp() override {
    // The metric URL is set and the collector reset before the base SetUp, so collected metrics
    // start empty.
    setenv("ZR_IOT_METRIC_URL", sim_->https_url("/access_v1.http_service/HttpCurveReportRpc").c_str(), 1);
    ASSERT_EQ(sim_->control("POST", "/_test/metrics/reset"), 200);
    CloudSessionTest::SetUp();
  }
  void TearDown() override {
    // The base teardown runs first, and the variable is unset afterwards.
    CloudSessionTest::TearDown();
    unsetenv("ZR_IOT_METRIC_URL");
  }
};

/* A session that ends within a second of its login: what deinit flushes (the
 * login metrics, the last log lines) still reaches the cloud. */
TEST_F(DeinitUploadTest, WhatDeinitFlushesReachesTheCloud) {
  ASSERT_NO_FATAL_FAILURE(login());
  // Deinit follows login directly, so the login metrics and the last log lines can only have been
  // sent by deinit's flush.
  ASSERT_EQ(zr_iot_deinit(), 0);
  EXPECT_NE(std::string::npos, sim_control_get("/_test/metrics").find("iot_login_count"))
      << sim_control_get("/_test/metrics");
  EXPECT_NE(std::string::npos, sim_control_get("/_test/logs").find("_do_iot_deinit"))
      << sim_control_get("/_test/logs");
}

}  // namespace
