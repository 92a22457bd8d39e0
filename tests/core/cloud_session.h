/*
 * Test session for the device services that talk to the cloud over MQTT
 * (time sync, server configuration): a real mosquitto broker, the cloud
 * simulator linked to the broker's plain listener, and the SDK initialised
 * and logged in against them. Log lines are recorded so tests can wait on
 * them; the loop helpers move virtual time and let the loop notice.
 */
#ifndef TESTS_CORE_CLOUD_SESSION_H
#define TESTS_CORE_CLOUD_SESSION_H

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cloudsim_fixture.h"
#include "common/mosquitto_fixture.h"
#include "common/run_on_loop.h"
#include "core/zr_iot.h"
#include "core/zr_iot_impl.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace cloud_session {

using namespace std::chrono_literals;

/* Every log line the SDK delivered to the application's log callback. */
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::pair<int, std::string>> logins;

  /* Lines containing needle. */
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto& s : lines) n += s.find(needle) != std::string::npos;
    return n;
  }
  /* Waits (bounded) until at least n lines contain needle. */
  bool wait_count(const std::string& needle, size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, bound, [&] {
      size_t c = 0;
      for (auto& s : lines) c += s.find(needle) != std::string::npos;
      return c >= n;
    });
  }
  std::string all() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (auto& s : lines) out += s + "\n";
    return out;
  }
};

inline Lines& lines() {
  static Lines l;
  return l;
}

inline void on_log(int, const char* line) {
  auto& l = lines();
  std::lock_guard<std::mutex> g(l.mu);
  l.lines.emplace_back(line);
  l.cv.notify_all();
}

inline void on_login(int code, const char* message) {
  auto& l = lines();
  std::lock_guard<std::mutex> g(l.mu);
  l.logins.emplace_back(code, message ? message : "");
  l.cv.notify_all();
}

/* Runs fn on the "iot" loop and waits until it has run. */
inline void run_on_loop(std::function<void()> fn) {
  zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(), std::move(fn));
}

/* Moves the monotonic clock forward and lets the loop notice. The loop is
 * drained first: a handler whose log line a test saw may still be about to
 * schedule its next task, which must start from the old clock. */
inline void advance(int64_t ms) {
  run_on_loop([] {});
  HAL_TestAdvanceTicksMs(ms);
  run_on_loop([] {});
}

/* Polls pred until it holds; false after bound. */
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = 10s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/* Broker and simulator shared by a test suite; the SDK per test. */
class CloudSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    /* A second device of the same product, for logins as another device. */
    zr_test::MosquittoBroker::Options options;
    options.devices.push_back({"PTEST01", "cam02", "enItdGVzdC1zZWNyZXQtMg=="});
    broker_ = new zr_test::MosquittoBroker(options);
    std::string error;
    ASSERT_TRUE(broker_->start(&error)) << error;
    ca_ = new zr_test::TestCa();
    ASSERT_TRUE(ca_->create(&error)) << error;
    sim_ = new zr_test::Cloudsim();
    ASSERT_TRUE(sim_->start(*ca_, &error)) << error;
    const auto& o = broker_->options();
    std::string link = "{\"port\": " + std::to_string(broker_->plain_port()) + ", \"username\": \"" + o.tool_user +
                       "\", \"password\": \"" + o.tool_password + "\"}";
    ASSERT_EQ(sim_->control("POST", "/_test/mqtt/connect", link), 200);
    setenv("ZR_IOT_MQTT_HOST", "127.0.0.1", 1);
    setenv("ZR_IOT_MQTT_PORT", std::to_string(broker_->psk_port()).c_str(), 1);
    setenv("ZR_IOT_CA_FILE", ca_->ca_file().c_str(), 1);
    setenv("ZR_IOT_LOG_URL", sim_->https_url("/collect").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete ca_;
    delete broker_;
    sim_ = nullptr;
    ca_ = nullptr;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(sim_->control("POST", "/_test/time/reset"), 200);
    ASSERT_EQ(sim_->control("POST", "/_test/config/reset"), 200);
    ASSERT_EQ(sim_->control("POST", "/_test/logs/reset"), 200);
    {
      std::lock_guard<std::mutex> g(lines().mu);
      lines().lines.clear();
      lines().logins.clear();
    }
    zr_iot_init_params_t p{};
    p.storage_path = "/tmp";
    p.region = "";
    p.log_level = 4;
    p.log_callback = on_log;
    ASSERT_EQ(zr_iot_init(&p), 0);
    run_on_loop([] {});
  }
  void TearDown() override {
    if (zr_iot_core_get_message_loop()) {
      EXPECT_EQ(zr_iot_deinit(), 0);
    }
  }

  /* Logs the test device (or d) in and waits for the result. */
  void login(const zr_test::MqttTestDevice* d = nullptr) {
    if (!d) d = &broker_->device();
    zr_iot_device_info_t info{d->product_id.c_str(), d->device_name.c_str(), d->device_secret.c_str()};
    auto& l = lines();
    size_t before;
    {
      std::lock_guard<std::mutex> g(l.mu);
      before = l.logins.size();
    }
    ASSERT_EQ(zr_iot_login(&info, on_login), 0);
    std::unique_lock<std::mutex> lock(l.mu);
    ASSERT_TRUE(l.cv.wait_for(lock, 10s, [&] { return l.logins.size() > before; }));
    ASSERT_EQ(l.logins.back().first, 0) << l.logins.back().second;
  }
  /* Logs out and waits until the core has torn the connection down. */
  void logout() {
    size_t before = lines().count("zr_iot_impl_logout done");
    ASSERT_EQ(zr_iot_logout(), 0);
    ASSERT_TRUE(lines().wait_count("zr_iot_impl_logout done", before + 1));
  }
  /* The second device the broker knows. */
  static const zr_test::MqttTestDevice& other_device() { return broker_->options().devices[1]; }

  /* One control request that must succeed; returns the response body. */
  static std::string control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string response;
    EXPECT_EQ(sim_->control(method, path, body, &response), 200) << method << " " << path << ": " << response;
    return response;
  }

  /* Body of a GET on the simulator's control port ("" on failure). */
 public:
  static std::string sim_control_get(const std::string& path) {
    std::string response;
    return sim_ && sim_->control("GET", path, "", &response) == 200 ? response : std::string();
  }

 protected:
  static zr_test::MosquittoBroker* broker_;
  static zr_test::TestCa* ca_;
  static zr_test::Cloudsim* sim_;
};

inline zr_test::MosquittoBroker* CloudSessionTest::broker_ = nullptr;
inline zr_test::TestCa* CloudSessionTest::ca_ = nullptr;
inline zr_test::Cloudsim* CloudSessionTest::sim_ = nullptr;

/* How often the simulator's MQTT link has connected to the broker. */
inline int64_t link_connects() {
  cJSON* root = cJSON_Parse(CloudSessionTest::sim_control_get("/_test/mqtt").c_str());
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(root, "connects");
  int64_t v = cJSON_IsNumber(n) ? (int64_t)n->valuedouble : -1;
  cJSON_Delete(root);
  return v;
}

}  // namespace cloud_session

#endif /* TESTS_CORE_CLOUD_SESSION_H */
