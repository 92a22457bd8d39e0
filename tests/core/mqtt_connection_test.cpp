// The MQTT session against a scripted TLS-PSK peer (tests/common/fake_broker):
// connect and CONNACK mapping, keep-alive and ping loss, acknowledgement
// time-outs, replay of subscriptions, SUBACK refusal, exact routing, PUBACK
// for unrouted messages, disconnect settling, reconnect limits; plus the
// pure schedule helpers. Time moves virtually (HAL_TestAdvanceTicksMs).
#include "core/mqtt_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/fake_broker.h"
#include "common/run_on_loop.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

using zr_test::FakeBroker;
using zr_test::MqttPacket;

// kProduct and kDevice form the client id "P1dev", which is also the identity the scripted peer is
// built with.
const char kProduct[] = "P1";
const char kDevice[] = "dev";
const char kSecret[] = "enZorXPjgC4zPONnFFIyVM==";  // "zr-test-secret-1"

// ---- pure helpers ----

TEST(MqttSchedule, BackoffBasesDoubleToThirtySecondsWithBoundedJitter) {
  // The bases double from the 2000 ms initial value and stop at 30000.
  const uint32_t expected[] = {2000, 4000, 8000, 16000, 30000, 30000};
  uint32_t base = 0;
  for (uint32_t attempt = 1; attempt <= 6; ++attempt) {
    // The next base is computed from the previous base, the initial base and the attempt number.
    // Attempt 1 yields the initial 2000.
    base = mqtt_reconnect_next_base(base, 2000, attempt);
    EXPECT_EQ(expected[attempt - 1], base) << attempt;
    // The r values range from the smallest to very large random inputs. The result must stay
    // within base ± base/5, for example 1600..2400 for base 2000.
    for (uint32_t r : {0u, 1u, 4799u, 12000u, 0x7FFFFFFFu}) {
      uint32_t d = mqtt_reconnect_jitter(base, r);
      EXPECT_GE(d, base - base / 5) << base;
      EXPECT_LE(d, base + base / 5) << base;
    }
  }
  // The two ends for base 30000: r = 0 gives 30000 - 6000, and r = 12000 gives 30000 + 6000.
  EXPECT_EQ(24000u, mqtt_reconnect_jitter(30000, 0));
  EXPECT_EQ(36000u, mqtt_reconnect_jitter(30000, 12000));
  // With base 3, base/5 is 0, so there is no room for jitter and any r gives 3.
  EXPECT_EQ(3u, mqtt_reconnect_jitter(3, 12345));
}

TEST(MqttSchedule, KeepaliveDelays) {
  // This value marks that no acknowledgement deadline is pending.
  const uint32_t none = 0xFFFFFFFFu;
  struct Case {
    uint32_t pending;
    bool enabled;
    uint32_t interval;
    uint64_t last;
    uint8_t pings;
    uint64_t now;
    uint32_t expected;
  } cases[] = {
      {none, false, 30000, 1000, 0, 1000, 3000},     // nothing to watch
      {none, true, 30000, 0, 0, 1000, 3000},         // activity not set yet
      {none, true, 30000, 1000, 0, 1000, 15500},     // half interval + 500
      {none, true, 30000, 1000, 1, 1000, 8000},      // quarter interval while a ping is out
      {none, true, 60000, 1000, 2, 1000, 10500},     // quarter capped at 10 s
      {none, true, 30000, 1000, 0, 99000, 500},      // overdue
      {1200, true, 30000, 1000, 0, 1000, 1250},      // ack time-out comes first
      {0, false, 0, 0, 0, 5, 50},
  };
  // Each row traces one rule. 1200 pending gives 1250 and 0 gives 50, so a nearer ack deadline
  // wins with 50 ms added. With 98 s elapsed since the last activity, the ping is overdue and the
  // delay drops to 500.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, mqtt_keepalive_timer_delay(c.pending, c.enabled, c.interval, c.last, c.pings, c.now))
        << c.pending << " " << c.interval << " " << int(c.pings);
  }
}

TEST(MqttSchedule, RateWindow) {
  uint32_t count = 0;
  uint64_t start = 0;
  // start begins at 0, so the first take at t0 already finds that window aged and opens the window
  // at t0. The 100 takes then fall within t0..t0+990.
  const uint64_t t0 = 100000;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(mqtt_rate_limit_take(&count, &start, t0 + i * 10)) << i;
  // The 101st take within 5000 ms of the window start is refused, and count stays at 100.
  EXPECT_FALSE(mqtt_rate_limit_take(&count, &start, t0 + 4999));
  EXPECT_TRUE(mqtt_rate_limit_take(&count, &start, t0 + 5000));  // window aged: a new one starts
  EXPECT_EQ(1u, count);
  EXPECT_EQ(t0 + 5000, start);
}

// ---- session against the scripted peer ----

struct Result {
  uint32_t id;
  int error;
  std::string message;
};

class MqttConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nb_thread_params params{"iot", 0, 0};
    loop_ = nb_message_loop_alloc(params);
    ASSERT_NE(nullptr, loop_);
    ASSERT_TRUE(broker_.listen());
    config_.product_id = kProduct;
    config_.device_name = kDevice;
    config_.device_secret = kSecret;
    config_.host = "127.0.0.1";
    config_.port = static_cast<uint16_t>(broker_.port());
    // The request timeout is behind both the 5 s connect time-out and the ack time-out tested
    // below (4800 + 300 and 5100 ms).
    config_.request_timeout_ms = 5000;
    // Off by default, so a loss ends in DISCONNECTED. The tests that need reconnects set it before
    // create(), because config_ is read at allocation.
    config_.auto_reconnect = 0;
    config_.keepalive_enabled = 1;
    // This is sent as 30 seconds in CONNECT, and the first ping is due after half of it.
    config_.keepalive_interval_ms = 30000;
  }

  void TearDown() override {
    // The connection is released on the loop thread, before the peer is closed and the loop is
    // quit.
    run([&] {
      if (conn_) {
        mqtt_connection_uninit(conn_);
        mqtt_connection_unref(conn_);
        conn_ = nullptr;
      }
    });
    broker_.close_client();
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }

  // Runs fn on the loop and waits for it.
  void run(std::function<void()> fn) {
    // Blocks the test thread until fn has run on the loop thread, for at most 20 s.
    zr_test::run_on_loop_and_wait(loop_, std::move(fn), std::chrono::seconds(20));
  }

  // Moves virtual time and lets the loop run what became due.
  void advance(int64_t ms) {
    HAL_TestAdvanceTicksMs(ms);
    // The second empty task lets work that the first turn posted run as well, before the test
    // looks at the peer or the results.
    run([] {});
    run([] {});
  }

  // Returns false if pred is still false after bound_ms. pred is evaluated under m_, so it may
  // read the vectors directly.
  bool wait_for(const std::function<bool()>& pred, int bound_ms = 15000) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(bound_ms), pred);
  }

  static void on_state(int state, int error, const char* message, void* user) {
    auto* t = static_cast<MqttConnectionTest*>(user);
    std::lock_guard<std::mutex> g(t->m_);
    // The state number goes into id, so the tests compare states_.back().id against MQTT_STATE_*
    // values.
    t->states_.push_back({static_cast<uint32_t>(state), error, message});
    t->cv_.notify_all();
  }
  static void on_result(uint32_t id, int error, const char* message, void* user) {
    auto* t = static_cast<MqttConnectionTest*>(user);
    std::lock_guard<std::mutex> g(t->m_);
    t->results_.push_back({id, error, message});
    t->cv_.notify_all();
  }
  static void on_message(const char* topic, const uint8_t* payload, size_t len, int qos, void* user) {
    auto* t = static_cast<MqttConnectionTest*>(user);
    std::lock_guard<std::mutex> g(t->m_);
    // Stored as "topic=payload", so a test compares one string per delivered message.
    t->messages_.push_back(std::string(topic) + "=" + std::string(reinterpret_cast<const char*>(payload), len));
    t->cv_.notify_all();
  }

  void create() {
    run([&] {
      // Only the state callback is given. Requests carry their own result callbacks.
      mqtt_connection_callbacks cbs{on_state};
      conn_ = mqtt_connection_alloc(&config_, &cbs, this);
    });
    // Checked outside the lambda so that a failure stops this helper on the test thread.
    ASSERT_NE(nullptr, conn_);
  }

  // Starts a connect and reads the CONNECT at the broker, leaving it unanswered.
  void start_connect(MqttPacket* connect_packet = nullptr) {
    run([&] {
      mqtt_request* r = mqtt_request_alloc(conn_, MQTT_REQUEST_CONNECT, on_result, this);
      // -100 means the connect is under way: its result comes later through on_result.
      EXPECT_EQ(-100, mqtt_connection_connect(conn_, r));
    });
    // The TCP accept and TLS-PSK handshake happen at the peer. The first packet it reads must be
    // CONNECT (0x10).
    ASSERT_TRUE(broker_.accept());
    MqttPacket p;
    ASSERT_TRUE(broker_.read(&p));
    ASSERT_EQ(0x10, p.type);
    if (connect_packet) *connect_packet = p;
  }

  // Starts a connect and answers the CONNECT with the given return code.
  void connect(uint8_t rc = 0, MqttPacket* connect_packet = nullptr) {
    start_connect(connect_packet);
    // An ASSERT inside start_connect only returns from that helper, so the failure is checked here
    // before waiting for a result that would never come.
    if (HasFatalFailure()) return;
    // Counted before the CONNACK is written, so the wait also ends on a refusal's result.
    size_t want = results_count() + 1;
    ASSERT_TRUE(broker_.write(FakeBroker::connack(rc)));
    ASSERT_TRUE(wait_for([&] { return results_.size() >= want; }));
  }

  // The request is filled in on the loop thread and its id is recorded before the call. It is
  // freed as soon as the op returns, so the returned code is what the test sees at once; any later
  // answer comes through on_result. snprintf cuts topics to the request's buffer.
  int call(int (*op)(mqtt_connection*, mqtt_request*), unsigned type, const std::string& topic, unsigned qos,
           const std::string& payload = "", uint32_t* id = nullptr) {
    int ret = 0;
    run([&] {
      mqtt_request* r = mqtt_request_alloc(conn_, type, on_result, this);
      snprintf(r->topic, sizeof r->topic, "%s", topic.c_str());
      r->qos = qos;
      r->message_callback = on_message;
      r->message_user_data = this;
      r->payload = nb_buffer2_alloc(payload.size());
      nb_buffer2_append(r->payload, payload.data(), payload.size());
      if (id) *id = r->request_id;
      ret = op(conn_, r);
      mqtt_request_free(r);
    });
    return ret;
  }

  size_t results_count() {
    // The vectors are also written from the loop thread, so every read here takes m_.
    std::lock_guard<std::mutex> g(m_);
    return results_.size();
  }
  Result last_result() {
    std::lock_guard<std::mutex> g(m_);
    return results_.empty() ? Result{0, 0, ""} : results_.back();
  }
  Result last_state() {
    std::lock_guard<std::mutex> g(m_);
    return states_.empty() ? Result{0, 0, ""} : states_.back();
  }
  int state() { return mqtt_connection_get_state(conn_); }

  nb_message_loop* loop_ = nullptr;
  // The peer is given the key bytes and the identity "P1dev". The client id in CONNECT must match
  // that identity for the handshake to succeed.
  FakeBroker broker_{{'z', 'r', '-', 't', 'e', 's', 't', '-', 's', 'e', 'c', 'r', 'e', 't', '-', '1'}, "P1dev"};
  mqtt_connect_config config_{};
  mqtt_connection* conn_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Result> states_, results_;
  std::vector<std::string> messages_;
};

TEST_F(MqttConnectionTest, ConnectSendsLoginAndReportsConnected) {
  create();
  MqttPacket p;
  connect(0, &p);
  EXPECT_EQ(0, last_result().error);
  EXPECT_EQ("connected", last_result().message);
  EXPECT_EQ(MQTT_STATE_CONNECTED, state());
  // Protocol "MQTT" level 4, clean session + user + password, keep-alive 30 s, client id.
  ASSERT_GE(p.body.size(), 12u);
  // Body bytes 0..5 are the length-prefixed "MQTT", then 6 is the level, 7 the flags, 8..9 the
  // keep-alive, 10..11 the client id length, and the id starts at 12.
  EXPECT_EQ(4, p.body[6]);
  EXPECT_EQ(0xC2, p.body[7]);
  // 30000 ms of configured interval is sent as 30 seconds.
  EXPECT_EQ(30, p.body[8] << 8 | p.body[9]);
  EXPECT_EQ("P1dev", std::string(p.body.begin() + 12, p.body.begin() + 17));
  std::lock_guard<std::mutex> g(m_);
  // Exactly two state reports: state 1 with "connecting", then state 3 once the CONNACK is
  // accepted.
  ASSERT_EQ(2u, states_.size());
  EXPECT_EQ(1u, states_[0].id);
  EXPECT_EQ("connecting", states_[0].message);
  EXPECT_EQ(3u, states_[1].id);
}

TEST_F(MqttConnectionTest, ConnackRefusalsMapToErrors) {
  create();
  const struct {
    uint8_t rc;
    int error;
    const char* message;
  } cases[] = {{1, -301, "unacceptable_protocol"}, {2, -302, "identifier_rejected"}, {3, -303, "server_unavailable"},
               {4, -304, "bad_credentials"},        {5, -305, "not_authorized"}};
  for (const auto& c : cases) {
    // The same connection is reused, since each refusal leaves it DISCONNECTED and ready for
    // another connect.
    connect(c.rc);
    // CONNACK codes 1 to 5 map to -300 minus the code, for example 4 gives -304.
    EXPECT_EQ(c.error, last_result().error) << int(c.rc);
    EXPECT_EQ(c.message, last_result().message);
    EXPECT_EQ(MQTT_STATE_DISCONNECTED, state());
    EXPECT_EQ(c.error, last_state().error);
  }
  // A second application connect while one is running is refused.
  run([&] {
    // The first connect is pending (-100). The second is refused at once with -103, and its result
    // is delivered before the call returns.
    EXPECT_EQ(-100, mqtt_connection_connect(conn_, mqtt_request_alloc(conn_, 0, on_result, this)));
    EXPECT_EQ(-103, mqtt_connection_connect(conn_, mqtt_request_alloc(conn_, 0, on_result, this)));
  });
  EXPECT_EQ(-103, last_result().error);
  EXPECT_EQ("already connected", last_result().message);
}

TEST_F(MqttConnectionTest, UndecodableSecretEndsTheConnectAtOnceWithoutDialling) {
  config_.device_secret = "not*base64";
  create();
  // The secret fails to decode as base64, so the connect ends synchronously with -104 instead of
  // -100.
  run([&] { EXPECT_EQ(-104, mqtt_connection_connect(conn_, mqtt_request_alloc(conn_, 0, on_result, this))); });
  ASSERT_EQ(1u, results_count());
  EXPECT_EQ(-104, last_result().error);
  EXPECT_EQ("invalid auth params", last_result().message);
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, state());
  {
    std::lock_guard<std::mutex> g(m_);
    ASSERT_EQ(2u, states_.size());
    EXPECT_EQ(1u, states_[0].id);
    EXPECT_EQ(0u, states_[1].id);
    EXPECT_EQ(-104, states_[1].error);
    EXPECT_EQ("invalid auth params", states_[1].message);
  }
  // The attempt ended before any socket was opened, and no timer is left to fire.
  EXPECT_FALSE(broker_.accept(200));
  // Moving past the 5000 ms request timeout shows that no connect timer is left to report a second
  // time.
  advance(6000);
  EXPECT_EQ(1u, results_count());
}

TEST_F(MqttConnectionTest, ConnectTimeoutCoversTheWholeLogin) {
  create();
  run([&] { EXPECT_EQ(-100, mqtt_connection_connect(conn_, mqtt_request_alloc(conn_, 0, on_result, this))); });
  ASSERT_TRUE(broker_.accept());
  MqttPacket p;
  ASSERT_TRUE(broker_.read(&p));  // CONNECT, never answered
  advance(4800);  // real time passes too during the handshake
  EXPECT_EQ(0u, results_count());
  // 4800 + 300 passes the 5000 ms timeout, which runs from the start of the connect, not from the
  // CONNECT write.
  advance(300);
  ASSERT_TRUE(wait_for([&] { return !results_.empty(); }));
  EXPECT_EQ(-107, last_result().error);
  EXPECT_EQ("connect timeout", last_result().message);
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, state());
}

TEST_F(MqttConnectionTest, KeepaliveSchedulePingLoss) {
  create();
  connect();
  // At 15000 ms the ping is not yet due: half of 30000 plus 500 is 15500.
  advance(15000);
  EXPECT_TRUE(broker_.idle());
  advance(600);  // first ping: half the interval (+500 ms of timer slack)
  MqttPacket p;
  ASSERT_TRUE(broker_.read(&p));
  EXPECT_EQ(0xC0, p.type);
  // Each unanswered ping shortens the delay to a quarter of the interval plus 500: 7500 + 500 =
  // 8000. 7000 ms is too early and 8000 is due.
  for (int i = 0; i < 2; ++i) {  // unanswered: every 7.5 s
    advance(7000);
    EXPECT_TRUE(broker_.idle());
    advance(1000);
    ASSERT_TRUE(broker_.read(&p)) << i;
    EXPECT_EQ(0xC0, p.type);
  }
  EXPECT_EQ(MQTT_STATE_CONNECTED, state());
  // With three pings out and none answered, the next timer run declares the link lost.
  advance(8000);  // third still unanswered at the next run: lost
  ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_DISCONNECTED; }));
  EXPECT_EQ(-107, last_state().error);
  EXPECT_EQ("ping timeout", last_state().message);
}

TEST_F(MqttConnectionTest, PingrespKeepsTheSessionAlive) {
  create();
  connect();
  MqttPacket p;
  for (int i = 0; i < 5; ++i) {
    // 15600 passes the 15500 ms half-interval delay, so each round gets one PINGREQ.
    advance(15600);
    ASSERT_TRUE(broker_.read_until(0xC0, &p)) << i;
    ASSERT_TRUE(broker_.write(FakeBroker::pingresp()));
    ASSERT_TRUE(wait_for([&] { return true; }));
    // Gives the loop a turn to take in the PINGRESP before the next advance. Five answered rounds,
    // about 78 s in all, outlast the three-ping loss of the previous test.
    run([] {});
  }
  EXPECT_EQ(MQTT_STATE_CONNECTED, state());
}

TEST_F(MqttConnectionTest, WithheldPubackTimesOutAndLatePubackIsIgnored) {
  create();
  connect();
  uint32_t id = 0;
  // A QoS 1 publish returns 0 and waits for its PUBACK. 0x32 on the wire confirms QoS 1.
  ASSERT_EQ(0, call(mqtt_connection_publish, MQTT_REQUEST_PUBLISH, "up/1", 1, "hello", &id));
  MqttPacket p;
  ASSERT_TRUE(broker_.read(&p));
  EXPECT_EQ(0x32, p.type);
  EXPECT_EQ("up/1", p.topic());
  EXPECT_EQ("hello", p.payload());
  size_t before = results_count();
  // 5100 ms passes the 5000 ms request timeout.
  advance(5100);
  ASSERT_TRUE(wait_for([&] { return results_.size() > before; }));
  EXPECT_EQ(id, last_result().id);
  EXPECT_EQ(-107, last_result().error);
  EXPECT_EQ("ack timeout", last_result().message);
  // The request has already been answered with the time-out, so the PUBACK with its id finds
  // nothing pending.
  ASSERT_TRUE(broker_.write(FakeBroker::puback(p.packet_id())));  // matches nothing now
  run([] {});
  run([] {});
  EXPECT_EQ(before + 1, results_count());
  // An ack time-out fails only the request; the link stays up.
  EXPECT_EQ(MQTT_STATE_CONNECTED, state());
}

TEST_F(MqttConnectionTest, QueuedSubscribeReplayedRefusalRemovesItPubackStillSent) {
  create();
  // Queued while disconnected: no result, sent after the connect.
  ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "down/a", 1));
  ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "down/+", 0));
  EXPECT_EQ(0u, results_count());
  connect();
  MqttPacket a, b;
  ASSERT_TRUE(broker_.read(&a));
  ASSERT_TRUE(broker_.read(&b));
  EXPECT_EQ(0x82, a.type);
  EXPECT_EQ("down/a", a.topic());
  EXPECT_EQ("down/+", b.topic());
  // Replayed subscriptions get distinct packet ids, so each SUBACK can be matched to its topic.
  EXPECT_NE(a.packet_id(), b.packet_id());
  ASSERT_TRUE(broker_.write(FakeBroker::suback(a.packet_id(), 0x80)));  // refused
  ASSERT_TRUE(broker_.write(FakeBroker::suback(b.packet_id(), 0x00)));
  run([] {});

  // The refused topic no longer routes, and the wildcard filter matches only
  // its own spelling; every QoS 1 message is still acknowledged.
  ASSERT_TRUE(broker_.write(FakeBroker::publish("down/a", "x", 1, 7)));
  ASSERT_TRUE(broker_.write(FakeBroker::publish("down/b", "y", 1, 8)));
  ASSERT_TRUE(broker_.write(FakeBroker::publish("down/+", "z", 0, 0)));
  MqttPacket ack;
  ASSERT_TRUE(broker_.read(&ack));
  EXPECT_EQ(0x40, ack.type);
  EXPECT_EQ(7, ack.packet_id());
  ASSERT_TRUE(broker_.read(&ack));
  EXPECT_EQ(8, ack.packet_id());
  ASSERT_TRUE(wait_for([&] { return !messages_.empty(); }));
  run([] {});
  std::lock_guard<std::mutex> g(m_);
  EXPECT_EQ(std::vector<std::string>{"down/+=z"}, messages_);
}

TEST_F(MqttConnectionTest, SubscribeUnsubscribeWhileConnected) {
  create();
  connect();
  uint32_t id = 0;
  ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "down/x", 1, "", &id));
  MqttPacket p;
  ASSERT_TRUE(broker_.read(&p));
  // The SUBACK grants QoS 1. The request's result comes only after this answer.
  ASSERT_TRUE(broker_.write(FakeBroker::suback(p.packet_id(), 1)));
  ASSERT_TRUE(wait_for([&] { return results_.back().id == id; }));
  EXPECT_EQ("subscribed", last_result().message);
  // A zero-length payload is still delivered, which shows as "down/x=".
  ASSERT_TRUE(broker_.write(FakeBroker::publish("down/x", "", 0, 0)));  // empty payload is delivered
  ASSERT_TRUE(wait_for([&] { return !messages_.empty(); }));
  ASSERT_EQ(0, call(mqtt_connection_unsubscribe, MQTT_REQUEST_UNSUBSCRIBE, "down/x", 0, "", &id));
  ASSERT_TRUE(broker_.read(&p));
  EXPECT_EQ(0xA2, p.type);
  ASSERT_TRUE(broker_.write(FakeBroker::unsuback(p.packet_id())));
  ASSERT_TRUE(wait_for([&] { return results_.back().id == id; }));
  EXPECT_EQ("unsubscribed", last_result().message);
  // Written after the UNSUBACK, so the topic no longer routes and "gone" must not be delivered.
  ASSERT_TRUE(broker_.write(FakeBroker::publish("down/x", "gone", 0, 0)));
  // Two turns let the loop read the publish before the messages are checked.
  run([] {});
  run([] {});
  std::lock_guard<std::mutex> g(m_);
  EXPECT_EQ(std::vector<std::string>{"down/x="}, messages_);
}

TEST_F(MqttConnectionTest, ResubscribeBeforeLateUnsubackKeepsTheNewSubscription) {
  create();
  connect();
  ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "down/r", 1));
  MqttPacket sub, unsub, resub;
  ASSERT_TRUE(broker_.read(&sub));
  ASSERT_TRUE(broker_.write(FakeBroker::suback(sub.packet_id(), 1)));
  // The UNSUBACK is withheld while the topic is subscribed again; the SUBACK
  // of the new subscription comes first, the old UNSUBACK after it.
  uint32_t unsub_id = 0, resub_id = 0;
  ASSERT_EQ(0, call(mqtt_connection_unsubscribe, MQTT_REQUEST_UNSUBSCRIBE, "down/r", 0, "", &unsub_id));
  ASSERT_TRUE(broker_.read(&unsub));
  ASSERT_EQ(0xA2, unsub.type);
  ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "down/r", 1, "", &resub_id));
  ASSERT_TRUE(broker_.read(&resub));
  ASSERT_EQ(0x82, resub.type);
  ASSERT_TRUE(broker_.write(FakeBroker::suback(resub.packet_id(), 1)));
  ASSERT_TRUE(wait_for([&] { return results_.back().id == resub_id; }));
  ASSERT_TRUE(broker_.write(FakeBroker::unsuback(unsub.packet_id())));
  ASSERT_TRUE(wait_for([&] { return results_.back().id == unsub_id; }));
  EXPECT_EQ("unsubscribed", last_result().message);

  // The new subscription still routes: the QoS 1 message's PUBACK proves the
  // device handled it, and the callback ran before the PUBACK was sent.
  ASSERT_TRUE(broker_.write(FakeBroker::publish("down/r", "kept", 1, 9)));
  MqttPacket ack;
  ASSERT_TRUE(broker_.read_until(0x40, &ack));
  // The message reached the callback before the PUBACK, and the PUBACK shows it was handled.
  EXPECT_EQ(9, ack.packet_id());
  {
    std::lock_guard<std::mutex> g(m_);
    EXPECT_EQ(std::vector<std::string>{"down/r=kept"}, messages_);
  }

  // A later unsubscribe with nothing after it still removes the topic.
  ASSERT_EQ(0, call(mqtt_connection_unsubscribe, MQTT_REQUEST_UNSUBSCRIBE, "down/r", 0, "", &unsub_id));
  ASSERT_TRUE(broker_.read(&unsub));
  ASSERT_TRUE(broker_.write(FakeBroker::unsuback(unsub.packet_id())));
  ASSERT_TRUE(wait_for([&] { return results_.back().id == unsub_id; }));
  // Still acknowledged with its id 10, but no longer delivered.
  ASSERT_TRUE(broker_.write(FakeBroker::publish("down/r", "gone", 1, 10)));
  ASSERT_TRUE(broker_.read_until(0x40, &ack));
  EXPECT_EQ(10, ack.packet_id());
  std::lock_guard<std::mutex> g(m_);
  EXPECT_EQ(std::vector<std::string>{"down/r=kept"}, messages_);
}

TEST_F(MqttConnectionTest, PublishChecksAndRateLimit) {
  create();
  // -110 comes before connecting, since there is no link to publish on.
  EXPECT_EQ(-110, call(mqtt_connection_publish, MQTT_REQUEST_PUBLISH, "up", 0));
  connect();
  EXPECT_EQ(-114, call(mqtt_connection_publish, MQTT_REQUEST_PUBLISH, "up", 2));  // counted in the window
  EXPECT_EQ(-114, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "up", 2));
  // An empty topic is refused as invalid with -104.
  EXPECT_EQ(-104, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "", 0));
  int ok = 0, limited = 0;
  run([&] {
    for (int i = 0; i < 100; ++i) {
      // The results are not observed, so no callback is given.
      mqtt_request* r = mqtt_request_alloc(conn_, MQTT_REQUEST_PUBLISH, nullptr, nullptr);
      snprintf(r->topic, sizeof r->topic, "up");
      r->payload = nb_buffer2_alloc(0);
      int ret = mqtt_connection_publish(conn_, r);
      ok += ret == 0;
      limited += ret == -101;
      mqtt_request_free(r);
    }
  });
  // With the refused QoS 2 publish already counted in the window, 99 of these 100 fit and the last
  // is refused with -101.
  EXPECT_EQ(99, ok);
  EXPECT_EQ(1, limited);
  // 5000 ms ages the window, so the next publish is accepted again.
  advance(5000);
  EXPECT_EQ(0, call(mqtt_connection_publish, MQTT_REQUEST_PUBLISH, "up", 0));
  EXPECT_EQ("published", last_result().message);
}

TEST_F(MqttConnectionTest, DisconnectSettlesPendingPublish) {
  create();
  connect();
  uint32_t id = 0;
  ASSERT_EQ(0, call(mqtt_connection_publish, MQTT_REQUEST_PUBLISH, "up/1", 1, "x", &id));
  MqttPacket p;
  ASSERT_TRUE(broker_.read(&p));
  // The disconnect settles the pending QoS 1 publish before it returns, with -151 and
  // "disconnected". The state report carries the same error.
  run([&] { mqtt_connection_disconnect(conn_); });
  EXPECT_EQ(id, last_result().id);
  EXPECT_EQ(-151, last_result().error);
  EXPECT_EQ("disconnected", last_result().message);
  EXPECT_EQ(-151, last_state().error);
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, state());
  ASSERT_TRUE(broker_.read(&p));
  // The DISCONNECT packet reaches the peer after the pending publish is settled.
  EXPECT_EQ(0xE0, p.type);
}

TEST_F(MqttConnectionTest, ReconnectsAfterLossAndStopsAtMaxAttempts) {
  config_.auto_reconnect = 1;
  // Counted per run of failed attempts: after three, reconnecting stops.
  config_.max_reconnect_attempts = 3;
  create();
  ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "down/a", 1));
  connect();
  MqttPacket p;
  ASSERT_TRUE(broker_.read(&p));
  ASSERT_TRUE(broker_.write(FakeBroker::suback(p.packet_id(), 1)));

  // Loss: the broker goes away. The first attempt after 2 s ± 20 % reconnects
  // and replays the subscription.
  broker_.close_client();
  ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_RECONNECTING; }));
  // 2400 is the top of 2000 ± 20 %, so the first attempt is due by then.
  advance(2400);
  ASSERT_TRUE(broker_.accept());
  ASSERT_TRUE(broker_.read(&p));
  ASSERT_TRUE(broker_.write(FakeBroker::connack(0)));
  // The first packet after CONNACK is the replayed SUBSCRIBE for the earlier subscription.
  ASSERT_TRUE(broker_.read(&p));
  EXPECT_EQ(0x82, p.type);
  EXPECT_EQ("down/a", p.topic());
  ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_CONNECTED; }));

  // Lost again with nobody listening: three refused attempts, then the end.
  broker_.stop_listening();
  broker_.close_client();
  ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_RECONNECTING; }));
  // Each step lets the next attempt start, or times out one whose refusal
  // has not arrived yet; either way it counts as one failed attempt.
  for (int i = 0; i < 40 && state() != MQTT_STATE_DISCONNECTED; ++i) {
    advance(40000);
    // The result of this short wait is ignored. The loop condition reads the state again.
    wait_for([&] { return states_.back().id == MQTT_STATE_DISCONNECTED; }, 100);
  }
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, state());
  // The final report is -107 with its own message, not the last attempt's refusal.
  EXPECT_EQ(-107, last_state().error);
  EXPECT_EQ("reconnect max attempts reached", last_state().message);
}

// A write that fails makes the transport report the loss from inside the
// send call. On loopback the peer's reset answers the first write after it
// closed, so the second write fails at once.

TEST_F(MqttConnectionTest, DisconnectWhoseWriteFailsStaysDisconnected) {
  config_.auto_reconnect = 1;
  create();
  connect();
  ASSERT_EQ(MQTT_STATE_CONNECTED, state());
  run([&] {
    broker_.close_client();
    mqtt_request* r = mqtt_request_alloc(conn_, MQTT_REQUEST_PUBLISH, nullptr, nullptr);
    snprintf(r->topic, sizeof r->topic, "up");
    r->payload = nb_buffer2_alloc(0);
    EXPECT_EQ(0, mqtt_connection_publish(conn_, r));  // provokes the reset
    mqtt_request_free(r);
    mqtt_connection_disconnect(conn_);  // its DISCONNECT write fails
  });
  // The loss reported during the DISCONNECT write does not turn the requested disconnect into a
  // reconnect.
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, state());
  EXPECT_EQ(-151, last_state().error);
  // 40000 ms passes any back-off base with jitter, so a reconnect, if one had been scheduled,
  // would already have dialled.
  advance(40000);
  EXPECT_FALSE(broker_.accept(500)) << "the session came back by itself";
  EXPECT_EQ(MQTT_STATE_DISCONNECTED, state());
  std::lock_guard<std::mutex> g(m_);
  // No RECONNECTING report appears at any point, even though auto_reconnect is on.
  for (const Result& s : states_) EXPECT_NE(MQTT_STATE_RECONNECTING, s.id) << s.message;
}

TEST_F(MqttConnectionTest, QosZeroPublishWhoseWriteFailsIsAFailure) {
  config_.auto_reconnect = 1;
  create();
  connect();
  size_t before = results_count();
  int second = 0;
  run([&] {
    broker_.close_client();
    for (int* ret : {static_cast<int*>(nullptr), &second}) {
      mqtt_request* r = mqtt_request_alloc(conn_, MQTT_REQUEST_PUBLISH, on_result, this);
      snprintf(r->topic, sizeof r->topic, "up");
      r->payload = nb_buffer2_alloc(0);
      int rc = mqtt_connection_publish(conn_, r);  // the first provokes the reset, the second's write fails
      if (ret) *ret = rc;
      mqtt_request_free(r);
    }
  });
  // The second publish's write fails, and the call returns an error instead of 0.
  EXPECT_NE(0, second);
  // The loss is reported from inside the failing send. With auto_reconnect on, the connection
  // moves to RECONNECTING.
  EXPECT_EQ(MQTT_STATE_RECONNECTING, state());
  std::lock_guard<std::mutex> g(m_);
  ASSERT_EQ(before + 1, results_.size());  // only the first, written before the loss, was published
  EXPECT_EQ("published", results_.back().message);
}

TEST_F(MqttConnectionTest, UnsubscribeCutShortByALossIsNotReplayed) {
  config_.auto_reconnect = 1;
  // Keep-alive is off so no PINGREQ comes between the packets these tests read.
  config_.keepalive_enabled = 0;
  create();
  connect();
  MqttPacket p;
  for (const char* t : {"down/a", "down/b"}) {
    ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, t, 1));
    ASSERT_TRUE(broker_.read(&p));
    ASSERT_TRUE(broker_.write(FakeBroker::suback(p.packet_id(), 1)));
  }
  uint32_t id = 0;
  ASSERT_EQ(0, call(mqtt_connection_unsubscribe, MQTT_REQUEST_UNSUBSCRIBE, "down/a", 0, "", &id));
  ASSERT_TRUE(broker_.read_until(0xA2, &p));  // its UNSUBACK never comes
  broker_.close_client();
  // The link loss answers the unfinished unsubscribe with a non-zero error.
  ASSERT_TRUE(wait_for([&] { return results_.back().id == id; }));
  EXPECT_NE(0, last_result().error);

  // The new session replays only what is still wanted.
  advance(2400);
  ASSERT_TRUE(broker_.accept());
  ASSERT_TRUE(broker_.read(&p));
  ASSERT_TRUE(broker_.write(FakeBroker::connack(0)));
  ASSERT_TRUE(broker_.read(&p));
  // The replay holds only "down/b": the topic that the cut-short unsubscribe removed is not sent
  // again.
  EXPECT_EQ(0x82, p.type);
  EXPECT_EQ("down/b", p.topic());
  ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_CONNECTED; }));
  // Nothing more arrives within 300 ms after the one replayed SUBSCRIBE.
  EXPECT_FALSE(broker_.read(&p, 300)) << p.topic();
}

TEST_F(MqttConnectionTest, ReplayRestoresMoreSubscriptionsThanThePendingTableHolds) {
  create();
  // More topics than the pending table can hold at once, so the replay has to wait for slots to
  // free up.
  const int kTopics = MQTT_PENDING_REQUEST_CAPACITY + 5;
  for (int i = 0; i < kTopics; ++i)
    ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, "down/" + std::to_string(i), 1));
  connect();
  // Each SUBACK frees the slot the next one takes.
  std::vector<std::string> replayed;
  MqttPacket p;
  // Each SUBACK is written back at once, freeing a slot. The 2000 ms read bound ends the loop if
  // the replay stalls.
  while (replayed.size() < static_cast<size_t>(kTopics) && broker_.read(&p, 2000)) {
    ASSERT_EQ(0x82, p.type);
    replayed.push_back(p.topic());
    ASSERT_TRUE(broker_.write(FakeBroker::suback(p.packet_id(), 1)));
  }
  ASSERT_EQ(static_cast<size_t>(kTopics), replayed.size());
  // The replay keeps the order the subscriptions were made in.
  for (int i = 0; i < kTopics; ++i) EXPECT_EQ("down/" + std::to_string(i), replayed[i]);
  EXPECT_FALSE(broker_.read(&p, 300)) << "a subscription was sent twice: " << p.topic();
}

TEST_F(MqttConnectionTest, BackoffGoesOnWhileTheBrokerDropsEveryLinkAndResetsAfterAStableOne) {
  config_.auto_reconnect = 1;
  config_.keepalive_enabled = 0;
  create();
  connect();
  MqttPacket p;
  // Accepted and dropped at once, as a broker does with a duplicate client id:
  // the waits grow (2 s, 4 s, 8 s, each ±20 %) instead of staying at 2 s.
  for (int64_t base : {2000, 4000, 8000}) {
    SCOPED_TRACE(base);
    broker_.close_client();
    ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_RECONNECTING; }));
    // Just under the earliest possible attempt, base - 20 % - 100 (1500 for base 2000), so no dial
    // may arrive yet.
    advance(base - base / 5 - 100);
    EXPECT_FALSE(broker_.accept(100)) << "reconnected too early";
    // The two advances together reach base + base/5 + 100 (2500 for base 2000), past the latest
    // jittered attempt.
    advance(base / 5 * 2 + 200);
    ASSERT_TRUE(broker_.accept());
    ASSERT_TRUE(broker_.read(&p));
    ASSERT_TRUE(broker_.write(FakeBroker::connack(0)));
    ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_CONNECTED; }));
  }
  // A link that stayed up a minute starts the back-off afresh.
  advance(MQTT_BACKOFF_RESET_MS);
  broker_.close_client();
  ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_RECONNECTING; }));
  // 2600 passes 2400, the latest attempt for a 2000 ms base.
  advance(2600);
  EXPECT_TRUE(broker_.accept());
}

TEST_F(MqttConnectionTest, LinkLostDuringSubscriptionReplayReconnects) {
  config_.auto_reconnect = 1;
  config_.keepalive_enabled = 0;
  create();
  for (const char* t : {"down/a", "down/b", "down/c"})
    ASSERT_EQ(0, call(mqtt_connection_subscribe, MQTT_REQUEST_SUBSCRIBE, t, 1));
  ASSERT_NO_FATAL_FAILURE(start_connect());
  // The loop sees the CONNACK only after the peer has gone, so the replay
  // writes into a closed connection.
  run([&] {
    // Written and closed within one loop task, so the loop handles the CONNACK only after the peer
    // is gone and the replay's first write fails.
    ASSERT_TRUE(broker_.write(FakeBroker::connack(0)));
    broker_.close_client();
  });
  ASSERT_TRUE(wait_for([&] { return !results_.empty(); }));
  run([] {});
  {
    std::lock_guard<std::mutex> g(m_);
    ASSERT_EQ(1u, results_.size());
    // The connect request fails with -157 "send failed" instead of reporting connected.
    EXPECT_EQ(-157, results_[0].error);
    EXPECT_EQ("send failed", results_[0].message);
    for (const Result& s : states_) EXPECT_NE(MQTT_STATE_CONNECTED, s.id) << s.message;
    EXPECT_EQ(MQTT_STATE_RECONNECTING, states_.back().id);
    // The failure is treated as a loss: RECONNECTING with the same -157, and no CONNECTED report
    // in between.
    EXPECT_EQ(-157, states_.back().error);
  }
  EXPECT_EQ(MQTT_STATE_RECONNECTING, state());

  // The reconnect comes and replays all three subscriptions.
  advance(2400);
  ASSERT_TRUE(broker_.accept());
  MqttPacket p;
  ASSERT_TRUE(broker_.read(&p));
  ASSERT_TRUE(broker_.write(FakeBroker::connack(0)));
  std::vector<std::string> replayed;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(broker_.read(&p));
    EXPECT_EQ(0x82, p.type);
    replayed.push_back(p.topic());
  }
  // All three queued subscriptions are replayed in order on the new link.
  EXPECT_EQ((std::vector<std::string>{"down/a", "down/b", "down/c"}), replayed);
  ASSERT_TRUE(wait_for([&] { return states_.back().id == MQTT_STATE_CONNECTED; }));
  // No SUBACK is written back, so the connect's failure stays the only result.
  EXPECT_EQ(1u, results_count());
}

}  // namespace
