// libFuzzer target for the AI talk room-message parser and the start reply
// parser: any bytes either fail or give a record whose texts are terminated
// inside the record's scratch area, and whose state and error codes are
// among those the session expects.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "aitalk/aitalk_messages.h"

namespace {

void check_in_scratch(const aitalk_message& m, const char* text) {
  if (!text || text < m.scratch || text >= m.scratch + sizeof m.scratch) abort();
  if (strnlen(text, static_cast<size_t>(m.scratch + sizeof m.scratch - text)) ==
      static_cast<size_t>(m.scratch + sizeof m.scratch - text)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static aitalk_message m;
  int rc = aitalk_parse_message("robot", data, size, &m);
  if (rc != 0 && m.kind != AITALK_MESSAGE_NONE) abort();
  switch (m.kind) {
    case AITALK_MESSAGE_NONE:
      break;
    case AITALK_MESSAGE_TEXT:
      for (const char* t : {m.u.text.text, m.u.text.start_time, m.u.text.end_time, m.u.text.round_id}) {
        check_in_scratch(m, t);
      }
      if (strlen(m.u.text.text) != m.u.text.length) abort();
      break;
    case AITALK_MESSAGE_STATE:
      if (m.u.state.state < 1 || m.u.state.state > 5) abort();
      check_in_scratch(m, m.u.state.round_id);
      break;
    case AITALK_MESSAGE_CALL:
      check_in_scratch(m, m.u.call.user_id);
      check_in_scratch(m, m.u.call.user_name);
      break;
    case AITALK_MESSAGE_METRIC:
      check_in_scratch(m, m.u.metric.metric);
      check_in_scratch(m, m.u.metric.round_id);
      break;
    case AITALK_MESSAGE_ERROR:
      if (m.u.error.code != -1 && m.u.error.code != -206 && m.u.error.code != -207 && m.u.error.code != -208) abort();
      check_in_scratch(m, m.u.error.message);
      check_in_scratch(m, m.u.error.round_id);
      break;
    default:
      abort();
  }

  /* The same bytes as an MQTT reply. */
  cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
  if (root) {
    aitalk_start_reply reply;
    if (aitalk_parse_start_reply(root, &reply) == 0 && (!reply.room_id[0] || !reply.sdk_app_id)) abort();
    const char* id = nullptr;
    const char* name = nullptr;
    aitalk_parse_user_call(root, &id, &name);
    cJSON_Delete(root);
  }
  return 0;
}
