// The MQTT client front against a real mosquitto broker (TLS-PSK with the
// credential-checking plugin): connect, QoS 0/1 publishes seen by
// mosquitto_sub, a mosquitto_pub message reaching the subscription callback,
// broker restart with reconnect and resubscribe; plus the refusal paths of
// the API (bad arguments, a loop that no longer takes tasks).
#include "core/mqtt_client.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mosquitto_fixture.h"
#include "common/run_on_loop.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

using zr_test::MosquittoBroker;

std::string run_tool(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(broker_.start(&error)) << error;
    loop_ = nb_message_loop_alloc(nb_thread_params{"iot", 0, 0});
    ASSERT_NE(nullptr, loop_);
    const auto& dev = broker_.device();
    product_ = dev.product_id;
    device_ = dev.device_name;
    secret_ = dev.device_secret;
    config_.product_id = product_.c_str();
    config_.device_name = device_.c_str();
    config_.device_secret = secret_.c_str();
    config_.host = "127.0.0.1";
    config_.port = static_cast<uint16_t>(broker_.psk_port());
    config_.auto_reconnect = 1;
    config_.keepalive_enabled = 1;
    config_.keepalive_interval_ms = 30000;
    run([&] {
      mqtt_client_callbacks cbs{on_state};
      client_ = mqtt_client_alloc(&config_, &cbs, this);
      ASSERT_NE(nullptr, client_);
      ASSERT_TRUE(mqtt_client_init(client_));
      ASSERT_TRUE(mqtt_client_init(client_));  // idempotent
    });
  }

  void TearDown() override {
    if (loop_) {
      run([&] {
        if (!client_) return;
        mqtt_client_disconnect(client_);
        mqtt_client_uninit(client_);
        mqtt_client_unref(client_);
      });
      nb_message_loop_quit(loop_, nullptr, nullptr);
      nb_message_loop_free(loop_);
    }
    broker_.stop();
  }

  void run(std::function<void()> fn) {
    zr_test::run_on_loop_and_wait(loop_, std::move(fn), std::chrono::seconds(20));
  }

  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(15), pred);
  }

  static void on_state(int state, int, const char*, void* user) {
    auto* t = static_cast<MqttClientTest*>(user);
    std::lock_guard<std::mutex> g(t->m_);
    t->states_.push_back(state);
    t->cv_.notify_all();
  }
  static void on_result(uint32_t id, int error, const char* message, void* user) {
    auto* t = static_cast<MqttClientTest*>(user);
    std::lock_guard<std::mutex> g(t->m_);
    t->results_.push_back({id, error, message});
    t->cv_.notify_all();
  }
  static void on_message(const char* topic, const uint8_t* payload, size_t len, int, void* user) {
    auto* t = static_cast<MqttClientTest*>(user);
    std::lock_guard<std::mutex> g(t->m_);
    t->messages_.push_back(std::string(topic) + "=" + std::string(reinterpret_cast<const char*>(payload), len));
    t->cv_.notify_all();
  }

  struct Result {
    uint32_t id;
    int error;
    std::string message;
  };
  // Waits for the result of request id.
  Result result_of(uint32_t id) {
    Result r{0, 1, "none"};
    wait_for([&] {
      for (const auto& x : results_)
        if (x.id == id) return r = x, true;
      return false;
    });
    return r;
  }

  void connect() {
    uint32_t id = mqtt_client_connect(client_, on_result, this);
    ASSERT_NE(0u, id);
    Result r = result_of(id);
    ASSERT_EQ(0, r.error) << r.message << "\n" << broker_.log_text();
    ASSERT_EQ("connected", r.message);
    ASSERT_EQ(MQTT_STATE_CONNECTED, mqtt_client_get_state(client_));
  }

  void tool_publish(const std::string& topic, const std::string& payload) {
    std::string out = run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.plain_port()), "-u",
                                broker_.options().tool_user, "-P", broker_.options().tool_password, "-t", topic,
                                "-m", payload, "-q", "1"});
    EXPECT_EQ("", out);
  }

  MosquittoBroker broker_;
  nb_message_loop* loop_ = nullptr;
  std::string product_, device_, secret_;
  mqtt_connect_config config_{};
  mqtt_client* client_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> states_;
  std::vector<Result> results_;
  std::vector<std::string> messages_;
};

TEST_F(MqttClientTest, PublishesReachToolSubscriber) {
  size_t mark = broker_.log_text().size();
  std::string received;
  std::thread sub([&] {
    received = run_tool({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.plain_port()), "-i",
                         "zr_sub", "-u", broker_.options().tool_user, "-P", broker_.options().tool_password, "-t",
                         "zr/up", "-C", "3", "-W", "15", "-q", "1", "-F", "%l:%p|"});
  });
  bool subscribed = broker_.wait_for_log("Received SUBSCRIBE from zr_sub", 10000, mark);
  connect();
  uint32_t q0 = mqtt_client_publish(client_, "zr/up", "first", 5, 0, 0, on_result, this);
  uint32_t q1 = mqtt_client_publish(client_, "zr/up", "second", 6, 1, 0, on_result, this);
  uint32_t empty = mqtt_client_publish(client_, "zr/up", nullptr, 0, 1, 0, on_result, this);
  for (uint32_t id : {q0, q1, empty}) {
    ASSERT_NE(0u, id);
    Result r = result_of(id);
    EXPECT_EQ(0, r.error) << r.message;
    EXPECT_EQ("published", r.message);
  }
  sub.join();
  ASSERT_TRUE(subscribed) << broker_.log_text();
  EXPECT_EQ("5:first|\n6:second|\n0:|\n", received);
}

TEST_F(MqttClientTest, ToolMessageReachesSubscriptionAndSurvivesBrokerRestart) {
  connect();
  const std::string topic = "$thing/down/property/" + product_ + "/" + device_;
  uint32_t id = mqtt_client_subscribe(client_, topic.c_str(), 1, on_message, this, on_result, this);
  ASSERT_NE(0u, id);
  ASSERT_EQ("subscribed", result_of(id).message);
  tool_publish(topic, "{\"method\":\"control\"}");
  ASSERT_TRUE(wait_for([&] { return messages_.size() == 1; }));
  EXPECT_EQ(topic + "={\"method\":\"control\"}", messages_[0]);

  // Restart: the loss is noticed, the reconnect comes after 2 s ± 20 % of
  // virtual time, and the replayed subscription routes again.
  size_t mark = broker_.log_text().size();
  std::string error;
  ASSERT_TRUE(broker_.restart(&error)) << error;
  ASSERT_TRUE(wait_for([&] { return !states_.empty() && states_.back() == MQTT_STATE_RECONNECTING; }));
  HAL_TestAdvanceTicksMs(2500);
  run([] {});
  ASSERT_TRUE(wait_for([&] { return states_.back() == MQTT_STATE_CONNECTED; })) << broker_.log_text();
  ASSERT_TRUE(broker_.wait_for_log("Received SUBSCRIBE from " + broker_.device().client_id(), 10000, mark));
  tool_publish(topic, "again");
  ASSERT_TRUE(wait_for([&] { return messages_.size() == 2; }));
  EXPECT_EQ(topic + "=again", messages_[1]);

  uint32_t un = mqtt_client_unsubscribe(client_, topic.c_str(), on_result, this);
  ASSERT_EQ("unsubscribed", result_of(un).message);
}

TEST_F(MqttClientTest, RefusedCallsReturnZeroAndNeverCallBack) {
  EXPECT_EQ(0u, mqtt_client_publish(client_, nullptr, "x", 1, 0, 0, on_result, this));
  EXPECT_EQ(0u, mqtt_client_publish(client_, "t", nullptr, 3, 0, 0, on_result, this));
  EXPECT_EQ(0u, mqtt_client_subscribe(nullptr, "t", 0, nullptr, nullptr, on_result, this));
  EXPECT_EQ(0u, mqtt_client_connect(nullptr, on_result, this));
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, mqtt_client_get_state(nullptr));
  // Not connected: a publish is answered with the connection's refusal.
  uint32_t id = mqtt_client_publish(client_, "t", "x", 1, 1, 0, on_result, this);
  Result r = result_of(id);
  EXPECT_EQ(-110, r.error);
  EXPECT_EQ("publish failed", r.message);

  // A loop that is quitting takes no task: the call returns 0 and its
  // callback never runs. The teardown runs as the loop's last step.
  size_t before = results_.size();
  run([&] {
    nb_message_loop_quit(loop_, [](void* c) {
      mqtt_client_uninit(static_cast<mqtt_client*>(c));
      mqtt_client_unref(static_cast<mqtt_client*>(c));
    }, client_);
    EXPECT_EQ(0u, mqtt_client_publish(client_, "t", "x", 1, 0, 0, on_result, this));
    EXPECT_EQ(0u, mqtt_client_disconnect(client_));
  });
  nb_message_loop_free(loop_);
  loop_ = nullptr;
  client_ = nullptr;
  EXPECT_EQ(before, results_.size());
}

TEST_F(MqttClientTest, RequestsTheLoopDropsUnrunAreAnsweredOnce) {
  // Requests accepted but still queued when the loop ends are disposed of
  // without running; each caller still hears once, as from a connection that
  // is gone. A quit that finds no memory for its marker ends the loop right
  // after the current task, so the three requests below never run; the
  // answers come from this thread, inside nb_message_loop_free.
  uint32_t ids[3] = {};
  run([&] {
    ids[0] = mqtt_client_publish(client_, "t", "x", 1, 1, 0, on_result, this);
    ids[1] = mqtt_client_subscribe(client_, "t", 1, on_message, this, on_result, this);
    ids[2] = mqtt_client_connect(client_, on_result, this);
    mqtt_client_uninit(client_);  // the queued requests keep the connection record alive
    mqtt_client_unref(client_);
    HAL_TestFailAllocAfter(0);
    nb_message_loop_quit(loop_, nullptr, nullptr);
    HAL_TestFailAllocAfter(-1);
  });
  client_ = nullptr;
  for (uint32_t id : ids) ASSERT_NE(0u, id);
  {
    std::lock_guard<std::mutex> g(m_);
    EXPECT_TRUE(results_.empty());
  }
  nb_message_loop_free(loop_);
  loop_ = nullptr;
  struct Expected {
    int error;
    const char* message;
  } expected[3] = {{-110, "publish failed"}, {-110, "subscribe failed"}, {-4, "connection not inited"}};
  std::lock_guard<std::mutex> g(m_);
  ASSERT_EQ(3u, results_.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ids[i], results_[i].id);
    EXPECT_EQ(expected[i].error, results_[i].error);
    EXPECT_EQ(expected[i].message, results_[i].message);
  }
}

TEST_F(MqttClientTest, FailedAllocationsInAllocAndInitLeaveNothingBehind) {
  // Fails the i-th HAL allocation of mqtt_client_alloc + mqtt_client_init
  // (client record, copied config, connection) for every i until both
  // succeed: a failure gives null or false and frees all it took (leaks show
  // in the sanitizer build); the client that finally comes up connects.
  run([&] {
    for (int64_t i = 0;; ++i) {
      ASSERT_LT(i, 100);
      mqtt_client_callbacks cbs{on_state};
      HAL_TestFailAllocAfter(i);
      mqtt_client* c = mqtt_client_alloc(&config_, &cbs, this);
      const bool inited = mqtt_client_init(c);
      HAL_TestFailAllocAfter(-1);
      EXPECT_EQ(MQTT_STATE_DISCONNECTED, mqtt_client_get_state(c)) << i;
      if (inited) {
        mqtt_client_uninit(client_);
        mqtt_client_unref(client_);
        client_ = c;
        break;
      }
      mqtt_client_uninit(c);
      mqtt_client_unref(c);
    }
  });
  connect();
}

TEST_F(MqttClientTest, TopicsTooLongAreRefusedNotCut) {
  connect();
  const std::string topic = "zr/" + std::string(250, 'a') + "/z";  // 255 characters
  ASSERT_EQ(255u, topic.size());
  uint32_t id = mqtt_client_subscribe(client_, topic.c_str(), 1, on_message, this, on_result, this);
  ASSERT_NE(0u, id);
  ASSERT_EQ("subscribed", result_of(id).message);

  // Cut to 255 characters these would all name the subscribed topic.
  const std::string longer = topic + "x";
  size_t before = results_.size();
  EXPECT_EQ(0u, mqtt_client_unsubscribe(client_, longer.c_str(), on_result, this));
  EXPECT_EQ(0u, mqtt_client_subscribe(client_, longer.c_str(), 1, on_message, this, on_result, this));
  EXPECT_EQ(0u, mqtt_client_publish(client_, longer.c_str(), "x", 1, 1, 0, on_result, this));
  EXPECT_EQ(0u, mqtt_client_publish(client_, (longer + std::string(4000, 'y')).c_str(), "x", 1, 0, 0, on_result,
                                    this));

  // A message on a longer topic (routed here by a wildcard) is not taken
  // for one on the subscribed topic; the subscription is intact and routes
  // under its whole name.
  uint32_t wildcard = mqtt_client_subscribe(client_, "zr/#", 1, on_message, this, on_result, this);
  ASSERT_NE(0u, wildcard);
  ASSERT_EQ("subscribed", result_of(wildcard).message);
  tool_publish(longer, "elsewhere");
  tool_publish(topic, "still");
  ASSERT_TRUE(wait_for([&] { return messages_.size() == 1; }));
  EXPECT_EQ(topic + "=still", messages_[0]);
  run([] {});
  EXPECT_EQ(1u, messages_.size());
  EXPECT_EQ(before + 1, results_.size());
}

TEST_F(MqttClientTest, PublishingThreadRacesUninit) {
  // Other threads publish and read the state while the loop thread tears
  // the client down: each publish either posts a request that is answered
  // once, or returns 0 once the connection is gone. The sanitizers watch
  // the hand-over of the connection and its release.
  struct Counts {
    std::atomic<int> posted{0}, answered{0};
  } counts;
  mqtt_request_cb count = [](uint32_t, int, const char*, void* user) {
    static_cast<Counts*>(user)->answered.fetch_add(1);
  };
  std::atomic<bool> refused{false}, done{false};
  std::thread reader([&] {
    for (int i = 0; i < 10000000 && !done.load(); ++i) {
      EXPECT_GE(mqtt_client_get_state(client_), MQTT_STATE_DISCONNECTED);
      std::this_thread::yield();
    }
  });
  std::thread publisher([&] {
    for (int i = 0; i < 200000; ++i) {
      // Keeps the loop's task queue well below its limit.
      while (counts.posted.load() - counts.answered.load() > 300) std::this_thread::yield();
      if (!mqtt_client_publish(client_, "zr/up", "x", 1, 0, 0, count, &counts)) {
        refused = true;
        return;
      }
      counts.posted.fetch_add(1);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counts.posted.load() < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(counts.posted.load(), 100);
  run([&] { mqtt_client_uninit(client_); });
  publisher.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, mqtt_client_get_state(client_));
  run([] {});  // the last requests have dropped the connection's last reference
  done = true;
  reader.join();
  EXPECT_EQ(counts.posted.load(), counts.answered.load());
}

}  // namespace
