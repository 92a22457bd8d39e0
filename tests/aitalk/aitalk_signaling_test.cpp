/*
 * AI talk signaling against a real broker and the cloud simulator's AI talk
 * service: start and its reply or refusal, cancel, stop, the call push, and
 * the release that unsubscribes.
 */
#include "aitalk/aitalk_signaling.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/cloud_session.h"

namespace {

using namespace cloud_session;

// Collects the callbacks run by run_on_loop work and incoming pushes, while the test thread polls
// the counts; the mutex guards all three vectors.
struct Record {
  std::mutex mu;
  std::vector<int> codes;
  std::vector<aitalk_start_reply> replies;
  std::vector<std::string> calls;

  size_t starts() {
    std::lock_guard<std::mutex> g(mu);
    return codes.size();
  }
  size_t call_count() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
};

// A null reply stores a zeroed one, so codes and replies keep the same length and can be read by
// the same index.
void on_start(int code, const aitalk_start_reply* reply, void* user) {
  auto* r = static_cast<Record*>(user);
  std::lock_guard<std::mutex> g(r->mu);
  r->codes.push_back(code);
  r->replies.push_back(reply ? *reply : aitalk_start_reply{});
}

// Null contact fields become "(null)", so a call without a name can still be asserted.
void on_call(const zr_iot_contact_s* contact, void* user) {
  auto* r = static_cast<Record*>(user);
  std::lock_guard<std::mutex> g(r->mu);
  r->calls.push_back(std::string(contact->user_id ? contact->user_id : "(null)") + "|" +
                     (contact->user_name ? contact->user_name : "(null)"));
}

class AitalkSignalingTest : public CloudSessionTest {
 protected:
  // Order matters. Login comes first, then the simulator reset clears earlier replies and records,
  // then the subscribe runs on the loop. Waiting for the subscribed line keeps the tests from
  // pushing before the topic is live.
  void SetUp() override {
    CloudSessionTest::SetUp();
    login();
    control("POST", "/_test/aitalk/reset");
    run_on_loop([&] {
      sig_ = aitalk_signaling_alloc(on_call, &record_);
      ASSERT_NE(sig_, nullptr);
      EXPECT_EQ(aitalk_signaling_subscribe(sig_), 0);
    });
    ASSERT_TRUE(lines().wait_count("subscribed: topic=$parlora/down/service/", 1));
  }
  void TearDown() override {
    // A test that already released the instance sets sig_ to null, which skips this unref.
    if (sig_) run_on_loop([&] { aitalk_signaling_unref(sig_); });
    CloudSessionTest::TearDown();
  }

  // Returns only the synchronous result. The reply arrives later through on_start into record_.
  int Start(const char* variables = nullptr) {
    zr_iot_aitalk_config config{};
    snprintf(config.bot_id, sizeof config.bot_id, "bot-1");
    config.audio_codec = ZR_IOT_AITALK_CODEC_OPUS;
    config.sample_rate = 16000;
    config.frame_size = 20;
    config.prompt_variables_json = variables;
    zr_iot_contact_s contacts[] = {{"P/mom", "Mom", nullptr}};
    int rc = 0;
    run_on_loop([&] { rc = aitalk_signaling_start_conversation(sig_, &config, contacts, 1, on_start, &record_); });
    return rc;
  }

  /* The device messages the simulator recorded with this method. */
  std::vector<std::string> Sent(const std::string& method) {
    // Parses the simulator's record of device messages and keeps only the bodies whose method
    // equals `method`, printed unformatted.
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(control("GET", "/_test/aitalk").c_str());
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root, "messages")) {
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(m, "body");
      const cJSON* name = cJSON_GetObjectItemCaseSensitive(body, "method");
      if (cJSON_IsString(name) && method == name->valuestring) {
        char* text = cJSON_PrintUnformatted(body);
        out.emplace_back(text);
        cJSON_free(text);
      }
    }
    cJSON_Delete(root);
    return out;
  }

  // The message is spliced in raw, so it must itself be JSON text; a quoted string pushes a JSON
  // string.
  void Push(const std::string& message) {
    const auto& d = broker_->device();
    control("POST", "/_test/aitalk/send",
            R"({"product_id":")" + d.product_id + R"(","device_name":")" + d.device_name + R"(","message":)" +
                message + "}");
  }

  aitalk_signaling* sig_ = nullptr;
  Record record_;
};

TEST_F(AitalkSignalingTest, StartGetsRoomCredentialsThenStops) {
  // The simulator's reply must be set before Start, since the reply comes back as soon as the
  // request is published.
  control("POST", "/_test/aitalk",
          R"({"reply":{"code":0,"trace_id":"tr1","session_id":"se1","task_id":"ta1","region":"eu","room_id":"ro1",)"
          R"("sdk_app_id":1400,"user_id":"dev1","user_sig":"sig1","robot_user_id":"bot1","private_map_key":""}})");
  ASSERT_EQ(Start(R"({"city":"Oslo"})"), 0);
  ASSERT_TRUE(wait_until([&] { return record_.starts() == 1; }));
  {
    std::lock_guard<std::mutex> g(record_.mu);
    EXPECT_EQ(record_.codes[0], 0);
    EXPECT_STREQ(record_.replies[0].room_id, "ro1");
    EXPECT_EQ(record_.replies[0].sdk_app_id, 1400u);
    EXPECT_STREQ(record_.replies[0].robot_user_id, "bot1");
    EXPECT_STREQ(record_.replies[0].session_id, "se1");
  }
  auto starts = Sent("start_conversation");
  ASSERT_EQ(starts.size(), 1u);
  for (const char* part : {R"("agent_id":"bot-1")", R"("audio_type":"opus")", R"("custom_variables":{"city":"Oslo"})",
                           R"("lumora_contacts":{"Mom":"P/mom"})", R"("transport":"zeva")"}) {
    EXPECT_NE(starts[0].find(part), std::string::npos) << part << " in " << starts[0];
  }
  EXPECT_TRUE(lines().wait_count("published start conversation|request_id:", 1));

  // -9 is never a real result, so a lambda that did not run stays visible.
  int rc = -9;
  run_on_loop([&] { rc = aitalk_signaling_publish_stop_conversation(sig_, "se1", "user_stop"); });
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(wait_until([&] { return Sent("stop_conversation").size() == 1; }));
  EXPECT_NE(Sent("stop_conversation")[0].find(R"("params":{"session_id":"se1","reason":"user_stop"})"),
            std::string::npos);
  /* A late second reply finds no pending start. */
  Push(R"({"method":"start_conversation_reply","params":{"code":0}})");
  // The late reply is logged as unmatched, and the start count stays at one.
  EXPECT_TRUE(lines().wait_count("signaling callback not found", 1));
  EXPECT_EQ(record_.starts(), 1u);
}

TEST_F(AitalkSignalingTest, RefusalCancelAndBadRequests) {
  // The refusal maps code 40000 to -202, as in the messages tests, and copies the message into the
  // reply.
  control("POST", "/_test/aitalk", R"({"reply":{"code":40000,"message":"agent busy","trace_id":"t2"}})");
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(wait_until([&] { return record_.starts() == 1; }));
  {
    std::lock_guard<std::mutex> g(record_.mu);
    EXPECT_EQ(record_.codes[0], -202);
    EXPECT_STREQ(record_.replies[0].message, "agent busy");
  }
  /* No answer: the start stays pending until cancelled, and then ends once. */
  control("POST", "/_test/aitalk", R"({"reply":null})");
  // With reply null the simulator answers nothing. The second publish is recorded, but no callback
  // follows.
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(wait_until([&] { return Sent("start_conversation").size() == 2; }));
  EXPECT_EQ(record_.starts(), 1u);
  // Cancelling twice must still run the pending start's callback exactly once, with -1.
  run_on_loop([&] {
    aitalk_signaling_cancel(sig_);
    aitalk_signaling_cancel(sig_);
  });
  ASSERT_EQ(record_.starts(), 2u);
  {
    std::lock_guard<std::mutex> g(record_.mu);
    EXPECT_EQ(record_.codes[1], -1);
  }
  /* Variables that are not JSON: nothing is published, no handler kept. */
  EXPECT_EQ(Start("{oops"), -1);
  run_on_loop([&] {
    // Checked on the loop: a null config or an empty session id gives -3. An instance that was
    // never subscribed gives -4.
    EXPECT_EQ(aitalk_signaling_start_conversation(sig_, nullptr, nullptr, 0, on_start, &record_), -3);
    EXPECT_EQ(aitalk_signaling_publish_stop_conversation(sig_, "", "x"), -3);
    aitalk_signaling* fresh = aitalk_signaling_alloc(nullptr, nullptr);
    zr_iot_aitalk_config config{};
    EXPECT_EQ(aitalk_signaling_start_conversation(fresh, &config, nullptr, 0, on_start, &record_), -4);
    EXPECT_EQ(aitalk_signaling_publish_stop_conversation(fresh, "s", nullptr), -4);
    aitalk_signaling_unref(fresh);
  });
  // None of the refused requests ran on_start or published anything.
  EXPECT_EQ(record_.starts(), 2u);
  EXPECT_EQ(Sent("start_conversation").size(), 2u);
}

TEST_F(AitalkSignalingTest, CallPushAndJunk) {
  Push(R"({"method":"user_call","params":{"user_id":"P/dad","user_name":"Dad"}})");
  ASSERT_TRUE(wait_until([&] { return record_.call_count() == 1; }));
  // A JSON string is not an object and is logged with its payload. A message without a method is
  // logged too, and neither counts as a call.
  Push(R"("not JSON")");
  Push(R"({"params":{}})");
  // A user_call without user_name is still delivered, with the name null.
  Push(R"({"method":"user_call","params":{"user_id":"P/x"}})");
  ASSERT_TRUE(wait_until([&] { return record_.call_count() == 2; }));
  EXPECT_TRUE(lines().wait_count("parse aitalk signaling failed|payload:not JSON", 1));
  EXPECT_TRUE(lines().wait_count("missing aitalk signaling method", 1));
  std::lock_guard<std::mutex> g(record_.mu);
  EXPECT_EQ(record_.calls[0], "P/dad|Dad");
  EXPECT_EQ(record_.calls[1], "P/x|(null)");
}

/* Released, the instance unsubscribes: a later push reaches nobody, and a
 * start still waiting for its publish result is not called. */
TEST_F(AitalkSignalingTest, ReleaseUnsubscribes) {
  // No reply is configured, so the start stays pending when the instance is released.
  control("POST", "/_test/aitalk", R"({"reply":null})");
  ASSERT_EQ(Start(), 0);
  run_on_loop([&] { aitalk_signaling_unref(sig_); });
  sig_ = nullptr;
  ASSERT_TRUE(lines().wait_count("unsubscribed: topic=$parlora/down/service/", 1));
  Push(R"({"method":"user_call","params":{"user_id":"P/dad","user_name":"Dad"}})");
  // The publish still completes after the release, but neither its result nor the later push
  // reaches a callback.
  EXPECT_TRUE(lines().wait_count("published start conversation|request_id:", 1));
  // An empty task drains the loop, so any callback still queued has run before the counts are
  // read.
  run_on_loop([] {});
  EXPECT_EQ(record_.call_count(), 0u);
  EXPECT_EQ(record_.starts(), 0u);
}

}  // namespace
