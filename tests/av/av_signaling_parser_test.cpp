/*
 * Parsers of the cloud's call and monitoring messages: each valid message
 * fills its record; each missing required member fails with its own line.
 */
#include "av/av_signaling_parser.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/sdk_log_loop.h"

namespace {

// The channel list mixes valid, out-of-range, negative and non-number entries. The room list mixes
// a full room, a bare number and an empty object, to exercise the skip rules.
const char kPull[] =
    R"({"method":"start_pull_stream","clientToken":"t1","params":{"caller_id":"app1","callee_id":"P/D",)"
    R"("user_id":"u1","av_type":"audio","session_id":"s1","channel_list":[0,3,40,-1,"x"],)"
    R"("room_info":[{"channelId":3,"sdkAppId":1400,"strRoomId":"r3","privateMapKey":"pk","userId":"dev",)"
    R"("userSig":"sig"},7,{}]}})";

// Version 1.0 invitation with caller avatar and nickname, a quality and timeout that are only
// logged, and one room.
const char kInvite[] =
    R"({"method":"app_call_invite","version":"1.0","clientToken":"t2","params":{"session_id":"s2",)"
    R"("caller_id":"app2","caller":{"headUrl":"http://h","nickName":"Ann"},"callee_zeva_user_id":"dev2",)"
    R"("av_type":"video","video_quality":"HD","call_timeout":60,"channel_list":[0],)"
    R"("room_info":[{"channelId":0,"sdkAppId":7,"strRoomId":"r0","userId":"dev2","userSig":"s"}]}})";

// Version 2.0 voip reply carrying callee_openid and callee_zeva_user_id but no callee_user_id,
// which a device reply needs.
const char kReply[] =
    R"({"method":"voip_call_reply","version":"2.0","clientToken":"t3","params":{"session_id":"s3",)"
    R"("reply_type":"answer","caller_id":"P_D","callee_openid":"oid","callee_zeva_user_id":"zu",)"
    R"("av_type":"video","channel_list":[0],"room_info":[{"channelId":0}]}})";

/* root with the member at path ("a" or "a.b") removed. */
cJSON* without(const char* text, const std::string& path) {
  // Parses the text and removes one member. Only the first dot splits the path, so a single level
  // of nesting is reachable. The caller owns the returned root and must delete it.
  cJSON* root = cJSON_Parse(text);
  cJSON* object = root;
  std::string key = path;
  size_t dot = path.find('.');
  if (dot != std::string::npos) {
    object = cJSON_GetObjectItemCaseSensitive(root, path.substr(0, dot).c_str());
    key = path.substr(dot + 1);
  }
  // An empty key removes nothing, leaving the parsed text unchanged.
  if (!key.empty()) cJSON_DeleteItemFromObjectCaseSensitive(object, key.c_str());
  return root;
}

/* root with the member at path replaced by the JSON value. */
cJSON* with(const char* text, const char* path, const char* value) {
  // The old member is removed first. cJSON_AddItemToObject appends, and lookups return the first
  // match, so leaving the old one would hide the new value.
  cJSON* root = without(text, path);
  cJSON* object = root;
  const char* key = path;
  if (const char* dot = strchr(path, '.')) {
    object = cJSON_GetObjectItemCaseSensitive(root, std::string(path, dot).c_str());
    key = dot + 1;
  }
  // The value is parsed as JSON, so string values must be passed already quoted, such as
  // "\"2.0\"".
  cJSON_AddItemToObject(object, key, cJSON_Parse(value));
  return root;
}

// No members of its own; the base supplies the log capture the tests count.
class AvSignalingParserTest : public zr_test::SdkLogLoopTest {};

TEST_F(AvSignalingParserTest, PullStream) {
  cJSON* root = cJSON_Parse(kPull);
  session_info s{};
  // Succeeds even though some channel and room entries are invalid, since bad entries are skipped
  // rather than failing the parse.
  ASSERT_EQ(parse_pull_stream_signaling(root, &s), 0);
  // A pull stream always yields a monitor session in idle status, and av_type "audio" becomes 1
  // (the invite's "video" becomes 0).
  EXPECT_EQ(s.session_type, SESSION_TYPE_MONITOR);
  EXPECT_EQ(s.call_status, CALL_STATUS_IDLE);
  EXPECT_EQ(s.av_type, 1);
  EXPECT_STREQ(s.client_token, "t1");
  EXPECT_STREQ(s.caller_id, "app1");
  EXPECT_STREQ(s.callee_id, "P/D");
  EXPECT_STREQ(s.user_id, "u1");
  EXPECT_STREQ(s.session_id, "s1");
  /* [0, 3, 40, -1, "x"]: only 0..31 count. */
  EXPECT_EQ(s.channel_set, (1u << 0) | (1u << 3));
  /* The number 7 is skipped; {} becomes a room with every member empty. */
  ASSERT_EQ(session_info_room_count(&s), 2u);
  // The skipped number logs its own index. The empty object still counts as a room, with channel 0
  // and empty texts.
  EXPECT_EQ(zr_test::count_sdk_log_lines("Invalid room item at index 1"), 1u);
  // Rooms form a linked list in input order. An absent room id reads 0, observer_id starts at -1,
  // and each room points back to its session.
  const room_channel* r = s.rooms;
  EXPECT_EQ(r->channel_id, 3);
  EXPECT_EQ(r->sdk_app_id, 1400u);
  EXPECT_EQ(r->room_id, 0u);
  EXPECT_STREQ(r->str_room_id, "r3");
  EXPECT_STREQ(r->private_map_key, "pk");
  EXPECT_STREQ(r->user_id, "dev");
  EXPECT_STREQ(r->user_sig, "sig");
  EXPECT_EQ(r->observer_id, -1);
  EXPECT_EQ(r->session, &s);
  EXPECT_EQ(r->next->channel_id, 0);
  EXPECT_STREQ(r->next->str_room_id, "");
  // Freeing also resets the list head to null, so the record can be reused or freed again.
  session_info_free_rooms(&s);
  EXPECT_EQ(s.rooms, nullptr);
  cJSON_Delete(root);
}

// Over-long texts are cut rather than refused. The 300-character caller id keeps 127 characters,
// and the 2000-character user signature keeps 1023. Channel 70000 becomes -1, and sdkAppId -5
// becomes 0. An unknown av_type only warns and leaves 0, and an empty channel list is accepted.
TEST_F(AvSignalingParserTest, LongTextsAreCut) {
  std::string id(300, 'i');
  std::string key(2000, 'k');
  std::string text = std::string(R"({"clientToken":"t","params":{"caller_id":")") + id +
                     R"(","callee_id":"c","user_id":"u","av_type":"other","session_id":"s","channel_list":[],)" +
                     R"("room_info":[{"channelId":70000,"sdkAppId":-5,"userSig":")" + key + R"("}]}})";
  cJSON* root = cJSON_Parse(text.c_str());
  session_info s{};
  ASSERT_EQ(parse_pull_stream_signaling(root, &s), 0);
  EXPECT_EQ(strlen(s.caller_id), 127u);
  EXPECT_EQ(s.av_type, 0);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Unknown av_type: other"), 1u);
  ASSERT_NE(s.rooms, nullptr);
  EXPECT_EQ(strlen(s.rooms->user_sig), 1023u);
  EXPECT_EQ(s.rooms->channel_id, -1);
  EXPECT_EQ(s.rooms->sdk_app_id, 0u);
  session_info_free_rooms(&s);
  cJSON_Delete(root);
}

// The method argument, not anything inside the message, chooses the session type. The same root
// parses as an app call and as a device call, and an unlisted method is refused. Incoming is set,
// and the callee comes from callee_zeva_user_id.
TEST_F(AvSignalingParserTest, InviteAndReply) {
  cJSON* root = cJSON_Parse(kInvite);
  session_info s{};
  ASSERT_EQ(parse_call_invite_signaling(root, "app_call_invite", &s), 0);
  EXPECT_EQ(s.session_type, SESSION_TYPE_APP_CALL);
  EXPECT_EQ(s.incoming, 1);
  EXPECT_EQ(s.av_type, 0);
  EXPECT_STREQ(s.caller_avatar, "http://h");
  EXPECT_STREQ(s.caller_nickname, "Ann");
  EXPECT_STREQ(s.callee_id, "dev2");
  EXPECT_EQ(zr_test::count_sdk_log_lines("video_quality: HD"), 1u);
  EXPECT_EQ(zr_test::count_sdk_log_lines("call_timeout: 60"), 1u);
  EXPECT_EQ(session_info_room_count(&s), 1u);
  session_info_free_rooms(&s);
  // A fresh record for each parse, so the rooms from the previous parse are not appended to.
  session_info d{};
  EXPECT_EQ(parse_call_invite_signaling(root, "device_call_invite", &d), 0);
  EXPECT_EQ(d.session_type, SESSION_TYPE_DEVICE_CALL);
  session_info_free_rooms(&d);
  session_info bad{};
  EXPECT_EQ(parse_call_invite_signaling(root, "voip_invite", &bad), -1);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Unsupported call invite method: voip_invite"), 1u);
  cJSON_Delete(root);

  // Reply types map to codes: answer 1, decline 2, busy 3, timeout 5. Any other text gives 0 with
  // a "treating as hangup" warning.
  struct {
    const char* reply_type;
    int code;
  } replies[] = {{"answer", 1}, {"decline", 2}, {"busy", 3}, {"timeout", 5}, {"ringing", 0}};
  for (const auto& c : replies) {
    // Only reply_type is replaced; the rest of kReply stays fixed.
    root = with(kReply, "params.reply_type", (std::string("\"") + c.reply_type + "\"").c_str());
    session_info r{};
    ASSERT_EQ(parse_call_reply_signaling(root, "voip_call_reply", &r), 0) << c.reply_type;
    EXPECT_EQ(r.reply_code, c.code) << c.reply_type;
    EXPECT_EQ(r.session_type, SESSION_TYPE_VOIP_CALL);
    EXPECT_EQ(r.call_status, CALL_STATUS_CONNECTING);
    // For a voip reply, callee_id comes from callee_openid and user_id from callee_zeva_user_id,
    // and the status becomes connecting.
    EXPECT_STREQ(r.callee_id, "oid");
    EXPECT_STREQ(r.user_id, "zu");
    session_info_free_rooms(&r);
    cJSON_Delete(root);
  }
  EXPECT_EQ(zr_test::count_sdk_log_lines("Unknown reply_type: ringing, treating as hangup"), 1u);
  /* A device reply names its callee in "callee_user_id". */
  root = cJSON_Parse(kReply);
  session_info r{};
  // The same text fails as a device reply because that method reads the callee from
  // callee_user_id.
  EXPECT_EQ(parse_call_reply_signaling(root, "device_call_reply", &r), -1);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Missing or invalid callee_user_id"), 1u);
  // Rooms are freed after a failed parse too, on the same record that was passed in.
  session_info_free_rooms(&r);
  cJSON_Delete(root);
}

/* Each required member, removed, fails the parse with its own line. */
TEST_F(AvSignalingParserTest, MissingRequiredMembers) {
  struct Case {
    const char* text;
    const char* method;
    const char* path;
    const char* line;
  };
  const Case cases[] = {
      {kPull, nullptr, "clientToken", "Missing or invalid clientToken"},
      {kPull, nullptr, "params", "Missing or invalid params"},
      {kPull, nullptr, "params.caller_id", "Missing or invalid caller_id"},
      {kPull, nullptr, "params.callee_id", "Missing or invalid callee_id"},
      {kPull, nullptr, "params.user_id", "Missing or invalid user_id"},
      {kPull, nullptr, "params.av_type", "Missing or invalid av_type"},
      {kPull, nullptr, "params.session_id", "Missing or invalid session_id"},
      {kPull, nullptr, "params.channel_list", "Missing or invalid channel_list"},
      {kPull, nullptr, "params.room_info", "Missing or invalid room_info"},
      {kInvite, "app_call_invite", "version", "Missing or invalid version"},
      {kInvite, "app_call_invite", "clientToken", "Missing or invalid clientToken"},
      {kInvite, "app_call_invite", "params", "Missing or invalid params"},
      {kInvite, "app_call_invite", "params.session_id", "Missing or invalid session_id"},
      {kInvite, "app_call_invite", "params.caller_id", "Missing or invalid caller_id"},
      {kInvite, "app_call_invite", "params.callee_zeva_user_id", "Missing or invalid callee_zeva_user_id"},
      {kInvite, "app_call_invite", "params.av_type", "Missing or invalid av_type"},
      {kInvite, "app_call_invite", "params.channel_list", "Missing or invalid channel_list"},
      {kInvite, "app_call_invite", "params.room_info", "Missing or invalid room_info"},
      {kReply, "voip_call_reply", "version", "Missing or invalid version"},
      {kReply, "voip_call_reply", "clientToken", "Missing or invalid clientToken"},
      {kReply, "voip_call_reply", "params", "Missing or invalid params"},
      {kReply, "voip_call_reply", "params.session_id", "Missing or invalid session_id"},
      {kReply, "voip_call_reply", "params.reply_type", "Missing or invalid reply_type"},
      {kReply, "voip_call_reply", "params.caller_id", "Missing or invalid caller_id"},
      {kReply, "voip_call_reply", "params.callee_openid", "Missing or invalid callee_openid"},
      {kReply, "voip_call_reply", "params.av_type", "Missing or invalid av_type"},
      {kReply, "voip_call_reply", "params.channel_list", "Missing or invalid channel_list"},
      {kReply, "voip_call_reply", "params.room_info", "Missing or invalid room_info"},
  };
  for (const Case& c : cases) {
    zr_test::sdk_log_lines().clear();
    cJSON* root = without(c.text, c.path);
    session_info s{};
    // A null method selects the pull-stream parser, "app_call_invite" the invite parser, and
    // anything else the reply parser.
    int rc = !c.method                                  ? parse_pull_stream_signaling(root, &s)
             : strcmp(c.method, "app_call_invite") == 0 ? parse_call_invite_signaling(root, c.method, &s)
                                                        : parse_call_reply_signaling(root, c.method, &s);
    EXPECT_EQ(rc, -1) << c.path;
    EXPECT_EQ(zr_test::count_sdk_log_lines(c.line), 1u) << c.path;
    session_info_free_rooms(&s);
    cJSON_Delete(root);
  }
  /* Wrong types count as missing; invitations refuse other versions and
   * media types. */
  const Case typed[] = {
      {kPull, nullptr, "params.channel_list", "Missing or invalid channel_list"},
      {kInvite, "app_call_invite", "version", "Unsupported version: 2.0"},
      {kInvite, "app_call_invite", "params.av_type", "Unknown av_type: 2.0"},
  };
  // The pull case swaps channel_list for an object. The invite cases swap version or av_type for
  // the string "2.0". An unknown av_type fails an invitation, while a pull stream only warns about
  // it.
  for (const Case& c : typed) {
    zr_test::sdk_log_lines().clear();
    // Invite cases get a quoted string and the pull case an empty object, so each hits a type or
    // value check rather than a missing-member check.
    cJSON* root = with(c.text, c.path, c.method ? "\"2.0\"" : "{}");
    session_info s{};
    int rc = c.method ? parse_call_invite_signaling(root, c.method, &s) : parse_pull_stream_signaling(root, &s);
    EXPECT_EQ(rc, -1) << c.path;
    EXPECT_EQ(zr_test::count_sdk_log_lines(c.line), 1u) << c.path;
    session_info_free_rooms(&s);
    cJSON_Delete(root);
  }
}

// Signal codes depend on the method. For voip: hangup 0, answer 1, decline 2, abort 4, timeout 5,
// and anything else 4. For device calls, timeout gives 4 and answer gives 1. For app calls, hangup
// and app_hangup give 0 and answer gives 4. Voip notifies require version 2.0, and unlisted
// methods are refused.
TEST_F(AvSignalingParserTest, Notify) {
  struct Case {
    const char* method;
    const char* version;
    const char* signal;
    int rc;
    int code;
  };
  const Case cases[] = {
      {"voip_notify_signal", "2.0", "hangup", 0, 0},      {"voip_notify_signal", "2.0", "answer", 0, 1},
      {"voip_notify_signal", "2.0", "decline", 0, 2},     {"voip_notify_signal", "2.0", "abort", 0, 4},
      {"voip_notify_signal", "2.0", "timeout", 0, 5},     {"voip_notify_signal", "2.0", "what", 0, 4},
      {"device_call_notify_signal", "1.0", "timeout", 0, 4}, {"device_call_notify_signal", "1.0", "answer", 0, 1},
      {"app_call_notify_signal", "1.0", "app_hangup", 0, 0}, {"app_call_notify_signal", "1.0", "hangup", 0, 0},
      {"app_call_notify_signal", "1.0", "answer", 0, 4},  {"voip_notify_signal", "1.0", "hangup", -1, 0},
      {"app_call_notify", "1.0", "hangup", -1, 0},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"version":")") + c.version +
                       R"(","params":{"session_id":"s9","reason":"peer","signal_type":")" + c.signal + "\"}}";
    cJSON* root = cJSON_Parse(text.c_str());
    session_info s{};
    // Preset to -7, so a successful parse that failed to write a code would show up as a mismatch.
    s.signal_code = -7;
    EXPECT_EQ(parse_call_notify_signaling(root, c.method, &s), c.rc) << c.method << " " << c.signal;
    if (c.rc == 0) {
      EXPECT_EQ(s.signal_code, c.code) << c.method << " " << c.signal;
      EXPECT_STREQ(s.session_id, "s9");
    }
    cJSON_Delete(root);
  }
  // At least one line, since every successful voip case logs its reason.
  EXPECT_GE(zr_test::count_sdk_log_lines("voip_notify_signal reason: peer"), 1u);
  EXPECT_EQ(zr_test::count_sdk_log_lines("unsupported version: 1.0 for method: voip_notify_signal, expected: 2.0"),
            1u);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Unsupported call notify method: app_call_notify"), 1u);
  // A notify without signal_type fails even when version and session id are valid.
  cJSON* root = cJSON_Parse(R"({"version":"2.0","params":{"session_id":"s"}})");
  session_info s{};
  EXPECT_EQ(parse_call_notify_signaling(root, "voip_notify_signal", &s), -1);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Missing or invalid signal_type"), 1u);
  cJSON_Delete(root);
}

// The error code, message, retry delay and related method are copied from params into the error
// record.
TEST_F(AvSignalingParserTest, CallError) {
  cJSON* root = cJSON_Parse(
      R"({"version":"2.0","params":{"session_id":"s1","error_code":1003,"error_msg":"callee offline",)"
      R"("retry_after":30,"related_method":"voip_call"}})");
  call_error_info e{};
  ASSERT_EQ(parse_call_error_signaling(root, "voip_error", &e), 0);
  EXPECT_STREQ(e.session_id, "s1");
  EXPECT_EQ(e.error_code, 1003);
  EXPECT_STREQ(e.error_msg, "callee offline");
  EXPECT_EQ(e.retry_after, 30);
  EXPECT_STREQ(e.related_method, "voip_call");
  /* The version must fit the method. */
  call_error_info d{};
  // voip_error needs version 2.0 and device_call_error needs 1.0, so the same root fails under the
  // device method.
  EXPECT_EQ(parse_call_error_signaling(root, "device_call_error", &d), -1);
  cJSON_Delete(root);
  /* Missing members are warned about, the error still counts. */
  root = cJSON_Parse(R"({"version":"1.0","params":{}})");
  call_error_info m{};
  // Members missing from params each warn but do not fail the parse; only a missing params object
  // is fatal.
  EXPECT_EQ(parse_call_error_signaling(root, "device_call_error", &m), 0);
  for (const char* line : {"Missing or invalid 'session_id' in params", "Missing or invalid 'error_code' in params",
                           "Missing or invalid 'error_msg' in params"}) {
    EXPECT_EQ(zr_test::count_sdk_log_lines(line), 1u) << line;
  }
  cJSON_Delete(root);
  root = cJSON_Parse(R"({"version":"1.0"})");
  EXPECT_EQ(parse_call_error_signaling(root, "device_call_error", &m), -1);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Missing or invalid 'params' object"), 1u);
  cJSON_Delete(root);
}

// The count is in-out: the caller's capacity goes in and the number written comes out. Even with
// room for AV_MAX_PTZ_COMMANDS + 5 items, only 15 of the 20 are taken. Command names map to their
// order in names, so items[i].cmd equals i % 7.
TEST_F(AvSignalingParserTest, PtzCommands) {
  /* 20 commands: the first 15 elements are taken. */
  std::string list;
  const char* names[] = {"ptz_up", "ptz_down", "ptz_left", "ptz_right", "ptz_zoom_in", "ptz_zoom_out", "ptz_stop"};
  for (int i = 0; i < 20; ++i) {
    if (i) list += ",";
    list += "{\"channel_id\":" + std::to_string(i) + ",\"cmd\":\"" + names[i % 7] + "\",\"speed\":" +
            std::to_string(i + 1) + "}";
  }
  // Builds a list of 20 commands with channel i, the name at i % 7 and speed i + 1.
  cJSON* root = cJSON_Parse(("{\"params\":{\"cmdList\":[" + list + "]}}").c_str());
  ptz_command_item items[AV_MAX_PTZ_COMMANDS + 5];
  int count = AV_MAX_PTZ_COMMANDS + 5;
  ASSERT_EQ(parse_ptz_command_signaling(root, items, &count), 0);
  ASSERT_EQ(count, 15);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(items[i].channel_id, i);
    EXPECT_EQ(items[i].cmd, i % 7);
    EXPECT_EQ(items[i].speed, i + 1);
  }
  cJSON_Delete(root);

  /* Bad elements are skipped with their line; speed defaults to 2. */
  root = cJSON_Parse(
      R"({"params":{"cmdList":[1,{"cmd":"ptz_up"},{"channel_id":1},{"channel_id":1,"cmd":"spin"},)"
      R"({"channel_id":4,"cmd":"ptz_stop"}]}})");
  // Only the last element is complete. Each earlier one fails a different check, and the logged
  // index is its position in the input array, not among kept items.
  count = AV_MAX_PTZ_COMMANDS;
  ASSERT_EQ(parse_ptz_command_signaling(root, items, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(items[0].channel_id, 4);
  EXPECT_EQ(items[0].cmd, AV_PTZ_STOP);
  EXPECT_EQ(items[0].speed, 2);
  for (const char* line : {"Invalid item at index 0", "Missing or invalid channel_id at index 1",
                           "Missing or invalid cmd at index 2", "Unknown cmd: spin at index 3"}) {
    EXPECT_EQ(zr_test::count_sdk_log_lines(line), 1u) << line;
  }
  cJSON_Delete(root);
  /* The caller's capacity bounds the items written. */
  root = cJSON_Parse(("{\"params\":{\"cmdList\":[" + list + "]}}").c_str());
  // A capacity of 3 stops after three items even though 20 are present.
  count = 3;
  ASSERT_EQ(parse_ptz_command_signaling(root, items, &count), 0);
  EXPECT_EQ(count, 3);
  cJSON_Delete(root);
  // A missing params object or a cmdList that is not an array fails the whole parse.
  for (const auto& c : std::vector<std::pair<const char*, const char*>>{
           {"{}", "Missing or invalid params object"},
           {R"({"params":{"cmdList":{}}})", "Missing or invalid cmdLIst array in params"}}) {
    root = cJSON_Parse(c.first);
    count = AV_MAX_PTZ_COMMANDS;
    EXPECT_EQ(parse_ptz_command_signaling(root, items, &count), -1);
    EXPECT_EQ(zr_test::count_sdk_log_lines(c.second), 1u);
    cJSON_Delete(root);
  }
}

// "HD" gives quality 3 and "SD" gives 2. Any failure leaves both outputs untouched.
TEST_F(AvSignalingParserTest, SwitchVideoQuality) {
  struct Case {
    const char* text;
    int rc;
    int channel;
    int quality;
    const char* line;
  };
  // The missing video_quality case gives channel 1 yet expects channel 0, showing channel is not
  // written when the parse fails.
  const Case cases[] = {
      {R"({"params":{"channel_id":2,"video_quality":"HD"}})", 0, 2, 3, nullptr},
      {R"({"params":{"channel_id":0,"video_quality":"SD"}})", 0, 0, 2, nullptr},
      {R"({"params":{"channel_id":0,"video_quality":"4K"}})", -1, 0, 0, "Unknown video_quality value: 4K, expected HD or SD"},
      {R"({"params":{"video_quality":"HD"}})", -1, 0, 0, "Missing or invalid 'channel_id' in params"},
      {R"({"params":{"channel_id":1}})", -1, 0, 0, "Missing or invalid 'video_quality' in params"},
      {R"({"params":7})", -1, 0, 0, "Missing or invalid 'params' object"},
  };
  for (const Case& c : cases) {
    cJSON* root = cJSON_Parse(c.text);
    // Outputs start at 0 so untouched values can be told apart.
    int channel = 0;
    int quality = 0;
    EXPECT_EQ(parse_switch_video_quality_signaling(root, &channel, &quality), c.rc) << c.text;
    EXPECT_EQ(channel, c.channel) << c.text;
    EXPECT_EQ(quality, c.quality) << c.text;
    if (c.line) {
      EXPECT_EQ(zr_test::count_sdk_log_lines(c.line), 1u) << c.text;
    }
    cJSON_Delete(root);
  }
}

// Entries without an OpenId, or with an empty one, are skipped with a warning, counted twice here.
// The bare number 3 is skipped without that line. totalCount is taken as sent (5) regardless of
// how many entries were kept (2). Absent texts read as empty.
TEST_F(AvSignalingParserTest, ContactListReply) {
  cJSON* root = cJSON_Parse(
      R"({"clientToken":"c1","code":0,"status":"ok","params":{"totalCount":5,"authorizedUserList":[)"
      R"({"OpenId":"o1","NickName":"N","HeadUrl":"H","MiniAppName":"MN","MiniAppId":"MA","ModelId":"M"},)"
      R"({"NickName":"nobody"},{"OpenId":""},3,{"OpenId":"o2"}]}})");
  voip_user_list_reply reply{};
  ASSERT_EQ(parse_get_voip_user_list_reply_signaling(root, &reply), 0);
  EXPECT_STREQ(reply.client_token, "c1");
  EXPECT_EQ(reply.total_count, 5);
  ASSERT_EQ(reply.user_count, 2);
  EXPECT_STREQ(reply.users[0].open_id, "o1");
  EXPECT_STREQ(reply.users[0].nick_name, "N");
  EXPECT_STREQ(reply.users[0].head_url, "H");
  EXPECT_STREQ(reply.users[0].mini_app_name, "MN");
  EXPECT_STREQ(reply.users[0].mini_app_id, "MA");
  EXPECT_STREQ(reply.users[0].model_id, "M");
  EXPECT_STREQ(reply.users[1].open_id, "o2");
  EXPECT_STREQ(reply.users[1].nick_name, "");
  EXPECT_EQ(zr_test::count_sdk_log_lines("entry without OpenId"), 2u);
  // The user array belongs to the reply and is released with voip_user_list_reply_free.
  voip_user_list_reply_free(&reply);
  cJSON_Delete(root);

  struct Case {
    const char* text;
    int rc;
    const char* line;
  };
  // An empty list succeeds. A nonzero code fails and logs code and status. A missing clientToken,
  // params or list fails. In every case user_count stays 0.
  const Case cases[] = {
      {R"({"clientToken":"c","code":0,"params":{"authorizedUserList":[]}})", 0, nullptr},
      {R"({"clientToken":"c","code":1001,"status":"denied"})", -1, "failed: code=1001, status=denied"},
      {R"({"code":0,"params":{"authorizedUserList":[]}})", -1, "Missing or invalid clientToken"},
      {R"({"clientToken":"c","code":0})", -1, "Missing or invalid params"},
      {R"({"clientToken":"c","code":0,"params":{}})", -1, "Missing or invalid authorizedUserList"},
  };
  for (const Case& c : cases) {
    root = cJSON_Parse(c.text);
    voip_user_list_reply r{};
    EXPECT_EQ(parse_get_voip_user_list_reply_signaling(root, &r), c.rc) << c.text;
    EXPECT_EQ(r.user_count, 0);
    if (c.line) {
      EXPECT_EQ(zr_test::count_sdk_log_lines(c.line), 1u) << c.text;
    }
    voip_user_list_reply_free(&r);
    cJSON_Delete(root);
  }
}

// Appending keeps insertion order. Removing a room unlinks it and returns true only the first
// time.
TEST(AvSignalingRecords, RoomListKeepsOrderAndUnlinks) {
  session_info s{};
  room_channel* rooms[3];
  for (int i = 0; i < 3; ++i) {
    rooms[i] = room_channel_alloc();
    ASSERT_NE(rooms[i], nullptr);
    rooms[i]->channel_id = static_cast<int16_t>(i);
    session_info_append_room(&s, rooms[i]);
  }
  EXPECT_TRUE(session_info_remove_room(&s, rooms[1]));
  EXPECT_FALSE(session_info_remove_room(&s, rooms[1]));
  // After removal the session no longer frees the room, so the test frees it itself.
  room_channel_free(rooms[1]);
  ASSERT_EQ(session_info_room_count(&s), 2u);
  EXPECT_EQ(s.rooms->channel_id, 0);
  EXPECT_EQ(s.rooms->next->channel_id, 2);
  // Freeing the rooms empties the list, so the count reads zero afterwards.
  session_info_free_rooms(&s);
  EXPECT_EQ(session_info_room_count(&s), 0u);
}

}  // namespace
