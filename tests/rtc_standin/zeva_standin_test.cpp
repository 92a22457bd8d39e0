// The stand-in RTC engine against cloudsim's room server: room entry and its
// refusals, custom commands both ways, remote members, the journal, rooms the
// server ends, and shutdown that never hangs.
#include "rtc_standin/zeva_standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "av/zeva_engine.h"
#include "common/room_control.h"

namespace {

using namespace std::chrono_literals;
using zr_test::EventLog;
using zr_test::eventually;
using zr_test::RoomControl;

/* Records the events the tests look at, as text. */
class Recorder : public mirova::IZEVACloudCallback {
 public:
  // Filled from the engine's callback thread while the test thread waits on it; threads() is
  // checked below to hold one id that differs from the test thread's.
  EventLog log;
  void onError(int code, const char* msg, void*) override {
    log.add("error " + std::to_string(code) + " " + (msg ? msg : "(null)"));
  }
  // Any non-negative result logs as plain "entered", so tests can wait on that text whatever the
  // value; a negative result keeps its code, as in "enter -5".
  void onEnterRoom(int64_t result) override { log.add(result >= 0 ? "entered" : "enter " + std::to_string(result)); }
  void onExitRoom(int reason) override { log.add("exit " + std::to_string(reason)); }
  void onRemoteUserEnterRoom(const char* user) override { log.add(std::string("remote enter ") + user); }
  void onRemoteUserLeaveRoom(const char* user, int reason) override {
    log.add(std::string("remote leave ") + user + " " + std::to_string(reason));
  }
  // std::to_string of a bool gives 1 or 0, which is why tests wait for text such as "video early
  // 1".
  void onUserAudioAvailable(const char* user, bool on) override {
    log.add(std::string("audio ") + user + " " + std::to_string(on));
  }
  void onUserVideoAvailable(const char* user, bool on) override {
    log.add(std::string("video ") + user + " " + std::to_string(on));
  }
  void onRecvCustomCmdMsg(const char* user, int32_t cmd, uint32_t seq, const uint8_t* msg, uint32_t size) override {
    log.add(std::string("cmd ") + user + " " + std::to_string(cmd) + " " + std::to_string(seq) + " " +
            std::string(reinterpret_cast<const char*>(msg), size));
  }
  // The err argument is left out; the text holds the sender, the command id and the missed count,
  // e.g. "miss app 2 3" when sequences 2 to 4 were skipped.
  void onMissCustomCmdMsg(const char* user, int32_t cmd, int32_t err, int32_t missed) override {
    log.add(std::string("miss ") + user + " " + std::to_string(cmd) + " " + std::to_string(missed));
  }
  // One line for each notice, with the local member first and then each remote as user=quality,
  // e.g. "quality dev1 1 early=4".
  void onNetworkQuality(mirova::ZEVAQualityInfo local, mirova::ZEVAQualityInfo* remote, uint32_t count) override {
    std::string e = std::string("quality ") + local.userId + " " + std::to_string(local.quality);
    for (uint32_t i = 0; i < count; ++i) e += std::string(" ") + remote[i].userId + "=" + std::to_string(remote[i].quality);
    log.add(e);
  }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class ZevaStandinTest : public zr_test::RoomSuite {
 protected:
  // RoomSuite::SetUp runs before the engine is obtained; registering the recorder here, before any
  // join, lets it see every room event of the test.
  void SetUp() override {
    RoomSuite::SetUp();
    engine_ = getZEVAShareInstance(nullptr);
    ASSERT_NE(engine_, nullptr);
    engine_->registerListener(&rec_);
  }
  // engine_ is null when a test has already released the shared instance itself, as
  // ShutdownNeverHangs does, so the release is not repeated; the recorder is unregistered before
  // the release.
  void TearDown() override {
    if (engine_) {
      engine_->unregisterListener(&rec_);
      destroyZEVAShareInstance();
    }
    RoomSuite::TearDown();
  }

  /* Asks to enter room as user, with a valid signature unless sig is given. */
  void join(const std::string& user, const std::string& room_id, const char* sig = nullptr) {
    // sign fills app_id as well as returning the signature; an empty signature fails the test
    // before the engine is asked to join.
    uint32_t app_id = 0;
    std::string good = room().sign(user, room_id, &app_id);
    ASSERT_FALSE(good.empty());
    // A caller-given sig replaces the valid one, as the wrong-signature case does with "00ff"; the
    // user id, signature and room id go in as C strings.
    mirova::ZEVAEnterRoomParams params{app_id, user.c_str(), sig ? sig : good.c_str(), 0, room_id.c_str(),
                                       mirova::ZEVA_ROLE_ANCHOR, ""};
    engine_->joinRoom(params, mirova::ZEVA_SCENE_VIDEO_CALL);
  }

  void enter(const std::string& user, const std::string& room_id) {
    join(user, room_id);
    // On failure the message gives how many events did arrive.
    ASSERT_TRUE(rec_.log.wait_for("entered")) << rec_.log.events().size();
  }

  mirova::IZEVACloud* engine_ = nullptr;
  Recorder rec_;
};

TEST_F(ZevaStandinTest, EntryIsAdmittedOrRefusedWithAClearError) {
  struct Case {
    const char* name;
    const char* server;  // nullptr: the simulator; "": unset
    const char* user;
    const char* sig;     // nullptr: a valid one
    const char* expect;
  } cases[] = {
      {"valid signature", nullptr, "dev1", nullptr, "entered"},
      {"wrong signature", nullptr, "dev1", "00ff", "error -3305 room entry refused: user signature does not match"},
      {"no user id", nullptr, "", nullptr, "error -3316"},
      {"server unset", "", "dev1", nullptr, "error -3301 room server not configured"},
      {"server not host:port", "localhost", "dev1", nullptr, "error -3301"},
      {"nobody listening", "127.0.0.1:1", "dev1", nullptr, "error -3302 room server unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.log.clear();
    // A null server keeps the simulator address from the suite, while an empty string sets the
    // variable empty, which the engine reports as not configured (-3301).
    if (c.server) setenv("ZR_RTC_ROOM_SERVER", c.server, 1);
    if (*c.user) {
      join(c.user, "r-entry", c.sig);
    } else {
      // The empty-user case builds its params by hand with a placeholder signature and scene 0,
      // instead of asking the room to sign for an empty name.
      mirova::ZEVAEnterRoomParams params{1, "", "sig", 0, "r-entry", mirova::ZEVA_ROLE_ANCHOR, nullptr};
      engine_->joinRoom(params, 0);
    }
    // On failure the first event received, if there was one, is shown.
    ASSERT_TRUE(rec_.log.wait_for(c.expect)) << (rec_.log.events().empty() ? "" : rec_.log.events()[0]);
    bool admitted = std::string(c.expect) == "entered";
    // Only the admitted case may leave dev1 listed in the room; every refusal must leave the room
    // without it.
    EXPECT_EQ(contains(room().members("r-entry"), "dev1"), admitted);
    // Events come from the engine's own thread.
    ASSERT_EQ(rec_.log.threads().size(), 1u);
    EXPECT_NE(rec_.log.threads()[0], std::this_thread::get_id());
    // leaveRoom is called after refusals too; only an admitted entry is then waited on for exit 0
    // and for the room to empty.
    engine_->leaveRoom();
    if (admitted) {
      ASSERT_TRUE(rec_.log.wait_for("exit 0"));
      EXPECT_TRUE(eventually([&] { return room().members("r-entry").empty(); }));
    }
    // Restores the simulator address, undoing the cases that pointed the engine elsewhere, before
    // the next case.
    setenv("ZR_RTC_ROOM_SERVER", sim_->room_server().c_str(), 1);
  }
}

TEST_F(ZevaStandinTest, EnteringTwiceIsRefusedWhileInARoom) {
  // A second join while still in r-twice is refused with -3317, and r-twice must still list dev1.
  enter("dev1", "r-twice");
  join("dev1", "r-other");
  EXPECT_TRUE(rec_.log.wait_for("error -3317"));
  EXPECT_TRUE(contains(room().members("r-twice"), "dev1"));
}

TEST_F(ZevaStandinTest, CustomCommandsTravelBothWaysWithGapsReported) {
  const std::string r = "r-cmd";
  // One byte longer than kMaxCommandSize and zero-filled: sending kMaxCommandSize bytes of it
  // succeeds while sending all of it fails, so the limit itself is allowed.
  const uint8_t big[zeva_standin::kMaxCommandSize + 1] = {};
  // Sending before any room entry fails.
  EXPECT_FALSE(engine_->sendRoomCommand(1, reinterpret_cast<const uint8_t*>("x"), 1, true, false))
      << "not in a room";
  enter("dev1", r);
  ASSERT_TRUE(room().add_member(r, "app"));
  ASSERT_TRUE(rec_.log.wait_for("remote enter app"));

  EXPECT_TRUE(engine_->sendRoomCommand(2, reinterpret_cast<const uint8_t*>("ping"), 4, true, false));
  EXPECT_TRUE(engine_->sendRoomCommand(2, big, zeva_standin::kMaxCommandSize, true, false));
  EXPECT_FALSE(engine_->sendRoomCommand(2, big, sizeof(big), true, false)) << "oversized";
  // Exactly two commands reach app, ping first, so the oversized send never reached the room.
  EXPECT_TRUE(eventually([&] { return room().received(r, "app").size() == 2; }));
  EXPECT_EQ(room().received(r, "app")[0], "ping");

  ASSERT_TRUE(room().send(r, "app", 2, "pong"));
  // Sent without an explicit sequence, this first command from app arrives with sequence 1, as the
  // expected "cmd app 2 1 pong" shows.
  EXPECT_TRUE(rec_.log.wait_for("cmd app 2 1 pong"));
  // Sequence 2 to 4 never arrive: reported missed, then 5 is delivered; a
  // repeat of 5 is dropped.
  ASSERT_TRUE(room().send(r, "app", 2, "five", 5));
  // After 1, jumping to 5 skips 2, 3 and 4, logged once as a miss count of 3; the repeat of 5 must
  // not be delivered again, and six, sent without a sequence, arrives as 6.
  ASSERT_TRUE(room().send(r, "app", 2, "five again", 5));
  ASSERT_TRUE(room().send(r, "app", 2, "six"));
  // The counts below are checked only after six, sent after the others, has arrived.
  EXPECT_TRUE(rec_.log.wait_for("cmd app 2 6 six"));
  EXPECT_EQ(rec_.log.count("miss app 2 3"), 1u);
  EXPECT_EQ(rec_.log.count("cmd app 2 5 five"), 1u);
}

TEST_F(ZevaStandinTest, RemoteMembersComeAndGoWithTheirMedia) {
  const std::string r = "r-members";
  // early is in the room before dev1 enters, yet it must still be reported, with its video on,
  // once entry completes.
  ASSERT_TRUE(room().add_member(r, "early", false, true));
  enter("dev1", r);
  EXPECT_TRUE(rec_.log.wait_for("remote enter early"));
  EXPECT_TRUE(rec_.log.wait_for("video early 1"));
  ASSERT_TRUE(room().add_member(r, "viewer", true, false));
  EXPECT_TRUE(rec_.log.wait_for("audio viewer 1"));
  // Removal through the control endpoint reaches the listener with reason 0.
  ASSERT_TRUE(room().post("member/remove", "{\"room\":\"r-members\",\"user_id\":\"viewer\"}"));
  EXPECT_TRUE(rec_.log.wait_for("remote leave viewer 0"));
  // Network-quality notices come periodically and name every member.
  ASSERT_TRUE(room().post("quality", "{\"room\":\"r-members\",\"user_id\":\"early\",\"quality\":4}"));
  // The longer 10 s wait covers the time until the next periodic notice, which carries dev1's
  // local quality 1 and the posted 4 for early.
  EXPECT_TRUE(rec_.log.wait_for("quality dev1 1 early=4", 10s));
}

TEST_F(ZevaStandinTest, AQuietMemberStaysInTheRoom) {
  // The member sends nothing for longer than the server's 5 s send limit;
  // three quality notices (2 s apart) mark the time.
  enter("dev1", "r-quiet");
  // The 15 s bound leaves room for three notices 2 s apart after entry; after that dev1 must be
  // the only member and no error may be logged.
  ASSERT_TRUE(eventually([&] { return rec_.log.count("quality dev1") >= 3; }, 15s));
  EXPECT_EQ(room().members("r-quiet"), std::vector<std::string>{"dev1"});
  EXPECT_EQ(rec_.log.count("error"), 0u);
}

TEST_F(ZevaStandinTest, EngineCallsReachTheJournalEvenBeforeEntry) {
  const std::string r = "r-journal";
  // These two calls come before entry, yet they must appear first in the journal of r-journal,
  // followed by the four calls made after entry, in call order.
  engine_->openCameraPreview(true, nullptr);
  engine_->setCaptureVolume(80);
  ASSERT_TRUE(room().add_member(r, "app"));
  enter("dev1", r);
  // The six fields reach the journal in this order: resolution 108, res_mode 1, fps 15, bitrate
  // 550, min_bitrate 0, adjust_res 0.
  mirova::ZEVAVideoEncParam enc{108, 1, 15, 550, 0, false};
  engine_->applyVideoEncoding(enc);
  ASSERT_NE(engine_->deviceControl(), nullptr);
  engine_->deviceControl()->switchCameraFacing(false);
  EXPECT_EQ(engine_->deviceControl()->setSystemVolumeKind(2), 0);
  engine_->openMicCapture(2);
  // Waits for all six entries before comparing and prints the count reached on failure.
  EXPECT_TRUE(eventually([&] { return room().journal(r).size() == 6; })) << room().journal(r).size();
  std::vector<std::string> expected = {"camera opened|front=1",
                                       "capture volume|volume=80",
                                       "video encoding|resolution=108|res_mode=1|fps=15|bitrate=550|min_bitrate=0|"
                                       "adjust_res=0",
                                       "camera facing|front=0",
                                       "system volume kind|kind=2",
                                       "microphone opened|quality=2"};
  EXPECT_EQ(room().journal(r), expected);
}

TEST_F(ZevaStandinTest, RoomsTheServerEndsReachTheListener) {
  struct Case {
    const char* control;  // the test control that ends (or troubles) the room
    std::vector<const char*> events;
    bool still_in_room;
  } cases[] = {
      {"error", {"error -1234 boom"}, true},
      {"kick", {"error -2 kicked out of the room", "exit 1"}, false},
      {"close", {"exit 2"}, false},
      {"drop", {"error -3303 connection to the room server lost", "exit 3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    rec_.log.clear();
    const std::string r = std::string("r-") + c.control;
    enter("dev1", r);
    // One body serves every control; its code and message show up only in the error case, as
    // "error -1234 boom".
    ASSERT_TRUE(room().post(c.control, "{\"room\":\"" + r + "\",\"user_id\":\"dev1\",\"code\":-1234,\"message\":\"boom\"}"));
    for (const char* e : c.events) EXPECT_TRUE(rec_.log.wait_for(e)) << e;
    // Only a plain error leaves dev1 in the room, so only then is the room left by hand before
    // re-entry is tried.
    EXPECT_EQ(contains(room().members(r), "dev1"), c.still_in_room);
    if (c.still_in_room) {
      engine_->leaveRoom();
      ASSERT_TRUE(rec_.log.wait_for("exit 0"));
    }
    // Whatever ended the room, the engine can enter again.
    rec_.log.clear();
    // Each case uses its own room and a separate -again room, so events left over from one case
    // cannot satisfy the waits of another.
    enter("dev1", r + "-again");
    engine_->leaveRoom();
    ASSERT_TRUE(rec_.log.wait_for("exit 0"));
  }
}

TEST_F(ZevaStandinTest, AServerKilledMidRoomEndsTheRoomOnTheEngineThread) {
  // A second simulator, started with the suite's CA and separate from the suite's sim_, so it can
  // be stopped while dev1 is in one of its rooms.
  zr_test::Cloudsim other;
  std::string error;
  ASSERT_TRUE(other.start(*ca_, &error)) << error;
  setenv("ZR_RTC_ROOM_SERVER", other.room_server().c_str(), 1);
  uint32_t app_id = 0;
  // The signature comes from the second simulator's room control, because this entry goes to that
  // server and not the suite's.
  std::string sig = RoomControl(other).sign("dev1", "r-kill", &app_id);
  mirova::ZEVAEnterRoomParams params{app_id, "dev1", sig.c_str(), 0, "r-kill", mirova::ZEVA_ROLE_ANCHOR, nullptr};
  engine_->joinRoom(params, 0);
  ASSERT_TRUE(rec_.log.wait_for("entered"));
  // Stopping the server mid-room must give the lost-connection error -3303 and then exit reason 3,
  // both on one thread that is not the test's.
  other.stop();
  EXPECT_TRUE(rec_.log.wait_for("error -3303"));
  EXPECT_TRUE(rec_.log.wait_for("exit 3"));
  ASSERT_EQ(rec_.log.threads().size(), 1u);
  EXPECT_NE(rec_.log.threads()[0], std::this_thread::get_id());
}

TEST_F(ZevaStandinTest, UnregisteredListenersHearNothingMore) {
  Recorder second;
  engine_->registerListener(&second);
  // Registering the same listener twice must not double its events: entered is counted once.
  engine_->registerListener(&second);  // a repeat is ignored
  engine_->unregisterListener(&rec_);
  join("dev1", "r-unregister");
  ASSERT_TRUE(second.log.wait_for("entered"));
  EXPECT_EQ(second.log.count("entered"), 1u);
  // rec_ was unregistered before the join, so it must hold no event at all.
  EXPECT_TRUE(rec_.log.events().empty());
  engine_->unregisterListener(&second);
}

TEST_F(ZevaStandinTest, TheSharedInstanceLivesUntilItsLastReference) {
  mirova::IZEVACloud* again = getZEVAShareInstance(nullptr);
  // A second get returns the same instance; releasing once afterwards must leave the engine
  // usable, since entering the room still works.
  EXPECT_EQ(again, engine_);
  destroyZEVAShareInstance();
  enter("dev1", "r-shared");
}

TEST_F(ZevaStandinTest, ShutdownNeverHangs) {
  // A server that accepts connections but never answers: the entry is
  // pending when the last reference goes.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  // The socket binds to loopback with port 0 and getsockname reads the port it got; it listens but
  // is never read from or answered.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  setenv("ZR_RTC_ROOM_SERVER", ("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
  mirova::ZEVAEnterRoomParams params{1, "dev1", "sig", 0, "r-silent", mirova::ZEVA_ROLE_ANCHOR, nullptr};
  engine_->joinRoom(params, 0);
  // Without an answer the entry ends with a time-out, never a hang.
  EXPECT_TRUE(rec_.log.wait_for("error -3304", std::chrono::milliseconds(zeva_standin::kEntryTimeoutMs) + 5s));
  // A second join after the time-out leaves an entry pending when the last reference goes.
  engine_->joinRoom(params, 0);
  engine_->unregisterListener(&rec_);
  auto start = std::chrono::steady_clock::now();
  // The release must return within 5 s; engine_ is set to null so TearDown does not release the
  // instance again.
  destroyZEVAShareInstance();
  engine_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(silent);

  // And in a room, with a member that keeps sending.
  setenv("ZR_RTC_ROOM_SERVER", sim_->room_server().c_str(), 1);
  // A fresh instance after the last release, with the recorder registered again so enter can wait
  // for its events.
  engine_ = getZEVAShareInstance(nullptr);
  ASSERT_NE(engine_, nullptr);
  engine_->registerListener(&rec_);
  enter("dev1", "r-shutdown");
  start = std::chrono::steady_clock::now();
  engine_->unregisterListener(&rec_);
  destroyZEVAShareInstance();
  engine_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Releasing the engine while in the room must remove dev1 from the room without a call to
  // leaveRoom.
  EXPECT_TRUE(eventually([&] { return room().members("r-shutdown").empty(); }));
}

}  // namespace
