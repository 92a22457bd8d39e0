// libFuzzer target for the parsers of the cloud's call and monitoring
// messages. Every input that parses as JSON goes through every parser (the
// method member only picks the variant a parser expects), so each parser
// sees every shape; the records must stay terminated and within their
// bounds, and the room lists must free cleanly.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "av/av_signaling_parser.h"

namespace {

// Aborts when no terminator lies within size bytes; strnlen returns size when it finds none, so
// with size 4 and "abcd" it returns 4 and 4 >= 4 aborts.
void check_text(const char* text, size_t size) {
  if (strnlen(text, size) >= size) abort();
}

// Every text field must be terminated, and each room in the linked list must point back at this
// session and hold observer_id -1 and room_id 0.
void check_session(const session_info& s) {
  for (const char* t : {s.caller_id, s.caller_avatar, s.caller_nickname, s.callee_id, s.user_id, s.session_id,
                        s.client_token}) {
    check_text(t, AV_TEXT_SIZE);
  }
  for (const room_channel* r = s.rooms; r; r = r->next) {
    if (r->session != &s || r->observer_id != -1 || r->room_id != 0) abort();
    check_text(r->str_room_id, sizeof r->str_room_id);
    check_text(r->private_map_key, sizeof r->private_map_key);
    check_text(r->user_id, sizeof r->user_id);
    check_text(r->user_sig, sizeof r->user_sig);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
  if (!root) return 0;
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, "method");
  const char* method = cJSON_IsString(m) ? m->valuestring : "";

  // Value-initialized so the texts start empty and rooms is null, since check_session reads every
  // field even when the parser returns early.
  session_info s{};
  parse_pull_stream_signaling(root, &s);
  check_session(s);
  session_info_free_rooms(&s);

  static const char* const kInvites[] = {"app_call_invite", "device_call_invite"};
  static const char* const kReplies[] = {"voip_call_reply", "device_call_reply"};
  static const char* const kNotifies[] = {"voip_notify_signal", "device_call_notify_signal",
                                          "app_call_notify_signal"};
  static const char* const kErrors[] = {"voip_error", "device_call_error"};
  for (const char* name : kInvites) {
    // Reset before each parse so each check sees only the rooms of the current parser, and so no
    // freed list is walked again.
    s = session_info{};
    parse_call_invite_signaling(root, name, &s);
    check_session(s);
    session_info_free_rooms(&s);
  }
  for (const char* name : kReplies) {
    s = session_info{};
    parse_call_reply_signaling(root, name, &s);
    check_session(s);
    session_info_free_rooms(&s);
  }
  for (const char* name : kNotifies) {
    s = session_info{};
    parse_call_notify_signaling(root, name, &s);
    check_session(s);
    // Notify parsers must leave rooms null, which is why nothing is freed on this path.
    if (s.rooms) abort();
  }
  for (const char* name : kErrors) {
    call_error_info e{};
    parse_call_error_signaling(root, name, &e);
    check_text(e.session_id, sizeof e.session_id);
    check_text(e.error_msg, sizeof e.error_msg);
    check_text(e.related_method, sizeof e.related_method);
  }
  /* The message's own method as well, known or not. */
  s = session_info{};
  // method is "" when the member is absent or not a string.
  parse_call_invite_signaling(root, method, &s);
  session_info_free_rooms(&s);

  ptz_command_item items[AV_MAX_PTZ_COMMANDS];
  // count goes in as the capacity of items; on success it must come back between 0 and
  // AV_MAX_PTZ_COMMANDS.
  int count = AV_MAX_PTZ_COMMANDS;
  if (parse_ptz_command_signaling(root, items, &count) == 0 && (count < 0 || count > AV_MAX_PTZ_COMMANDS)) abort();
  for (int i = 0; i < count; ++i) {
    if (items[i].cmd < AV_PTZ_UP || items[i].cmd > AV_PTZ_STOP) abort();
  }

  int channel = 0;
  int quality = 0;
  if (parse_switch_video_quality_signaling(root, &channel, &quality) == 0 && quality != AV_VIDEO_QUALITY_HD &&
      quality != AV_VIDEO_QUALITY_SD) {
    abort();
  }

  // Zeroed so the free after the block runs safely whether or not parsing succeeded.
  voip_user_list_reply reply{};
  if (parse_get_voip_user_list_reply_signaling(root, &reply) == 0) {
    for (int i = 0; i < reply.user_count; ++i) {
      // Each listed user must carry a non-empty open_id.
      if (!reply.users[i].open_id[0]) abort();
      check_text(reply.users[i].model_id, AV_TEXT_SIZE);
    }
  }
  voip_user_list_reply_free(&reply);
  cJSON_Delete(root);
  return 0;
}
