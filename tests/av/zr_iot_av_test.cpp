/*
 * Calls and monitoring end to end: the SDK logged in to a real broker, the
 * cloud simulator playing the app side (and its room server the RTC rooms),
 * the stand-in engine entering rooms for the device.
 */
#include "zr_iot_av.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "av/av_signaling_parser.h"
#include "av/zr_iot_av_impl.h"
#include "common/room_control.h"
#include "core/cloud_session.h"

namespace {

using namespace cloud_session;

/* What the application heard: observer events and request results, as
 * short texts in order. */
struct Heard {
  // Every member takes this lock, so add, count and all can be called from any thread, including
  // the SDK's callbacks and the test body.
  std::mutex mu;
  std::vector<std::string> events;

  // Appends in arrival order, so all() shows the sequence in which things were heard.
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  }
  // Counts exact matches only; tests call it after an empty loop task to prove an event came once,
  // e.g. count("hangup:app-lost-0") must be 1.
  size_t count(const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& s : events) n += s == e;
    return n;
  }
  // Joins every event with a newline; used as the failure message of assertions so a failed wait
  // shows what was heard.
  std::string all() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (const auto& s : events) out += s + "\n";
    return out;
  }
};

// A function-local static, so the capture-less observer lambdas, which are plain function pointers
// with no state, all reach the same record; SetUp clears it before each test.
Heard& heard() {
  static Heard h;
  return h;
}

// Gives "(null)" for a null contact or a null user_id, so formatting an event never reads through
// a null pointer.
std::string id_of(const zr_iot_contact_s* c) { return c && c->user_id ? c->user_id : "(null)"; }

// Each callback adds a "name:args" text; e.g. an invitation from app7 for video, with nickname
// Ann, becomes "requested:app7:3:Ann". The lambdas capture nothing so they convert to the
// observer's function pointers; the trailing void* is ignored.
av_observer Observer() {
  av_observer o{};
  // The user_name comes from the invitation's caller nickName; "-" is written when it is absent.
  o.on_call_requested = [](const zr_iot_contact_s* c, av_call_options opt, void*) {
    heard().add("requested:" + id_of(c) + ":" + std::to_string(opt.media_content) + ":" +
                (c->user_name ? c->user_name : "-"));
  };
  o.on_call_accepted = [](const zr_iot_contact_s* c, void*) { heard().add("accepted:" + id_of(c)); };
  o.on_call_rejected = [](const zr_iot_contact_s* c, void*) { heard().add("rejected:" + id_of(c)); };
  o.on_call_timeout = [](const zr_iot_contact_s* c, void*) { heard().add("timeout:" + id_of(c)); };
  o.on_call_hangup = [](const zr_iot_contact_s* c, void*) { heard().add("hangup:" + id_of(c)); };
  // Only the channel is recorded; the call options are ignored.
  o.on_monitor_begin = [](int ch, av_call_options, void*) { heard().add("monitor_begin:" + std::to_string(ch)); };
  // q is the quality as an integer; a switch_video_quality with "HD" is heard as "switch:0:3".
  o.on_monitor_switch = [](int ch, int q, void*) {
    heard().add("switch:" + std::to_string(ch) + ":" + std::to_string(q));
  };
  o.on_monitor_end = [](int ch, void*) { heard().add("monitor_end:" + std::to_string(ch)); };
  // Channel, command and speed as integers; ptz_left at speed 4 on channel 0 gives "ptz:0:2:4",
  // and a command sent without a speed is heard with speed 2, e.g. ptz_stop on channel 1 gives
  // "ptz:1:6:2".
  o.on_ptz_command = [](int ch, int cmd, int speed, void*) {
    heard().add("ptz:" + std::to_string(ch) + ":" + std::to_string(cmd) + ":" + std::to_string(speed));
  };
  return o;
}

// Result callback for requests: user is the label string the test passed, so texts read
// "label:code:message", e.g. "call2:-13:the device is on calling".
void on_result(int code, const char* message, void* user) {
  heard().add(std::string(static_cast<const char*>(user)) + ":" + std::to_string(code) + ":" +
              (message ? message : "(null)"));
}

// Each test starts with an empty record, the simulator's AV and room state reset, the SDK logged
// in and the AV module initialised and subscribed.
class AvTest : public CloudSessionTest {
 protected:
  void SetUp() override {
    CloudSessionTest::SetUp();
    {
      // The record is static and outlives tests, so it is emptied here under its lock.
      std::lock_guard<std::mutex> g(heard().mu);
      heard().events.clear();
    }
    // Clears the device messages the simulator recorded, so Sent and SentCount see only this
    // test's messages.
    control("POST", "/_test/av/reset");
    control("POST", "/_test/room/reset");
    // Points the engine at the simulator's room server, so RoomMembers can see the device entering
    // and leaving rooms.
    setenv("ZR_RTC_ROOM_SERVER", sim_->room_server().c_str(), 1);
    login();
    av_observer o = Observer();
    ASSERT_EQ(zr_iot_av_init(&o), 0);
    // A second init while the module runs is refused with -5.
    EXPECT_EQ(zr_iot_av_init(&o), -5);
    /* Messages the app sends before the broker has the subscriptions are
     * lost: wait for both. */
    ASSERT_TRUE(lines().wait_count("subscribed: topic=$zeva/down/service/", 1));
    ASSERT_TRUE(lines().wait_count("subscribed: topic=$voxring/down/service/", 1));
  }
  void TearDown() override {
    // Skipped when the core has no message loop; otherwise the module is stopped, and a second
    // deinit must return -4.
    if (zr_iot_core_get_message_loop()) {
      EXPECT_EQ(zr_iot_av_deinit(), 0);
      EXPECT_EQ(zr_iot_av_deinit(), -4);
    }
    CloudSessionTest::TearDown();
  }

  // The device's own id as "product/device", used as callee_id in monitoring requests.
  std::string Device() { return broker_->device().product_id + "/" + broker_->device().device_name; }

  /* Sends message (JSON text) to the device on the "zeva" or "voxring" topic. */
  void Send(const std::string& message, const char* topic = "zeva") {
    // The message is spliced in as raw JSON, not as a string, so it must be a valid JSON object.
    const auto& d = broker_->device();
    control("POST", "/_test/av/send",
            R"({"product_id":")" + d.product_id + R"(","device_name":")" + d.device_name + R"(","topic":")" + topic +
                R"(","message":)" + message + "}");
  }

  /* room_info naming rooms the device enters as its own user. */
  std::string Rooms(const std::vector<std::pair<int, std::string>>& rooms) {
    // Rooms({{0,"call-room"}}) gives [{"channelId":0,"room":"call-room","userId":"dev"}]; a comma
    // goes before every entry after the first, since out is longer than "[" by then.
    std::string out = "[";
    for (const auto& r : rooms) {
      if (out.size() > 1) out += ",";
      out += R"({"channelId":)" + std::to_string(r.first) + R"(,"room":")" + r.second + R"(","userId":"dev"})";
    }
    return out + "]";
  }

  std::string PullStream(const char* method, const std::string& session, const std::string& channels,
                         const std::string& rooms) {
    // channels and rooms are raw JSON arrays, e.g. "[0]" with Rooms(...) to start, or "[1]" with
    // "[]" to stop.
    return std::string(R"({"method":")") + method + R"(","clientToken":"t","params":{"caller_id":"app1",)" +
           R"("callee_id":")" + Device() + R"(","user_id":"app1","av_type":"video","session_id":")" + session +
           R"(","channel_list":)" + channels + R"(,"room_info":)" + rooms + "}}";
  }

  std::string Invite(const std::string& caller, const std::string& session, const std::string& rooms) {
    // Always a video invitation for channel 0 from a caller nicknamed Ann, which the observer
    // hears as media content 3 with name Ann.
    return R"({"method":"app_call_invite","version":"1.0","clientToken":"t","params":{"session_id":")" + session +
           R"(","caller_id":")" + caller + R"(","caller":{"nickName":"Ann"},"callee_zeva_user_id":"dev",)" +
           R"("av_type":"video","channel_list":[0],"room_info":)" + rooms + "}}";
  }

  /* Device messages recorded with this method. */
  std::vector<cJSON*> Sent(const std::string& method) {
    std::vector<cJSON*> out;
    // Reads every message the simulator recorded from the device and keeps the bodies whose method
    // matches exactly.
    cJSON* root = cJSON_Parse(control("GET", "/_test/av").c_str());
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root, "messages")) {
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(m, "body");
      const cJSON* name = cJSON_GetObjectItemCaseSensitive(body, "method");
      // Bodies are duplicated because root is deleted below; the caller owns each and must
      // cJSON_Delete it.
      if (cJSON_IsString(name) && method == name->valuestring) out.push_back(cJSON_Duplicate(body, true));
    }
    cJSON_Delete(root);
    return out;
  }
  size_t SentCount(const std::string& method) {
    // Counts the matches and frees the duplicates.
    auto v = Sent(method);
    for (cJSON* c : v) cJSON_Delete(c);
    return v.size();
  }
  /* params.session_id of the last device message with this method. */
  std::string SentSessionId(const std::string& method) {
    auto v = Sent(method);
    std::string id;
    if (!v.empty()) {
      // Takes the last match, so after repeated messages the newest session id wins; "" when none
      // or not a string.
      const cJSON* sid = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(v.back(), "params"),
                                                          "session_id");
      if (cJSON_IsString(sid)) id = sid->valuestring;
    }
    for (cJSON* c : v) cJSON_Delete(c);
    return id;
  }

  bool WaitHeard(const std::string& event, size_t n = 1) {
    // n lets a label reused across loop rounds be counted cumulatively, e.g. "accept:0:success"
    // reaching i + 1.
    return wait_until([&] { return heard().count(event) >= n; });
  }

  /* Sessions in use, read on the loop. */
  int Sessions() {
    int n = 0;
    // The session table belongs to the loop, so it is read there, holding a reference for the
    // duration.
    run_on_loop([&] {
      av_impl* impl = av_acquire_instance();
      static const session_info kZero{};
      // A slot counts as in use when any of its bytes differs from a zero-initialised
      // session_info.
      for (const session_info& s : impl->sessions) n += memcmp(&s, &kZero, sizeof s) != 0;
      av_impl_unref(impl);
    });
    return n;
  }
  /* Members of a room on the room server. */
  size_t RoomMembers(const std::string& room) { return zr_test::RoomControl(*sim_).members(room).size(); }
};

TEST_F(AvTest, ArgumentsAreChecked) {
  // none has no user_id and peer has only a user_id, so the checks below separate a missing
  // contact, a missing id and missing options.
  zr_iot_contact_s none{};
  zr_iot_contact_s peer{"P/D", nullptr, nullptr};
  av_call_options options{};
  EXPECT_EQ(zr_iot_av_init(nullptr), -5);
  EXPECT_EQ(zr_iot_av_call(nullptr, &options, nullptr, nullptr), -3);
  EXPECT_EQ(zr_iot_av_call(&none, &options, nullptr, nullptr), -3);
  EXPECT_EQ(zr_iot_av_call(&peer, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(zr_iot_av_accept(&peer, nullptr, nullptr), -3);
  EXPECT_EQ(zr_iot_av_reject(nullptr, on_result, nullptr), -3);
  EXPECT_EQ(zr_iot_av_hangup(&none, on_result, nullptr), -3);
  // A limit of 0 and one of 1025 fall outside (0, 1024], and a null callback is refused too; each
  // gives -3.
  EXPECT_EQ(zr_iot_av_get_contacts(nullptr, 0, [](int, const char*, const zr_iot_contact_s*, int, const char*,
                                                  void*) {}, nullptr),
            -3);
  EXPECT_EQ(zr_iot_av_get_contacts(nullptr, 1025, [](int, const char*, const zr_iot_contact_s*, int, const char*,
                                                     void*) {}, nullptr),
            -3);
  EXPECT_EQ(zr_iot_av_get_contacts(nullptr, 10, nullptr, nullptr), -3);
  // The out-of-range limit is logged with the range it must lie in.
  EXPECT_TRUE(lines().wait_count("limit is 1025, valid range is (0, 1024]", 1));
}

/* An outgoing call: a second one is refused while the first exists, the
 * cloud's error reaches the call's callback once and ends the call. */
TEST_F(AvTest, CallBusyThenVoipErrorOnce) {
  // A three-part id, which the device calls with voip_call; two-part ids such as "P2/cam2" go out
  // as device_call.
  zr_iot_contact_s callee{"model/app/open1", nullptr, nullptr};
  av_call_options options{AV_MEDIA_CONTENT_AUDIO_VIDEO, AV_VIDEO_QUALITY_HD, "hi"};
  // The call returns 0 at once; its result arrives later through on_result under the label
  // "call1".
  ASSERT_EQ(zr_iot_av_call(&callee, &options, on_result, const_cast<char*>("call1")), 0);
  ASSERT_TRUE(WaitHeard("call1:0:success")) << heard().all();
  std::string session;
  // Polls until the device's voip_call is recorded and keeps its session_id for the replies below.
  ASSERT_TRUE(wait_until([&] { return !(session = SentSessionId("voip_call")).empty(); }));
  // An answer with a room for channel 0: the device acknowledges with voip_call_reply_ack and
  // enters call-room.
  Send(R"({"method":"voip_call_reply","version":"2.0","clientToken":"rt","params":{"session_id":")" + session +
       R"(","reply_type":"answer","caller_id":"x","callee_openid":"open1","av_type":"video","channel_list":[0],)" +
       R"("room_info":)" + Rooms({{0, "call-room"}}) + "}}");
  ASSERT_TRUE(wait_until([&] { return SentCount("voip_call_reply_ack") == 1; }));
  ASSERT_TRUE(wait_until([&] { return RoomMembers("call-room") == 1; }));
  EXPECT_EQ(Sessions(), 1);

  // The second call is accepted by the API but its callback gets -13, and no second voip_call goes
  // out.
  ASSERT_EQ(zr_iot_av_call(&callee, &options, on_result, const_cast<char*>("call2")), 0);
  ASSERT_TRUE(WaitHeard("call2:-13:the device is on calling"));
  EXPECT_EQ(SentCount("voip_call"), 1u);

  // The cloud's error for the session ends the call: the first call's callback gets -1 with
  // error_msg, the room is left and the slot freed.
  Send(R"({"method":"voip_error","version":"2.0","params":{"session_id":")" + session +
       R"(","error_code":1003,"error_msg":"callee offline"}})");
  ASSERT_TRUE(WaitHeard("call1:-1:callee offline"));
  ASSERT_TRUE(wait_until([&] { return RoomMembers("call-room") == 0; }));
  EXPECT_EQ(Sessions(), 0);
  /* A second error finds no pending call. */
  Send(R"({"method":"voip_error","version":"2.0","params":{"session_id":")" + session +
       R"(","error_code":1003,"error_msg":"callee offline"}})");
  // Both errors are logged with their code; the empty loop task lets queued work finish before the
  // count is checked.
  EXPECT_TRUE(lines().wait_count("error_code:1003", 2));
  run_on_loop([] {});
  EXPECT_EQ(heard().count("call1:-1:callee offline"), 1u);
}

/* The callee's notifies drive an outgoing call: answered, then ended by a
 * decline, a time-out or a hangup, each told once and the room left. */
TEST_F(AvTest, NotifiesEndOutgoingCalls) {
  // One outgoing call per case, to a device or a messenger user, ended by a different signal.
  struct Case {
    const char* callee;   /* the user called */
    const char* reply;    /* the reply method */
    const char* key;      /* its callee member */
    const char* peer;     /* the callee id the device keeps */
    const char* notify;   /* the notify method and its version */
    const char* version;
    const char* signal;
    const char* heard;
  };
  // A decline is heard as rejected; a time-out notify is heard as timeout for a voip call but as
  // hangup for a device call; a hangup as hangup.
  const Case cases[] = {
      {"P2/cam2", "device_call_reply", "callee_user_id", "P2/cam2", "device_call_notify_signal", "1.0", "decline",
       "rejected:P2/cam2"},
      {"m/a/o5", "voip_call_reply", "callee_openid", "o5", "voip_notify_signal", "2.0", "timeout", "timeout:o5"},
      {"P2/cam3", "device_call_reply", "callee_user_id", "P2/cam3", "device_call_notify_signal", "1.0", "timeout",
       "hangup:P2/cam3"},
      {"m/a/o6", "voip_call_reply", "callee_openid", "o6", "voip_notify_signal", "2.0", "hangup", "hangup:o6"},
  };
  int n = 0;
  // n numbers each case's label and room, so every call uses a fresh room and its own label.
  for (const Case& c : cases) {
    std::string label = "call" + std::to_string(n);
    std::string room = "notify-room-" + std::to_string(n++);
    zr_iot_contact_s callee{c.callee, nullptr, nullptr};
    av_call_options options{AV_MEDIA_CONTENT_AUDIO, AV_VIDEO_QUALITY_SD, ""};
    ASSERT_EQ(zr_iot_av_call(&callee, &options, on_result, const_cast<char*>(label.c_str())), 0);
    ASSERT_TRUE(WaitHeard(label + ":0:success")) << heard().all();
    // Drops the 6 characters of "_reply", so "voip_call_reply" gives "voip_call", the method the
    // device sent.
    std::string method = std::string(c.reply).substr(0, std::string(c.reply).size() - 6);  /* "..._call" */
    std::string session;
    ASSERT_TRUE(wait_until([&] { return !(session = SentSessionId(method)).empty(); }));
    // The reply names the callee under the case's key, which becomes the id in the heard events,
    // e.g. o5 for "m/a/o5".
    Send(std::string(R"({"method":")") + c.reply + R"(","version":"1.0","clientToken":"r","params":{"session_id":")" +
         session + R"(","reply_type":"answer","caller_id":"me",")" + c.key + R"(":")" + c.peer +
         R"(","av_type":"audio","channel_list":[0],"room_info":)" + Rooms({{0, room}}) + "}}");
    // The answering reply puts the device into the case's room alone.
    ASSERT_TRUE(wait_until([&] { return RoomMembers(room) == 1; })) << c.reply;
    // Prefix of the notify up to signal_type; the signal type and closing braces are appended
    // below.
    std::string notify = std::string(R"({"method":")") + c.notify + R"(","version":")" + c.version +
                         R"(","params":{"session_id":")" + session + R"(","signal_type":")";
    // The answer notify is heard as accepted for the case's peer id.
    Send(notify + "answer\"}}");
    ASSERT_TRUE(WaitHeard(std::string("accepted:") + c.peer)) << heard().all();
    // The ending signal must both be heard and make the device leave the room.
    Send(notify + c.signal + "\"}}");
    ASSERT_TRUE(WaitHeard(c.heard)) << heard().all();
    ASSERT_TRUE(wait_until([&] { return RoomMembers(room) == 0; })) << c.heard;
    EXPECT_EQ(Sessions(), 0);
    run_on_loop([] {});
    EXPECT_EQ(heard().count(c.heard), 1u);
  }
}

/* An app user calls: the device rings, accepts once, and hangs up. */
TEST_F(AvTest, InvitationAcceptTwiceAndHangup) {
  // The invitation rings the device and is heard with the caller's nickname.
  Send(Invite("app7", "inv-1", Rooms({{0, "inv-room"}})));
  ASSERT_TRUE(WaitHeard("requested:app7:3:Ann")) << heard().all();
  zr_iot_contact_s caller{"app7", nullptr, nullptr};
  ASSERT_EQ(zr_iot_av_accept(&caller, on_result, const_cast<char*>("accept1")), 0);
  ASSERT_TRUE(WaitHeard("accept1:0:success"));
  // The second accept returns 0, but its callback gets -13 because the call is no longer ringing.
  ASSERT_EQ(zr_iot_av_accept(&caller, on_result, const_cast<char*>("accept2")), 0);
  ASSERT_TRUE(WaitHeard("accept2:-13:the user isn't ringing status"));
  ASSERT_TRUE(wait_until([&] { return RoomMembers("inv-room") == 1; }));
  // The accept goes out as app_call_reply for the invitation's session.
  EXPECT_TRUE(wait_until([&] { return SentSessionId("app_call_reply") == "inv-1"; }));
  /* A second caller rings, but the device is busy with the first. */
  Send(Invite("app8", "inv-1b", Rooms({{0, "inv-room-b"}})));
  ASSERT_TRUE(WaitHeard("requested:app8:3:Ann"));
  zr_iot_contact_s second{"app8", nullptr, nullptr};
  ASSERT_EQ(zr_iot_av_accept(&second, on_result, const_cast<char*>("accept3")), 0);
  // Accepting it is refused with -13, while rejecting it succeeds.
  ASSERT_TRUE(WaitHeard("accept3:-13:the device is on calling"));
  ASSERT_EQ(zr_iot_av_reject(&second, on_result, const_cast<char*>("reject3")), 0);
  ASSERT_TRUE(WaitHeard("reject3:0:success"));

  ASSERT_EQ(zr_iot_av_hangup(&caller, on_result, const_cast<char*>("hangup")), 0);
  ASSERT_TRUE(WaitHeard("hangup:0:success"));
  // The hangup goes out as app_call_signal for the first session.
  EXPECT_TRUE(wait_until([&] { return SentSessionId("app_call_signal") == "inv-1"; }));
  ASSERT_TRUE(wait_until([&] { return RoomMembers("inv-room") == 0; }));
  EXPECT_EQ(Sessions(), 0);
  // After the hangup the caller is unknown, so a second hangup gets -3 "invalid userid".
  ASSERT_EQ(zr_iot_av_hangup(&caller, on_result, const_cast<char*>("hangup2")), 0);
  ASSERT_TRUE(WaitHeard("hangup2:-3:invalid userid"));
}

/* Nobody answers for 60 s (virtual time): the invitation disappears without
 * a word to the application or the cloud. A rejected one is told. */
TEST_F(AvTest, InvitationTimesOutSilently) {
  Send(Invite("app8", "inv-2", Rooms({{0, "r8"}})));
  ASSERT_TRUE(WaitHeard("requested:app8:3:Ann"));
  EXPECT_EQ(Sessions(), 1);
  // Virtual time: at 59 s the invitation is still held.
  advance(59000);
  EXPECT_EQ(Sessions(), 1);
  // At 60.5 s it is gone and its session id is logged.
  advance(1500);
  ASSERT_TRUE(lines().wait_count("session_id:inv-2", 1));
  EXPECT_EQ(Sessions(), 0);
  zr_iot_contact_s caller{"app8", nullptr, nullptr};
  ASSERT_EQ(zr_iot_av_accept(&caller, on_result, const_cast<char*>("late")), 0);
  // This message ends with a space, unlike the one from hangup.
  ASSERT_TRUE(WaitHeard("late:-3:invalid userid "));
  // A time-out sends no app_call_reply.
  EXPECT_EQ(SentCount("app_call_reply"), 0u);

  Send(Invite("app9", "inv-3", Rooms({{0, "r9"}})));
  ASSERT_TRUE(WaitHeard("requested:app9:3:Ann"));
  zr_iot_contact_s other{"app9", nullptr, nullptr};
  // Rejecting sends app_call_reply for inv-3 and frees its slot at once.
  ASSERT_EQ(zr_iot_av_reject(&other, on_result, const_cast<char*>("reject")), 0);
  ASSERT_TRUE(WaitHeard("reject:0:success"));
  EXPECT_TRUE(wait_until([&] { return SentSessionId("app_call_reply") == "inv-3"; }));
  EXPECT_EQ(Sessions(), 0);
  /* Its timer went with it. */
  advance(61000);
  // Another 61 s passes without any time-out log for inv-3.
  EXPECT_EQ(lines().count("session_id:inv-3"), 0u);
}

/* With all 32 slots taken, every message is dropped, even a stop. */
TEST_F(AvTest, AllSlotsTaken) {
  // One invitation per slot, each with its own caller, session and room.
  for (int i = 0; i < AV_MAX_SESSIONS; ++i) {
    Send(Invite("caller" + std::to_string(i), "s" + std::to_string(i), Rooms({{0, "room" + std::to_string(i)}})));
  }
  ASSERT_TRUE(wait_until([&] { return Sessions() == AV_MAX_SESSIONS; })) << Sessions();
  // Even a stop for a held session needs a free slot and is dropped, with the slot failure logged.
  Send(PullStream("stop_pull_stream", "s0", "[0]", "[]"));
  ASSERT_TRUE(lines().wait_count("failed to get free session_info", 1));
  // Without a free slot this ptz command is logged as a second failure and never reaches the
  // observer.
  Send(R"({"method":"ptz_command","params":{"cmdList":[{"channel_id":0,"cmd":"ptz_up"}]}})");
  ASSERT_TRUE(lines().wait_count("failed to get free session_info", 2));
  EXPECT_EQ(heard().count("ptz:0:0:2"), 0u);
}

/* Monitoring: a channel already watched is not taken twice; a remote user
 * leaving does not end it; a call, once published, stops channel 0. */
TEST_F(AvTest, MonitoringDuplicatesRemoteLeaveAndCallInterrupt) {
  // Starting a pull stream on channel 0 begins monitoring and puts the device into mon-a.
  Send(PullStream("start_pull_stream", "m1", "[0]", Rooms({{0, "mon-a"}})));
  ASSERT_TRUE(WaitHeard("monitor_begin:0")) << heard().all();
  ASSERT_TRUE(wait_until([&] { return RoomMembers("mon-a") == 1; }));
  /* A second viewer of channel 0 gets nothing: its only room is dropped. */
  Send(PullStream("start_pull_stream", "m2", "[0]", Rooms({{0, "mon-b"}})));
  // The duplicate is logged; no second monitor_begin, mon-b is never entered and still only one
  // slot is used.
  EXPECT_TRUE(lines().wait_count("duplicate_count:1", 1));
  run_on_loop([] {});
  EXPECT_EQ(heard().count("monitor_begin:0"), 1u);
  EXPECT_EQ(RoomMembers("mon-b"), 0u);
  EXPECT_EQ(Sessions(), 1);

  // An app user joins mon-a and is logged by user id.
  ASSERT_TRUE(zr_test::RoomControl(*sim_).add_member("mon-a", "app1", false, true));
  ASSERT_TRUE(lines().wait_count("user_id = app1", 1));
  // The app user leaves; the device stays in mon-a and monitoring goes on.
  control("POST", "/_test/room/member/remove", R"({"room":"mon-a","user_id":"app1"})");
  ASSERT_TRUE(wait_until([&] { return RoomMembers("mon-a") == 1; }));
  EXPECT_TRUE(lines().wait_count("user_id = app1", 2));
  run_on_loop([] {});
  EXPECT_EQ(heard().count("monitor_end:0"), 0u);
  EXPECT_EQ(Sessions(), 1);

  // Both reach the observer while monitoring: HD is heard as quality 3, ptz_left as command 2 at
  // speed 4.
  Send(R"({"method":"switch_video_quality","params":{"channel_id":0,"video_quality":"HD"}})");
  Send(R"({"method":"ptz_command","params":{"cmdList":[{"channel_id":0,"cmd":"ptz_left","speed":4}]}})");
  ASSERT_TRUE(WaitHeard("switch:0:3"));
  ASSERT_TRUE(WaitHeard("ptz:0:2:4"));

  zr_iot_contact_s callee{"P2/cam9", nullptr, nullptr};
  av_call_options options{AV_MEDIA_CONTENT_AUDIO, AV_VIDEO_QUALITY_SD, ""};
  // Calling a device while channel 0 is watched ends monitoring: monitor_end, a log line, mon-a
  // left and the monitoring slot freed.
  ASSERT_EQ(zr_iot_av_call(&callee, &options, on_result, const_cast<char*>("call")), 0);
  ASSERT_TRUE(WaitHeard("call:0:success"));
  ASSERT_TRUE(WaitHeard("monitor_end:0"));
  EXPECT_TRUE(lines().wait_count("interrupt monitor", 1));
  ASSERT_TRUE(wait_until([&] { return RoomMembers("mon-a") == 0; }));
  EXPECT_EQ(Sessions(), 0);
  // The call itself still goes out as device_call.
  EXPECT_TRUE(wait_until([&] { return SentCount("device_call") == 1; }));
}

/* A viewer's stop ends monitoring of its channels. */
TEST_F(AvTest, StopPullStream) {
  Send(PullStream("start_pull_stream", "m3", "[0]", Rooms({{0, "mon-d"}})));
  ASSERT_TRUE(WaitHeard("monitor_begin:0"));
  ASSERT_TRUE(wait_until([&] { return RoomMembers("mon-d") == 1; }));
  // Stopping channel 1, which is not watched, is logged and leaves channel 0 running.
  Send(PullStream("stop_pull_stream", "m3", "[1]", "[]"));
  EXPECT_TRUE(lines().wait_count("channel_ids: 1,", 1));
  EXPECT_EQ(heard().count("monitor_end:0"), 0u);
  // Stopping channel 0 ends monitoring and frees the session.
  Send(PullStream("stop_pull_stream", "m3", "[0]", "[]"));
  ASSERT_TRUE(WaitHeard("monitor_end:0"));
  ASSERT_TRUE(wait_until([&] { return RoomMembers("mon-d") == 0; }));
  EXPECT_EQ(Sessions(), 0);
}

/* The room goes away during a call (closed, the device's connection to
 * the room server cut, the device kicked): the session is cleaned up once
 * and the application hears it once. */
TEST_F(AvTest, RoomLostDuringCall) {
  // Each fault names a simulator control endpoint under /_test/room/.
  const char* faults[] = {"close", "drop", "kick"};
  for (int i = 0; i < 3; ++i) {
    std::string caller = "app-lost-" + std::to_string(i);
    std::string room = "lost-room-" + std::to_string(i);
    Send(Invite(caller, "inv-lost-" + std::to_string(i), Rooms({{0, room}})));
    ASSERT_TRUE(WaitHeard("requested:" + caller + ":3:Ann"));
    zr_iot_contact_s contact{caller.c_str(), nullptr, nullptr};
    ASSERT_EQ(zr_iot_av_accept(&contact, on_result, const_cast<char*>("accept")), 0);
    // The label "accept" is reused each round and the record keeps every round, so round i waits
    // for i + 1 occurrences.
    ASSERT_TRUE(WaitHeard("accept:0:success", i + 1));
    ASSERT_TRUE(wait_until([&] { return RoomMembers(room) == 1; }));
    // The fault is applied to the device's own user in the room.
    control("POST", std::string("/_test/room/") + faults[i], R"({"room":")" + room + R"(","user_id":"dev"})");
    // The loss is heard as a hangup by the caller.
    ASSERT_TRUE(WaitHeard("hangup:" + caller)) << faults[i];
    ASSERT_TRUE(wait_until([&] { return Sessions() == 0; })) << faults[i];
    run_on_loop([] {});
    EXPECT_EQ(heard().count("hangup:" + caller), 1u) << faults[i];
  }
}

/* The application stops the SDK during a call without stopping the module
 * first: the SDK leaves the room while it still can, and the module is not
 * initialised afterwards, also not on the SDK started again. */
TEST_F(AvTest, SdkDeinitEndsTheModule) {
  Send(Invite("app9", "inv-9", Rooms({{0, "deinit-room"}})));
  ASSERT_TRUE(WaitHeard("requested:app9:3:Ann"));
  zr_iot_contact_s caller{"app9", nullptr, nullptr};
  ASSERT_EQ(zr_iot_av_accept(&caller, on_result, const_cast<char*>("accept")), 0);
  ASSERT_TRUE(wait_until([&] { return RoomMembers("deinit-room") == 1; }));
  // Stopping the core with a call in progress makes the device leave the room.
  ASSERT_EQ(zr_iot_deinit(), 0);
  EXPECT_TRUE(wait_until([&] { return RoomMembers("deinit-room") == 0; }));
  // The module is no longer initialised, so the hangup gets -4.
  EXPECT_EQ(zr_iot_av_hangup(&caller, on_result, const_cast<char*>("hangup")), -4);

  // Starts the SDK again in the same test; the AV module stays off until av_init is called.
  CloudSessionTest::SetUp();
  login();
  zr_iot_contact_s callee{"P2/cam9", nullptr, nullptr};
  av_call_options options{AV_MEDIA_CONTENT_AUDIO, AV_VIDEO_QUALITY_SD, ""};
  EXPECT_EQ(zr_iot_av_call(&callee, &options, on_result, const_cast<char*>("call")), -4);
  av_observer o = Observer();
  ASSERT_EQ(zr_iot_av_init(&o), 0);
  // Waits for the subscription before calling, so the call's messages are not lost.
  ASSERT_TRUE(lines().wait_count("subscribed: topic=$voxring/down/service/", 1));
  ASSERT_EQ(zr_iot_av_call(&callee, &options, on_result, const_cast<char*>("call")), 0);
  ASSERT_TRUE(WaitHeard("call:0:success")) << heard().all();
}

/* The device hangs up its call to a messenger user before the callee has
 * answered. The call has no session until the cloud's reply: a hangup
 * before it finds none. After it the hangup goes out once and the room is
 * left. */
TEST_F(AvTest, HangupUnansweredVoipCall) {
  zr_iot_contact_s callee{"m/a/o8", nullptr, nullptr};
  av_call_options options{AV_MEDIA_CONTENT_AUDIO, AV_VIDEO_QUALITY_SD, ""};
  ASSERT_EQ(zr_iot_av_call(&callee, &options, on_result, const_cast<char*>("call")), 0);
  ASSERT_TRUE(WaitHeard("call:0:success")) << heard().all();
  std::string session;
  ASSERT_TRUE(wait_until([&] { return !(session = SentSessionId("voip_call")).empty(); }));
  // Before the cloud's reply the call has no session, so the hangup's callback gets -3 "invalid
  // userid".
  ASSERT_EQ(zr_iot_av_hangup(&callee, on_result, const_cast<char*>("early")), 0);
  ASSERT_TRUE(WaitHeard("early:-3:invalid userid")) << heard().all();

  // A ringing reply, not an answer, already puts the device into the room.
  Send(R"({"method":"voip_call_reply","version":"2.0","clientToken":"r","params":{"session_id":")" + session +
       R"(","reply_type":"ringing","caller_id":"me","callee_openid":"o8","av_type":"audio","channel_list":[0],)" +
       R"("room_info":)" + Rooms({{0, "unanswered-room"}}) + "}}");
  ASSERT_TRUE(wait_until([&] { return RoomMembers("unanswered-room") == 1; }));
  ASSERT_EQ(zr_iot_av_hangup(&callee, on_result, const_cast<char*>("hangup")), 0);
  ASSERT_TRUE(WaitHeard("hangup:0:success")) << heard().all();
  EXPECT_TRUE(wait_until([&] { return RoomMembers("unanswered-room") == 0; }));
  // The hangup goes out once as voip_signal for the call's session.
  ASSERT_TRUE(wait_until([&] { return SentCount("voip_signal") == 1; }));
  EXPECT_EQ(SentSessionId("voip_signal"), session);
  EXPECT_EQ(Sessions(), 0);
  run_on_loop([] {});
  EXPECT_EQ(heard().count("hangup:0:success"), 1u);
}

/* The module keeps listening across a logout and a new login. */
TEST_F(AvTest, FollowsNewLogin) {
  // After logout and the empty loop task, a new login must subscribe the zeva topic a second time.
  ASSERT_EQ(zr_iot_logout(), 0);
  run_on_loop([] {});
  login();
  ASSERT_TRUE(lines().wait_count("subscribed: topic=$zeva/down/service/", 2));
  // A message on the new session still reaches the observer, with speed 2 for a command sent
  // without one.
  Send(R"({"method":"ptz_command","params":{"cmdList":[{"channel_id":1,"cmd":"ptz_stop"}]}})");
  ASSERT_TRUE(WaitHeard("ptz:1:6:2"));
}

TEST_F(AvTest, ContactPages) {
  // The simulator serves these users; contact ids are built as ModelId/MiniAppId/OpenId, e.g.
  // "mo/ma/o1", with NickName as the name.
  control("POST", "/_test/av/contacts",
          R"({"users":[{"OpenId":"o1","NickName":"Ann","HeadUrl":"h1","MiniAppId":"ma","ModelId":"mo"},)"
          R"({"OpenId":"o2","MiniAppId":"ma","ModelId":"mo"},{"OpenId":"o3","MiniAppId":"ma","ModelId":"mo"}]})");
  // Heard as "contacts:code:message:" followed by "id|name," per contact, then ":" and the next
  // cursor or "(end)".
  auto on_contacts = [](int code, const char* message, const zr_iot_contact_s* contacts, int count,
                        const char* next, void*) {
    std::string e = "contacts:" + std::to_string(code) + ":" + (message ? message : "(null)") + ":";
    for (int i = 0; i < count; ++i) {
      e += id_of(&contacts[i]) + "|" + (contacts[i].user_name ? contacts[i].user_name : "-") + ",";
    }
    heard().add(e + ":" + (next ? next : "(end)"));
  };
  // First page of two gives o1 and o2 with the next cursor "2"; on success the message part is
  // empty.
  ASSERT_EQ(zr_iot_av_get_contacts(nullptr, 2, on_contacts, nullptr), 0);
  ASSERT_TRUE(WaitHeard("contacts:0::mo/ma/o1|Ann,mo/ma/o2|-,:2")) << heard().all();
  // Cursor "2" gives the last user, and no next cursor.
  ASSERT_EQ(zr_iot_av_get_contacts("2", 2, on_contacts, nullptr), 0);
  ASSERT_TRUE(WaitHeard("contacts:0::mo/ma/o3|-,:(end)")) << heard().all();
  /* A middle page points at the one after it. */
  ASSERT_EQ(zr_iot_av_get_contacts("1", 1, on_contacts, nullptr), 0);
  ASSERT_TRUE(WaitHeard("contacts:0::mo/ma/o2|-,:2")) << heard().all();
  // A cursor past the last user gives no contacts and the message "end of contacts".
  ASSERT_EQ(zr_iot_av_get_contacts("3", 2, on_contacts, nullptr), 0);
  ASSERT_TRUE(WaitHeard("contacts:0:end of contacts::(end)")) << heard().all();
  // The simulator now answers with an error; the callback gets -1 with its status text and no next
  // cursor.
  control("POST", "/_test/av/contacts", R"({"users":[],"code":403,"status":"not allowed"})");
  ASSERT_EQ(zr_iot_av_get_contacts(nullptr, 2, on_contacts, nullptr), 0);
  ASSERT_TRUE(WaitHeard("contacts:-1:not allowed::(end)")) << heard().all();
}

}  // namespace
