// AI talk media channel against the stand-in engine and cloudsim's room
// server: room entry with signed credentials, events on the engine thread,
// custom messages both ways, the kick mapping, a refused entry, and a stop
// from an engine callback that leaves the room on the loop.
#include "aitalk/aitalk_zeva_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/room_control.h"
#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "core/iot_logger.h"
#include "nb_message_loop.h"

namespace {

using zr_test::count_sdk_log_lines;
using zr_test::EventLog;
using zr_test::eventually;
using zr_test::run_on_loop_and_wait;

// Globals, because the channel is created with a null user pointer and the handlers have no other
// way to reach the test.
EventLog* g_events = nullptr;
// Atomic because the test thread writes it while on_message reads it on the engine thread.
std::atomic<bool> g_stop_on_message{false};
aitalk_channel* g_channel = nullptr;

void on_connected(void*) { g_events->add("connected"); }
void on_message(const uint8_t* bytes, size_t size, void*) {
  g_events->add("message:" + std::string(reinterpret_cast<const char*>(bytes), size));
  // Stops the channel from inside an engine callback; the test then expects the room to be left by
  // the loop.
  if (g_stop_on_message) aitalk_channel_stop(g_channel);
}
void on_error(int code, const char* message, void*) {
  g_events->add("error:" + std::to_string(code) + ":" + (message ? message : "(null)"));
}

class AitalkZevaChannelTest : public zr_test::RoomSuite {
 protected:
  // The loop runs on a thread named "iot". Log capture starts on that thread, and its id is
  // recorded to check later where events arrive.
  void SetUp() override {
    RoomSuite::SetUp();
    g_events = &events_;
    g_stop_on_message = false;
    nb_thread_params tp{"iot", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
    ASSERT_NE(loop_, nullptr);
    run_on_loop_and_wait(loop_, [this] {
      ASSERT_TRUE(zr_test::start_sdk_log_capture());
      loop_thread_ = std::this_thread::get_id();
    });
  }
  void TearDown() override {
    if (loop_) {
      // The channel is destroyed and the logger uninitialised on the loop before it quits and is
      // freed.
      run_on_loop_and_wait(loop_, [] {
        aitalk_channel_destroy(g_channel);
        g_channel = nullptr;
        iot_logger_uninit();
      });
      nb_message_loop_quit(loop_, nullptr, nullptr);
      nb_message_loop_free(loop_);
    }
    g_events = nullptr;
    RoomSuite::TearDown();
  }

  /* Credentials the room server accepts for "dev1" in room (or spoilt). */
  aitalk_start_reply reply_for(const std::string& room_id, bool spoil = false) {
    aitalk_start_reply r{};
    // Signs credentials for "dev1" in the room and fills in the matching sdk_app_id.
    std::string sig = room().sign("dev1", room_id, &r.sdk_app_id);
    EXPECT_FALSE(sig.empty());
    // Flipping the first character between '0' and '1' always changes the signature.
    if (spoil) sig[0] = sig[0] == '0' ? '1' : '0';
    snprintf(r.room_id, sizeof r.room_id, "%s", room_id.c_str());
    snprintf(r.user_id, sizeof r.user_id, "dev1");
    snprintf(r.user_sig, sizeof r.user_sig, "%s", sig.c_str());
    return r;
  }

  int start(const aitalk_start_reply& r, uint32_t codec = ZR_IOT_AITALK_CODEC_AAC) {
    int rc = -99;
    run_on_loop_and_wait(loop_, [&] {
      // The second handler is left null, and the user pointer is null, so the handlers use the
      // globals.
      aitalk_channel_handlers h{on_connected, nullptr, on_message, on_error};
      aitalk_channel_audio_config audio{codec, 16000, 64};
      g_channel = aitalk_channel_create(&h, &audio, nullptr);
      ASSERT_NE(g_channel, nullptr);
      rc = aitalk_channel_start(g_channel, &r);
    });
    return rc;
  }

  int on_loop(std::function<int()> fn) {
    int rc = -99;
    run_on_loop_and_wait(loop_, [&] { rc = fn(); });
    return rc;
  }

  EventLog events_;
  nb_message_loop* loop_ = nullptr;
  std::thread::id loop_thread_;
};

TEST_F(AitalkZevaChannelTest, ConversationInRoomOnEngineThread) {
  ASSERT_TRUE(room().add_member("r1", "robot"));
  ASSERT_EQ(start(reply_for("r1")), 0);
  ASSERT_TRUE(events_.wait_for("connected"));
  // A null reply gives -3. A second start on a running channel gives -7.
  EXPECT_EQ(on_loop([] { return aitalk_channel_start(g_channel, nullptr); }), -3);
  auto again = reply_for("r1");
  EXPECT_EQ(on_loop([&] { return aitalk_channel_start(g_channel, &again); }), -7);

  // The robot's custom message on AITALK_CHANNEL_COMMAND_ID reaches on_message as its raw bytes.
  ASSERT_TRUE(room().send("r1", "robot", AITALK_CHANNEL_COMMAND_ID, R"({"type":10001})"));
  ASSERT_TRUE(events_.wait_for("message:{\"type\":10001}"));
  EXPECT_EQ(on_loop([] { return aitalk_channel_send_message(g_channel, R"({"type":20001})"); }), 0);
  EXPECT_TRUE(eventually([&] { return room().received("r1", "robot").size() == 1; }));
  EXPECT_EQ(room().received("r1", "robot")[0], R"({"type":20001})");

  // Audio: the conversation codec as it is, PCM through the encoder, another
  // codec refused. The function layer makes no engine frames (the engine
  // captures the microphone itself), so a ready frame cannot be wrapped.
  static const uint8_t pcm[640] = {};
  // 640 zero bytes of 16-bit mono at 16000 Hz make one 20 ms frame.
  zr_iot_aitalk_audio_frame frame{ZR_IOT_AITALK_CODEC_OPUS, 16000, 1, 20, pcm, sizeof pcm, 1};
  EXPECT_EQ(on_loop([&] { return aitalk_channel_send_audio(g_channel, &frame); }), -3);
  EXPECT_EQ(count_sdk_log_lines("aitalk zeva channel frame codec mismatch|frame_codec:opus|channel_codec:aac"), 1u);
  frame.codec = ZR_IOT_AITALK_CODEC_AAC;
  // A ready AAC frame matches the channel codec but is refused with -2.
  EXPECT_EQ(on_loop([&] { return aitalk_channel_send_audio(g_channel, &frame); }), -2);
  frame.codec = ZR_IOT_AITALK_CODEC_PCM;
  // PCM goes through the encoder, and each of four frames is accepted.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(on_loop([&] { return aitalk_channel_send_audio(g_channel, &frame); }), 0);
  frame.data = nullptr;
  EXPECT_EQ(on_loop([&] { return aitalk_channel_send_audio(g_channel, &frame); }), -3);

  // Every event came on the engine's thread, never the loop's.
  for (auto id : events_.threads()) {
    EXPECT_NE(id, loop_thread_);
    EXPECT_NE(id, std::this_thread::get_id());
  }

  // Stopped from inside an engine callback: the room is left on the loop.
  g_stop_on_message = true;
  // on_message stops the channel. The room then holds only the robot, and later sends give -6 for
  // messages and -3 for audio.
  ASSERT_TRUE(room().send("r1", "robot", AITALK_CHANNEL_COMMAND_ID, "bye"));
  ASSERT_TRUE(events_.wait_for("message:bye"));
  EXPECT_TRUE(eventually([&] { return room().members("r1") == std::vector<std::string>{"robot"}; }));
  EXPECT_EQ(on_loop([] { return aitalk_channel_send_message(g_channel, "late"); }), -6);
  EXPECT_EQ(on_loop([&] { return aitalk_channel_send_audio(g_channel, &frame); }), -3);
}

TEST_F(AitalkZevaChannelTest, KickedAfterEntryIsReportedAsBotLeft) {
  ASSERT_EQ(start(reply_for("r2")), 0);
  ASSERT_TRUE(events_.wait_for("connected"));
  ASSERT_TRUE(room().post("kick", R"({"room":"r2","user_id":"dev1"})"));
  ASSERT_TRUE(events_.wait_for("error:"));
  // A kick after entry is reported once, as error -201 with this exact text.
  EXPECT_EQ(events_.count("error:-201:device kicked,bot leaved!"), 1u);
}

TEST_F(AitalkZevaChannelTest, RefusedEntryAndBadArguments) {
  // The spoilt signature still returns 0 from start; the refusal comes later as error -8, with
  // engine code -3305 in the log.
  ASSERT_EQ(start(reply_for("r3", /*spoil=*/true)), 0);
  ASSERT_TRUE(events_.wait_for("error:"));
  EXPECT_EQ(events_.count("error:-8:"), 1u) << events_.events()[0];
  EXPECT_EQ(count_sdk_log_lines("aitalk enter zeva room failed|error_code:-3305"), 1u);
  EXPECT_EQ(events_.count("connected"), 0u);

  run_on_loop_and_wait(loop_, [this] {
    aitalk_channel_handlers h{};
    aitalk_channel_audio_config pcm{ZR_IOT_AITALK_CODEC_PCM, 16000, 20};
    // Empty handlers with G722 are accepted below, yet the same handlers with PCM give null, so
    // the PCM config is what is refused here.
    EXPECT_EQ(aitalk_channel_create(&h, &pcm, nullptr), nullptr);
    EXPECT_EQ(aitalk_channel_create(nullptr, &pcm, nullptr), nullptr);
    aitalk_channel_audio_config g722{ZR_IOT_AITALK_CODEC_G722, 16000, 20};
    aitalk_channel* ch = aitalk_channel_create(&h, &g722, nullptr);
    ASSERT_NE(ch, nullptr);
    aitalk_start_reply r = reply_for("r4");
    r.user_sig[0] = '\0';
    // An empty user_sig gives -3, and an unstarted channel refuses messages with -6.
    EXPECT_EQ(aitalk_channel_start(ch, &r), -3);
    EXPECT_EQ(aitalk_channel_send_message(ch, "x"), -6);
    aitalk_channel_destroy(ch);
  });
}

// Assuming two bytes per sample, which fits every case: 640 bytes of mono at 16000 Hz are 320
// samples, 20 ms; 3200 bytes give 100 ms; 320 bytes of stereo at 8000 Hz are 80 frames, 10 ms.
// 8000 bytes (250 ms), 64 bytes (2 ms) and a zero rate all give 20.
TEST(AitalkChannelDuration, RemotePcmWithoutDuration) {
  struct {
    uint32_t size, rate, channels, expected;
  } cases[] = {{640, 16000, 1, 20}, {3200, 16000, 1, 100}, {8000, 16000, 1, 20}, {64, 16000, 1, 20},
               {320, 8000, 2, 10},  {100, 0, 1, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(aitalk_channel_pcm_duration_ms(c.size, c.rate, c.channels), c.expected) << c.size << "@" << c.rate;
  }
}

}  // namespace
