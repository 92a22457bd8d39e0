// Room server frames: what the stand-in engine accepts, and what it rejects
// as malformed instead of acting on half a frame.
#include "rtc_standin/room_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using zeva_standin::ServerFrame;
using zeva_standin::wire_parse;

// Wraps wire_parse so each case can pass a std::string; the length is passed explicitly, so the
// parser gets exactly the line's bytes and no terminating NUL.
ServerFrame parse(const std::string& line) { return wire_parse(line.data(), line.size()); }

// Each malformed case is a valid frame with one field missing or ill-formed (a member without
// user_id, a refusal without code, an empty leaving user, bad base64, a negative seq, a command
// without from, quality without local, exit without reason), or it is not an object, is cut off
// inside an array, or is empty; all must come back as kInvalid.
TEST(RoomWire, ParsesEveryServerFrameAndRejectsMalformedOnes) {
  struct Case {
    const char* line;
    ServerFrame::Kind kind;
  } cases[] = {
      {R"({"op":"joined","members":[{"user_id":"a","audio":true,"video":false}]})", ServerFrame::kJoined},
      {R"({"op":"joined","members":[{"audio":true}]})", ServerFrame::kInvalid},
      {R"({"op":"joined"})", ServerFrame::kInvalid},
      {R"({"op":"refused","code":-3305,"message":"bad"})", ServerFrame::kRefused},
      {R"({"op":"refused","message":"no code"})", ServerFrame::kInvalid},
      {R"({"op":"member_enter","user_id":"a"})", ServerFrame::kMemberEnter},
      {R"({"op":"member_leave","user_id":"a","reason":2})", ServerFrame::kMemberLeave},
      {R"({"op":"member_leave","user_id":""})", ServerFrame::kInvalid},
      {R"({"op":"media","user_id":"a","audio":true,"video":true})", ServerFrame::kMedia},
      {R"({"op":"cmd","from":"a","cmd_id":2,"seq":7,"reliable":true,"data":"aGk="})", ServerFrame::kCommand},
      {R"({"op":"cmd","from":"a","cmd_id":2,"seq":7,"data":"not base64!"})", ServerFrame::kInvalid},
      {R"({"op":"cmd","from":"a","cmd_id":2,"seq":-1,"data":""})", ServerFrame::kInvalid},
      {R"({"op":"cmd","cmd_id":2,"seq":1,"data":""})", ServerFrame::kInvalid},
      {R"({"op":"quality","local":1,"remote":[{"user_id":"a","quality":3}]})", ServerFrame::kQuality},
      {R"({"op":"quality","remote":[]})", ServerFrame::kInvalid},
      {R"({"op":"error","code":-1,"message":"x"})", ServerFrame::kError},
      {R"({"op":"exit","reason":1,"message":"kicked"})", ServerFrame::kExit},
      {R"({"op":"exit"})", ServerFrame::kInvalid},
      {R"({"op":"unknown"})", ServerFrame::kInvalid},
      {R"({"op":7})", ServerFrame::kInvalid},
      {R"([1,2])", ServerFrame::kInvalid},
      {R"({"op":"joined","members":[)", ServerFrame::kInvalid},
      {"", ServerFrame::kInvalid},
  };
  for (const Case& c : cases) {
    // The line is streamed on failure so the output names the case that broke.
    EXPECT_EQ(parse(c.line).kind, c.kind) << c.line;
  }
}

TEST(RoomWire, CommandFramesCarryTheirBytes) {
  // The base64 text AP9oaQ== decodes to 00 FF 'h' 'i', so a zero byte and a high byte must both
  // survive; the sender in the from field comes back as user_id.
  ServerFrame f = parse(R"({"op":"cmd","from":"app","cmd_id":2,"seq":7,"reliable":true,"data":"AP9oaQ=="})");
  ASSERT_EQ(f.kind, ServerFrame::kCommand);
  EXPECT_EQ(f.user_id, "app");
  EXPECT_EQ(f.cmd_id, 2);
  EXPECT_EQ(f.seq, 7u);
  EXPECT_TRUE(f.reliable);
  EXPECT_EQ(f.data, (std::vector<uint8_t>{0x00, 0xff, 'h', 'i'}));

  // What the engine sends parses back on the server side as the same bytes:
  // checked here through the shared base64 field.
  const uint8_t bytes[] = {0x00, 0xff, 'h', 'i'};
  // The line built from the same four bytes must end in a newline and carry the same base64 text
  // that the parse above decoded, so encoding and decoding agree on these bytes.
  std::string line = zeva_standin::wire_command(2, 7, bytes, sizeof(bytes), true, false);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("\"data\":\"AP9oaQ==\""), std::string::npos) << line;
}

}  // namespace
