// AI talk through its public calls, against mosquitto, the cloud simulator
// playing the agent and its room server: the start's answers (twice,
// established, time-out, refusal), a whole conversation with texts both ways
// and the agent's states, room entry refused, the device kicked, the agent's
// error, argument checks, and the room server dying mid-conversation.
#include "zr_iot_aitalk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/room_control.h"
#include "core/cloud_session.h"

namespace {

using namespace cloud_session;
using zr_test::EventLog;

EventLog* g_events = nullptr;
std::thread::id g_loop_thread;

void add(const std::string& event) {
  // Every application callback runs on the SDK's loop thread.
  EXPECT_EQ(std::this_thread::get_id(), g_loop_thread) << event;
  g_events->add(event);
}
void on_start(int code, const char* message) { add("start:" + std::to_string(code) + ":" + message); }
void on_start_rejected(int code, const char* message) { g_events->add("start:" + std::to_string(code) + ":" + message); }
void on_contacts(int code, const char* message) { add("contacts:" + std::to_string(code) + ":" + message); }
void on_bot_text(const char* text, void*) { add(std::string("bot:") + text); }
void on_asr_text(const char* text, void*) { add(std::string("asr:") + text); }
void on_state(int previous, int state, void*) { add("state:" + std::to_string(previous) + "," + std::to_string(state)); }
void on_call(const zr_iot_contact_s* c, void*) { add(std::string("call:") + c->user_id + "|" + c->user_name); }
void on_error(int code, const char* message, void*) { add("error:" + std::to_string(code) + ":" + message); }

class AitalkTest : public CloudSessionTest {
 protected:
  void SetUp() override {
    CloudSessionTest::SetUp();
    g_events = &events_;
    setenv("ZR_RTC_ROOM_SERVER", sim_->room_server().c_str(), 1);
    login();
    control("POST", "/_test/aitalk/reset");
    run_on_loop([] { g_loop_thread = std::this_thread::get_id(); });
    zr_iot_aitalk_config config{};
    snprintf(config.bot_id, sizeof config.bot_id, "bot-7");
    config.audio_codec = ZR_IOT_AITALK_CODEC_AAC;
    config.sample_rate = 16000;
    config.frame_size = 64;
    zr_iot_aitalk_callbacks callbacks{nullptr, on_bot_text, on_asr_text, on_state, on_call, on_error};
    ASSERT_EQ(zr_iot_aitalk_init(&config, &callbacks, nullptr), 0);
    EXPECT_EQ(zr_iot_aitalk_init(&config, &callbacks, nullptr), -5);
    ASSERT_TRUE(lines().wait_count("aitalk impl init success", 1));
  }
  void TearDown() override {
    if (zr_iot_core_get_message_loop()) {
      EXPECT_EQ(zr_iot_aitalk_deinit(), 0);
    }
    EXPECT_EQ(zr_iot_aitalk_deinit(), -4);
    g_events = nullptr;
    if (sim_) sim_->control("POST", "/_test/room/reset", "{}");
    unsetenv("ZR_RTC_ROOM_SERVER");
    CloudSessionTest::TearDown();
  }

  void agent(const std::string& settings = "") {
    control("POST", "/_test/aitalk/agent", R"({"enabled":true)" + settings + "}");
  }
  void say(const std::string& messages) {
    control("POST", "/_test/aitalk/agent/say", R"({"messages":)" + messages + "}");
  }
  /* Starts and waits for the start's answer, which must be expected. */
  void start_and_expect(const std::string& expected) {
    ASSERT_EQ(zr_iot_aitalk_start_speak(nullptr, on_start), 0);
    ASSERT_TRUE(events_.wait_for("start:")) << lines().all();
    EXPECT_EQ(events_.events()[0], expected);
  }
  /* The device's messages the agent received, as text. */
  std::string agent_state() { return control("GET", "/_test/aitalk/agent"); }

  EventLog events_;
};

TEST_F(AitalkTest, StartTwiceThenTimeOut) {
  // Nobody answers "start_conversation".
  ASSERT_EQ(zr_iot_aitalk_start_speak(nullptr, on_start), 0);
  ASSERT_EQ(zr_iot_aitalk_start_speak(nullptr, on_start), 0);
  ASSERT_TRUE(events_.wait_for("start:-1"));
  EXPECT_EQ(events_.events(), std::vector<std::string>{"start:-1:start already in progress"});
  advance(4000);
  EXPECT_EQ(events_.events().size(), 1u);
  advance(1000);
  ASSERT_TRUE(events_.wait_for("error:"));
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{"start:-1:start already in progress", "start:-209:start conversation timeout",
                                      "error:-209:start conversation timeout"}));
  EXPECT_EQ(lines().count("start conversation timeout|timeout_ms:5000"), 1u);
  // A late reply is not taken for a new start.
  events_.clear();
  control("POST", "/_test/aitalk", R"({"reply":{"code":40000,"message":"agent busy"}})");
  start_and_expect("start:-202:agent busy");
  run_on_loop([] {});
  EXPECT_EQ(events_.count("error:"), 0u);
}

TEST_F(AitalkTest, ArgumentsAreChecked) {
  zr_iot_contact_s contacts[11];
  for (auto& c : contacts) c = {"P/u", "U", nullptr};
  EXPECT_EQ(zr_iot_aitalk_register_contacts(contacts, 11, on_contacts), -3);
  EXPECT_EQ(zr_iot_aitalk_register_contacts(contacts, 0, on_contacts), -3);
  EXPECT_EQ(zr_iot_aitalk_register_contacts(nullptr, 1, on_contacts), -3);
  EXPECT_EQ(zr_iot_aitalk_send_text(std::string(1025, 'x').c_str()), -3);
  EXPECT_EQ(zr_iot_aitalk_send_text(nullptr), -3);
  EXPECT_EQ(zr_iot_aitalk_send_audio(nullptr), -3);
  int ptt = 1;
  // Refused on the caller's thread, which gets the answer at once.
  EXPECT_EQ(zr_iot_aitalk_start_speak(&ptt, on_start_rejected), -3);
  EXPECT_EQ(events_.events(), std::vector<std::string>{"start:-3:now only support continuous mode."});
  zr_iot_aitalk_config pcm{};
  pcm.audio_codec = ZR_IOT_AITALK_CODEC_PCM;
  zr_iot_aitalk_callbacks none{};
  EXPECT_EQ(zr_iot_aitalk_init(&pcm, &none, nullptr), -3);
  EXPECT_EQ(zr_iot_aitalk_init(nullptr, &none, nullptr), -3);
  // Without a conversation the requests are accepted and find nothing to do.
  EXPECT_EQ(zr_iot_aitalk_send_text(std::string(1024, 'x').c_str()), 0);
  EXPECT_EQ(zr_iot_aitalk_interrupt(), 0);
  EXPECT_EQ(zr_iot_aitalk_stop_speak(), 0);
  EXPECT_TRUE(lines().wait_count("aitalk interrupt failed|error_code:-6", 1));
  EXPECT_TRUE(lines().wait_count("aitalk send_text failed|error_code:-6", 1));
}

TEST_F(AitalkTest, WholeConversation) {
  agent();
  zr_iot_contact_s contacts[] = {{"P/mom", "Mom", nullptr}, {"P/dad", "Dad", nullptr}};
  ASSERT_EQ(zr_iot_aitalk_register_contacts(contacts, 2, on_contacts), 0);
  ASSERT_TRUE(events_.wait_for("contacts:0:contacts cached"));
  events_.clear();
  start_and_expect("start:0:start speak success");
  // The agent listens once the device is in: its first state as both.
  ASSERT_TRUE(events_.wait_for("state:"));
  EXPECT_EQ(events_.events()[1], "state:2,2");
  // Started already: answered at once.
  ASSERT_EQ(zr_iot_aitalk_start_speak(nullptr, on_start), 0);
  ASSERT_TRUE(wait_until([&] { return events_.count("start:0:start speak success") == 2; }));

  say(R"([{"state":2},{"asr":"what time is it"},{"asr":"partial","end":false},{"call":{"user_id":"P/mom","user_name":"Mom"}}])");
  ASSERT_TRUE(events_.wait_for("call:"));
  ASSERT_EQ(zr_iot_aitalk_send_text("hello there"), 0);
  ASSERT_TRUE(events_.wait_for("state:3,4"));
  ASSERT_EQ(zr_iot_aitalk_interrupt(), 0);
  ASSERT_TRUE(events_.wait_for("state:4,2"));
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{"start:0:start speak success", "state:2,2", "start:0:start speak success",
                                      "asr:what time is it", "call:P/mom|Mom", "state:2,3",
                                      "bot:You said: hello there", "state:3,4", "state:4,2"}));
  std::string state = agent_state();
  EXPECT_NE(state.find(R"(\"type\":20000)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"(\"message\":\"hello there\")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"(\"type\":20001)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"(\"taskid\":\"task-)"), std::string::npos) << state;

  // Contacts given while talking go with the next conversation.
  zr_iot_contact_s three[] = {{"P/a", "A", nullptr}, {"P/b", "B", nullptr}, {"P/c", "C", nullptr}};
  ASSERT_EQ(zr_iot_aitalk_register_contacts(three, 3, on_contacts), 0);
  ASSERT_TRUE(events_.wait_for("contacts:0:contacts cached, applied on next session"));

  ASSERT_EQ(zr_iot_aitalk_stop_speak(), 0);
  ASSERT_TRUE(wait_until([&] { return agent_state().find(R"("left": true)") != std::string::npos ||
                                      agent_state().find(R"("left":true)") != std::string::npos; }))
      << agent_state();
  std::string sent = control("GET", "/_test/aitalk");
  EXPECT_NE(sent.find(R"("reason": "user_stop")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("lumora_contacts": {"Mom": "P/mom", "Dad": "P/dad"})"), std::string::npos) << sent;
  EXPECT_EQ(lines().count("teardown_conversation|reason:user_stop"), 1u);

  events_.clear();
  start_and_expect("start:0:start speak success");
  sent = control("GET", "/_test/aitalk");
  EXPECT_NE(sent.find(R"("lumora_contacts": {"A": "P/a", "B": "P/b", "C": "P/c"})"), std::string::npos)
      << sent;
  EXPECT_EQ(events_.count("error:"), 0u);
}

TEST_F(AitalkTest, ConversationErrors) {
  struct Case {
    const char* settings;
    const char* action; /* "kick", an agent message to say, or "" */
    const char* start;
    const char* error;
  } cases[] = {
      {R"(,"bad_signature":true)", "", "start:-8:room entry refused: user signature does not match",
       "error:-8:room entry refused: user signature does not match"},
      {"", "kick", "start:0:start speak success", "error:-201:device kicked,bot leaved!"},
      {"", R"([{"error":30100,"message":"asr down"}])", "start:0:start speak success", "error:-206:asr down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    events_.clear();
    agent(c.settings);
    start_and_expect(c.start);
    if (std::string(c.action) == "kick") {
      control("POST", "/_test/aitalk/agent/kick", "{}");
    } else if (c.action[0]) {
      say(c.action);
    }
    ASSERT_TRUE(events_.wait_for("error:")) << lines().all();
    run_on_loop([] {});
    EXPECT_EQ(events_.count("error:"), 1u);
    EXPECT_EQ(events_.count(c.error), 1u) << events_.events().back();
    // Back to idle: a new start is possible.
    EXPECT_EQ(zr_iot_aitalk_stop_speak(), 0);
  }
}

// The application stops the SDK in mid-conversation without stopping AI talk
// first: the SDK ends the conversation while it still can, and AI talk is
// not initialised afterwards, also not on the SDK started again.
TEST_F(AitalkTest, SdkDeinitEndsAitalk) {
  agent(R"(,"silent":true)");
  start_and_expect("start:0:start speak success");
  ASSERT_EQ(zr_iot_deinit(), 0);
  EXPECT_EQ(lines().count("teardown_conversation|reason:deinit"), 1u);
  EXPECT_EQ(lines().count("published stop_conversation"), 1u);
  EXPECT_EQ(zr_iot_aitalk_stop_speak(), -4);
  EXPECT_EQ(zr_iot_aitalk_deinit(), -4);

  CloudSessionTest::SetUp();
  login();
  run_on_loop([] { g_loop_thread = std::this_thread::get_id(); });
  EXPECT_EQ(zr_iot_aitalk_start_speak(nullptr, on_start), -4);
  EXPECT_EQ(zr_iot_aitalk_send_text("hello"), -4);
  zr_iot_aitalk_config config{};
  snprintf(config.bot_id, sizeof config.bot_id, "bot-7");
  config.audio_codec = ZR_IOT_AITALK_CODEC_AAC;
  zr_iot_aitalk_callbacks callbacks{nullptr, on_bot_text, on_asr_text, on_state, on_call, on_error};
  ASSERT_EQ(zr_iot_aitalk_init(&config, &callbacks, nullptr), 0);
  ASSERT_TRUE(lines().wait_count("aitalk impl init success", 1));
  events_.clear();
  start_and_expect("start:0:start speak success");
}

// The room server goes away with the whole simulator: the conversation ends
// once with the engine's error, and deinit still returns.
class AitalkRoomServerLossTest : public AitalkTest {};

TEST_F(AitalkRoomServerLossTest, RoomServerKilled) {
  agent(R"(,"silent":true)");
  start_and_expect("start:0:start speak success");
  sim_->stop();
  ASSERT_TRUE(events_.wait_for("error:"));
  run_on_loop([] {});
  EXPECT_EQ(events_.count("error:"), 1u);
  EXPECT_EQ(events_.count("error:-3303:"), 1u) << events_.events().back();
  // Idle again: a new start goes out (and, nobody answering, times out).
  ASSERT_EQ(zr_iot_aitalk_start_speak(nullptr, on_start), 0);
  advance(5000);
  ASSERT_TRUE(wait_until([&] { return events_.count("start:-209") == 1; }));
}

}  // namespace
