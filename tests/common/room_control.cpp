/*
 * Turns the room server's test controls on the cloud simulator into blocking calls. Request bodies
 * are built as JSON text, with every string passed through quoted(), and sent over the simulator's
 * control port. GET replies are parsed with cJSON into trees that are freed on scope exit. The
 * readers fetch the whole room state or journal on each call and filter it here by room and
 * recipient, so each result reflects the server at that moment.
 */
#include "common/room_control.h"

#include <cjson/cJSON.h>

#include <memory>

namespace zr_test {

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A non-200 reply gives a null tree; cJSON lookups on null return null and cJSON_ArrayForEach over
// null runs no iteration, so the readers then return empty vectors.
Json get_json(const Cloudsim& sim, const std::string& path) {
  std::string body;
  if (sim.control("GET", path, "", &body) != 200) return Json(nullptr, cJSON_Delete);
  return Json(cJSON_Parse(body.c_str()), cJSON_Delete);
}

// Renders text as an escaped JSON string literal, e.g. a"b becomes "a\"b". If printing fails it
// falls back to an empty quoted string, so the body stays valid JSON.
std::string quoted(const std::string& text) {
  Json s(cJSON_CreateString(text.c_str()), cJSON_Delete);
  char* printed = cJSON_PrintUnformatted(s.get());
  std::string out = printed ? printed : "\"\"";
  cJSON_free(printed);
  return out;
}

// Missing keys and non-string values read as "", so callers can compare and copy without null
// checks.
const char* text_of(const cJSON* item, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}

}  // namespace

std::string RoomControl::sign(const std::string& user, const std::string& room, uint32_t* app_id) const {
  std::string body;
  if (sim_.control("POST", "/_test/room/sign", "{\"user_id\":" + quoted(user) + ",\"room\":" + quoted(room) + "}",
                   &body) != 200) {
    return std::string();
  }
  Json root(cJSON_Parse(body.c_str()), cJSON_Delete);
  const cJSON* app = cJSON_GetObjectItemCaseSensitive(root.get(), "app_id");
  // *app_id is written only when the caller passed a pointer and the reply holds a number; the
  // number arrives as a double and is cast to uint32_t.
  if (app_id && cJSON_IsNumber(app)) *app_id = static_cast<uint32_t>(app->valuedouble);
  // A reply without "user_sig" yields "", the same as a failed request.
  return text_of(root.get(), "user_sig");
}

bool RoomControl::post(const std::string& what, const std::string& json_body) const {
  return sim_.control("POST", "/_test/room/" + what, json_body) == 200;
}

bool RoomControl::add_member(const std::string& room, const std::string& user, bool audio, bool video) const {
  return post("member/add", "{\"room\":" + quoted(room) + ",\"user_id\":" + quoted(user) +
                                ",\"audio\":" + (audio ? "true" : "false") + ",\"video\":" + (video ? "true" : "false") +
                                "}");
}

bool RoomControl::send(const std::string& room, const std::string& from, int cmd_id, const std::string& text,
                       int seq) const {
  std::string body = "{\"room\":" + quoted(room) + ",\"from\":" + quoted(from) +
                     ",\"cmd_id\":" + std::to_string(cmd_id) + ",\"text\":" + quoted(text);
  // With seq -1 the body ends {"...","text":"hi"}; with seq 3 it gets ,"seq":3 before the closing
  // brace.
  if (seq >= 0) body += ",\"seq\":" + std::to_string(seq);
  return post("send", body + "}");
}

std::vector<std::string> RoomControl::members(const std::string& room) const {
  std::vector<std::string> out;
  Json root = get_json(sim_, "/_test/room");
  const cJSON* rooms = cJSON_GetObjectItemCaseSensitive(root.get(), "rooms");
  // The room name is a key of the "rooms" object, so an unknown room gives a null entry and an
  // empty list.
  const cJSON* entry = cJSON_GetObjectItemCaseSensitive(rooms, room.c_str());
  const cJSON* member;
  cJSON_ArrayForEach(member, cJSON_GetObjectItemCaseSensitive(entry, "members")) {
    out.push_back(text_of(member, "user_id"));
  }
  return out;
}

std::vector<std::string> RoomControl::received(const std::string& room, const std::string& to) const {
  std::vector<std::string> out;
  Json root = get_json(sim_, "/_test/room");
  const cJSON* item;
  // "received" is one flat list over all rooms, so both room and recipient must match.
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "received")) {
    if (room == text_of(item, "room") && to == text_of(item, "to")) out.push_back(text_of(item, "text"));
  }
  return out;
}

std::vector<std::string> RoomControl::journal(const std::string& room) const {
  std::vector<std::string> out;
  Json root = get_json(sim_, "/_test/room/journal");
  const cJSON* item;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "journal")) {
    if (room == text_of(item, "room")) out.push_back(text_of(item, "line"));
  }
  return out;
}

}  // namespace zr_test
