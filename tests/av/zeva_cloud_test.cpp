// RTC function layer over the stand-in engine and cloudsim's room server:
// which slot each engine event reaches and with what, room naming, custom
// messages, and argument checks.
#include "av/zeva_cloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/room_control.h"

namespace {

using zr_test::EventLog;
using zr_test::eventually;

/* Every slot the listener fills, recorded as "<slot> <arguments>". */
zeva_callback_ops recording_ops() {
  // Value-initialisation leaves every slot not assigned below null; each assigned slot writes its
  // number first (0 error, 2 enter, 3 exit and so on), so a test can wait for an exact string such
  // as "8 app 1".
  zeva_callback_ops ops{};
  ops.on_error = [](void* u, int code, const char* msg) {
    // A null message is logged as "(null)", so the concatenation never reads through a null
    // pointer.
    static_cast<EventLog*>(u)->add("0 " + std::to_string(code) + " " + (msg ? msg : "(null)"));
  };
  ops.on_enter_room = [](void* u) { static_cast<EventLog*>(u)->add("2"); };
  ops.on_exit_room = [](void* u) { static_cast<EventLog*>(u)->add("3"); };
  ops.on_remote_user_enter_room = [](void* u, const char* id) { static_cast<EventLog*>(u)->add(std::string("6 ") + id); };
  ops.on_remote_user_leave_room = [](void* u, const char* id) { static_cast<EventLog*>(u)->add(std::string("7 ") + id); };
  ops.on_user_audio_available = [](void* u, const char* id, int on) {
    static_cast<EventLog*>(u)->add(std::string("8 ") + id + " " + std::to_string(on));
  };
  ops.on_user_video_available = [](void* u, const char* id, int stream, int on) {
    static_cast<EventLog*>(u)->add(std::string("11 ") + id + " " + std::to_string(stream) + " " + std::to_string(on));
  };
  ops.on_recv_custom_msg = [](void* u, const char* id, int32_t cmd, uint32_t seq, const uint8_t* data, uint32_t size) {
    // The payload is taken as exactly size bytes rather than up to a terminator, so "13 app 2 1
    // hello" reads as command 2, sequence 1, payload hello.
    static_cast<EventLog*>(u)->add(std::string("13 ") + id + " " + std::to_string(cmd) + " " + std::to_string(seq) +
                                   " " + std::string(reinterpret_cast<const char*>(data), size));
  };
  ops.on_miss_custom_msg = [](void* u, const char* id, int32_t cmd, int32_t err, int32_t missed) {
    // The err argument is not logged; only the command and the missed count are, so "14 app 2 2"
    // means command 2 with two messages missed.
    static_cast<EventLog*>(u)->add(std::string("14 ") + id + " " + std::to_string(cmd) + " " + std::to_string(missed));
  };
  ops.on_network_quality = [](void* u, const zeva_quality_t* local, const zeva_quality_t* remote, uint32_t count) {
    // Only remote is checked for null; each of the count remote entries then appends "
    // user=quality" after the local one.
    std::string e = std::string("16 ") + local->user_id + "=" + std::to_string(local->quality);
    if (!remote) e += " none";
    for (uint32_t i = 0; i < count; ++i) e += std::string(" ") + remote[i].user_id + "=" + std::to_string(remote[i].quality);
    static_cast<EventLog*>(u)->add(e);
  };
  return ops;
}

class ZevaCloudTest : public zr_test::RoomSuite {
 protected:
  void SetUp() override {
    RoomSuite::SetUp();
    zeva_callback_ops ops = recording_ops();
    // log_ is the user pointer that every recording slot casts back to EventLog; SetUp of the base
    // class ran first so room() is usable.
    handle_ = zeva_cloud_alloc(&ops, &log_);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    // The handle is freed before the base class tears down, the reverse of SetUp's order.
    zeva_cloud_free(handle_);
    RoomSuite::TearDown();
  }

  /* Enters room (string id, or numeric when str is empty) as user. */
  void enter(const std::string& user, const std::string& str_room, uint32_t num_room = 0) {
    uint32_t app_id = 0;
    // The server knows the room by this name: an empty str_room makes num_room the name in
    // decimal, e.g. 4321 gives "4321".
    std::string room_name = str_room.empty() ? std::to_string(num_room) : str_room;
    // sign also fills app_id, which goes into params together with the signature.
    std::string sig = room().sign(user, room_name, &app_id);
    zeva_room_params params{app_id, user.c_str(), sig.c_str(), num_room, str_room.c_str(), ""};
    ASSERT_EQ(zeva_enter_room(handle_, &params), 0);
    // On timeout the first recorded event, if there is one, is printed to show what came instead
    // of the enter event.
    ASSERT_TRUE(log_.wait_for("2")) << (log_.events().empty() ? "" : log_.events()[0]);
  }

  EventLog log_;
  zeva_cloud_handle* handle_ = nullptr;
};

TEST_F(ZevaCloudTest, EngineEventsReachTheirSlots) {
  const std::string r = "r-slots";
  enter("dev1", r);
  ASSERT_TRUE(room().add_member(r, "app", true, true));
  // One new member must give three events: its entry, audio available (on=1) and video available
  // on stream 2.
  for (const char* e : {"6 app", "8 app 1", "11 app 2 1"}) EXPECT_TRUE(log_.wait_for(e)) << e;

  ASSERT_TRUE(room().send(r, "app", 2, "hello"));
  EXPECT_TRUE(log_.wait_for("13 app 2 1 hello"));
  // The extra argument 4 turns this send into a miss event for command 2 with 2 missed, not a
  // receive.
  ASSERT_TRUE(room().send(r, "app", 2, "later", 4));
  EXPECT_TRUE(log_.wait_for("14 app 2 2"));

  // Qualities outside 1..6 are reported as unknown (0).
  ASSERT_TRUE(room().post("quality", R"({"room":"r-slots","user_id":"app","quality":9})"));
  // Waits up to 10 seconds rather than the default; app's reported 9 shows up as 0 beside dev1's
  // 1.
  EXPECT_TRUE(log_.wait_for("16 dev1=1 app=0", std::chrono::seconds(10)));

  ASSERT_TRUE(room().post("member/remove", R"({"room":"r-slots","user_id":"app"})"));
  EXPECT_TRUE(log_.wait_for("7 app"));
  // Kicking the local user must give the error with code -2 and then the exit event.
  ASSERT_TRUE(room().post("kick", R"({"room":"r-slots","user_id":"dev1"})"));
  EXPECT_TRUE(log_.wait_for("0 -2 kicked out of the room"));
  EXPECT_TRUE(log_.wait_for("3"));
  // Events arrive on the engine's thread, never the caller's.
  for (auto id : log_.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(ZevaCloudTest, EntryUsesTheStringRoomOrElseTheNumericOne) {
  struct Case {
    const char* str_room;
    uint32_t num_room;
    const char* server_room;
  } cases[] = {{"r-named", 77, "r-named"}, {"", 4321, "4321"}, {"", 0, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_room);
    // The log is cleared each round so that "2" and "3" match this round's events, not the
    // previous one's.
    log_.clear();
    enter("dev1", c.str_room, c.num_room);
    EXPECT_EQ(room().members(c.server_room), std::vector<std::string>{"dev1"});
    ASSERT_EQ(zeva_exit_room(handle_), 0);
    ASSERT_TRUE(log_.wait_for("3"));
  }
}

TEST_F(ZevaCloudTest, ARefusedEntryReachesTheErrorSlot) {
  zeva_room_params params{1400000001, "dev1", "forged", 0, "r-refused", nullptr};
  // The signature does not come from room().sign; entry still returns 0 because the refusal
  // arrives later, through the error slot.
  ASSERT_EQ(zeva_enter_room(handle_, &params), 0);
  EXPECT_TRUE(log_.wait_for("0 -3305 room entry refused: user signature does not match"));
  // Checked after the error arrived, so an enter event would have shown by now.
  EXPECT_EQ(log_.count("2"), 0u);
}

TEST_F(ZevaCloudTest, CustomMessagesAndMutesReachTheRoom) {
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  EXPECT_EQ(zeva_send_custom_message(handle_, 1, ping, sizeof(ping), 1, 0), -1) << "not in a room";
  const std::string r = "r-messages";
  ASSERT_TRUE(room().add_member(r, "app"));
  enter("dev1", r);
  EXPECT_EQ(zeva_send_custom_message(handle_, 1, ping, sizeof(ping), 1, 0), 0);
  std::vector<uint8_t> big(64 * 1024);
  // A 64 KiB payload is refused with -1 while the 4-byte one above is accepted.
  EXPECT_EQ(zeva_send_custom_message(handle_, 1, big.data(), big.size(), 1, 0), -1) << "too large";
  // Only "ping" must reach app; the refused payload never does.
  EXPECT_TRUE(eventually([&] { return room().received(r, "app") == std::vector<std::string>{"ping"}; }));

  EXPECT_EQ(zeva_mute_remote_audio(handle_, "app", 1), 0);
  EXPECT_EQ(zeva_mute_all_remote_audio(handle_, 0), 0);
  EXPECT_TRUE(eventually([&] {
    // The journal must hold exactly these two lines, in the order of the calls.
    return room().journal(r) ==
           std::vector<std::string>{"remote audio muted|user_id=app|mute=1", "all remote audio muted|mute=0"};
  }));
}

TEST_F(ZevaCloudTest, NullArgumentsAreRefused) {
  const uint8_t byte = 0;
  zeva_room_params params{};
  EXPECT_EQ(zeva_enter_room(nullptr, &params), ZEVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(zeva_enter_room(handle_, nullptr), ZEVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(zeva_exit_room(nullptr), ZEVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(zeva_send_custom_message(nullptr, 1, &byte, 1, 1, 0), ZEVA_ERR_INVALID_HANDLE);
  // A null payload is refused with the same handle error code as a null handle.
  EXPECT_EQ(zeva_send_custom_message(handle_, 1, nullptr, 1, 1, 0), ZEVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(zeva_mute_remote_audio(nullptr, "a", 1), ZEVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(zeva_mute_all_remote_audio(nullptr, 1), ZEVA_ERR_INVALID_HANDLE);
  // Freeing null must simply return.
  zeva_cloud_free(nullptr);
}

TEST_F(ZevaCloudTest, AFreedHandleHearsNothingWhileAnotherKeepsTheEngine) {
  EventLog other_log;
  zeva_callback_ops ops = recording_ops();
  zeva_cloud_handle* other = zeva_cloud_alloc(&ops, &other_log);
  ASSERT_NE(other, nullptr);
  zeva_cloud_free(handle_);
  // handle_ takes over the second handle so TearDown frees it exactly once.
  handle_ = other;
  log_.clear();
  uint32_t app_id = 0;
  std::string sig = room().sign("dev1", "r-freed", &app_id);
  zeva_room_params params{app_id, "dev1", sig.c_str(), 0, "r-freed", nullptr};
  ASSERT_EQ(zeva_enter_room(other, &params), 0);
  ASSERT_TRUE(other_log.wait_for("2"));
  // log_ was cleared after the first handle was freed, so any event still routed to its listener
  // would appear here.
  EXPECT_TRUE(log_.events().empty());
}

}  // namespace
