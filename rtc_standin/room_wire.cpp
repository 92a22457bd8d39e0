/*
 * Builds and parses the newline-delimited JSON frames of the room protocol with cJSON. Each
 * builder starts from with_op, which creates an object carrying "op", adds its fields and hands
 * the tree to finish, which prints it on one line and appends "\n". The Json unique_ptr frees the
 * tree on every return path, and a failed allocation or print yields an empty string. wire_parse
 * reads the fields several ops share, then checks per op that the fields that op needs are present
 * with the right type, leaving kind kInvalid otherwise.
 */
#include "rtc_standin/room_wire.h"

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>

#include <cstring>
#include <memory>

namespace zeva_standin {

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json object() { return Json(cJSON_CreateObject(), cJSON_Delete); }

std::string finish(const Json& root) {
  // A null root from a failed allocation ends as an empty string rather than a frame.
  if (!root) return std::string();
  char* text = cJSON_PrintUnformatted(root.get());
  if (!text) return std::string();
  std::string line(text);
  cJSON_free(text);
  return line + "\n";
}

Json with_op(const char* op) {
  Json root = object();
  if (root) cJSON_AddStringToObject(root.get(), "op", op);
  return root;
}

const char* text_of(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool number_of(const cJSON* root, const char* key, double* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (!cJSON_IsNumber(item)) return false;
  *out = item->valuedouble;
  return true;
}

bool bool_of(const cJSON* root, const char* key) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, key)); }

bool decode_base64(const char* text, std::vector<uint8_t>* out) {
  size_t len = strlen(text), written = 0;
  // Every 4 base64 characters give at most 3 bytes, plus slack: a 4-character text gets a 6-byte
  // buffer, which is then trimmed to the 3 bytes written.
  out->resize(len / 4 * 3 + 3);
  if (mbedtls_base64_decode(out->data(), out->size(), &written, reinterpret_cast<const unsigned char*>(text), len) !=
      0) {
    return false;
  }
  out->resize(written);
  return true;
}

bool parse_members(const cJSON* array, std::vector<ServerFrame::Member>* out) {
  if (!cJSON_IsArray(array)) return false;
  const cJSON* item;
  cJSON_ArrayForEach(item, array) {
    const char* user_id = text_of(item, "user_id");
    // One member without a string user_id fails the whole list. Entries already pushed stay in
    // out, but the caller then leaves the frame kInvalid.
    if (!user_id) return false;
    ServerFrame::Member member;
    member.user_id = user_id;
    member.audio = bool_of(item, "audio");
    member.video = bool_of(item, "video");
    double quality = 0;
    // quality is optional and stays 0 when it is absent or not a number.
    if (number_of(item, "quality", &quality)) member.quality = static_cast<int>(quality);
    out->push_back(member);
  }
  return true;
}

}  // namespace

std::string wire_join(uint32_t app_id, const std::string& user_id, const std::string& user_sig,
                      const std::string& room, int role, const std::string& private_map_key) {
  Json root = with_op("join");
  if (!root) return std::string();
  cJSON_AddNumberToObject(root.get(), "app_id", app_id);
  cJSON_AddStringToObject(root.get(), "user_id", user_id.c_str());
  cJSON_AddStringToObject(root.get(), "user_sig", user_sig.c_str());
  cJSON_AddStringToObject(root.get(), "room", room.c_str());
  cJSON_AddNumberToObject(root.get(), "role", role);
  cJSON_AddStringToObject(root.get(), "private_map_key", private_map_key.c_str());
  return finish(root);
}

std::string wire_leave() { return finish(with_op("leave")); }

std::string wire_command(uint32_t cmd_id, uint32_t seq, const uint8_t* data, size_t size, bool reliable,
                         bool ordered) {
  Json root = with_op("cmd");
  if (!root) return std::string();
  // The buffer holds four characters per started group of three bytes, plus one for the terminator
  // the encoder writes: 5 bytes need 8 characters and a 9-byte buffer.
  std::string encoded((size + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&encoded[0]), encoded.size(), &written, data, size) != 0)
    return std::string();
  encoded.resize(written);
  cJSON_AddNumberToObject(root.get(), "cmd_id", cmd_id);
  cJSON_AddNumberToObject(root.get(), "seq", seq);
  cJSON_AddBoolToObject(root.get(), "reliable", reliable);
  cJSON_AddBoolToObject(root.get(), "ordered", ordered);
  cJSON_AddStringToObject(root.get(), "data", encoded.c_str());
  return finish(root);
}

std::string wire_media(bool audio, bool video) {
  Json root = with_op("media");
  if (!root) return std::string();
  cJSON_AddBoolToObject(root.get(), "audio", audio);
  cJSON_AddBoolToObject(root.get(), "video", video);
  return finish(root);
}

std::string wire_journal(const std::string& line) {
  Json root = with_op("journal");
  if (!root) return std::string();
  cJSON_AddStringToObject(root.get(), "line", line.c_str());
  return finish(root);
}

ServerFrame wire_parse(const char* line, size_t size) {
  ServerFrame frame;
  Json root(cJSON_ParseWithLength(line, size), cJSON_Delete);
  const char* op = root ? text_of(root.get(), "op") : nullptr;
  if (!op) return frame;
  const cJSON* r = root.get();
  const char* user_id = text_of(r, "user_id");
  const char* message = text_of(r, "message");
  double code = 0, reason = 0, number = 0;
  bool has_code = number_of(r, "code", &code);
  bool has_reason = number_of(r, "reason", &reason);
  if (message) frame.message = message;
  // code and reason are copied even when absent, as 0; has_code and has_reason decide below
  // whether the op needed them.
  frame.code = static_cast<int>(code);
  frame.reason = static_cast<int>(reason);
  ServerFrame::Kind kind = ServerFrame::kInvalid;

  if (strcmp(op, "joined") == 0) {
    if (parse_members(cJSON_GetObjectItemCaseSensitive(r, "members"), &frame.members)) kind = ServerFrame::kJoined;
  } else if (strcmp(op, "refused") == 0 || strcmp(op, "error") == 0) {
    // refused and error frames are valid only with a numeric code.
    if (has_code) kind = strcmp(op, "refused") == 0 ? ServerFrame::kRefused : ServerFrame::kError;
  } else if (strcmp(op, "member_enter") == 0 || strcmp(op, "member_leave") == 0) {
    // Both ops need a non-empty user_id, which is copied into the frame at the end.
    if (user_id && *user_id)
      kind = strcmp(op, "member_enter") == 0 ? ServerFrame::kMemberEnter : ServerFrame::kMemberLeave;
  } else if (strcmp(op, "media") == 0) {
    frame.audio = bool_of(r, "audio");
    frame.video = bool_of(r, "video");
    if (user_id && *user_id) kind = ServerFrame::kMedia;
  } else if (strcmp(op, "cmd") == 0) {
    const char* from = text_of(r, "from");
    const char* data = text_of(r, "data");
    double seq = 0;
    // A command needs a sender, base64 data that decodes, a numeric cmd_id and a non-negative seq;
    // "ordered" is not read from server frames.
    if (from && data && number_of(r, "cmd_id", &number) && number_of(r, "seq", &seq) && seq >= 0 &&
        decode_base64(data, &frame.data)) {
      frame.user_id = from;
      frame.cmd_id = static_cast<int32_t>(number);
      frame.seq = static_cast<uint32_t>(seq);
      frame.reliable = bool_of(r, "reliable");
      kind = ServerFrame::kCommand;
    }
  } else if (strcmp(op, "quality") == 0) {
    // A quality frame needs both a numeric local value and a valid remote member list.
    if (number_of(r, "local", &number) && parse_members(cJSON_GetObjectItemCaseSensitive(r, "remote"), &frame.members)) {
      frame.local_quality = static_cast<int>(number);
      kind = ServerFrame::kQuality;
    }
  } else if (strcmp(op, "exit") == 0) {
    if (has_reason) kind = ServerFrame::kExit;
  }
  // user_id is set here only for the kinds that name a member this way; a command's sender was
  // taken from "from" above.
  if (kind == ServerFrame::kMemberEnter || kind == ServerFrame::kMemberLeave || kind == ServerFrame::kMedia)
    frame.user_id = user_id;
  frame.kind = kind;
  return frame;
}

}  // namespace zeva_standin
