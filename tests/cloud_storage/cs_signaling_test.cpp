/*
 * Cloud storage signaling against a real broker and the cloud simulator's
 * storage service: replies matched by token, error codes, pushes, the resend
 * policy in virtual time, the 16-slot limit and release with requests
 * pending.
 */
#include "cloud_storage/cs_signaling.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/cloud_session.h"

namespace {

using cloud_session::advance;
using cloud_session::lines;
using cloud_session::run_on_loop;
using cloud_session::wait_until;

/* What callbacks saw (loop thread; read after run_on_loop). */
struct Seen {
  // Every reply callback pushes its error code here, in the order the replies arrived.
  std::vector<int> errors;
  // Replaced on each reply, so these hold only the most recent list.
  std::vector<cs_plan_entry> plans;
  std::vector<cs_bucket_entry> buckets;
  std::vector<std::string> names;
  std::vector<std::string> changes;
};

// A global store because every callback is registered with null user data. SetUp resets it.
Seen g_seen;

void on_plans(int err, const cs_plan_entry* e, uint8_t n, void*) {
  g_seen.errors.push_back(err);
  g_seen.plans.assign(e, e + n);
}
void on_bucket(int err, uint8_t, int, const cs_bucket_entry* e, uint8_t n, void*) {
  g_seen.errors.push_back(err);
  g_seen.buckets.assign(e, e + n);
}
void on_event(int err, uint8_t, uint32_t, void*) { g_seen.errors.push_back(err); }
void on_segment(int err, uint8_t, const char* name, void*) {
  g_seen.errors.push_back(err);
  g_seen.names.emplace_back(name);
}
// Written as "<channel> video|image <type> <status>", the form the push expectations compare
// against.
void on_change(uint8_t ch, bool video, int type, int status, void*) {
  g_seen.changes.push_back(std::to_string(ch) + (video ? " video " : " image ") + std::to_string(type) + " " +
                           std::to_string(status));
}

// Callbacks write g_seen on the loop thread, so the count is read there too.
size_t seen_errors() {
  size_t n = 0;
  run_on_loop([&] { n = g_seen.errors.size(); });
  return n;
}

class CsSignalingTest : public cloud_session::CloudSessionTest {
 protected:
  // The storage simulator is reset before login. The test waits for the down-topic subscription so
  // that no reply arrives before the instance listens.
  void SetUp() override {
    CloudSessionTest::SetUp();
    control("POST", "/_test/storage/reset");
    g_seen = Seen();
    login();
    run_on_loop([&] {
      sig_ = cs_signaling_alloc();
      cs_signaling_set_plan_changed_callback(sig_, on_change, nullptr);
    });
    ASSERT_NE(nullptr, sig_);
    ASSERT_TRUE(lines().wait_count("|-subscribed: topic=$camstream/down/service/", 1)) << lines().all();
  }
  // Unreferenced on the loop thread while the session still exists.
  void TearDown() override {
    run_on_loop([&] { cs_signaling_unref(sig_); });
    CloudSessionTest::TearDown();
  }

  /* The device's messages the simulator received, as printed JSON bodies. */
  static std::vector<std::string> requests() {
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(sim_control_get("/_test/storage").c_str());
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root, "messages")) {
      char* text = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(m, "body"));
      out.emplace_back(text ? text : "");
      cJSON_free(text);
    }
    cJSON_Delete(root);
    return out;
  }

  // Wraps the given fields with the broker device's identity, so the push goes to this device's
  // down topic.
  void push(const std::string& params) {
    const auto& d = broker_->device();
    control("POST", "/_test/storage/push",
            "{\"product_id\":\"" + d.product_id + "\",\"device_name\":\"" + d.device_name + "\"," + params + "}");
  }

  cs_signaling* sig_ = nullptr;
};

// The simulator leaves sessionKey out of every credential. Four requests of different kinds are
// each answered once. The bucket mask MEDIA|EVENT_IMAGE goes out as uploadOption 3, and each token
// matches the cs-xxxx-N-13-digit form.
TEST_F(CsSignalingTest, RepliesReachTheirRequests) {
  control("POST", "/_test/storage",
          R"({"plans":[{"channelId":0,"status":1,"type":2,"imageStatus":1},{"channelId":1,"status":0}],)"
          R"("omit":["sessionKey"]})");
  cs_segment_report seg{1, 100, 112, 4096, 12000, 1, 0, "abc_100.m4s", "sk"};
  cs_event_report ev{0, 9, 100, 0, nullptr, 0, nullptr, 0};
  run_on_loop([&] {
    EXPECT_EQ(0, cs_signaling_request_plans(sig_, on_plans, nullptr));
    EXPECT_EQ(0, cs_signaling_request_bucket(sig_, 0, CS_BUCKET_MEDIA | CS_BUCKET_EVENT_IMAGE, on_bucket, nullptr));
    EXPECT_EQ(0, cs_signaling_report_segment(sig_, &seg, on_segment, nullptr));
    EXPECT_EQ(0, cs_signaling_report_event(sig_, &ev, on_event, nullptr));
  });
  ASSERT_TRUE(wait_until([] { return seen_errors() == 4; })) << lines().all();
  run_on_loop([&] {
    EXPECT_EQ(std::vector<int>({0, 0, 0, 0}), g_seen.errors);
    ASSERT_EQ(2u, g_seen.plans.size());
    EXPECT_EQ((uint32_t)CS_PLAN_EVENT, g_seen.plans[0].video_plan_type);
    EXPECT_EQ(1, g_seen.plans[0].picture_plan);
    EXPECT_EQ((uint32_t)CS_PLAN_NONE, g_seen.plans[1].video_plan_type);
    /* The media credential lacks its session key: issued, but not usable. */
    ASSERT_EQ(2u, g_seen.buckets.size());
    EXPECT_EQ((uint32_t)CS_BUCKET_MEDIA, g_seen.buckets[0].type);
    EXPECT_EQ(0, g_seen.buckets[0].valid);
    EXPECT_EQ((uint32_t)CS_BUCKET_EVENT_IMAGE, g_seen.buckets[1].type);
    EXPECT_GT(g_seen.buckets[1].expire_s, 1700000000);
    EXPECT_EQ(std::vector<std::string>({"abc_100.m4s"}), g_seen.names);
    EXPECT_EQ(0, cs_signaling_pending_count(sig_));
  });
  auto sent = requests();
  ASSERT_EQ(4u, sent.size());
  const std::regex token(R"re("clientToken":"cs-[0-9a-f]{4}-[1-9][0-9]*-[0-9]{13}")re");
  for (const auto& s : sent) EXPECT_TRUE(std::regex_search(s, token)) << s;
  EXPECT_NE(std::string::npos, sent[1].find(R"("params":{"channelIds":[0],"uploadOption":3})")) << sent[1];
}

TEST_F(CsSignalingTest, NonzeroCodesFailWithoutResend) {
  // vodEventReport set to null gives a reply with no code. The second control call adds the plans
  // code to the settings made by the first.
  control("POST", "/_test/storage", R"({"codes":{"createVodUpload":1001,"vodEventReport":null},"omit":[]})");
  control("POST", "/_test/storage", R"({"codes":{"getVodCloudStorageStatus":-5}})");
  cs_event_report ev{0, 9, 100, 0, nullptr, 0, nullptr, 0};
  run_on_loop([&] {
    EXPECT_EQ(0, cs_signaling_request_bucket(sig_, 2, CS_BUCKET_MEDIA, on_bucket, nullptr));
    EXPECT_EQ(0, cs_signaling_request_plans(sig_, on_plans, nullptr));
    EXPECT_EQ(0, cs_signaling_report_event(sig_, &ev, on_event, nullptr));
  });
  ASSERT_TRUE(wait_until([] { return seen_errors() == 3; })) << lines().all();
  run_on_loop([&] {
    /* A reply without any code counts as success. */
    EXPECT_EQ(std::vector<int>({1001, -5, 0}), g_seen.errors);
    EXPECT_TRUE(g_seen.buckets.empty());
  });
  // A nonzero code is final: each request is logged and reported once, and the simulator sees
  // exactly three messages.
  EXPECT_EQ(1u, lines().count("bucket response err=1001"));
  EXPECT_EQ(1u, lines().count("createVodUpload|err:1001|requested:1"));
  EXPECT_EQ(1u, lines().count("plans response err=-5"));
  EXPECT_EQ(0u, lines().count("retry attempt="));
  EXPECT_EQ(3u, requests().size());
}

// The segment report is never answered. Each of the three sends waits a full response timeout. The
// first two time-outs schedule a resend after a random delay, 250–374 ms and then 500–1499 ms, and
// the third fails the callback with -1.
TEST_F(CsSignalingTest, UnansweredRequestIsSentThreeTimesThenFails) {
  control("POST", "/_test/storage", R"({"silent":["vodCloudStorageReport"]})");
  cs_segment_report seg{0, 100, 112, 4096, 12000, 1, 1, "n.m4s", ""};
  run_on_loop([&] { EXPECT_EQ(0, cs_signaling_report_segment(sig_, &seg, on_segment, nullptr)); });
  /* Virtual time must not overtake the broker's acknowledgement, or the
   * publish itself times out and takes a resend of its own. */
  auto acked = [](size_t n) { return lines().wait_count("topic=$camstream/up/service/", n); };
  ASSERT_TRUE(wait_until([] { return requests().size() == 1; }));
  ASSERT_TRUE(acked(1));

  /* Each time-out schedules a resend whose delay lies in its window. (The
   * clock also runs in real time, hence the margin of the early checks.) */
  const std::regex retry(R"(retry attempt=(\d) after (\d+)ms)");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // One second before the timeout nothing has expired yet, and the last second triggers it.
    advance(CS_SIGNALING_RESPONSE_TIMEOUT_MS - 1000);
    EXPECT_EQ((size_t)attempt - 1, lines().count("request timeout type=3"));
    advance(1000);
    ASSERT_TRUE(lines().wait_count("retry attempt=" + std::to_string(attempt), 1)) << lines().all();
    std::string all = lines().all(), last;
    // Takes the delay from the latest retry line, since earlier attempts' lines are still in the
    // log.
    for (auto it = std::sregex_iterator(all.begin(), all.end(), retry); it != std::sregex_iterator(); ++it)
      last = (*it)[2];
    int delay = std::stoi(last);
    EXPECT_GE(delay, attempt == 1 ? 250 : 500);
    EXPECT_LE(delay, attempt == 1 ? 374 : 1499);
    EXPECT_EQ((size_t)attempt, requests().size());
    advance(delay);
    ASSERT_TRUE(wait_until([&] { return requests().size() == (size_t)attempt + 1; })) << lines().all();
    ASSERT_TRUE(acked((size_t)attempt + 1));
  }
  EXPECT_EQ(0u, seen_errors());
  advance(CS_SIGNALING_RESPONSE_TIMEOUT_MS);
  ASSERT_TRUE(wait_until([] { return seen_errors() == 1; }));
  run_on_loop([&] {
    EXPECT_EQ(-1, g_seen.errors[0]);
    EXPECT_EQ(std::vector<std::string>({"n.m4s"}), g_seen.names);
  });
  EXPECT_EQ(1u, lines().count("give up after 3 attempts type=3"));
  EXPECT_EQ(1u, lines().count("vodCloudStorageReport|err:-1|requested:0"));

  /* The same token every time. */
  auto sent = requests();
  ASSERT_EQ(3u, sent.size());
  std::smatch t0;
  ASSERT_TRUE(std::regex_search(sent[0], t0, std::regex(R"("clientToken":"[^"]+")")));
  for (const auto& s : sent) EXPECT_NE(std::string::npos, s.find(t0.str())) << s;
}

// CS_SIGNALING_MAX_PENDING unanswered bucket requests fill every slot. Any further request of any
// type is refused with -2, and each refusal logs the pending slots.
TEST_F(CsSignalingTest, SeventeenthRequestIsRefusedAndReleaseFailsThePendingOnce) {
  control("POST", "/_test/storage", R"({"silent":["createVodUpload"]})");
  run_on_loop([&] {
    for (int i = 0; i < CS_SIGNALING_MAX_PENDING; ++i)
      EXPECT_EQ(0, cs_signaling_request_bucket(sig_, 0, CS_BUCKET_IMAGE, on_bucket, nullptr)) << i;
    EXPECT_EQ(-2, cs_signaling_request_bucket(sig_, 0, CS_BUCKET_IMAGE, on_bucket, nullptr));
    EXPECT_EQ(-2, cs_signaling_request_plans(sig_, on_plans, nullptr));
    EXPECT_EQ(CS_SIGNALING_MAX_PENDING, cs_signaling_pending_count(sig_));
  });
  EXPECT_EQ(1u, lines().count("request_bucket: pending full"));
  EXPECT_EQ(2u, lines().count("pending full: [0]t=1/cs-"));
  EXPECT_EQ(2u, lines().count(" [14]t=1/cs-"));

  run_on_loop([&] {
    // An upload mask of 0 gives -3, and a null instance gives -4.
    EXPECT_EQ(-3, cs_signaling_request_bucket(sig_, 0, 0, on_bucket, nullptr));
    EXPECT_EQ(-4, cs_signaling_request_plans(nullptr, on_plans, nullptr));
    // Releasing with requests pending fails each of them once with -1. A fresh instance and two
    // more timeout periods show that the old time-outs deliver nothing more.
    cs_signaling_unref(sig_);
    sig_ = nullptr;
  });
  /* Publishes in flight hold the instance; the last acknowledgement releases it. */
  ASSERT_TRUE(wait_until([] { return seen_errors() == CS_SIGNALING_MAX_PENDING; })) << lines().all();
  run_on_loop([&] {
    EXPECT_EQ(std::vector<int>(CS_SIGNALING_MAX_PENDING, -1), g_seen.errors);
    sig_ = cs_signaling_alloc();
  });
  /* Nothing comes twice, the old time-outs included. */
  advance(CS_SIGNALING_RESPONSE_TIMEOUT_MS * 2);
  EXPECT_EQ((size_t)CS_SIGNALING_MAX_PENDING, seen_errors());
}

// Only the video and image pushes reach the handler. A message without clientToken, text that is
// not JSON (8 bytes), a message without method and the audio package are each logged and dropped.
TEST_F(CsSignalingTest, PushesReachThePlanHandler) {
  push(R"("params":{"channelId":1,"packageType":"video","status":1,"type":1,"reason":"bought"})");
  push(R"("params":{"channelId":0,"packageType":"image","status":0,"type":1})");
  push(R"("params":{"channelId":0,"packageType":"audio","status":1})");
  push(R"("message":{"clientToken":"x"})");
  push(R"("message":"not json")");
  push(R"("message":{"method":"cloudStorageChange"})");
  ASSERT_TRUE(lines().wait_count("down msg missing clientToken", 1)) << lines().all();
  ASSERT_TRUE(lines().wait_count("parse json failed size=8", 1));
  ASSERT_TRUE(lines().wait_count("server push msg missing method", 1));
  ASSERT_TRUE(lines().wait_count("invalid package_type=audio", 1));
  run_on_loop([&] {
    EXPECT_EQ(std::vector<std::string>({"1 video 1 1", "0 image 0 0"}), g_seen.changes);
  });
  EXPECT_EQ(1u, lines().count("channel_id=1 package_type=video status=1 type=1 reason=bought"));
}

// While logged out a request fails at once with -1, because there is no up topic.
TEST_F(CsSignalingTest, RepliesAndPushesFollowEveryLogin) {
  control("POST", "/_test/storage", R"({"plans":[{"channelId":0,"status":1,"type":1}]})");
  /* Logged out: nothing can be sent. */
  logout();
  run_on_loop([&] { EXPECT_EQ(-1, cs_signaling_request_plans(sig_, on_plans, nullptr)); });
  EXPECT_EQ(1u, lines().count("up_topic empty"));
  /* Another identity, then the first one again: each login subscribes the
   * down topic of its own device, and replies and pushes arrive there. */
  const zr_test::MqttTestDevice* devices[] = {&other_device(), &broker_->device()};
  // Logs in as the other device first, then again as the original one. Each round expects one more
  // reply and one more push than the round before.
  for (size_t i = 0; i < 2; ++i) {
    const auto& d = *devices[i];
    SCOPED_TRACE(d.device_name);
    if (i > 0) logout();
    login(&d);
    const std::string down = "$camstream/down/service/" + d.product_id + "/" + d.device_name;
    ASSERT_TRUE(lines().wait_count("|-subscribed: topic=" + down, 1)) << lines().all();
    run_on_loop([&] { EXPECT_EQ(0, cs_signaling_request_plans(sig_, on_plans, nullptr)); });
    ASSERT_TRUE(wait_until([&] { return seen_errors() == i + 1; })) << lines().all();
    control("POST", "/_test/storage/push",
            "{\"product_id\":\"" + d.product_id + "\",\"device_name\":\"" + d.device_name +
                "\",\"params\":{\"channelId\":" + std::to_string(i) +
                ",\"packageType\":\"video\",\"status\":1,\"type\":2}}");
    ASSERT_TRUE(wait_until([&] {
      size_t n = 0;
      run_on_loop([&] { n = g_seen.changes.size(); });
      return n == i + 1;
    })) << lines().all();
    run_on_loop([&] {
      EXPECT_EQ(0, g_seen.errors.back());
      ASSERT_EQ(1u, g_seen.plans.size());
      EXPECT_EQ((uint32_t)CS_PLAN_FULLTIME, g_seen.plans[0].video_plan_type);
      EXPECT_EQ(std::to_string(i) + " video 2 1", g_seen.changes.back());
    });
  }
  /* Each request went up on the topic of the login that sent it. */
  cJSON* root = cJSON_Parse(sim_control_get("/_test/storage").c_str());
  std::vector<std::string> topics;
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root, "messages")) {
    topics.emplace_back(cJSON_GetObjectItemCaseSensitive(m, "topic")->valuestring);
  }
  cJSON_Delete(root);
  EXPECT_EQ(std::vector<std::string>({"$camstream/up/service/" + other_device().product_id + "/" +
                                          other_device().device_name,
                                      "$camstream/up/service/" + broker_->device().product_id + "/" +
                                          broker_->device().device_name}),
            topics);
}

// An instance made while logged out refuses requests and keeps nothing pending. After login the
// down topic is subscribed once more. Each instance receives only its own reply, matched by token,
// while a push reaches both.
TEST_F(CsSignalingTest, MadeBeforeLoginItWorksOnceLoggedInBesideAnOlderOne) {
  logout();
  cs_signaling* early = nullptr;
  run_on_loop([&] {
    early = cs_signaling_alloc();
    ASSERT_NE(nullptr, early);
    cs_signaling_set_plan_changed_callback(early, on_change, nullptr);
    EXPECT_EQ(-1, cs_signaling_request_plans(early, on_plans, nullptr));
    EXPECT_EQ(0, cs_signaling_pending_count(early));
  });
  EXPECT_EQ(1u, lines().count("product_id/device_id not ready"));
  EXPECT_EQ(1u, lines().count("up_topic empty"));
  EXPECT_EQ(0u, seen_errors());
  size_t subscribed = lines().count("|-subscribed: topic=$camstream/down/service/");
  login();
  ASSERT_TRUE(lines().wait_count("|-subscribed: topic=$camstream/down/service/", subscribed + 1)) << lines().all();
  /* Both instances hear the topic: each gets its own reply, and a push
   * reaches both. */
  run_on_loop([&] {
    EXPECT_EQ(0, cs_signaling_request_plans(early, on_plans, nullptr));
    EXPECT_EQ(0, cs_signaling_request_plans(sig_, on_plans, nullptr));
  });
  ASSERT_TRUE(wait_until([] { return seen_errors() == 2; })) << lines().all();
  push(R"("params":{"channelId":3,"packageType":"video","status":1,"type":1})");
  ASSERT_TRUE(wait_until([&] {
    size_t n = 0;
    run_on_loop([&] { n = g_seen.changes.size(); });
    return n == 2;
  })) << lines().all();
  run_on_loop([&] {
    EXPECT_EQ(std::vector<int>({0, 0}), g_seen.errors);
    EXPECT_EQ(0, cs_signaling_pending_count(early));
    EXPECT_EQ(0, cs_signaling_pending_count(sig_));
    /* The older one leaves; the other still hears its replies. */
    cs_signaling_unref(sig_);
    sig_ = early;
    EXPECT_EQ(0, cs_signaling_request_plans(sig_, on_plans, nullptr));
  });
  ASSERT_TRUE(wait_until([] { return seen_errors() == 3; })) << lines().all();
  run_on_loop([&] { EXPECT_EQ(0, g_seen.errors.back()); });
}

}  // namespace
