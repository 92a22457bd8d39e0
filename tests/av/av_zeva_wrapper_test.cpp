// Room adapter of call and monitoring sessions against the stand-in engine and
// cloudsim's room server: engine events acted on only on the loop, one
// cleanup per room whatever ends it, the 30 s remote-user check of app calls
// in virtual time, and the first engine error only.
#include "av/av_zeva_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "av/av_channel.h"
#include "common/room_control.h"
#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "common/signal.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

using namespace std::chrono_literals;
using zr_test::count_sdk_log_lines;
using zr_test::EventLog;
using zr_test::eventually;
using zr_test::run_on_loop_and_wait;

// Each test drives the wrapper only through tasks run on loop_, gives its rooms an observer that
// records into app_, and checks the room server's members and the captured SDK log, since entry,
// exit and cleanup finish asynchronously.
class AvZevaWrapperTest : public zr_test::RoomSuite {
 protected:
  // Log capture starts on the loop thread before any wrapper call, and loop_thread_ is recorded
  // there so tests can compare it with the threads the observer ran on.
  void SetUp() override {
    RoomSuite::SetUp();
    nb_thread_params tp{"iot", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
    ASSERT_NE(loop_, nullptr);
    run_on_loop_and_wait(loop_, [this] {
      ASSERT_TRUE(zr_test::start_sdk_log_capture());
      loop_thread_ = std::this_thread::get_id();
    });
    ASSERT_EQ(av_channel_init(), 0);
    // calloc leaves session_type at 0 and the room list empty; the tests read 0 as a cleared
    // session.
    session_ = static_cast<session_info*>(calloc(1, sizeof(session_info)));
    ASSERT_NE(session_, nullptr);
  }

  // Runs in reverse of SetUp: rooms still attached are exited and all rooms freed on the loop, and
  // only after the loop has quit are the channel layer and the session released; loop_ stays null
  // if SetUp stopped before allocating it.
  void TearDown() override {
    if (loop_) {
      // Whatever is left of the session is left and freed on the loop.
      run_on_loop_and_wait(loop_, [this] {
        for (room_channel* r = session_->rooms; r; r = r->next) {
          // A room whose session pointer is null has already been left; exiting it again returns
          // -3, as the monitor test shows.
          if (r->session) zeva_wrapper_exit_rooms(r);
        }
        session_info_free_rooms(session_);
        iot_logger_uninit();
      });
      nb_message_loop_quit(loop_, nullptr, nullptr);
      nb_message_loop_free(loop_);
    }
    av_channel_uninit();
    // The session is freed after the loop has stopped, since tasks on the loop read it.
    free(session_);
    RoomSuite::TearDown();
  }

  /* A session of type with one room for channel_id, entered as "dev1". */
  room_channel* enter(int type, const std::string& room_id, int channel_id = 0) {
    // Hangup events name caller-1 for app calls and callee-1 for the VoIP call, so both ids are
    // set.
    session_->session_type = type;
    snprintf(session_->caller_id, sizeof(session_->caller_id), "caller-1");
    snprintf(session_->callee_id, sizeof(session_->callee_id), "callee-1");
    room_channel* room = room_channel_alloc();
    EXPECT_NE(room, nullptr);
    if (!room) return nullptr;
    uint32_t app_id = 0;
    // sign returns the user sig for dev1 in room_id and writes the matching app id into app_id.
    std::string sig = this->room().sign("dev1", room_id, &app_id);
    // The channel id ties the room to the video channel of the same number, as the frame test
    // shows with channel 4.
    room->channel_id = static_cast<int16_t>(channel_id);
    room->sdk_app_id = app_id;
    snprintf(room->user_id, sizeof(room->user_id), "dev1");
    snprintf(room->user_sig, sizeof(room->user_sig), "%s", sig.c_str());
    snprintf(room->str_room_id, sizeof(room->str_room_id), "%s", room_id.c_str());
    room->observer = observer();
    session_info_append_room(session_, room);
    int rc = -1;
    // A return of 0 does not mean the room was entered: the failed-entry test also gets 0 and
    // learns of the failure later, hence the two waits below.
    run_on_loop_and_wait(loop_, [&] { rc = zeva_wrapper_enter_rooms(room); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(eventually([&] {
      auto members = this->room().members(room_id);
      return std::find(members.begin(), members.end(), "dev1") != members.end();
    }));
    EXPECT_TRUE(eventually([] { return count_sdk_log_lines("Enter room success") > 0; }));
    return room;
  }

  /* The session observer, recording "hangup <user id>" and "monitor_end <channel>". */
  av_observer observer() {
    av_observer o{};
    o.on_call_hangup = [](const zr_iot_contact_s* c, void* u) {
      static_cast<EventLog*>(u)->add(std::string("hangup ") + c->user_id);
    };
    o.on_monitor_end = [](int channel_id, void* u) {
      static_cast<EventLog*>(u)->add("monitor_end " + std::to_string(channel_id));
    };
    o.user = &app_;
    return o;
  }

  /* Moves virtual time and wakes the loop so that it notices. */
  void advance(int64_t ms) {
    // Only the HAL's virtual clock moves, so a 30 s check costs no real waiting.
    HAL_TestAdvanceTicksMs(ms);
    run_on_loop_and_wait(loop_, [] {});
  }

  /* The session's state, read on the loop. */
  int session_type_now() {
    // Read on the loop, where cleanup writes it; tests expect 0 once cleanup has run.
    int type = -1;
    run_on_loop_and_wait(loop_, [&] { type = session_->session_type; });
    return type;
  }

  // Null until SetUp allocates it; TearDown checks it before touching the loop.
  nb_message_loop* loop_ = nullptr;
  std::thread::id loop_thread_;
  session_info* session_ = nullptr;
  // Filled by the observer on the loop thread; tests read it through count, wait_for, events and
  // threads.
  EventLog app_;
};

TEST_F(AvZevaWrapperTest, AnAppCallNobodyJoinsIsHungUpAfter30Seconds) {
  enter(SESSION_TYPE_APP_CALL, "r-lonely");
  // With a 30000 ms check, this reaches 29000 ms with no hangup and the next advance reaches
  // exactly 30000 ms, so the timeout is neither a second early nor late.
  advance(ZEVA_WRAPPER_REMOTE_USER_CHECK_MS - 1000);
  EXPECT_EQ(app_.count("hangup"), 0u);
  advance(1000);
  ASSERT_TRUE(app_.wait_for("hangup caller-1"));
  EXPECT_EQ(count_sdk_log_lines("No remote user found"), 1u);
  EXPECT_TRUE(eventually([&] { return room().members("r-lonely").empty(); }));
  // The channel was the session's only room: the session is cleared.
  EXPECT_EQ(session_type_now(), 0);
  EXPECT_EQ(app_.count("hangup"), 1u);
  // Every recorded callback ran on the loop thread.
  EXPECT_EQ(app_.threads(), std::vector<std::thread::id>{loop_thread_});
}

TEST_F(AvZevaWrapperTest, TheRemoteUserOfACallEndsItByLeaving) {
  enter(SESSION_TYPE_APP_CALL, "r-call");
  // app-user joins first, so it is the remote user whose leaving ends the call.
  ASSERT_TRUE(room().add_member("r-call", "app-user"));
  ASSERT_TRUE(room().add_member("r-call", "another"));
  // Waiting for the line about the second join makes sure both arrivals were seen before time
  // moves.
  ASSERT_TRUE(eventually([] { return count_sdk_log_lines("user_id = another") > 0; }));
  // The check is cancelled by the remote user's arrival.
  advance(ZEVA_WRAPPER_REMOTE_USER_CHECK_MS);
  EXPECT_EQ(count_sdk_log_lines("No remote user found"), 0u);
  // Only the first remote user counts.
  ASSERT_TRUE(room().post("member/remove", R"({"room":"r-call","user_id":"another"})"));
  // Two lines for another: its join and its leave.
  ASSERT_TRUE(eventually([] { return count_sdk_log_lines("user_id = another") == 2; }));
  // Draining the loop lets any hangup caused by that leave be recorded before the count is
  // checked.
  run_on_loop_and_wait(loop_, [] {});
  EXPECT_EQ(app_.count("hangup"), 0u);
  ASSERT_TRUE(room().post("member/remove", R"({"room":"r-call","user_id":"app-user"})"));
  ASSERT_TRUE(app_.wait_for("hangup caller-1"));
  EXPECT_TRUE(eventually([&] { return room().members("r-call") == std::vector<std::string>{}; }));
  EXPECT_EQ(app_.threads(), std::vector<std::thread::id>{loop_thread_});
}

TEST_F(AvZevaWrapperTest, ARemoteUserLeavingAMonitorRoomDoesNotEndIt) {
  room_channel* room = enter(SESSION_TYPE_MONITOR, "r-monitor", 2);
  // A viewer joins and leaves; unlike in an app call, that ends nothing.
  ASSERT_TRUE(this->room().add_member("r-monitor", "viewer"));
  ASSERT_TRUE(this->room().post("member/remove", R"({"room":"r-monitor","user_id":"viewer"})"));
  ASSERT_TRUE(eventually([] { return count_sdk_log_lines("user_id = viewer") == 2; }));
  // Nor does the remote-user check end a monitor session.
  advance(ZEVA_WRAPPER_REMOTE_USER_CHECK_MS);
  EXPECT_EQ(this->room().members("r-monitor"), std::vector<std::string>{"dev1"});
  EXPECT_TRUE(app_.events().empty());

  // Leaving on request tells nobody and leaves the channel to its owner.
  int rc = -1;
  // The device leaves the server's room and the room is detached from its session, so the second
  // call below returns -3.
  run_on_loop_and_wait(loop_, [&] { rc = zeva_wrapper_exit_rooms(room); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(eventually([&] { return this->room().members("r-monitor").empty(); }));
  run_on_loop_and_wait(loop_, [&] { EXPECT_EQ(zeva_wrapper_exit_rooms(room), -3) << "session detached"; });
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(AvZevaWrapperTest, OnlyTheFirstEngineErrorOfARoomIsHandled) {
  enter(SESSION_TYPE_MONITOR, "r-errors", 1);
  // Hold the loop so that both errors arrive before the cleanup leaves the room.
  zr_test::Signal release;
  // The blocking task occupies the loop until release is raised, so nothing the engine reports is
  // acted on meanwhile.
  nb_message_loop_post_task(
      loop_, [](void* s) { static_cast<zr_test::Signal*>(s)->Wait(); }, &release, nullptr);
  for (int code : {-1201, -1202}) {
    ASSERT_TRUE(room().post("error", R"({"room":"r-errors","user_id":"dev1","code":)" + std::to_string(code) +
                                         R"(,"message":"boom"})"));
  }
  // The duplicate is logged while the loop is still blocked, so the second error is recognised
  // before the loop runs.
  EXPECT_TRUE(eventually([] { return count_sdk_log_lines("on_error duplicated, ignore. error_code=-1202") == 1; }));
  release.Raise();
  ASSERT_TRUE(app_.wait_for("monitor_end 1"));
  EXPECT_EQ(count_sdk_log_lines("on_error, error_code=-1201, error_message=boom"), 1u);
  EXPECT_TRUE(eventually([&] { return room().members("r-errors").empty(); }));
  // After draining, still one monitor_end: the second error started no second cleanup.
  run_on_loop_and_wait(loop_, [] {});
  EXPECT_EQ(app_.count("monitor_end"), 1u);
}

TEST_F(AvZevaWrapperTest, ARoomServerKilledMidCallIsCleanedUpOnce) {
  // A second simulator whose room server this test can stop.
  zr_test::Cloudsim other;
  std::string error;
  ASSERT_TRUE(other.start(*ca_, &error)) << error;
  // Points the engine at the second server; the final 1 overwrites any earlier value.
  setenv("ZR_RTC_ROOM_SERVER", other.room_server().c_str(), 1);
  // A VoIP call with only callee_id set, so its hangup names callee-1.
  session_->session_type = SESSION_TYPE_VOIP_CALL;
  snprintf(session_->callee_id, sizeof(session_->callee_id), "callee-1");
  room_channel* room = room_channel_alloc();
  ASSERT_NE(room, nullptr);
  uint32_t app_id = 0;
  std::string sig = zr_test::RoomControl(other).sign("dev1", "r-killed", &app_id);
  room->sdk_app_id = app_id;
  snprintf(room->user_id, sizeof(room->user_id), "dev1");
  snprintf(room->user_sig, sizeof(room->user_sig), "%s", sig.c_str());
  snprintf(room->str_room_id, sizeof(room->str_room_id), "r-killed");
  room->observer = observer();
  session_info_append_room(session_, room);
  // enter() is not used since it signs and checks membership against the suite's server, not this
  // one.
  run_on_loop_and_wait(loop_, [&] { EXPECT_EQ(zeva_wrapper_enter_rooms(room), 0); });
  ASSERT_TRUE(eventually([] { return count_sdk_log_lines("Enter room success") > 0; }));

  // Hold the loop so that both the error and the exit the engine reports
  // arrive before the cleanup runs: both ask for it, it runs once.
  zr_test::Signal release;
  nb_message_loop_post_task(
      loop_, [](void* s) { static_cast<zr_test::Signal*>(s)->Wait(); }, &release, nullptr);
  // Stopping the server mid-call makes the engine report both an error and a room exit.
  other.stop();
  EXPECT_TRUE(eventually([] { return count_sdk_log_lines("on_exit_room") == 1; }));
  release.Raise();
  ASSERT_TRUE(app_.wait_for("hangup callee-1"));
  run_on_loop_and_wait(loop_, [] {});
  // One hangup although both the error and the exit asked for cleanup.
  EXPECT_EQ(app_.count("hangup"), 1u);
  EXPECT_EQ(count_sdk_log_lines("on_error, error_code=-3303"), 1u);
  EXPECT_EQ(session_type_now(), 0);
}

TEST_F(AvZevaWrapperTest, AFailedEntryIsCleanedUpAndArgumentsAreChecked) {
  // Points the engine at an address where entry fails with the -3302 checked below.
  setenv("ZR_RTC_ROOM_SERVER", "127.0.0.1:1", 1);
  session_->session_type = SESSION_TYPE_MONITOR;
  room_channel* room = room_channel_alloc();
  ASSERT_NE(room, nullptr);
  room->channel_id = 3;
  snprintf(room->user_id, sizeof(room->user_id), "dev1");
  snprintf(room->user_sig, sizeof(room->user_sig), "sig");
  room->observer = observer();
  session_info_append_room(session_, room);
  run_on_loop_and_wait(loop_, [&] {
    // A null room is refused with -3 by each of the three calls.
    EXPECT_EQ(zeva_wrapper_enter_rooms(nullptr), -3);
    EXPECT_EQ(zeva_wrapper_exit_rooms(nullptr), -3);
    EXPECT_EQ(zeva_wrapper_send_custom_message(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), -3);
    // Entry still returns 0; the failure arrives later as a log line, monitor_end 3 and a cleared
    // session.
    EXPECT_EQ(zeva_wrapper_enter_rooms(room), 0);
  });
  ASSERT_TRUE(app_.wait_for("monitor_end 3"));
  EXPECT_EQ(count_sdk_log_lines("Enter room failed, error_code: -3302"), 1u);
  EXPECT_EQ(session_type_now(), 0);
}

TEST_F(AvZevaWrapperTest, CustomMessagesReachTheRoom) {
  // app-user is in the room before dev1 enters, so the message has a recipient.
  ASSERT_TRUE(room().add_member("r-msg", "app-user"));
  room_channel* room = enter(SESSION_TYPE_APP_CALL, "r-msg");
  int rc = -1;
  run_on_loop_and_wait(loop_, [&] {
    // 5 is the length of hello without its terminating zero.
    rc = zeva_wrapper_send_custom_message(room, reinterpret_cast<const uint8_t*>("hello"), 5);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(eventually([&] { return this->room().received("r-msg", "app-user") == std::vector<std::string>{"hello"}; }));
}

}  // namespace

// Two channels, 4 in the room and 5 not; each frame the room takes logs one refusal, so the log
// count shows which pushes reached the room.
TEST_F(AvZevaWrapperTest, FramesOfTheRoomsChannelAreTakenOnlyWhileInTheRoom) {
  zr_iot_av_channel_t* mine = zr_iot_create_video_channel(4, 1);
  zr_iot_av_channel_t* other = zr_iot_create_video_channel(5, 1);
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(other, nullptr);
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65};
  // Codec 9 is not one the engine takes: each frame the room takes is refused
  // with a line, which makes the taken frames countable.
  av_video_frame_t frame{9, 1, 0, 640, 360, bytes, sizeof(bytes), 0};
  auto push_both = [&] {
    EXPECT_EQ(zr_iot_push_video_frame(mine, &frame), 0);
    EXPECT_EQ(zr_iot_push_video_frame(other, &frame), 0);
  };
  // Before entry no frame is taken.
  push_both();
  room_channel* room = enter(SESSION_TYPE_MONITOR, "r-frames", 4);
  push_both();
  push_both();
  // Two lines: one per push on channel 4 while in the room, none from channel 5.
  EXPECT_EQ(count_sdk_log_lines("Unsupported video codec: 9"), 2u);
  run_on_loop_and_wait(loop_, [&] { EXPECT_EQ(zeva_wrapper_exit_rooms(room), 0); });
  push_both();
  // After exit, pushes on channel 4 are no longer taken.
  EXPECT_EQ(count_sdk_log_lines("Unsupported video codec: 9"), 2u);
  zr_iot_destroy_video_channel(mine);
  zr_iot_destroy_video_channel(other);
}
