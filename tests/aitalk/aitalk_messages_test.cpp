/*
 * AI talk message formats: the MQTT start and stop and their reply, the room
 * messages in both directions, and the conversation contacts.
 */
#include "aitalk/aitalk_messages.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/sdk_log_loop.h"
#include "zr_hal.h"

namespace {

// Fixture base for the tests that count SDK log lines with count_sdk_log_lines; the plain TEST
// cases below count none.
class AitalkMessagesTest : public zr_test::SdkLogLoopTest {};

// Builds a conversation config with a fixed bot id, AAC, 16000 Hz and frame size 64, so each test
// varies only the prompt variables. Value-initialising with {} zeroes every other field.
// `variables` is kept as a pointer, so its text must outlive the config.
zr_iot_aitalk_config Config(const char* variables) {
  zr_iot_aitalk_config c{};
  snprintf(c.bot_id, sizeof c.bot_id, "bot-42");
  c.audio_codec = ZR_IOT_AITALK_CODEC_AAC;
  c.sample_rate = 16000;
  c.frame_size = 64;
  c.prompt_variables_json = variables;
  return c;
}

// Turns a builder's heap result into a std::string and releases it with HAL_Free, so each
// assertion frees what it checks. A null result becomes "(null)", so a failed build shows up as a
// mismatch instead of a crash.
std::string Take(char* text) {
  std::string s = text ? text : "(null)";
  HAL_Free(text);
  return s;
}

TEST_F(AitalkMessagesTest, StartAndStopConversation) {
  zr_iot_aitalk_config config = Config(R"({"city":"Oslo","n":[1,2]})");
  // Of these three contacts, only the first has both a non-empty id and a name. The expected body
  // lists only that one, as name -> id under lumora_contacts: a contact with no name or an empty
  // id is left out.
  zr_iot_contact_s contacts[] = {{"P/mom", "Mom", nullptr}, {"P/dad", nullptr, "http://a"}, {"", "Ghost", nullptr}};
  // Request id 77 becomes clientToken "start-conversation-77". The same rate, codec name and frame
  // size fill both upstream and downstream, and the variables text is embedded as a JSON object,
  // not as a string.
  EXPECT_EQ(Take(aitalk_build_start_conversation(&config, contacts, 3, 77)),
            R"({"method":"start_conversation","clientToken":"start-conversation-77","version":"1.0.0",)"
            R"("params":{"transport":"zeva","agent_id":"bot-42",)"
            R"("upstream":{"sample_rate":16000,"audio_type":"aac","frame_size":64},)"
            R"("downstream":{"sample_rate":16000,"audio_type":"aac","frame_size":64},)"
            R"("custom_variables":{"city":"Oslo","n":[1,2]},"lumora_contacts":{"Mom":"P/mom"}}})");
  /* No variables, no contacts: neither member. */
  config = Config(nullptr);
  // G722 must appear by its name "g722" in audio_type, checked at 179, while the two absent
  // members prove that null variables and zero contacts add nothing.
  config.audio_codec = ZR_IOT_AITALK_CODEC_G722;
  std::string plain = Take(aitalk_build_start_conversation(&config, nullptr, 0, 1));
  EXPECT_EQ(plain.find("custom_variables"), std::string::npos);
  EXPECT_EQ(plain.find("lumora_contacts"), std::string::npos);
  EXPECT_NE(plain.find(R"("audio_type":"g722")"), std::string::npos);
  /* A bot id filling all 20 bytes is read without a terminator. */
  memset(config.bot_id, 'b', sizeof config.bot_id);
  // The body must hold exactly 20 'b' directly followed by the closing quote. This proves the copy
  // stops at sizeof bot_id instead of running on into the next field.
  EXPECT_NE(Take(aitalk_build_start_conversation(&config, nullptr, 0, 1)).find(std::string(20, 'b') + "\""),
            std::string::npos);
  /* Variables that are not JSON fail the request. */
  config = Config("{not json");
  // A malformed variables text makes the whole build return null rather than send a body without
  // it, and exactly one log line records the failure.
  EXPECT_EQ(aitalk_build_start_conversation(&config, nullptr, 0, 1), nullptr);
  EXPECT_EQ(zr_test::count_sdk_log_lines("parse prompt variables failed"), 1u);

  // Request id 5 becomes "stop-conversation-5" in the clientToken.
  EXPECT_EQ(Take(aitalk_build_stop_conversation("sess", "user_stop", 5)),
            R"({"method":"stop_conversation","clientToken":"stop-conversation-5",)"
            R"("params":{"session_id":"sess","reason":"user_stop"}})");
  // An empty reason drops the reason member entirely instead of sending "".
  EXPECT_EQ(Take(aitalk_build_stop_conversation("sess", "", 5)),
            R"({"method":"stop_conversation","clientToken":"stop-conversation-5","params":{"session_id":"sess"}})");
  // A null session id gives null, not a body without the session id.
  EXPECT_EQ(aitalk_build_stop_conversation(nullptr, "x", 5), nullptr);
}

TEST_F(AitalkMessagesTest, StartReply) {
  // A complete success reply: every text field is copied into the reply struct, and sdk_app_id is
  // read as an unsigned number.
  const std::string ok =
      R"({"method":"start_conversation_reply","params":{"code":0,"trace_id":"tr","session_id":"se","task_id":"ta",)"
      R"("region":"eu","room_id":"ro","sdk_app_id":1400,"user_id":"us","user_sig":"sig","robot_user_id":"bot",)"
      R"("private_map_key":"pk"}})";
  cJSON* root = cJSON_Parse(ok.c_str());
  aitalk_start_reply r;
  ASSERT_EQ(aitalk_parse_start_reply(root, &r), 0);
  EXPECT_STREQ(r.trace_id, "tr");
  EXPECT_STREQ(r.session_id, "se");
  EXPECT_STREQ(r.task_id, "ta");
  EXPECT_STREQ(r.region, "eu");
  EXPECT_STREQ(r.room_id, "ro");
  EXPECT_EQ(r.sdk_app_id, 1400u);
  EXPECT_STREQ(r.user_id, "us");
  EXPECT_STREQ(r.user_sig, "sig");
  EXPECT_STREQ(r.robot_user_id, "bot");
  EXPECT_STREQ(r.private_map_key, "pk");
  cJSON_Delete(root);

  struct Case {
    const char* params;
    int rc;
  };
  // Each params text is wrapped as {"params":...}. Several codes share a result, such as 40000 and
  // 40001 giving -202. An unknown code, a non-integer or string code, or a missing code gives -1.
  // Code 0 still fails unless room_id, user_id and user_sig are non-empty and sdk_app_id is
  // non-zero; only the last case meets all four.
  const Case cases[] = {
      {R"({"code":40000,"message":"bad","trace_id":"t"})", -202},
      {R"({"code":40001})", -202},
      {R"({"code":40301})", -204},
      {R"({"code":40401})", -204},
      {R"({"code":60001})", -204},
      {R"({"code":40302})", -201},
      {R"({"code":42901})", -7},
      {R"({"code":50000})", -203},
      {R"({"code":50001})", -203},
      {R"({"code":60002})", -205},
      {R"({"code":12345})", -1},
      {R"({"code":1e30})", -1},
      {R"({"code":"0"})", -1},
      {R"({})", -1},
      {R"([])", -1},
      {R"({"code":0,"room_id":"r","sdk_app_id":1,"user_id":"u","user_sig":""})", -1},
      {R"({"code":0,"room_id":"r","sdk_app_id":0,"user_id":"u","user_sig":"s"})", -1},
      {R"({"code":0,"room_id":"","sdk_app_id":1,"user_id":"u","user_sig":"s"})", -1},
      {R"({"code":0,"room_id":"r","sdk_app_id":1,"user_sig":"s"})", -1},
      {R"({"code":0,"room_id":"r","sdk_app_id":1,"user_id":"u","user_sig":"s"})", 0},
  };
  // The same reply struct r is reused across the cases, so each case is checked only by its return
  // code.
  for (const Case& c : cases) {
    root = cJSON_Parse((std::string(R"({"params":)") + c.params + "}").c_str());
    EXPECT_EQ(aitalk_parse_start_reply(root, &r), c.rc) << c.params;
    cJSON_Delete(root);
  }
  // Only the first case carries a message and trace_id, and the logged failure joins code, message
  // and trace_id with '|', so exactly one such line exists.
  EXPECT_EQ(zr_test::count_sdk_log_lines("start conversation failed|code:40000|message:bad|trace_id:t"), 1u);
  // Four: one for each code-0 case that has an empty or missing session field. The final, complete
  // case logs nothing.
  EXPECT_EQ(zr_test::count_sdk_log_lines("invalid start conversation reply zeva session info"), 4u);

  root = cJSON_Parse(R"({"method":"user_call","params":{"user_id":"P/mom","user_name":"Mom"}})");
  const char* id = nullptr;
  const char* name = nullptr;
  // id and name are read before cJSON_Delete and are never freed by the caller.
  ASSERT_TRUE(aitalk_parse_user_call(root, &id, &name));
  EXPECT_STREQ(id, "P/mom");
  EXPECT_STREQ(name, "Mom");
  cJSON_Delete(root);
  // params that is not an object fails the user_call parse.
  root = cJSON_Parse(R"({"method":"user_call","params":"x"})");
  EXPECT_FALSE(aitalk_parse_user_call(root, &id, &name));
  cJSON_Delete(root);
}

TEST(AitalkRoomMessages, Incoming) {
  aitalk_message m;
  // The length is passed explicitly, so the input need not be terminated. Every call writes into
  // the one shared m.
  auto parse = [&](const std::string& text) { return aitalk_parse_message("bot", text.data(), text.size(), &m); };

  // Type 10000 is a text record. Its length 8 is strlen("Hi there"), and from_robot is true
  // because sender equals the robot id "bot" given as the first argument.
  ASSERT_EQ(parse(R"({"type":10000,"sender":"bot","payload":{"text":"Hi there","start_time":"1","end_time":"2",)"
                  R"("roundid":"r1","end":true}})"),
            0);
  ASSERT_EQ(m.kind, AITALK_MESSAGE_TEXT);
  EXPECT_STREQ(m.u.text.text, "Hi there");
  EXPECT_EQ(m.u.text.length, 8u);
  EXPECT_STREQ(m.u.text.start_time, "1");
  EXPECT_STREQ(m.u.text.end_time, "2");
  EXPECT_STREQ(m.u.text.round_id, "r1");
  EXPECT_TRUE(m.u.text.end);
  EXPECT_TRUE(m.u.text.from_robot);
  // "end":1 is a number, not a boolean, and leaves end false. A missing roundid gives "" rather
  // than null.
  ASSERT_EQ(parse(R"({"type":10000,"sender":"me","payload":{"text":"hello","end":1}})"), 0);
  EXPECT_FALSE(m.u.text.from_robot);
  EXPECT_FALSE(m.u.text.end);
  EXPECT_STREQ(m.u.text.round_id, "");

  // The timestamp exceeds 32 bits, so the state record keeps it as a 64-bit value.
  ASSERT_EQ(parse(R"({"type":10001,"payload":{"roundid":"r2","timestamp":1700000000123,"state":3}})"), 0);
  ASSERT_EQ(m.kind, AITALK_MESSAGE_STATE);
  EXPECT_EQ(m.u.state.state, 3);
  EXPECT_EQ(m.u.state.timestamp, 1700000000123ull);
  EXPECT_STREQ(m.u.state.round_id, "r2");

  // A call record needs payload type "user-call"; the "agent-call" case below fails.
  ASSERT_EQ(parse(R"({"type":10002,"payload":{"type":"user-call","user_id":"P/mom","user_name":"Mom"}})"), 0);
  ASSERT_EQ(m.kind, AITALK_MESSAGE_CALL);
  EXPECT_STREQ(m.u.call.user_id, "P/mom");
  EXPECT_STREQ(m.u.call.user_name, "Mom");

  // The metric value is kept as a double, and round_id comes from the nested tag.roundid, not from
  // payload.roundid.
  ASSERT_EQ(parse(R"({"type":10020,"payload":{"metric":"asr_latency","value":312.5,"tag":{"roundid":"r3"}}})"), 0);
  ASSERT_EQ(m.kind, AITALK_MESSAGE_METRIC);
  EXPECT_STREQ(m.u.metric.metric, "asr_latency");
  EXPECT_DOUBLE_EQ(m.u.metric.value, 312.5);
  EXPECT_STREQ(m.u.metric.round_id, "r3");

  /* Agent error codes map to the application's. */
  const int errors[][2] = {{30100, -206}, {30102, -206}, {30101, -1},  {30200, -208}, {30202, -208},
                           {30300, -207}, {30302, -207}, {30303, -1}, {1, -1}};
  // Code, message and roundid are nested under payload.tag. 30101 and 30303 lie between mapped
  // codes yet give -1, so the mapping is per code, not per range. The length 8 is strlen("asr
  // down").
  for (const auto& e : errors) {
    ASSERT_EQ(parse(R"({"type":10030,"payload":{"tag":{"code":)" + std::to_string(e[0]) +
                    R"(,"message":"asr down","roundid":"r4"}}})"),
              0);
    ASSERT_EQ(m.kind, AITALK_MESSAGE_ERROR);
    EXPECT_EQ(m.u.error.code, e[1]) << e[0];
    EXPECT_STREQ(m.u.error.message, "asr down");
    EXPECT_EQ(m.u.error.length, 8u);
  }
  // An empty payload still yields an error record, with code -1.
  ASSERT_EQ(parse(R"({"type":10030,"payload":{}})"), 0);
  EXPECT_EQ(m.u.error.code, -1);

  /* No record: other types and states outside 1..5. Failures: no JSON
   * object, no type, a known type lacking what it carries. */
  const struct {
    const char* text;
    int rc;
  } none[] = {
      {R"({"type":20000,"payload":{}})", 0},
      {R"({"type":10001,"payload":{"state":6}})", 0},
      {R"({"type":10001,"payload":{"state":0}})", 0},
      {R"({"type":10001,"payload":{"state":2.5}})", 0},
      {R"([1])", -1},
      {R"({"payload":{}})", -1},
      {R"({"type":"10000"})", -1},
      {R"({"type":10000,"payload":{"start_time":"1"}})", -1},
      {R"({"type":10002,"payload":{"type":"agent-call","user_id":"u","user_name":"n"}})", -1},
      {R"({"type":10002,"payload":{"type":"user-call","user_id":"u"}})", -1},
      {R"({"type":10020,"payload":{"metric":"m"}})", -1},
      {"{\"type\":10000", -1},
  };
  // Kind must be NONE even when rc is 0, so m is reset before each parse. State 2.5 is not an
  // integer, and 0 and 6 lie outside 1..5. The last text is unterminated JSON.
  for (const auto& c : none) {
    EXPECT_EQ(parse(c.text), c.rc) << c.text;
    EXPECT_EQ(m.kind, AITALK_MESSAGE_NONE) << c.text;
  }
  // An empty text or a null output gives -3, distinct from the -1 returned for bad content.
  EXPECT_EQ(aitalk_parse_message("bot", "", 0, &m), -3);
  EXPECT_EQ(aitalk_parse_message("bot", "{}", 2, nullptr), -3);
  /* No robot id: nothing counts as the agent's. */
  std::string from_bot = R"({"type":10000,"sender":"bot","payload":{"text":"x"}})";
  // With a null robot id, even sender "bot" is not taken as the agent.
  ASSERT_EQ(aitalk_parse_message(nullptr, from_bot.data(), from_bot.size(), &m), 0);
  EXPECT_FALSE(m.u.text.from_robot);
}

/* Texts longer than the scratch area are cut so that every text stays
 * terminated inside it. */
TEST(AitalkRoomMessages, LongTextsStayInScratch) {
  // 5000 bytes of text cannot fit in the scratch area together with the other fields.
  std::string text(5000, 't');
  std::string msg = R"({"type":10000,"sender":"bot","payload":{"text":")" + text + R"(","start_time":"1",)" +
                    R"("end_time":"2","roundid":"r"}})";
  aitalk_message m;
  ASSERT_EQ(aitalk_parse_message("bot", msg.data(), msg.size(), &m), 0);
  // The text takes SCRATCH_SIZE - 1 bytes plus its terminator, filling the scratch area. So
  // start_time and round_id, which come later, are "" rather than pointing past the area.
  EXPECT_EQ(m.u.text.length, AITALK_MESSAGE_SCRATCH_SIZE - 1);
  EXPECT_EQ(strlen(m.u.text.text), AITALK_MESSAGE_SCRATCH_SIZE - 1);
  EXPECT_STREQ(m.u.text.start_time, "");
  EXPECT_STREQ(m.u.text.round_id, "");
  EXPECT_LE(m.scratch_used, sizeof m.scratch);
}

TEST(AitalkRoomMessages, Outgoing) {
  char out[4096];
  // The largest uint64 timestamp must print as an exact integer, and the quotes in the text are
  // escaped once.
  ASSERT_EQ(aitalk_create_chat_text_message(out, sizeof out, "dev", "bot", "3", "turn on \"lights\"",
                                            18446744073709551615ull, "task"),
            0);
  EXPECT_STREQ(out, R"({"type":20000,"sender":"dev","receiver":["bot"],"payload":{"id":"3",)"
                    R"("message":"turn on \"lights\"","timestamp":18446744073709551615,"taskid":"task"}})");
  // The interrupt (type 20001) carries no message member.
  ASSERT_EQ(aitalk_create_interrupt_message(out, sizeof out, "dev", "bot", "4", 12, "task"), 0);
  EXPECT_STREQ(out, R"({"type":20001,"sender":"dev","receiver":["bot"],"payload":{"id":"4","timestamp":12,)"
                    R"("taskid":"task"}})");

  // An empty sender, receiver or text, or a null buffer, is refused with -3.
  EXPECT_EQ(aitalk_create_chat_text_message(out, sizeof out, "", "bot", "1", "x", 1, "t"), -3);
  EXPECT_EQ(aitalk_create_chat_text_message(out, sizeof out, "dev", "", "1", "x", 1, "t"), -3);
  EXPECT_EQ(aitalk_create_chat_text_message(out, sizeof out, "dev", "bot", "1", "", 1, "t"), -3);
  EXPECT_EQ(aitalk_create_chat_text_message(nullptr, sizeof out, "dev", "bot", "1", "x", 1, "t"), -3);
  EXPECT_EQ(aitalk_create_interrupt_message(out, sizeof out, "dev", nullptr, "1", 1, "t"), -3);
  /* A text that does not fit the 4096-byte buffer is refused. */
  std::string big(4096, 'x');
  // 4096 characters of text plus the envelope cannot fit in 4096 bytes. This gives -1, not the -3
  // used for bad arguments.
  EXPECT_EQ(aitalk_create_chat_text_message(out, sizeof out, "dev", "bot", "1", big.c_str(), 1, "t"), -1);
}

TEST(AitalkContacts, ListCopiesAndShares) {
  // The id lives in a std::string that is changed after conversion. Reading "P/mom" afterwards
  // shows that convert_contact_list copies the texts.
  std::string id = "P/mom";
  zr_iot_contact_s in[] = {{id.c_str(), "Mom", nullptr}, {"P/dad", nullptr, "http://a"}};
  aitalk_contact_list* list = convert_contact_list(in, 2);
  ASSERT_NE(list, nullptr);
  id = "changed";
  zr_iot_contact_s out[4];
  // The result is the number of contacts written, capped by the capacity: 2 of 2 here, 1 when the
  // capacity is 1.
  ASSERT_EQ(aitalk_contact_list_to_array(list, out, 4), 2u);
  EXPECT_STREQ(out[0].user_id, "P/mom");
  EXPECT_STREQ(out[0].user_name, "Mom");
  // Null fields stay null in the copies; they are not turned into "".
  EXPECT_EQ(out[0].avatar_url, nullptr);
  EXPECT_EQ(out[1].user_name, nullptr);
  EXPECT_STREQ(out[1].avatar_url, "http://a");
  EXPECT_EQ(aitalk_contact_list_to_array(list, out, 1), 1u);
  // The contact taken here outlives its list: the list's extra reference and its original one are
  // both dropped, yet kept stays readable until its own unref.
  aitalk_contact* kept = aitalk_contact_ref(list->items[0]);
  aitalk_contact_list_ref(list);
  aitalk_contact_list_unref(list);
  aitalk_contact_list_unref(list);
  EXPECT_STREQ(kept->user_id, "P/mom");
  aitalk_contact_unref(kept);
  EXPECT_EQ(convert_contact_list(nullptr, 1), nullptr);

  EXPECT_STREQ(aitalk_channel_name(), "zeva");
  // Codec values 0 and 5 fall outside the known codecs and are named "unknown". The zeva numbering
  // is shifted by one and maps pcm and unknown alike to 0.
  const char* names[] = {"unknown", "pcm", "aac", "opus", "g722", "unknown"};
  const int zeva[] = {0, 0, 1, 2, 3, 0};
  for (uint32_t c = 0; c < 6; ++c) {
    EXPECT_STREQ(aitalk_audio_codec_name(c), names[c]);
    EXPECT_EQ(aitalk_iot_to_zeva_codec(c), zeva[c]);
  }
}

}  // namespace
