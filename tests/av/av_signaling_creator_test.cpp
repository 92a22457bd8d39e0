/*
 * Builders of the device's call messages and the identifiers they carry.
 */
#include "av/av_signaling_creator.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/sdk_log_loop.h"

namespace {

// Fixture for the builder tests. Failure cases are checked through the zr_test log helpers: each
// clears the captured lines and then expects its own line exactly once.
class AvSignalingCreatorTest : public zr_test::SdkLogLoopTest {
 protected:
  // Fixed call context whose values appear verbatim in the expected messages. For example,
  // 1700000000123 is both the "timestamp" field and the numeric tail of the client token, and the
  // 1280x720, 25 fps video settings feed the voip_call encode fields.
  av_call_context Context() {
    av_call_context c{};
    c.product_id = "PROD";
    c.device_name = "cam1";
    c.timestamp_s = 1700000000123ull;
    c.client_token = "7-1700000000123";
    c.rid = "8-1700000000124";
    c.session_id = "PROD_cam1_1700000000_00ff";
    c.sdk_version = "1.0.0";
    c.video_codec = 2;
    c.kpa_flavor = 1;
    c.video_width = 1280;
    c.video_height = 720;
    c.video_rotation = 0;
    c.video_fps = 25;
    return c;
  }
  // The custom text goes through snprintf, so text longer than custom_message is cut rather than
  // overrun. Video quality is always HD here, and the custom message defaults to empty.
  av_call_options Options(int media, const char* custom = "") {
    av_call_options o{};
    o.media_content = media;
    o.video_quality = AV_VIDEO_QUALITY_HD;
    snprintf(o.custom_message, sizeof o.custom_message, "%s", custom);
    return o;
  }
  // Shared output buffer. Most calls pass its full size; the overflow case passes 64 to force a
  // refusal.
  char buf_[AV_SIGNALING_BUFFER_SIZE];
};

// A callee id with one "/" builds a device_call, with product and device name split at the slash.
// A custom message that is a JSON object has "requester" and "user_args" lifted into fields.
// Members not named there, such as "n", reach the message only through "user_data", which carries
// the whole raw text escaped as a string.
TEST_F(AvSignalingCreatorTest, DeviceCall) {
  av_call_context c = Context();
  av_call_options o = Options(AV_MEDIA_CONTENT_AUDIO, R"({"requester":"door","user_args":"","n":1})");
  ASSERT_EQ(create_call_signaling("PEER/cam2", &o, &c, buf_, sizeof buf_), 0);
  EXPECT_STREQ(buf_,
               R"({"version":"1.0","method":"device_call","clientToken":"7-1700000000123","timestamp":1700000000123,)"
               R"("params":{"session_id":"PROD_cam1_1700000000_00ff","callee_product_id":"PEER",)"
               R"("callee_device_name":"cam2","av_type":"audio","device_info":{"sdk_version":"1.0.0",)"
               R"("platform":"rtos"},"custom_message":{"requester":"door","user_args":"",)"
               R"("user_data":"{\"requester\":\"door\",\"user_args\":\"\",\"n\":1}"}}})");
  /* A custom message that is not a JSON object gives empty fields. */
  o = Options(AV_MEDIA_CONTENT_AUDIO_VIDEO, "plain text");
  // Audio plus video is reported as av_type "video", the same as video-only gives elsewhere.
  ASSERT_EQ(create_call_signaling("PEER/cam2", &o, &c, buf_, sizeof buf_), 0);
  EXPECT_NE(strstr(buf_, R"("av_type":"video")"), nullptr);
  EXPECT_NE(strstr(buf_, R"("custom_message":{"requester":"","user_args":"","user_data":"plain text"})"), nullptr);
}

/* The configured video settings shape the messenger call. */
TEST_F(AvSignalingCreatorTest, VoipCallVideoFields) {
  av_call_context c = Context();
  av_call_options o = Options(AV_MEDIA_CONTENT_VIDEO, "hello");
  // Three parts give a voip_call at version 2.0 with model, app and open id taken in that order.
  // The encode fields are derived from the context. The ratio is width*100/height truncated, so
  // 1280*100/720 = 177. A width of 1280 is sent as 640, rotation 0 as 1, and 25 fps as 15.
  ASSERT_EQ(create_call_signaling("model1/app1/open1", &o, &c, buf_, sizeof buf_), 0);
  EXPECT_STREQ(buf_,
               R"({"version":"2.0","method":"voip_call","clientToken":"7-1700000000123","timestamp":1700000000123,)"
               R"("seq":0,"params":{"session_id":"PROD_cam1_1700000000_00ff","product_id":"PROD",)"
               R"("device_name":"cam1","open_id":"open1","model_id":"model1","kpa_appId":"app1",)"
               R"("rid":"8-1700000000124","call_mode":3,"video_codec":2,"kpa_flavor":1,)"
               R"("encode_video_fixed_length":640,"encode_video_rotation":1,"encode_video_ratio":177,)"
               R"("encode_video_maxfps":15,"device_info":{"sdk_version":"1.0.0","platform":"linux"},)"
               R"("custom_message":"hello"}})");

  // Each case sets all four video fields and one media value, then lists four fragments that must
  // appear in the message.
  struct Case {
    int width, height, rotation, fps, media;
    const char* expect[4];
  };
  // The cases pin the derivations down. 320x240 gives ratio 133 (32000/240) and keeps width 320;
  // rotation 90 gives 2; 0 fps gives 8. A zero height still yields ratio 75 without failing. Width
  // 480 is kept, while 481 becomes 640. Audio-only gives call_mode 0, and audio plus video gives
  // 3.
  const Case cases[] = {
      {320, 240, 90, 0, AV_MEDIA_CONTENT_AUDIO,
       {R"("encode_video_fixed_length":320)", R"("encode_video_rotation":2)", R"("encode_video_ratio":133)",
        R"("encode_video_maxfps":8)"}},
      {480, 0, 0, 12, AV_MEDIA_CONTENT_AUDIO,
       {R"("encode_video_fixed_length":480)", R"("call_mode":0)", R"("encode_video_ratio":75)",
        R"("encode_video_maxfps":12)"}},
      {481, 300, 180, 15, AV_MEDIA_CONTENT_AUDIO_VIDEO,
       {R"("encode_video_fixed_length":640)", R"("call_mode":3)", R"("encode_video_rotation":2)",
        R"("encode_video_maxfps":15)"}},
  };
  // The context is reused across cases. Nothing leaks between them because every case overwrites
  // all four video fields and rebuilds the options with an empty custom message.
  for (const Case& k : cases) {
    c.video_width = k.width;
    c.video_height = k.height;
    c.video_rotation = k.rotation;
    c.video_fps = k.fps;
    o = Options(k.media);
    ASSERT_EQ(create_call_signaling("m/a/o", &o, &c, buf_, sizeof buf_), 0);
    // On a miss, the failure output names the size and the fragment that was not found.
    for (const char* e : k.expect) EXPECT_NE(strstr(buf_, e), nullptr) << k.width << "x" << k.height << " " << e;
  }
}

/* The number of "/" in the callee id picks the call; bad parts are refused
 * with their own line. */
TEST_F(AvSignalingCreatorTest, CalleeIdForms) {
  av_call_context c = Context();
  av_call_options o = Options(AV_MEDIA_CONTENT_AUDIO);
  // A 128-character part is rejected as too long for product id, device name and model id alike.
  std::string long_part(128, 'p');
  struct Case {
    std::string callee;
    int rc;
    const char* found; /* in the message, or the log line of a failure */
  };
  // No slash or three slashes are invalid. One slash is a device call, and two slashes are a voip
  // call. An empty open id is accepted, but an empty or overlong product, device, model or app
  // part is refused with a line naming that part.
  const Case cases[] = {
      {"nobody", -1, "Invalid callee_id:nobody"},
      {"a/b/c/d", -1, "Invalid callee_id:a/b/c/d"},
      {"P/D", 0, R"("method":"device_call")"},
      {"/D", -1, "Invalid callee_product_id length: 0"},
      {"P/", -1, "Invalid callee_device_name length: 0"},
      {long_part + "/D", -1, "Invalid callee_product_id length: 128"},
      {"P/" + long_part, -1, "Invalid callee_device_name length: 128"},
      {"m/k/o", 0, R"("method":"voip_call")"},
      {"m/k/", 0, R"("open_id":"")"},
      {"/k/o", -1, "Invalid modelId length"},
      {"m//o", -1, "Invalid kpaAppId length"},
      {long_part + "/k/o", -1, "Invalid modelId length"},
  };
  for (const Case& k : cases) {
    // Clearing before each call makes the later count of one refer to this call alone.
    zr_test::sdk_log_lines().clear();
    EXPECT_EQ(create_call_signaling(k.callee.c_str(), &o, &c, buf_, sizeof buf_), k.rc) << k.callee;
    if (k.rc == 0) {
      EXPECT_NE(strstr(buf_, k.found), nullptr) << k.callee;
    } else {
      // A failure is proven by its exact log line, so each rejection reason stays distinct.
      EXPECT_EQ(zr_test::count_sdk_log_lines(k.found), 1u) << k.callee;
    }
  }
  // The context must also supply a device name; an empty one fails even for a well-formed callee.
  c.device_name = "";
  EXPECT_EQ(create_call_signaling("P/D", &o, &c, buf_, sizeof buf_), -1);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Failed to get product_id or device_name"), 1u);
  /* A message that does not fit the buffer is refused. */
  c = Context();
  EXPECT_EQ(create_call_signaling("P/D", &o, &c, buf_, 64), -1);
  EXPECT_EQ(zr_test::count_sdk_log_lines("Failed to serialize JSON or buffer too small"), 1u);
}

// Each builder picks method and version from session_type: voip uses 2.0 with "seq", while app and
// device calls use 1.0. Hangup is built for voip, app and device calls, and accept and reject only
// for app and device calls. The durations 12000, 35000 and 120000 ms differ by type with no input
// besides the type. App messages repeat the session id as "call_id".
TEST_F(AvSignalingCreatorTest, HangupAcceptReject) {
  session_info s{};
  snprintf(s.client_token, sizeof s.client_token, "tok");
  snprintf(s.session_id, sizeof s.session_id, "sid");
  struct Case {
    int type;
    // Common signature of the three builders, so one table drives them all.
    int (*build)(const session_info*, uint64_t, char*, size_t);
    int rc;
    const char* text;
  };
  const Case cases[] = {
      {SESSION_TYPE_VOIP_CALL, create_hangup_signaling, 0,
       R"({"version":"2.0","method":"voip_signal","clientToken":"tok","timestamp":42,"seq":0,"params":)"
       R"({"session_id":"sid","signal_type":"hangup","reason":"user_manual","duration_ms":12000,"error_code":0}})"},
      {SESSION_TYPE_APP_CALL, create_hangup_signaling, 0,
       R"({"version":"1.0","method":"app_call_signal","clientToken":"tok","timestamp":42,"params":)"
       R"({"session_id":"sid","call_id":"sid","signal_type":"hangup","reason":"user_manual",)"
       R"("duration_ms":35000,"error_code":0}})"},
      {SESSION_TYPE_DEVICE_CALL, create_hangup_signaling, 0,
       R"({"version":"1.0","method":"device_call_signal","clientToken":"tok","timestamp":42,"params":)"
       R"({"session_id":"sid","signal_type":"hangup","reason":"user_manual","duration_ms":120000,"error_code":0}})"},
      {SESSION_TYPE_MONITOR, create_hangup_signaling, AV_SIGNALING_ERR_UNSUPPORTED, nullptr},
      {SESSION_TYPE_APP_CALL, create_accept_signaling, 0,
       R"({"version":"1.0","method":"app_call_reply","clientToken":"tok","timestamp":42,"params":)"
       R"({"session_id":"sid","call_id":"sid","reply_type":"accept"}})"},
      {SESSION_TYPE_DEVICE_CALL, create_accept_signaling, 0,
       R"({"version":"1.0","method":"device_call_signal","clientToken":"tok","timestamp":42,"params":)"
       R"({"session_id":"sid","signal_type":"accept"}})"},
      {SESSION_TYPE_APP_CALL, create_reject_signaling, 0,
       R"({"version":"1.0","method":"app_call_reply","clientToken":"tok","timestamp":42,"params":)"
       R"({"session_id":"sid","call_id":"sid","reply_type":"reject"}})"},
      {SESSION_TYPE_DEVICE_CALL, create_reject_signaling, 0,
       R"({"version":"1.0","method":"device_call_signal","clientToken":"tok","timestamp":42,"params":)"
       R"({"session_id":"sid","signal_type":"reject"}})"},
      {SESSION_TYPE_VOIP_CALL, create_accept_signaling, -1, nullptr},
      {SESSION_TYPE_MONITOR, create_reject_signaling, -1, nullptr},
  };
  for (const Case& k : cases) {
    // Only the session type changes between cases; token "tok" and id "sid" are shared.
    s.session_type = k.type;
    zr_test::sdk_log_lines().clear();
    EXPECT_EQ(k.build(&s, 42, buf_, sizeof buf_), k.rc) << k.type;
    // A null text marks a refusal. Monitor hangup returns AV_SIGNALING_ERR_UNSUPPORTED, while voip
    // accept and monitor reject return -1, yet all three log the same "unsupported session_type"
    // line.
    if (k.text) {
      EXPECT_STREQ(buf_, k.text);
    } else {
      EXPECT_EQ(zr_test::count_sdk_log_lines("unsupported session_type: " + std::to_string(k.type)), 1u);
    }
  }
  // A null session is refused with its own error code, distinct from an unsupported type.
  EXPECT_EQ(create_hangup_signaling(nullptr, 42, buf_, sizeof buf_), AV_SIGNALING_ERR_INVALID);
}

// The cursor text becomes the numeric offset. Null or empty gives 0 silently, and "20" gives 20. A
// negative value, non-digits, trailing junk or a value too large for the number all give 0 with a
// "use offset 0" warning.
TEST_F(AvSignalingCreatorTest, ContactsRequestAndReplyAck) {
  struct Case {
    const char* cursor;
    const char* offset;
    bool warned;
  };
  const Case cases[] = {{nullptr, "0", false}, {"", "0", false}, {"20", "20", false},
                        {"-3", "0", true},     {"abc", "0", true}, {"12x", "0", true},
                        {"99999999999999999999", "0", true}};
  for (const Case& k : cases) {
    zr_test::sdk_log_lines().clear();
    // Limit 50, token "ct" and timestamp 9 pass straight into the message; this method carries no
    // version field.
    ASSERT_EQ(create_get_contacts_signaling(k.cursor, 50, "ct", 9, buf_, sizeof buf_), 0);
    EXPECT_EQ(std::string(buf_), std::string(R"({"method":"get_authorized_voip_user_list","clientToken":"ct",)") +
                                     R"("timestamp":9,"params":{"offset":)" + k.offset + R"(,"limit":50}})");
    EXPECT_EQ(zr_test::count_sdk_log_lines("use offset 0"), k.warned ? 1u : 0u) << (k.cursor ? k.cursor : "null");
  }
  session_info reply{};
  snprintf(reply.client_token, sizeof reply.client_token, "rt");
  snprintf(reply.session_id, sizeof reply.session_id, "rs");
  // The reply ack reuses the session's token and id and always reports code 0 with a "success"
  // room result.
  ASSERT_EQ(create_voip_call_reply_ack_signaling(&reply, 5, buf_, sizeof buf_), 0);
  EXPECT_STREQ(buf_,
               R"({"version":"2.0","method":"voip_call_reply_ack","clientToken":"rt","timestamp":5,"seq":0,)"
               R"("params":{"session_id":"rs","code":0,"zeva_enter_room_result":"success"}})");
}

// A client token is "<nonzero unsigned>-<milliseconds>", and two consecutive tokens must differ.
TEST(AvSignalingIds, TokensSessionIdsOpenIdsCodecs) {
  char token[256];
  av_generate_client_token(token, sizeof token);
  unsigned id = 0;
  unsigned long long ms = 0;
  ASSERT_EQ(sscanf(token, "%u-%llu", &id, &ms), 2) << token;
  EXPECT_NE(id, 0u);
  char other[256];
  av_generate_client_token(other, sizeof other);
  EXPECT_STRNE(token, other);

  char sid[AV_TEXT_SIZE];
  // Session id is product_device_seconds_ followed by the last argument as four lowercase hex
  // digits, zero-padded, so 0xab becomes "00ab".
  av_make_session_id(sid, sizeof sid, "P", "D", 1700000000ull, 0xab);
  EXPECT_STREQ(sid, "P_D_1700000000_00ab");

  // The open id is everything after the second slash, so "m/a/o/x" gives "o/x". With fewer than
  // two slashes the input comes back whole, and null gives null.
  EXPECT_STREQ(get_openid_by_userid("m/a/open"), "open");
  EXPECT_STREQ(get_openid_by_userid("m/a/o/x"), "o/x");
  EXPECT_STREQ(get_openid_by_userid("P/D"), "P/D");
  EXPECT_STREQ(get_openid_by_userid("plain"), "plain");
  EXPECT_EQ(get_openid_by_userid(nullptr), nullptr);
  // Counts every "/", which is how the callee forms are told apart; null counts as zero.
  EXPECT_EQ(av_count_user_id_separators("a/b/c"), 2);
  EXPECT_EQ(av_count_user_id_separators(nullptr), 0);

  // Pairs of input and expected result: 1 to 4 map to 0 to 3, and any other value (0, 5 or -1)
  // maps to 1.
  const int codecs[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {0, 1}, {5, 1}, {-1, 1}};
  for (const auto& c : codecs) EXPECT_EQ(av_iot_to_zeva_codec(c[0]), c[1]) << c[0];
}

}  // namespace
