// Transport framing is checked by feeding byte streams (split and coalesced)
// into the receive path; queuing, writing and the TLS path are checked
// against a real mosquitto broker on its TLS-PSK listener, with mosquitto_sub
// on the plain listener as an independent reader of what we published.
#include "core/mqtt_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/mosquitto_fixture.h"
#include "core/mqtt_credential.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

// posix_spawnp below passes environ, so the openssl child gets the test's environment.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Big-endian two bytes, the form MQTT uses for string lengths and packet ids.
Bytes u16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// An MQTT string: a two-byte length followed by the bytes, e.g. "a/b" becomes 00 03 'a' '/' 'b'.
Bytes mstr(const std::string& s) { return cat({u16(s.size()), str(s)}); }
// MQTT remaining length, seven bits per byte, lowest group first, top bit set while more bytes
// follow; e.g. 300 gives 300%128 = 44 | 0x80 = 0xAC, then 2 = 0x02.
Bytes varint(size_t v) {
  Bytes out;
  do {
    uint8_t b = v % 128;
    v /= 128;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}
// first is the fixed-header byte; the packet id is written only when its QoS bits (0x06) are
// non-zero, so 0x32 carries one and 0x30 does not, while bit 0 (0x31) sets retain.
Bytes publish(uint8_t first, const std::string& topic, uint16_t id, const std::string& payload) {
  Bytes body = cat({mstr(topic), (first & 0x06) ? u16(id) : Bytes{}, str(payload)});
  return cat({{first}, varint(body.size()), body});
}

// Everything the transport reported, as text lines, in order. Callbacks may
// run on the loop thread while the test thread waits.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Runs after the mutex is released, so it may call into the transport or record more events
  // without self-deadlock.
  std::function<void(const std::string&)> hook;  // runs after an event is recorded

  void add(const std::string& e) {
    {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(e);
    }
    cv.notify_all();
    if (hook) hook(e);
  }
  // True as soon as the event appears anywhere in the list, not only as the last entry; false
  // after timeout_ms.
  bool wait_for(const std::string& e, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& x : events)
        if (x == e) return true;
      return false;
    });
  }
  // Returns a copy taken under the lock, so the caller can read it while callbacks keep appending.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }

  static Recorder* of(void* u) { return static_cast<Recorder*>(u); }
  // Builds a callback table of capture-free lambdas that turn each report into one line; a null
  // payload prints "<null>" when its length is 0 and "?" otherwise.
  static mqtt_transport_callbacks callbacks() {
    mqtt_transport_callbacks cb{};
    cb.on_connected = [](void* u) { of(u)->add("connected"); };
    cb.on_connack = [](const mqtt_connack_info_t* i, void* u) {
      of(u)->add("connack " + std::to_string(i->status) + " " + std::to_string(i->return_code));
    };
    cb.on_publish = [](const mqtt_publish_message_t* p, void* u) {
      std::string payload = p->payload ? std::string(reinterpret_cast<const char*>(p->payload), p->payload_length)
                                       : (p->payload_length ? "?" : "<null>");
      of(u)->add("publish " + std::string(p->topic) + " q" + std::to_string(p->qos) + " r" +
                 std::to_string(p->retain) + " id" + std::to_string(p->packet_id) + " " + payload);
    };
    cb.on_puback = [](const mqtt_puback_info_t* i, void* u) { of(u)->add("puback " + std::to_string(i->packet_id)); };
    cb.on_suback = [](const mqtt_suback_info_t* i, void* u) {
      of(u)->add("suback " + std::to_string(i->packet_id) + " " + std::to_string(i->status));
    };
    cb.on_unsuback = [](const mqtt_unsuback_info_t* i, void* u) {
      of(u)->add("unsuback " + std::to_string(i->packet_id));
    };
    cb.on_pingresp = [](const mqtt_pingresp_info_t*, void* u) { of(u)->add("pingresp"); };
    cb.on_error = [](int code, const char* msg, void* u) { of(u)->add("error " + std::to_string(code) + " " + msg); };
    return cb;
  }
};

// Drops the transport reference when the test scope ends, including after a failed ASSERT.
struct TransportPtr {
  mqtt_transport* t;
  ~TransportPtr() { mqtt_transport_unref(t); }
};

// ---- framing ----

TEST(MqttTransportFraming, SplitAndCoalescedPacketsDispatchInOrder) {
  const Bytes stream = cat({
      {0x20, 2, 0, 0},                                 // CONNACK accepted
      publish(0x32, "a/b", 7, "hello"),                // QoS 1
      {0x90, 3, 0, 2, 0x80},                           // SUBACK refused
      {0x90, 3, 0, 3, 0x01},                           // SUBACK granted
      {0x50, 2, 0, 8}, {0x62, 2, 0, 8}, {0x70, 2, 0, 8},  // QoS 2 flow: consumed silently
      publish(0x34, "q2", 9, "dropped"),               // QoS 2: ignored
      {0x40, 2, 0x01, 0x02},                           // PUBACK 258
      {0xB0, 2, 0, 4},                                 // UNSUBACK
      publish(0x31, "r", 0, ""),                       // retained, empty payload
      {0xD0, 0},                                       // PINGRESP
      {0x20, 2, 0, 5},                                 // CONNACK refused
  });
  // The QoS 2 packets produce no event; SUBACK 0x80 and the refused CONNACK both show as status
  // -1, and the retained empty payload arrives as null.
  const std::vector<std::string> expected = {
      "connack 0 0", "publish a/b q1 r0 id7 hello", "suback 2 -1", "suback 3 0", "puback 258", "unsuback 4",
      "publish r q0 r1 id0 <null>", "pingresp", "connack -1 5"};
  // The same stream is fed whole and in 1, 2, 5 and 13 byte pieces, each time to a new transport,
  // and must give the same event list, so packet boundaries falling inside or across pieces make
  // no difference.
  for (size_t chunk : {stream.size(), size_t{1}, size_t{2}, size_t{5}, size_t{13}}) {
    SCOPED_TRACE(chunk);
    Recorder rec;
    auto cb = Recorder::callbacks();
    TransportPtr t{mqtt_transport_alloc(&cb, &rec)};
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t n = std::min(chunk, stream.size() - at);
      // feed returns how many bytes it took, and every piece is taken in full.
      ASSERT_EQ(n, mqtt_transport_feed(t.t, stream.data() + at, n));
    }
    EXPECT_EQ(expected, rec.snapshot());
  }
}

TEST(MqttTransportFraming, LongTopicsArriveWhole) {
  // Cut short, a long topic could name another subscription.
  Recorder rec;
  auto cb = Recorder::callbacks();
  TransportPtr t{mqtt_transport_alloc(&cb, &rec)};
  std::vector<std::string> expected;
  // Lengths on both sides of 255 and 256 up to 8000 all arrive whole, unlike topics stored by the
  // subscription list.
  for (size_t length : {255, 256, 300, 8000}) {
    const std::string topic(length, 'x');
    Bytes p = publish(0x32, topic, 5, "p");
    ASSERT_EQ(p.size(), mqtt_transport_feed(t.t, p.data(), p.size())) << length;
    expected.push_back("publish " + topic + " q1 r0 id5 p");
  }
  EXPECT_EQ(expected, rec.snapshot());
}

TEST(MqttTransportFraming, MalformedPacketReportsErrorAndDropsTheStream) {
  Recorder rec;
  auto cb = Recorder::callbacks();
  TransportPtr t{mqtt_transport_alloc(&cb, &rec)};
  // Once parsing fails, the rest of that feed call, here the PINGRESP, is discarded; the separate
  // feed below is parsed again, so "pingresp" appears only once.
  Bytes bad = cat({{0x40, 2, 0, 1}, {0x20, 2, 0, 9}, {0xD0, 0}});  // CONNACK rc 9 is malformed
  mqtt_transport_feed(t.t, bad.data(), bad.size());
  Bytes good = {0xD0, 0};
  mqtt_transport_feed(t.t, good.data(), good.size());
  EXPECT_EQ((std::vector<std::string>{"puback 1", "error -1 packet parse failed", "pingresp"}), rec.snapshot());
}

TEST(MqttTransportFraming, PacketLargerThanBufferIsSkippedAndTheStreamGoesOn) {
  // An oversized QoS 1 PUBLISH (acknowledged, not delivered) between two
  // packets that are delivered, fed whole and in pieces.
  Bytes big = publish(0x33, "big", 7, std::string(2 * MQTT_TRANSPORT_RECV_BUFFER_SIZE, 'z'));
  // An oversized packet between two that fit shows that skipping it leaves the framing of the next
  // packets intact.
  const Bytes stream = cat({{0xD0, 0}, big, publish(0x30, "t", 0, "after"), {0xD0, 0}});
  // Pieces of 1000 and 8191 bytes make the oversized packet span several feeds.
  for (size_t chunk : {stream.size(), size_t{1000}, size_t{8191}}) {
    SCOPED_TRACE(chunk);
    Recorder rec;
    auto cb = Recorder::callbacks();
    TransportPtr t{mqtt_transport_alloc(&cb, &rec)};
    // init is called here, unlike in the other framing tests, so the PUBACK owed for the skipped
    // QoS 1 packet can be queued.
    ASSERT_TRUE(mqtt_transport_init(t.t));
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t n = std::min(chunk, stream.size() - at);
      ASSERT_EQ(n, mqtt_transport_feed(t.t, stream.data() + at, n));
    }
    EXPECT_EQ((std::vector<std::string>{"pingresp", "publish t q0 r0 id0 after", "pingresp"}), rec.snapshot());
    EXPECT_EQ(1u, mqtt_transport_queued_count(t.t));  // the PUBACK of packet 7
  }

  // The largest packet that fits is still delivered.
  Recorder rec2;
  auto cb = Recorder::callbacks();
  TransportPtr t2{mqtt_transport_alloc(&cb, &rec2)};
  // One header byte, two length bytes, three bytes of topic field, and the payload fill the rest,
  // so the packet is exactly MQTT_TRANSPORT_RECV_BUFFER_SIZE, as the next line asserts.
  Bytes fits = publish(0x30, "t", 0, std::string(MQTT_TRANSPORT_RECV_BUFFER_SIZE - 3 - 3, 'z'));
  ASSERT_EQ(size_t{MQTT_TRANSPORT_RECV_BUFFER_SIZE}, fits.size());
  mqtt_transport_feed(t2.t, fits.data(), fits.size());
  ASSERT_EQ(1u, rec2.snapshot().size());
  // find returning 0 means the event starts with this text.
  EXPECT_EQ(0u, rec2.snapshot()[0].find("publish t q0"));
}

// An owner that disconnects from inside a callback must not get the rest of
// the old stream.
TEST(MqttTransportFraming, DisconnectInsideCallbackStopsDispatch) {
  Recorder rec;
  auto cb = Recorder::callbacks();
  TransportPtr t{mqtt_transport_alloc(&cb, &rec)};
  // The hook runs inside on_connack, while feed is still dispatching the stream.
  rec.hook = [&](const std::string& e) {
    if (e == "connack -1 4") mqtt_transport_disconnect(t.t);
  };
  Bytes s = cat({{0x20, 2, 0, 4}, {0xD0, 0}});
  mqtt_transport_feed(t.t, s.data(), s.size());
  // The PINGRESP that followed in the same feed is not reported after the disconnect.
  EXPECT_EQ(std::vector<std::string>{"connack -1 4"}, rec.snapshot());
}

// ---- queue ----

TEST(MqttTransportQueue, HoldsSixtyFourPacketsWhileDisconnected) {
  // Null callbacks and user data are accepted when only the queue is exercised.
  TransportPtr t{mqtt_transport_alloc(nullptr, nullptr)};
  EXPECT_EQ(-104, mqtt_transport_send_pingreq_packet(t.t));  // not initialised
  ASSERT_TRUE(mqtt_transport_init(t.t));
  // A second init succeeds too.
  ASSERT_TRUE(mqtt_transport_init(t.t));
  for (int i = 0; i < 64; ++i) {
    mqtt_publish_info_t info{"t", "payload", 7, 1, 0, static_cast<uint16_t>(i + 1)};
    ASSERT_EQ(0, mqtt_transport_send_publish_packet(t.t, &info)) << i;
  }
  // The 65th packet is refused with -112, so the queue holds 64.
  EXPECT_EQ(-112, mqtt_transport_send_pingreq_packet(t.t));
  EXPECT_EQ(64u, mqtt_transport_queued_count(t.t));
  mqtt_publish_info_t bad{"t", nullptr, 3, 0, 0, 0};
  // With the queue full, a null payload with length 3 still gives -104 and not -112, so the
  // arguments are checked before the queue limit.
  EXPECT_EQ(-104, mqtt_transport_send_publish_packet(t.t, &bad));
  mqtt_transport_clear_sending_queue(t.t);
  EXPECT_EQ(0u, mqtt_transport_queued_count(t.t));
  EXPECT_FALSE(mqtt_transport_is_connected(t.t));
  // After clearing, the queue accepts again; this PINGREQ stays queued and is released by unref at
  // scope end.
  EXPECT_EQ(0, mqtt_transport_send_pingreq_packet(t.t));  // freed by unref (checked by ASan)
}

TEST(MqttTransportQueue, RecordAllocationFailureIsOutOfMemory) {
  TransportPtr t{mqtt_transport_alloc(nullptr, nullptr)};
  ASSERT_TRUE(mqtt_transport_init(t.t));
  // 0 makes the first allocation fail, 1 lets one succeed and fails the next, and -1 restores
  // normal allocation before the checks run.
  HAL_TestFailAllocAfter(0);
  int rc = mqtt_transport_send_pingreq_packet(t.t);
  HAL_TestFailAllocAfter(1);  // record succeeds, buffer fails
  int rc2 = mqtt_transport_send_pingreq_packet(t.t);
  HAL_TestFailAllocAfter(-1);
  EXPECT_EQ(-113, rc);
  EXPECT_EQ(-113, rc2);
  // Neither failed attempt leaves a partial packet in the queue.
  EXPECT_EQ(0u, mqtt_transport_queued_count(t.t));
}

// ---- against mosquitto over TLS-PSK ----

class Loop {
 public:
  // Owns a message-loop thread; every transport call in the broker tests goes through Run so that
  // it happens on that thread.
  Loop() : loop_(nb_message_loop_alloc(nb_thread_params{"mqtt_transport_test", 0, 0})) {}
  ~Loop() {
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    nb_message_loop_post_task(
        loop_, [](void* p) { (*static_cast<std::packaged_task<decltype(fn())()>*>(p))(); }, &task, nullptr);
    return result.get();
  }

 private:
  nb_message_loop* loop_;
};

// Reads the command's whole stdout; an empty string comes back when popen fails.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class MqttTransportBroker : public ::testing::Test {
 protected:
  // Starts the broker, builds the device's connect parameters, and then creates and inits the
  // transport on the loop thread; t_ stays null if init fails.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(broker_.start(&error)) << error;
    const auto& d = broker_.device();
    ASSERT_EQ(0, mqtt_build_connect_params(d.product_id.c_str(), d.device_name.c_str(), d.device_secret.c_str(),
                                           "127.0.0.1", static_cast<uint16_t>(broker_.psk_port()), &params_));
    cb_ = Recorder::callbacks();
    t_ = loop_.Run([&] {
      mqtt_transport* t = mqtt_transport_alloc(&cb_, &rec_);
      return mqtt_transport_init(t) ? t : nullptr;
    });
    ASSERT_NE(nullptr, t_);
  }
  void TearDown() override {
    // unref runs on the loop thread, where the transport was used, before the parameters it points
    // into are cleared.
    loop_.Run([&] {
      mqtt_transport_unref(t_);
      return 0;
    });
    mqtt_connect_params_clear(&params_);
  }

  // Connects TLS and sends CONNECT with the given password once connected.
  void Connect(const char* password) {
    // Copied into a member because the hook below reads it later on the loop thread, after the
    // caller's pointer may have gone.
    password_ = password;
    // CONNECT is sent from the on_connected callback, once the TLS link is up.
    rec_.hook = [this](const std::string& e) {
      if (e != "connected") return;
      mqtt_connect_info_t info{30, params_.client_id, params_.user_name, password_.c_str()};
      mqtt_transport_send_connect_packet(t_, &info);
    };
    int rc = loop_.Run([&] {
      mqtt_transport_connect_params p{params_.host,       params_.port, params_.psk, params_.psk_length,
                                      params_.client_id, strlen(params_.client_id)};
      return mqtt_transport_connect(t_, &p);
    });
    // 0 or -100 are both accepted; with -100 the outcome arrives later through callbacks, as
    // RefusedConnectionReportsError shows.
    ASSERT_TRUE(rc == -100 || rc == 0) << rc;
  }

  zr_test::MosquittoBroker broker_;
  Loop loop_;
  Recorder rec_;
  mqtt_transport_callbacks cb_{};
  mqtt_transport* t_ = nullptr;
  mqtt_connect_params params_{};
  std::string password_;
};

TEST_F(MqttTransportBroker, SessionRoundTrip) {
  Connect(params_.password);
  ASSERT_TRUE(rec_.wait_for("connack 0 0")) << broker_.log_text();
  EXPECT_TRUE(loop_.Run([&] { return mqtt_transport_is_connected(t_); }));

  const std::string topic = "$thing/down/property/" + broker_.device().product_id + "/cam01";
  // This replaces the CONNECT hook, which is no longer needed once the CONNACK has arrived.
  rec_.hook = [this](const std::string& e) {
    // Acknowledge QoS 1 deliveries from inside the callback, as the owner does.
    if (e.rfind("publish ", 0) == 0 && e.find(" q1 ") != std::string::npos) {
      // The packet id is parsed from the " id<n>" part of the event line.
      auto id = std::stoi(e.substr(e.find(" id") + 3));
      mqtt_transport_send_puback_packet(t_, static_cast<uint16_t>(id));
    }
  };
  loop_.Run([&] {
    mqtt_subscribe_info_t sub{topic.c_str(), 1, 11};
    EXPECT_EQ(0, mqtt_transport_send_subscribe_packet(t_, &sub));
    return 0;
  });
  ASSERT_TRUE(rec_.wait_for("suback 11 0"));
  loop_.Run([&] {
    // A QoS 1 publish to the topic just subscribed, so the broker both acknowledges it and
    // delivers it back.
    mqtt_publish_info_t pub{topic.c_str(), "{\"a\":1}", 7, 1, 0, 12};
    EXPECT_EQ(0, mqtt_transport_send_publish_packet(t_, &pub));
    // A null payload with length 0 comes back as "<null>".
    mqtt_publish_info_t pub0{topic.c_str(), nullptr, 0, 0, 0, 0};
    EXPECT_EQ(0, mqtt_transport_send_publish_packet(t_, &pub0));
    EXPECT_EQ(0, mqtt_transport_send_pingreq_packet(t_));
    return 0;
  });
  ASSERT_TRUE(rec_.wait_for("puback 12"));
  ASSERT_TRUE(rec_.wait_for("publish " + topic + " q0 r0 id0 <null>"));
  ASSERT_TRUE(rec_.wait_for("pingresp"));
  auto events = rec_.snapshot();
  // The echoed QoS 1 copy is matched by prefix and payload because its packet id is the broker's
  // own.
  auto delivered = std::find_if(events.begin(), events.end(), [&](const std::string& e) {
    return e.rfind("publish " + topic + " q1 r0 id", 0) == 0 && e.find("{\"a\":1}") != std::string::npos;
  });
  EXPECT_NE(events.end(), delivered);

  loop_.Run([&] {
    mqtt_unsubscribe_info_t unsub{topic.c_str(), 13};
    EXPECT_EQ(0, mqtt_transport_send_unsubscribe_packet(t_, &unsub));
    return 0;
  });
  ASSERT_TRUE(rec_.wait_for("unsuback 13"));
  for (const auto& e : rec_.snapshot()) EXPECT_EQ(std::string::npos, e.find("error")) << e;

  // After DISCONNECT the broker closes the connection; the next read reports it.
  loop_.Run([&] {
    EXPECT_EQ(0, mqtt_transport_send_disconnect_packet(t_));
    return 0;
  });
  EXPECT_TRUE(broker_.wait_for_log("disconnected", 10000)) << broker_.log_text();
  // Waits on the recorder's own mutex and condition because the check is on the last event, not on
  // any event.
  std::unique_lock<std::mutex> lock(rec_.m);
  EXPECT_TRUE(rec_.cv.wait_for(lock, std::chrono::seconds(10), [&] {
    return rec_.events.back().find("receive failed") != std::string::npos;
  })) << rec_.events.back();
}

TEST_F(MqttTransportBroker, WrongPasswordIsRefusedWithReturnCode5) {
  // Any password other than the device's is expected to get CONNACK return code 5.
  std::string wrong = std::string(64, '0') + ";hmacsha256";
  Connect(wrong.c_str());
  ASSERT_TRUE(rec_.wait_for("connack -1 5")) << broker_.log_text();
}

// A 1 MiB PUBLISH takes many partial TLS writes; the broker must receive it
// byte for byte, followed by the packet queued after it.
TEST_F(MqttTransportBroker, LargePublishSurvivesPartialWritesInOrder) {
  Connect(params_.password);
  ASSERT_TRUE(rec_.wait_for("connack 0 0")) << broker_.log_text();
  // The payload is a varied letter pattern, so lost, repeated or reordered bytes change the
  // comparison at the end.
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  loop_.Run([&] {
    // Retained, so the independent reader below can fetch it after it was published.
    mqtt_publish_info_t big{"zr/big", payload.data(), payload.size(), 1, 1, 21};
    EXPECT_EQ(0, mqtt_transport_send_publish_packet(t_, &big));
    mqtt_publish_info_t small{"zr/small", "after", 5, 1, 1, 22};
    EXPECT_EQ(0, mqtt_transport_send_publish_packet(t_, &small));
    return 0;
  });
  ASSERT_TRUE(rec_.wait_for("puback 22", 20000)) << broker_.log_text();
  auto events = rec_.snapshot();
  auto p21 = std::find(events.begin(), events.end(), "puback 21");
  auto p22 = std::find(events.begin(), events.end(), "puback 22");
  // PUBACK 21 arriving before PUBACK 22 shows the large packet was written completely before the
  // small one.
  EXPECT_LT(p21, p22);  // written strictly in queue order

  // The retained copy, read back by an independent client.
  const auto& o = broker_.options();
  // -C 1 reads a single message, -N adds no newline, and -W 10 gives up after ten seconds.
  std::string got = run_command("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker_.plain_port()) + " -u " +
                                o.tool_user + " -P " + o.tool_password + " -t zr/big -C 1 -N -W 10");
  EXPECT_EQ(payload.size(), got.size());
  EXPECT_TRUE(got == payload);
}

TEST_F(MqttTransportBroker, RefusedConnectionReportsError) {
  // With the broker stopped, the connect either fails at once with -152 or returns -100 and then
  // reports the failure as an error event.
  broker_.stop();
  int rc = loop_.Run([&] {
    mqtt_transport_connect_params p{"127.0.0.1", params_.port, params_.psk, params_.psk_length,
                                    params_.client_id, strlen(params_.client_id)};
    return mqtt_transport_connect(t_, &p);
  });
  if (rc == -100) {
    ASSERT_TRUE(rec_.wait_for("error -152 tcp connect failed")) << ::testing::PrintToString(rec_.snapshot());
  } else {
    EXPECT_EQ(-152, rc);
  }
  // Null parameters are refused with -104.
  EXPECT_EQ(-104, loop_.Run([&] { return mqtt_transport_connect(t_, nullptr); }));
}

}  // namespace

namespace {

// Many retained messages arrive back to back at subscribe time; TLS records
// straddle the end of the receive buffer, and every message must still be
// delivered once and whole, with nothing stuck inside the TLS layer.
TEST_F(MqttTransportBroker, BackToBackDeliveriesAcrossBufferBoundaries) {
  Connect(params_.password);
  ASSERT_TRUE(rec_.wait_for("connack 0 0")) << broker_.log_text();
  const int kCount = 20;
  // Bodies grow from 3000 to 7750 bytes in steps of 250, each with its own letter, so buffer
  // boundaries fall at many different points in the stream.
  auto body = [](int i) { return std::string(3000 + 250 * i, static_cast<char>('A' + i)); };
  loop_.Run([&] {
    for (int i = 0; i < kCount; ++i) {
      std::string topic = "zr/many/" + std::to_string(i);
      std::string payload = body(i);
      // Each message is retained, so all of them are delivered at once when the subscribe below
      // arrives.
      mqtt_publish_info_t pub{topic.c_str(), payload.data(), payload.size(), 1, 1, static_cast<uint16_t>(100 + i)};
      EXPECT_EQ(0, mqtt_transport_send_publish_packet(t_, &pub));
    }
    return 0;
  });
  // Waiting for the last PUBACK ensures every message is stored before the subscribe.
  ASSERT_TRUE(rec_.wait_for("puback " + std::to_string(100 + kCount - 1)));
  loop_.Run([&] {
    // A # filter at QoS 0 brings back every retained copy as q0 r1.
    mqtt_subscribe_info_t sub{"zr/many/#", 0, 200};
    EXPECT_EQ(0, mqtt_transport_send_subscribe_packet(t_, &sub));
    return 0;
  });
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(rec_.wait_for("publish zr/many/" + std::to_string(i) + " q0 r1 id0 " + body(i))) << i;
  }
  for (const auto& e : rec_.snapshot()) EXPECT_EQ(std::string::npos, e.find("error")) << e.substr(0, 80);
}

}  // namespace

// ---- openssl s_server as a scripted peer ----

namespace {

// openssl s_server with the device PSK whose stdin the test writes: each
// chunk written arrives at the client as one TLS record.
class ScriptedTlsPeer {
 public:
  // Spawns openssl with stdin from one pipe and both stdout and stderr into another; if the pipes
  // cannot be made, pid and descriptors stay -1.
  ScriptedTlsPeer(const std::string& psk_hex, const std::string& identity) {
    port_ = FreePort();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The child closes the parent's ends of both pipes, and the parent closes the child's ends
    // below, so each pipe has one writer and one reader.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-psk", psk_hex, "-psk_identity", identity, "-nocert"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
  }
  // Kills and reaps the server, then closes the parent's ends of the pipes.
  ~ScriptedTlsPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (out_ >= 0) close(out_);
  }
  int port() const { return port_; }
  // Waits (bounded) until the server prints text.
  bool WaitForOutput(const std::string& text, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // A single write; a short write counts as failure.
  bool Send(const Bytes& data) { return write(stdin_, data.data(), data.size()) == static_cast<ssize_t>(data.size()); }

 private:
  // Binds port 0 on loopback so the kernel picks a free port, reads the port back, and closes the
  // socket for the server to use.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
  int out_ = -1;
  std::string output_;
};

// Five PUBLISH packets in a single 12000-byte TLS record: the first read
// stops at the end of the receive buffer with the rest still inside the TLS
// layer, and no further socket event will announce it. All five must arrive.
TEST(MqttTransportScriptedPeer, RecordLargerThanFreeBufferIsDrained) {
  const uint8_t psk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string identity = "PTEST01cam01";
  // The hex string spells the same sixteen bytes as psk, so the client and the server share one
  // key.
  ScriptedTlsPeer peer("0102030405060708090a0b0c0d0e0f10", identity);
  ASSERT_TRUE(peer.WaitForOutput("ACCEPT"));
  Bytes record;
  for (int i = 0; i < 5; ++i) {
    // One header byte, two length bytes and a five-byte topic field leave 2392 bytes of payload,
    // making each packet 2400 bytes and the five together 12000.
    Bytes p = publish(0x30, "t/" + std::to_string(i), 0, std::string(2400 - 3 - 5, static_cast<char>('a' + i)));
    ASSERT_EQ(2400u, p.size());
    record.insert(record.end(), p.begin(), p.end());
  }
  // The bytes wait in the pipe until the server reads stdin after a client has connected.
  ASSERT_TRUE(peer.Send(record));  // read by the server once a client is connected

  Loop loop;
  Recorder rec;
  auto cb = Recorder::callbacks();
  mqtt_transport* t = loop.Run([&] {
    mqtt_transport* tr = mqtt_transport_alloc(&cb, &rec);
    mqtt_transport_init(tr);
    mqtt_transport_connect_params p{"127.0.0.1", static_cast<uint16_t>(peer.port()), psk, sizeof psk,
                                    identity.c_str(), identity.size()};
    // -100 is expected; the link comes up later, and "connected" is reported through callbacks.
    EXPECT_EQ(-100, mqtt_transport_connect(tr, &p));
    return tr;
  });
  ASSERT_TRUE(rec.wait_for("connected"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(rec.wait_for("publish t/" + std::to_string(i) + " q0 r0 id0 " +
                             std::string(2400 - 3 - 5, static_cast<char>('a' + i))))
        << i;
  }
  // The last reference is dropped on the loop thread before the loop, and then the peer, are
  // destroyed at the end of the test.
  loop.Run([&] {
    mqtt_transport_unref(t);
    return 0;
  });
}

}  // namespace
