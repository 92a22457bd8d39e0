/*
 * Tests the IoT logger: its pure formatting helpers, local output to the console and a callback,
 * and batched HTTPS uploads to a simulated log collector. Init, settings and uninit run on a
 * message loop owned by LoggerLoop, while iot_logger_write is called from the test thread or from
 * extra threads. Uploads wait on a delayed task on that loop. Tests fire it by advancing virtual
 * ticks, then poll the collector's control endpoint to read what it stored. Lines delivered
 * locally collect in the global g_captured through capture.
 */
#include "core/iot_logger.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cloudsim_fixture.h"
#include "common/run_on_loop.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

using namespace std::chrono_literals;

/* ---- pure helpers ---- */

TEST(IotLoggerFormat, EscapesMessagesForJson) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string("a\"b\\c\td\x01", 8), R"(a\"b\\c\td\u0001)"},
      {"line\nfeed\rreturn", R"(line\nfeed\rreturn)"},
      {std::string("\x1f\x7f", 2), std::string("\\u001f\x7f")},
      {"caf\xc3\xa9 | key=value", "caf\xc3\xa9 | key=value"},
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
  };
  for (const auto& c : cases) {
    // The prefix checks that escaping appends to the string rather than replacing it.
    std::string out = "prefix:";
    iot_logger_escape_append(out, c.in.data(), c.in.size());
    EXPECT_EQ(out, "prefix:" + c.out);
  }
}

TEST(IotLoggerFormat, LevelLetters) {
  // Levels 1 to 4 map to A, I, W and E; anything outside reads "UNKNOWN".
  EXPECT_STREQ(iot_logger_level_letter(1), "A");
  EXPECT_STREQ(iot_logger_level_letter(2), "I");
  EXPECT_STREQ(iot_logger_level_letter(3), "W");
  EXPECT_STREQ(iot_logger_level_letter(4), "E");
  EXPECT_STREQ(iot_logger_level_letter(0), "UNKNOWN");
  EXPECT_STREQ(iot_logger_level_letter(5), "UNKNOWN");
}

/* ---- a logger on a loop of the test's own ---- */

struct Captured {
  // Guards lines because capture is called from several writer threads at once.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
};
Captured g_captured;

// The line is copied into a std::string, so the caller's buffer need not outlive the call.
void capture(int level, const char* line) {
  std::lock_guard<std::mutex> g(g_captured.mu);
  g_captured.lines.emplace_back(level, line);
}

// Owns a message loop for one test. The destructor uninitialises the logger on the loop thread
// before quitting and freeing the loop, so setup and teardown happen on the same thread.
class LoggerLoop {
 public:
  LoggerLoop() {
    nb_thread_params tp{"logger_test", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
  }
  ~LoggerLoop() {
    // loop_ is null if allocation failed; tests assert it before use.
    if (!loop_) return;
    run([] { iot_logger_uninit(); });
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }
  nb_message_loop* loop() const { return loop_; }

  /* Runs fn on the loop thread and waits for it. */
  void run(std::function<void()> fn) {
    zr_test::run_on_loop_and_wait(loop_, std::move(fn));
  }

  /* Fires the pending upload timer: waits until it is armed, moves virtual
   * time past it and wakes the loop. False when no timer was armed in time. */
  bool fire_upload_timer() {
    // Bounded by 10 s of real time, polling every 2 ms for the timer to be armed.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (nb_message_loop_delayed_task_count(loop_) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    // 2001 ms of virtual time is enough to pass the upload delay the tests rely on.
    HAL_TestAdvanceTicksMs(2001);
    run([] {});
    return true;
  }

 private:
  nb_message_loop* loop_ = nullptr;
};

// Level 3 hides level 2, and 7 is ignored so 3 stays. A 700-byte message is cut to 500, and writes
// with a null file or function reach nobody.
TEST(IotLoggerLocal, ConsoleAndCallbackFilterByLevelAndCutAt500Bytes) {
  LoggerLoop l;
  ASSERT_NE(l.loop(), nullptr);
  bool ok = false;
  l.run([&] {
    ok = iot_logger_init();
    iot_logger_set_min_log_level(3);
    iot_logger_set_min_log_level(7); /* ignored */
    iot_logger_set_log_callback(capture);
    iot_logger_disable_online_log(1);
  });
  ASSERT_TRUE(ok);
  // Cleared after init so only the five writes below are counted.
  g_captured.lines.clear();

  // Arguments after the level are event type, error code, cost time and extra flag, which uploads
  // report as fields of those names.
  iot_logger_write("mod_a", "fn_info", 10, 2, 0, 0, 0, 0, "hidden info %d", 1);
  iot_logger_write("mod_a", "fn_warn", 11, 3, 0, 0, 0, 0, "shown warn %d", 2);
  iot_logger_write("mod_a", "fn_err", 12, 4, 0, 0, 0, 0, "%s", std::string(700, 'x').c_str());
  iot_logger_write(nullptr, "fn", 13, 4, 0, 0, 0, 0, "no file");
  iot_logger_write("mod_a", nullptr, 14, 4, 0, 0, 0, 0, "no function");

  std::lock_guard<std::mutex> g(g_captured.mu);
  // Only the warning and the first error arrive; info is below level 3 and the null file and null
  // function writes are dropped.
  ASSERT_EQ(g_captured.lines.size(), 2u);
  EXPECT_EQ(g_captured.lines[0].first, 3);
  const std::string& warn = g_captured.lines[0].second;
  EXPECT_EQ(warn.rfind("[IOT_SDK] ", 0), 0u);
  EXPECT_NE(warn.find(" W "), std::string::npos);
  // Line layout: "[IOT_SDK] " prefix, the level letter between spaces, then
  // "|file:line|function|-message" and a newline.
  EXPECT_NE(warn.find("|mod_a:11|fn_warn|-shown warn 2\n"), std::string::npos);
  const std::string& err = g_captured.lines[1].second;
  EXPECT_NE(err.find("|mod_a:12|fn_err|-" + std::string(500, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(err.find(std::string(501, 'x')), std::string::npos);
}

TEST(IotLoggerLocal, WritersOnManyThreadsWhileTheLoggerGoesAway) {
  /* Writers format and post on their own threads while the loop thread tears
   * the logger down; records in flight must be disposed of, not leaked or
   * used after free (checked by the sanitizer builds). */
  LoggerLoop l;
  ASSERT_NE(l.loop(), nullptr);
  l.run([] {
    ASSERT_TRUE(iot_logger_init());
    iot_logger_disable_console_log(1);
    iot_logger_set_log_callback(capture);
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  // Four threads of 300 writes wait on go so that they start together and overlap the uninit below
  // as much as possible.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) iot_logger_write("threads", "writer", t * 1000 + i, 4, 0, 0, 0, 0, "w%d-%d", t, i);
    });
  }
  go = true;
  // Uninit runs while writers may still be formatting or posting records.
  l.run([] { iot_logger_uninit(); });
  for (auto& w : writers) w.join();
  /* Without logger nothing is delivered any more. */
  size_t before;
  {
    std::lock_guard<std::mutex> g(g_captured.mu);
    before = g_captured.lines.size();
  }
  // After uninit, a write from the test thread reaches the callback no more.
  iot_logger_write("threads", "after", 1, 4, 0, 0, 0, 0, "after uninit");
  std::lock_guard<std::mutex> g(g_captured.mu);
  EXPECT_EQ(g_captured.lines.size(), before);
}

/* ---- uploads to the simulated log collector ---- */

class IotLoggerUpload : public zr_test::CloudsimSuite {
 protected:
  void SetUp() override {
    CloudsimSuite::SetUp();
    if (HasFatalFailure()) return;
    // Empties the collector's store so each test counts only its own batches.
    ASSERT_EQ(sim_->control("POST", "/_test/logs/reset"), 200);
    // The URL is also read at upload time: a later test changes it after init and the upload
    // follows.
    setenv("ZR_IOT_LOG_URL", sim_->https_url("/collect").c_str(), 1);
    // The CA file lets the logger verify the simulator's certificate.
    setenv("ZR_IOT_CA_FILE", ca_->ca_file().c_str(), 1);
    loop_ = std::make_unique<LoggerLoop>();
    bool ok = false;
    loop_->run([&] {
      ok = iot_logger_init();
      iot_logger_disable_console_log(1);
    });
    ASSERT_TRUE(ok);
  }

  void TearDown() override {
    // The loop goes first, so the logger is uninitialised before its environment is removed.
    loop_.reset();
    unsetenv("ZR_IOT_LOG_URL");
    unsetenv("ZR_IOT_CA_FILE");
  }

  /* What the collector has received: batches, each an array of items. */
  struct Received {
    std::vector<std::vector<cJSON*>> batches;
    int failed = 0;
    int tls_failures = 0;
    int rejected = 0;
    std::unique_ptr<cJSON, void (*)(cJSON*)> root{nullptr, cJSON_Delete};
    size_t items() const {
      size_t n = 0;
      for (auto& b : batches) n += b.size();
      return n;
    }
  };

  Received received() {
    Received r;
    std::string body;
    // A non-200 answer or an unparsable body gives an empty result, which pollers treat as "not
    // yet".
    if (sim_->control("GET", "/_test/logs", "", &body) != 200) return r;
    r.root.reset(cJSON_Parse(body.c_str()));
    if (!r.root) return r;
    cJSON* batch;
    cJSON_ArrayForEach(batch, cJSON_GetObjectItem(r.root.get(), "batches")) {
      std::vector<cJSON*> items;
      cJSON* item;
      cJSON_ArrayForEach(item, cJSON_GetObjectItem(batch, "data")) items.push_back(item);
      r.batches.push_back(items);
    }
    r.failed = cJSON_GetObjectItem(r.root.get(), "failed")->valueint;
    r.tls_failures = cJSON_GetObjectItem(r.root.get(), "tls_failures")->valueint;
    r.rejected = cJSON_GetArraySize(cJSON_GetObjectItem(r.root.get(), "rejected"));
    return r;
  }

  /* Waits (bounded) until the collector's state satisfies pred. */
  bool wait_for(const std::function<bool(const Received&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(received())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  /* Fires upload cycles until `total` items arrived (or a bound is hit). */
  bool deliver(size_t total) {
    // Up to 20 upload cycles. Each fires the timer, then waits for new items or a rejection, so a
    // rejected batch ends the wait early. Returns false if no timer was armed.
    for (int cycle = 0; cycle < 20; ++cycle) {
      size_t before = received().items();
      if (before >= total) return true;
      if (!loop_->fire_upload_timer()) return false;
      if (!wait_for([&](const Received& r) { return r.items() > before || r.rejected > 0; })) return false;
    }
    return received().items() >= total;
  }

  static std::string message(cJSON* item) { return cJSON_GetObjectItem(item, "message")->valuestring; }
  static cJSON* field(cJSON* item, const char* name) {
    return cJSON_GetObjectItem(cJSON_GetObjectItem(item, "fields"), name);
  }

  std::unique_ptr<LoggerLoop> loop_;
};

TEST_F(IotLoggerUpload, RecordsArriveOverVerifiedHttpsWithAllFields) {
  // The console level does not filter uploads, so the level-2 line is still sent.
  loop_->run([] { iot_logger_set_min_log_level(3); });
  // Holds a quote, backslash, tab and control byte to check they survive the JSON round trip.
  const std::string raw = std::string("q\"b\\t\tc\x01", 8);
  /* Below the console level, but uploads are not filtered by level. */
  iot_logger_write("mqtt_connection", "_on_keepalive", 42, 2, 0, 0, 0, 0, "info %s", raw.c_str());
  iot_logger_write("zr_iot_impl", "login_done", 77, 4, 4, -303, 1234, 9, "%s", std::string(700, 'y').c_str());

  ASSERT_TRUE(deliver(2));
  Received r = received();
  EXPECT_EQ(r.rejected, 0);
  ASSERT_EQ(r.batches.size(), 1u);
  ASSERT_EQ(r.batches[0].size(), 2u);
  cJSON* batch = cJSON_GetArrayItem(cJSON_GetObjectItem(r.root.get(), "batches"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(batch, "host")->valuestring, "127.0.0.1");

  cJSON* info = r.batches[0][0];
  EXPECT_EQ(message(info), "info " + raw);
  // fileName joins the file argument and the line number.
  EXPECT_STREQ(field(info, "fileName")->valuestring, "mqtt_connection:42");
  EXPECT_STREQ(field(info, "funcName")->valuestring, "_on_keepalive");
  EXPECT_STREQ(field(info, "level")->valuestring, "I");
  EXPECT_EQ(field(info, "eventType")->valueint, 0);
  EXPECT_STREQ(field(info, "sdkVersion")->valuestring, "2.9.320");
  // Timestamps are epoch milliseconds, hence above 1.6e12.
  EXPECT_GT(cJSON_GetObjectItem(info, "timestamp")->valuedouble, 1.6e12);

  cJSON* event = r.batches[0][1];
  // Uploaded messages are cut at 500 bytes as well.
  EXPECT_EQ(message(event), std::string(500, 'y'));
  EXPECT_STREQ(field(event, "level")->valuestring, "E");
  EXPECT_EQ(field(event, "eventType")->valueint, 4);
  EXPECT_EQ(field(event, "errorCode")->valueint, -303);
  EXPECT_EQ(field(event, "costTime")->valueint, 1234);
  EXPECT_EQ(field(event, "extraFlag")->valueint, 9);

  /* Acknowledged records are not sent again and no timer stays armed. */
  loop_->run([] {});
  EXPECT_EQ(nb_message_loop_delayed_task_count(loop_->loop()), 0u);
}

TEST_F(IotLoggerUpload, SameCallSiteIsRateLimitedTo100Ms) {
  /* Queued on the loop thread itself, so that virtual time sits between calls. */
  loop_->run([] {
    /* The real clock runs on too, so the dropped line follows at once,
       leaving the whole 100 ms as margin on a loaded machine. */
    iot_logger_write("rate", "fn", 5, 2, 0, 0, 0, 0, "first");
    iot_logger_write("rate", "fn", 5, 2, 0, 0, 0, 0, "dropped within 100 ms");
    iot_logger_write("rate", "fn", 6, 2, 0, 0, 0, 0, "other line");
    HAL_TestAdvanceTicksMs(100);
    iot_logger_write("rate", "fn", 5, 2, 0, 0, 0, 0, "kept at 100 ms");
  });
  ASSERT_TRUE(deliver(3));
  Received r = received();
  ASSERT_EQ(r.items(), 3u);
  EXPECT_EQ(message(r.batches[0][0]), "first");
  EXPECT_EQ(message(r.batches[0][1]), "other line");
  EXPECT_EQ(message(r.batches[0][2]), "kept at 100 ms");
}

// 25 records arrive as batches of 10, 10 and 5, in write order.
TEST_F(IotLoggerUpload, BatchesOfTenInOrder) {
  for (int i = 0; i < 25; ++i) iot_logger_write("batch", "fn", 100 + i, 2, 0, 0, 0, 0, "record %02d", i);
  ASSERT_TRUE(deliver(25));
  Received r = received();
  ASSERT_EQ(r.batches.size(), 3u);
  EXPECT_EQ(r.batches[0].size(), 10u);
  EXPECT_EQ(r.batches[1].size(), 10u);
  EXPECT_EQ(r.batches[2].size(), 5u);
  int expected = 0;
  for (auto& b : r.batches) {
    for (cJSON* item : b) {
      char want[32];
      std::snprintf(want, sizeof(want), "record %02d", expected++);
      EXPECT_EQ(message(item), want);
    }
  }
}

TEST_F(IotLoggerUpload, FailingCollectorKeepsTheNewest50) {
  // The collector answers 500, so uploads fail and records stay pending.
  ASSERT_EQ(sim_->control("POST", "/_test/logs/fail", R"({"status": 500})"), 200);
  for (int i = 0; i < 60; ++i) iot_logger_write("fail", "fn", 1000 + i, 2, 0, 0, 0, 0, "record %02d", i);
  /* Two failed attempts: the records stay pending and are retried. */
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(loop_->fire_upload_timer());
    ASSERT_TRUE(wait_for([&](const Received& r) { return r.failed >= attempt; }));
  }
  ASSERT_EQ(sim_->control("POST", "/_test/logs/fail", R"({"status": 0})"), 200);
  // Of 60 records only the newest 50 survive, records 10 to 59, still sent in batches of at most
  // 10.
  ASSERT_TRUE(deliver(50));
  loop_->run([] {});
  // Once everything is acknowledged, no retry timer remains.
  EXPECT_EQ(nb_message_loop_delayed_task_count(loop_->loop()), 0u);
  Received r = received();
  ASSERT_EQ(r.items(), 50u);
  int expected = 10;
  for (auto& b : r.batches) {
    EXPECT_LE(b.size(), 10u);
    for (cJSON* item : b) {
      char want[32];
      std::snprintf(want, sizeof(want), "record %02d", expected++);
      EXPECT_EQ(message(item), want);
    }
  }
}

TEST_F(IotLoggerUpload, OnlineSwitchStopsUploads) {
  // While online logging is off, a write arms no timer.
  loop_->run([] { iot_logger_disable_online_log(1); });
  iot_logger_write("offline", "fn", 1, 4, 0, 0, 0, 0, "not uploaded");
  loop_->run([] {});
  EXPECT_EQ(nb_message_loop_delayed_task_count(loop_->loop()), 0u);
  loop_->run([] { iot_logger_disable_online_log(0); });
  iot_logger_write("offline", "fn", 2, 4, 0, 0, 0, 0, "uploaded");
  // Only the record written after re-enabling arrives, so the earlier one was never queued.
  ASSERT_TRUE(deliver(1));
  Received r = received();
  ASSERT_EQ(r.items(), 1u);
  EXPECT_EQ(message(r.batches[0][0]), "uploaded");
}

TEST_F(IotLoggerUpload, CollectorWithAnUntrustedCertificateGetsNothing) {
  /* A second simulator whose certificate comes from another authority. */
  zr_test::TestCa other_ca;
  zr_test::Cloudsim other;
  std::string error;
  ASSERT_TRUE(other_ca.create(&error)) << error;
  ASSERT_TRUE(other.start(other_ca, &error)) << error;
  setenv("ZR_IOT_LOG_URL", other.https_url("/collect").c_str(), 1);

  iot_logger_write("tls", "fn", 1, 4, 0, 0, 0, 0, "must not arrive");
  ASSERT_TRUE(loop_->fire_upload_timer());
  // Matches on the body text: the record is refused once the collector reports a nonzero
  // tls_failures count.
  auto tls_failed = [&] {
    std::string body;
    return other.control("GET", "/_test/logs", "", &body) == 200 &&
           body.find("\"tls_failures\": 0") == std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tls_failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tls_failed());
  std::string body;
  ASSERT_EQ(other.control("GET", "/_test/logs", "", &body), 200);
  // No batch arrived at the untrusted collector.
  EXPECT_NE(body.find("\"batches\": []"), std::string::npos) << body;
  /* The record stays pending and is retried: the timer is armed again. */
  auto rearm = std::chrono::steady_clock::now() + 10s;
  while (nb_message_loop_delayed_task_count(loop_->loop()) == 0 && std::chrono::steady_clock::now() < rearm) {
    std::this_thread::sleep_for(5ms);
  }
  // Exactly one delayed task: the retry timer is armed again for the pending record.
  EXPECT_EQ(nb_message_loop_delayed_task_count(loop_->loop()), 1u);
}

}  // namespace
