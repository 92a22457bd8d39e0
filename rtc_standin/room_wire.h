/*
 * Stand-in RTC engine: the frames it exchanges with the room server
 * (tools/cloudsim/services/room_server.py documents the protocol). Each frame
 * is one JSON object on one line; command bytes travel as base64.
 *
 * Pure: builders return the frame text with its "\n", the parser turns one
 * line into a record. No sockets, no clock, no state; any thread may call.
 */
#ifndef RTC_STANDIN_ROOM_WIRE_H
#define RTC_STANDIN_ROOM_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zeva_standin {

/* Longest frame either side sends, newline included. */
constexpr size_t kMaxFrame = 64 * 1024;

std::string wire_join(uint32_t app_id, const std::string& user_id, const std::string& user_sig,
                      const std::string& room, int role, const std::string& private_map_key);
std::string wire_leave();
std::string wire_command(uint32_t cmd_id, uint32_t seq, const uint8_t* data, size_t size, bool reliable,
                         bool ordered);
std::string wire_media(bool audio, bool video);
std::string wire_journal(const std::string& line);

/* What a server frame says. */
struct ServerFrame {
  enum Kind { kInvalid, kJoined, kRefused, kMemberEnter, kMemberLeave, kMedia, kCommand, kQuality, kError, kExit };
  struct Member {
    std::string user_id;
    bool audio = false, video = false;
    int quality = 0;
  };
  Kind kind = kInvalid;
  std::string user_id;  /* member_enter, member_leave, media; the sender of a command */
  int code = 0;         /* refused, error */
  int reason = 0;       /* member_leave, exit */
  std::string message;  /* refused, error, exit */
  bool audio = false, video = false;
  int32_t cmd_id = 0;
  uint32_t seq = 0;
  bool reliable = false;
  std::vector<uint8_t> data;
  int local_quality = 0;
  std::vector<Member> members; /* joined: members already in the room; quality: the remote ones */
};

/* Parses one line (without its "\n"). Unknown or malformed frames give
 * kInvalid; unknown members of a known frame are ignored. */
ServerFrame wire_parse(const char* line, size_t size);

}  // namespace zeva_standin

#endif /* RTC_STANDIN_ROOM_WIRE_H */
