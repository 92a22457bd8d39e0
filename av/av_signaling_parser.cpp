/*
 * Parsers of the cloud's call and monitoring messages, and the session and
 * room records they fill.
 */
#include "av/av_signaling_parser.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "core/iot_logger.h"
#include "zr_hal.h"

namespace {

// Tag passed to every log line of this file.
const char* const kSrc = "av_signaling_parser";

/* Copies src into dst, cut to size - 1 characters. */
void copy_text(char* dst, size_t size, const char* src) {
  // The "%s" format with snprintf cuts the text to size - 1 characters and always ends it with a
  // terminator when size is nonzero. A null src writes an empty string, so a record field is never
  // left unterminated by a copy.
  snprintf(dst, size, "%s", src ? src : "");
}

const cJSON* member(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

/* The string member key, or null when absent or not a string. */
const char* string_member(const cJSON* object, const char* key) {
  const cJSON* item = member(object, key);
  // The returned pointer points into the cJSON tree, so it stays valid only while the caller's
  // parsed root is alive.
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

/* Copies the string member key into out; false (and the line `error`) when
 * it is absent or not a string. */
bool required_string(const cJSON* object, const char* key, char* out, size_t size, const char* error) {
  // Each caller passes its own error text, so the log names the exact field that was missing. On
  // failure out is left untouched: a record the caller zeroed keeps an empty string there.
  const char* value = string_member(object, key);
  if (!value) {
    IOT_LOGE(kSrc, "%s", error);
    return false;
  }
  copy_text(out, size, value);
  return true;
}

/* Copies the string member key into out when present. */
void optional_string(const cJSON* object, const char* key, char* out, size_t size) {
  const char* value = string_member(object, key);
  // An absent or non-string member leaves out as it was, which on a zeroed record means "".
  if (value) copy_text(out, size, value);
}

/* A JSON number as an int: fractions are cut, values outside the int range
 * saturate (a plain conversion would be undefined there). */
int number_to_int(const cJSON* item) {
  // cJSON keeps every number as a double, and converting a double outside the int range is
  // undefined. Hence the order: NaN is checked first, then both bounds, and only then a truncating
  // cast. For example, 3e9 gives 2147483647, -5e9 gives -2147483648, and -2.7 gives -2.
  double d = item->valuedouble;
  if (isnan(d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

uint32_t number_to_u32(const cJSON* item) {
  double d = item->valuedouble;
  // The test !(d > 0) is also true for NaN, so NaN, zero and every negative value give 0. For
  // example, -5 gives 0, 4.9 gives 4, and 5e9 saturates at 4294967295.
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(d);
}

// The caller chooses the log text because different messages report a missing params object in
// different words.
const cJSON* params_object(const cJSON* root, const char* error) {
  const cJSON* params = member(root, "params");
  if (!cJSON_IsObject(params)) {
    IOT_LOGE(kSrc, "%s", error);
    return nullptr;
  }
  return params;
}

/* "av_type": "audio" 1, "video" 0. strict refuses any other text; otherwise
 * it is logged and left 0. */
bool read_av_type(const cJSON* params, session_info* session, bool strict) {
  // A missing or non-string av_type fails even in lenient mode. Only an unknown text is tolerated
  // when strict is false, and it then falls back to 0 (audio and video). Invites and replies use
  // strict mode; pull stream uses lenient mode.
  const char* av_type = string_member(params, "av_type");
  if (!av_type) {
    IOT_LOGE(kSrc, "Missing or invalid av_type");
    return false;
  }
  if (strcmp(av_type, "audio") == 0) {
    session->av_type = 1;
  } else if (strcmp(av_type, "video") == 0) {
    session->av_type = 0;
  } else {
    IOT_LOGE(kSrc, "Unknown av_type: %s", av_type);
    if (strict) return false;
    session->av_type = 0;
  }
  return true;
}

/* "channel_list": numbers 0..31 join the channel set, others are ignored. */
bool read_channel_list(const cJSON* params, session_info* session) {
  // Ids are ORed into the existing channel_set, so duplicates are harmless and bits already set
  // stay set. For example, [0, 3, 40, "x"] sets bits 0 and 3 (0x9): 40 is out of range and "x" is
  // not a number. The upper bound 31 also keeps the shift 1u << id defined.
  const cJSON* list = member(params, "channel_list");
  if (!cJSON_IsArray(list)) {
    IOT_LOGE(kSrc, "Missing or invalid channel_list");
    return false;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsNumber(item)) continue;
    int id = number_to_int(item);
    if (id >= 0 && id <= AV_MAX_CHANNEL_ID) session->channel_set |= 1u << id;
  }
  return true;
}

/* One "room_info" element; every member is optional. */
void read_room(const cJSON* item, room_channel* room) {
  const cJSON* channel = member(item, "channelId");
  if (cJSON_IsNumber(channel)) {
    int id = number_to_int(channel);
    // The value is first saturated to int and then checked against the int16_t range. For example,
    // 40000 becomes -1, while -5 is kept as -5.
    room->channel_id = static_cast<int16_t>(id >= -32768 && id <= 32767 ? id : -1);
  }
  const cJSON* app_id = member(item, "sdkAppId");
  // A negative sdkAppId becomes 0, and a huge one saturates at the uint32 maximum.
  if (cJSON_IsNumber(app_id)) room->sdk_app_id = number_to_u32(app_id);
  optional_string(item, "strRoomId", room->str_room_id, sizeof room->str_room_id);
  optional_string(item, "privateMapKey", room->private_map_key, sizeof room->private_map_key);
  optional_string(item, "userId", room->user_id, sizeof room->user_id);
  optional_string(item, "userSig", room->user_sig, sizeof room->user_sig);
}

/* "room_info": each object element becomes a room of the session; other
 * elements are skipped. */
bool read_room_info(const cJSON* params, session_info* session) {
  const cJSON* list = member(params, "room_info");
  if (!cJSON_IsArray(list)) {
    IOT_LOGE(kSrc, "Missing or invalid room_info");
    return false;
  }
  // index counts every element, skipped ones included, so a warning gives the element's position
  // in the message. It does not count rooms.
  int index = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsObject(item)) {
      IOT_LOGW(kSrc, "Invalid room item at index %d", index);
    } else if (room_channel* room = room_channel_alloc()) {
      read_room(item, room);
      // Appending at the tail keeps the rooms in the order the message lists them.
      session_info_append_room(session, room);
    } else {
      IOT_LOGE(kSrc, "fail parse room item at index %d", index);
    }
    ++index;
  }
  return true;
}

/* The "version" member must equal expected; a mismatch is logged. */
bool check_version(const cJSON* root, const char* method, const char* expected) {
  // A missing or non-string version fails like a wrong one and is logged as "(null)".
  const char* version = string_member(root, "version");
  if (version && strcmp(version, expected) == 0) return true;
  IOT_LOGE(kSrc, "unsupported version: %s for method: %s, expected: %s", version ? version : "(null)", method,
           expected);
  return false;
}

}  // namespace

// Placement new runs the constructor, which is needed for the atomics and the default member
// initializers. The empty parentheses value-initialize the record, so the text arrays and numeric
// fields start at zero before those initializers apply.
room_channel* room_channel_alloc(void) {
  void* memory = HAL_Malloc(sizeof(room_channel));
  return memory ? new (memory) room_channel() : nullptr;
}

void room_channel_free(room_channel* room) {
  if (!room) return;
  // The explicit destructor call pairs with the placement new above. The memory is then returned
  // to the same HAL allocator.
  room->~room_channel();
  HAL_Free(room);
}

void session_info_append_room(session_info* session, room_channel* room) {
  // Walking a pointer to the link, rather than to the node, lets an empty list and a non-empty one
  // be handled the same way. Appending costs one step per room already in the list.
  room_channel** tail = &session->rooms;
  while (*tail) tail = &(*tail)->next;
  // next is cleared so a record that still carries an old link cannot bring another list's rooms
  // along. The session back-pointer marks which session owns the room.
  room->next = nullptr;
  room->session = session;
  *tail = room;
}

bool session_info_remove_room(session_info* session, room_channel* room) {
  // Holding the address of each link makes removing the head the same case as removing any later
  // room. The room's session pointer is left as it was.
  for (room_channel** link = &session->rooms; *link; link = &(*link)->next) {
    if (*link == room) {
      *link = room->next;
      room->next = nullptr;
      return true;
    }
  }
  return false;
}

void session_info_free_rooms(session_info* session) {
  // The list is detached from the session before any record is freed, so the session never points
  // at freed rooms, even partway through.
  room_channel* room = session->rooms;
  session->rooms = nullptr;
  while (room) {
    room_channel* next = room->next;
    room_channel_free(room);
    room = next;
  }
}

size_t session_info_room_count(const session_info* session) {
  size_t n = 0;
  for (const room_channel* room = session->rooms; room; room = room->next) ++n;
  return n;
}

void voip_user_list_reply_free(voip_user_list_reply* reply) {
  // The record is reset after freeing so that users and user_count no longer describe freed
  // memory.
  if (!reply) return;
  HAL_Free(reply->users);
  reply->users = nullptr;
  reply->user_count = 0;
}

// The type and status are set before any field is read, so even a failed parse leaves a record
// marked as monitoring.
int parse_pull_stream_signaling(const cJSON* root, session_info* session) {
  if (!root || !session) return -1;
  session->session_type = SESSION_TYPE_MONITOR;
  session->call_status = CALL_STATUS_IDLE;
  if (!required_string(root, "clientToken", session->client_token, sizeof session->client_token,
                       "Missing or invalid clientToken")) {
    return -1;
  }
  const cJSON* params = params_object(root, "Missing or invalid params");
  // The && chain stops at the first missing field, so only that field is logged. Fields checked
  // earlier stay filled, and any rooms read stay linked for the caller to free.
  bool ok = params &&
            required_string(params, "caller_id", session->caller_id, sizeof session->caller_id,
                            "Missing or invalid caller_id") &&
            required_string(params, "callee_id", session->callee_id, sizeof session->callee_id,
                            "Missing or invalid callee_id") &&
            required_string(params, "user_id", session->user_id, sizeof session->user_id,
                            "Missing or invalid user_id") &&
            read_av_type(params, session, false) &&
            required_string(params, "session_id", session->session_id, sizeof session->session_id,
                            "Missing or invalid session_id") &&
            read_channel_list(params, session) && read_room_info(params, session);
  // When the chain fails partway, rooms already read stay linked and channel bits already set are
  // kept.
  return ok ? 0 : -1;
}

// The method name decides the session type; any other method is refused before the record is
// touched.
int parse_call_invite_signaling(const cJSON* root, const char* method, session_info* session) {
  if (!root || !method || !session) return -1;
  if (strcmp(method, "app_call_invite") == 0) {
    session->session_type = SESSION_TYPE_APP_CALL;
  } else if (strcmp(method, "device_call_invite") == 0) {
    session->session_type = SESSION_TYPE_DEVICE_CALL;
  } else {
    IOT_LOGE(kSrc, "Unsupported call invite method: %s", method);
    return -1;
  }
  session->incoming = 1;
  session->call_status = CALL_STATUS_IDLE;
  const char* version = string_member(root, "version");
  if (!version) {
    IOT_LOGE(kSrc, "Missing or invalid version");
    return -1;
  }
  // Invites accept only version "1.0"; any other version text fails the parse.
  if (strcmp(version, "1.0") != 0) {
    IOT_LOGE(kSrc, "Unsupported version: %s", version);
    return -1;
  }
  if (!required_string(root, "clientToken", session->client_token, sizeof session->client_token,
                       "Missing or invalid clientToken")) {
    return -1;
  }
  const cJSON* params = params_object(root, "Missing or invalid params");
  if (!params ||
      !required_string(params, "session_id", session->session_id, sizeof session->session_id,
                       "Missing or invalid session_id") ||
      !required_string(params, "caller_id", session->caller_id, sizeof session->caller_id,
                       "Missing or invalid caller_id")) {
    return -1;
  }
  // The caller object and its avatar and nickname are optional. A missing or non-object caller
  // leaves those fields empty.
  const cJSON* caller = member(params, "caller");
  if (cJSON_IsObject(caller)) {
    optional_string(caller, "headUrl", session->caller_avatar, sizeof session->caller_avatar);
    optional_string(caller, "nickName", session->caller_nickname, sizeof session->caller_nickname);
  }
  // The callee is read from callee_zeva_user_id, not from a callee_id member.
  if (!required_string(params, "callee_zeva_user_id", session->callee_id, sizeof session->callee_id,
                       "Missing or invalid callee_zeva_user_id") ||
      !read_av_type(params, session, true)) {
    return -1;
  }
  // video_quality and call_timeout are only logged; nothing from them is stored in the session.
  if (const char* quality = string_member(params, "video_quality")) IOT_LOGI(kSrc, "video_quality: %s", quality);
  const cJSON* timeout = member(params, "call_timeout");
  if (cJSON_IsNumber(timeout)) IOT_LOGI(kSrc, "call_timeout: %d", number_to_int(timeout));
  return read_channel_list(params, session) && read_room_info(params, session) ? 0 : -1;
}

// The method chooses both the session type and the params member the callee id is read from.
int parse_call_reply_signaling(const cJSON* root, const char* method, session_info* session) {
  if (!root || !method || !session) return -1;
  const char* callee_key;
  if (strcmp(method, "voip_call_reply") == 0) {
    session->session_type = SESSION_TYPE_VOIP_CALL;
    callee_key = "callee_openid";
  } else if (strcmp(method, "device_call_reply") == 0) {
    session->session_type = SESSION_TYPE_DEVICE_CALL;
    callee_key = "callee_user_id";
  } else {
    IOT_LOGE(kSrc, "Unsupported method: %s", method);
    return -1;
  }
  session->incoming = 0;
  // Unlike invites, replies only require that a version string be present; its value is not
  // compared.
  session->call_status = CALL_STATUS_CONNECTING;
  if (!string_member(root, "version")) {
    IOT_LOGE(kSrc, "Missing or invalid version");
    return -1;
  }
  if (!required_string(root, "clientToken", session->client_token, sizeof session->client_token,
                       "Missing or invalid clientToken")) {
    return -1;
  }
  const cJSON* params = params_object(root, "Missing or invalid params");
  if (!params || !required_string(params, "session_id", session->session_id, sizeof session->session_id,
                                  "Missing or invalid session_id")) {
    return -1;
  }
  const char* reply = string_member(params, "reply_type");
  if (!reply) {
    IOT_LOGE(kSrc, "Missing or invalid reply_type");
    return -1;
  }
  static const struct {
    const char* text;
    int code;
  } kReplies[] = {{"answer", AV_REPLY_ANSWER}, {"decline", AV_REPLY_DECLINE}, {"busy", AV_REPLY_BUSY},
                  {"timeout", AV_REPLY_TIMEOUT}};
  // reply_code starts as AV_REPLY_OTHER, and the table can only overwrite it. For example, "busy"
  // gives AV_REPLY_BUSY, while an unknown "cancel" stays OTHER and is logged. The texts are
  // distinct, so at most one entry matches even without a break.
  session->reply_code = AV_REPLY_OTHER;
  for (const auto& r : kReplies) {
    if (strcmp(reply, r.text) == 0) session->reply_code = r.code;
  }
  if (session->reply_code == AV_REPLY_OTHER) IOT_LOGW(kSrc, "Unknown reply_type: %s, treating as hangup", reply);
  if (!required_string(params, "caller_id", session->caller_id, sizeof session->caller_id,
                       "Missing or invalid caller_id")) {
    return -1;
  }
  if (!string_member(params, callee_key)) {
    IOT_LOGE(kSrc, "Missing or invalid %s", callee_key);
    return -1;
  }
  // The value was just checked to be a string, so this copy always receives text.
  copy_text(session->callee_id, sizeof session->callee_id, string_member(params, callee_key));
  // The cloud-side user id is optional here and lands in user_id. When it is absent, user_id keeps
  // its earlier content.
  optional_string(params, "callee_zeva_user_id", session->user_id, sizeof session->user_id);
  if (!read_av_type(params, session, true)) return -1;
  if (const char* quality = string_member(params, "video_quality")) IOT_LOGI(kSrc, "video_quality: %s", quality);
  return read_channel_list(params, session) && read_room_info(params, session) ? 0 : -1;
}

// kind fixes both the required version ("2.0" for voip, "1.0" otherwise) and which signal texts
// are recognised. Only the session id, the token and signal_code are written; the session type is
// not.
int parse_call_notify_signaling(const cJSON* root, const char* method, session_info* session) {
  if (!root || !method || !session) return -1;
  enum { VOIP, DEVICE, APP } kind;
  const char* expected;
  if (strcmp(method, "voip_notify_signal") == 0) {
    kind = VOIP;
    expected = "2.0";
  } else if (strcmp(method, "device_call_notify_signal") == 0) {
    kind = DEVICE;
    expected = "1.0";
  } else if (strcmp(method, "app_call_notify_signal") == 0) {
    kind = APP;
    expected = "1.0";
  } else {
    IOT_LOGE(kSrc, "Unsupported call notify method: %s", method);
    return -1;
  }
  if (!check_version(root, method, expected)) return -1;
  // The client token is optional in a notify. When it is absent, any token already in the record
  // is kept.
  optional_string(root, "clientToken", session->client_token, sizeof session->client_token);
  const cJSON* params = params_object(root, "Missing or invalid params");
  if (!params || !required_string(params, "session_id", session->session_id, sizeof session->session_id,
                                  "Missing or invalid session_id")) {
    return -1;
  }
  const char* signal = string_member(params, "signal_type");
  if (!signal) {
    IOT_LOGE(kSrc, "Missing or invalid signal_type");
    return -1;
  }
  if (const char* reason = string_member(params, "reason")) IOT_LOGI(kSrc, "%s reason: %s", method, reason);
  // Any signal not matched below stays AV_SIGNAL_ABORT.
  int code = AV_SIGNAL_ABORT;
  // An app notify recognises only "hangup" and "app_hangup" (both become HANGUP); an "answer" from
  // the app gives ABORT. "timeout" becomes TIMEOUT only for voip, so a device "timeout" gives
  // ABORT.
  if (kind == APP) {
    if (strcmp(signal, "hangup") == 0 || strcmp(signal, "app_hangup") == 0) code = AV_SIGNAL_HANGUP;
  } else if (strcmp(signal, "hangup") == 0) {
    code = AV_SIGNAL_HANGUP;
  } else if (strcmp(signal, "answer") == 0) {
    code = AV_SIGNAL_ANSWER;
  } else if (strcmp(signal, "decline") == 0) {
    code = AV_SIGNAL_DECLINE;
  } else if (strcmp(signal, "timeout") == 0 && kind == VOIP) {
    code = AV_SIGNAL_TIMEOUT;
  }
  session->signal_code = code;
  return 0;
}

// Only the method and its version are required. After them, the params object is the only other
// required part.
int parse_call_error_signaling(const cJSON* root, const char* method, call_error_info* error) {
  if (!root || !method || !error) return -1;
  const char* expected = nullptr;
  if (strcmp(method, "voip_error") == 0) {
    expected = "2.0";
  } else if (strcmp(method, "device_call_error") == 0) {
    expected = "1.0";
  } else {
    IOT_LOGE(kSrc, "Unsupported method: %s", method);
    return -1;
  }
  if (!check_version(root, method, expected)) return -1;
  const cJSON* params = params_object(root, "Missing or invalid 'params' object");
  if (!params) return -1;
  /* The error is reported even when it names no session or gives no text. */
  if (const char* id = string_member(params, "session_id")) {
    copy_text(error->session_id, sizeof error->session_id, id);
  } else {
    IOT_LOGW(kSrc, "Missing or invalid 'session_id' in params");
  }
  // A missing error_code is only warned about, so error_code keeps whatever value the caller left
  // there.
  const cJSON* code = member(params, "error_code");
  if (cJSON_IsNumber(code)) {
    error->error_code = number_to_int(code);
  } else {
    IOT_LOGW(kSrc, "Missing or invalid 'error_code' in params");
  }
  if (const char* msg = string_member(params, "error_msg")) {
    copy_text(error->error_msg, sizeof error->error_msg, msg);
  } else {
    IOT_LOGW(kSrc, "Missing or invalid 'error_msg' in params");
  }
  // retry_after and related_method are optional and leave their fields unchanged when absent.
  const cJSON* retry = member(params, "retry_after");
  if (cJSON_IsNumber(retry)) error->retry_after = number_to_int(retry);
  optional_string(params, "related_method", error->related_method, sizeof error->related_method);
  return 0;
}

int parse_ptz_command_signaling(const cJSON* root, ptz_command_item* items, int* count) {
  if (!root || !items || !count) return -1;
  // capacity is the smaller of the caller's array size and 15. *count is reset before anything can
  // fail, so every failure reports zero commands. A zero or negative *count makes the loop stop at
  // its first element.
  int capacity = *count < AV_MAX_PTZ_COMMANDS ? *count : AV_MAX_PTZ_COMMANDS;
  *count = 0;
  const cJSON* params = params_object(root, "Missing or invalid params object");
  if (!params) return -1;
  const cJSON* list = member(params, "cmdList");
  if (!cJSON_IsArray(list)) {
    IOT_LOGE(kSrc, "Missing or invalid cmdLIst array in params");
    return -1;
  }
  static const char* const kCommands[] = {"ptz_up",      "ptz_down",     "ptz_left", "ptz_right",
                                          "ptz_zoom_in", "ptz_zoom_out", "ptz_stop"};
  // index starts at -1 and is incremented first, so it counts every element, invalid ones
  // included. Elements past position 14 are never looked at, even when earlier ones were skipped.
  // For example, with *count 5, at most five valid commands are taken from the first fifteen
  // elements.
  int index = -1;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    ++index;
    if (index >= AV_MAX_PTZ_COMMANDS || *count >= capacity) break;
    if (!cJSON_IsObject(item)) {
      IOT_LOGW(kSrc, "Invalid item at index %d", index);
      continue;
    }
    const cJSON* channel = member(item, "channel_id");
    if (!cJSON_IsNumber(channel)) {
      IOT_LOGW(kSrc, "Missing or invalid channel_id at index %d", index);
      continue;
    }
    const char* cmd = string_member(item, "cmd");
    if (!cmd) {
      IOT_LOGW(kSrc, "Missing or invalid cmd at index %d", index);
      continue;
    }
    int code = -1;
    for (int c = 0; c < static_cast<int>(sizeof kCommands / sizeof kCommands[0]); ++c) {
      // The command code is the text's position in kCommands: "ptz_left" gives 2 and "ptz_stop"
      // gives 6.
      if (strcmp(cmd, kCommands[c]) == 0) code = c;
    }
    if (code < 0) {
      IOT_LOGW(kSrc, "Unknown cmd: %s at index %d", cmd, index);
      continue;
    }
    const cJSON* speed = member(item, "speed");
    // A slot is taken only after every required member has passed its check, so skipped elements
    // use no slot.
    ptz_command_item& out = items[(*count)++];
    out.channel_id = number_to_int(channel);
    out.cmd = code;
    // Speed defaults to 2 when absent or not a number.
    out.speed = cJSON_IsNumber(speed) ? number_to_int(speed) : 2;
  }
  return 0;
}

int parse_switch_video_quality_signaling(const cJSON* root, int* channel_id, int* video_quality) {
  if (!root || !channel_id || !video_quality) return -1;
  const cJSON* params = params_object(root, "Missing or invalid 'params' object");
  if (!params) return -1;
  const cJSON* channel = member(params, "channel_id");
  if (!cJSON_IsNumber(channel)) {
    IOT_LOGE(kSrc, "Missing or invalid 'channel_id' in params");
    return -1;
  }
  const char* quality = string_member(params, "video_quality");
  if (!quality) {
    IOT_LOGE(kSrc, "Missing or invalid 'video_quality' in params");
    return -1;
  }
  // The outputs are written only after both members have passed their checks, so a failed parse
  // leaves the caller's values unchanged.
  if (strcmp(quality, "HD") == 0) {
    *video_quality = AV_VIDEO_QUALITY_HD;
  } else if (strcmp(quality, "SD") == 0) {
    *video_quality = AV_VIDEO_QUALITY_SD;
  } else {
    IOT_LOGE(kSrc, "Unknown video_quality value: %s, expected HD or SD", quality);
    return -1;
  }
  *channel_id = number_to_int(channel);
  return 0;
}

int parse_get_voip_user_list_reply_signaling(const cJSON* root, voip_user_list_reply* reply) {
  if (!root || !reply) return -1;
  if (!required_string(root, "clientToken", reply->client_token, sizeof reply->client_token,
                       "Missing or invalid clientToken")) {
    return -1;
  }
  optional_string(root, "status", reply->status, sizeof reply->status);
  const cJSON* code = member(root, "code");
  // A missing or non-numeric code leaves reply->code as the caller set it, which on a zeroed
  // record passes as success.
  if (cJSON_IsNumber(code)) reply->code = number_to_int(code);
  if (reply->code != 0) {
    IOT_LOGE(kSrc, "failed: code=%d, status=%s", reply->code, reply->status);
    return -1;
  }
  const cJSON* params = params_object(root, "Missing or invalid params");
  if (!params) return -1;
  const cJSON* total = member(params, "totalCount");
  if (cJSON_IsNumber(total)) reply->total_count = number_to_int(total);
  const cJSON* list = member(params, "authorizedUserList");
  if (!cJSON_IsArray(list)) {
    IOT_LOGE(kSrc, "Missing or invalid authorizedUserList");
    return -1;
  }
  // The array is sized by the element count, and only valid entries take a slot. So user_count
  // ends up at most that count. An empty list succeeds with users left null and user_count 0.
  int size = cJSON_GetArraySize(list);
  if (size == 0) return 0;
  reply->users = static_cast<voip_user*>(HAL_Malloc(sizeof(voip_user) * static_cast<size_t>(size)));
  if (!reply->users) {
    IOT_LOGE(kSrc, "alloc voip user list failed");
    return -1;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsObject(item)) continue;
    const char* open_id = string_member(item, "OpenId");
    if (!open_id || !*open_id) {
      IOT_LOGW(kSrc, "entry without OpenId");
      continue;
    }
    // Each slot is zeroed before it is filled because HAL_Malloc memory is not initialized.
    // Optional members that are absent then stay "".
    voip_user& user = reply->users[reply->user_count++];
    memset(&user, 0, sizeof user);
    copy_text(user.open_id, sizeof user.open_id, open_id);
    optional_string(item, "NickName", user.nick_name, sizeof user.nick_name);
    optional_string(item, "HeadUrl", user.head_url, sizeof user.head_url);
    optional_string(item, "MiniAppName", user.mini_app_name, sizeof user.mini_app_name);
    optional_string(item, "MiniAppId", user.mini_app_id, sizeof user.mini_app_id);
    optional_string(item, "ModelId", user.model_id, sizeof user.model_id);
  }
  return 0;
}
