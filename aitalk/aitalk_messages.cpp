/*
 * AI talk message formats and conversation contacts.
 */
#include "aitalk/aitalk_messages.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "core/iot_logger.h"
#include "data_model/data_model_common.h"
#include "zr_hal.h"

namespace {

// Log source tag for every message this file writes.
const char* const kSrc = "aitalk_signaling";

// Exact-case member lookup; the cJSON getters used with it yield null or false for a null object,
// so chained lookups on absent members need no checks.
const cJSON* member(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

/* The string member key, or null. */
const char* aitalk_json_get_cstr(const cJSON* object, const char* key) {
  const cJSON* item = member(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

/* Copies the string member key into out (cut to size - 1), "" when absent. */
void aitalk_json_copy_string(const cJSON* object, const char* key, char* out, size_t size) {
  const char* value = aitalk_json_get_cstr(object, key);
  snprintf(out, size, "%s", value ? value : "");
}

/* The number member key as u32 (negative and NaN 0, saturating above). */
uint32_t aitalk_json_copy_u32(const cJSON* object, const char* key) {
  const cJSON* item = member(object, key);
  // Written as !(value > 0) so that zero, negatives and NaN all fail the comparison and give 0;
  // fractions are truncated, so 3.7 becomes 3.
  if (!cJSON_IsNumber(item) || !(item->valuedouble > 0)) return 0;
  return item->valuedouble >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(item->valuedouble);
}

// Consumes root whether or not printing happens; when ok is false or printing fails, the result is
// null.
char* print_and_free(cJSON* root, bool ok) {
  char* text = ok ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  if (!text) return nullptr;
  /* cJSON allocates with malloc; the caller frees with HAL_Free. */
  char* copy = data_model_strdup(text);
  cJSON_free(text);
  return copy;
}

// Adds one audio description under key from config; the start request calls it twice, so upstream
// and downstream always carry the same rate, codec name and frame size.
bool add_audio(cJSON* params, const char* key, const zr_iot_aitalk_config* config) {
  cJSON* audio = cJSON_AddObjectToObject(params, key);
  return audio && cJSON_AddNumberToObject(audio, "sample_rate", config->sample_rate) &&
         cJSON_AddStringToObject(audio, "audio_type", aitalk_audio_codec_name(config->audio_codec)) &&
         cJSON_AddNumberToObject(audio, "frame_size", config->frame_size);
}

/* The application's code for a refused start. */
int map_start_error(int code) {
  // Example: a refusal with code 42901 returns -7; any code not listed, including the -1 that
  // aitalk_parse_start_reply passes for an out-of-range code, returns the default -1.
  switch (code) {
    case 40000:
    case 40001:
      return -202;
    case 40301:
    case 40401:
    case 60001:
      return -204;
    case 40302:
      return -201;
    case 42901:
      return -7;
    case 50000:
    case 50001:
      return -203;
    case 60002:
      return -205;
    default:
      return -1;
  }
}

/* The application's code for an agent error. */
int map_agent_error(const cJSON* code) {
  // A missing or non-number code maps to -1, like any unlisted code.
  if (!cJSON_IsNumber(code)) return -1;
  double c = code->valuedouble;
  // Only these two exact values match; the two ranges below also need a whole number, so 30200.5
  // falls through to -1.
  if (c == 30100 || c == 30102) return -206;
  if (c >= 30200 && c <= 30202 && c == floor(c)) return -208;
  if (c >= 30300 && c <= 30302 && c == floor(c)) return -207;
  return -1;
}

/* Copies a text into the message's scratch area, cut so that the area never
 * overflows; returns the copy ("" once the area is full). */
const char* keep(aitalk_message* out, const char* text, size_t* length = nullptr) {
  // Bytes still free in the scratch area; scratch_used never exceeds its size because each copy
  // takes at most the room left.
  size_t room = sizeof out->scratch - out->scratch_used;
  if (room == 0) return "";
  size_t n = text ? strlen(text) : 0;
  // Keeps one byte for the terminator. Example: with 2040 of 2048 bytes used and a 20-character
  // text, room is 8, so 7 characters are copied and scratch_used reaches 2048; the next keep
  // returns "".
  if (n > room - 1) n = room - 1;
  char* copy = out->scratch + out->scratch_used;
  if (n) memcpy(copy, text, n);
  copy[n] = '\0';
  // Advances past the terminator as well, so the next copy starts after it.
  out->scratch_used += n + 1;
  // length reports the cut length, not the source length, so it always matches the stored copy.
  if (length) *length = n;
  return copy;
}

// Fills out from a parsed object and returns 0 or -1. Types that are not listed return 0 without
// setting a kind, so the caller's AITALK_MESSAGE_NONE stays. A null payload makes every lookup
// fail and the required-field checks return -1.
int parse_object(const char* robot_user_id, const cJSON* root, aitalk_message* out) {
  const cJSON* type = member(root, "type");
  if (!cJSON_IsNumber(type)) return -1;
  const cJSON* payload = member(root, "payload");
  switch (type->valueint) {
    case 10000: {
      const char* text = aitalk_json_get_cstr(payload, "text");
      if (!text) return -1;
      const char* sender = aitalk_json_get_cstr(root, "sender");
      out->kind = AITALK_MESSAGE_TEXT;
      // The text is kept first, so it gets as much scratch room as possible; the times and round
      // id kept after it may be cut or "" when the text fills the area.
      out->u.text.text = keep(out, text, &out->u.text.length);
      out->u.text.start_time = keep(out, aitalk_json_get_cstr(payload, "start_time"));
      out->u.text.end_time = keep(out, aitalk_json_get_cstr(payload, "end_time"));
      out->u.text.round_id = keep(out, aitalk_json_get_cstr(payload, "roundid"));
      out->u.text.end = cJSON_IsTrue(member(payload, "end"));
      // False when either id is absent, so with a null robot_user_id no text counts as the
      // agent's.
      out->u.text.from_robot = sender && robot_user_id && strcmp(sender, robot_user_id) == 0;
      return 0;
    }
    case 10001: {
      const cJSON* state = member(payload, "state");
      if (!cJSON_IsNumber(state)) return -1;
      double s = state->valuedouble;
      // A number state that is outside 1..5 or not whole is ignored: 0 is returned with the kind
      // still NONE.
      if (!(s >= 1 && s <= 5 && s == floor(s))) return 0;
      const cJSON* ts = member(payload, "timestamp");
      double t = cJSON_IsNumber(ts) ? ts->valuedouble : 0;
      out->kind = AITALK_MESSAGE_STATE;
      out->u.state.state = static_cast<int>(s);
      // A missing, zero, negative or NaN timestamp gives 0; values at or above the largest uint64
      // saturate instead of overflowing the conversion; fractions are truncated.
      out->u.state.timestamp = !(t > 0) ? 0 : t >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(t);
      out->u.state.round_id = keep(out, aitalk_json_get_cstr(payload, "roundid"));
      return 0;
    }
    case 10002: {
      const char* kind = aitalk_json_get_cstr(payload, "type");
      const char* user_id = aitalk_json_get_cstr(payload, "user_id");
      const char* user_name = aitalk_json_get_cstr(payload, "user_name");
      // Only a "user-call" request that carries both ids is accepted; any other payload type is
      // -1.
      if (!kind || strcmp(kind, "user-call") != 0 || !user_id || !user_name) return -1;
      out->kind = AITALK_MESSAGE_CALL;
      out->u.call.user_id = keep(out, user_id);
      out->u.call.user_name = keep(out, user_name);
      return 0;
    }
    case 10020: {
      const char* metric = aitalk_json_get_cstr(payload, "metric");
      const cJSON* value = member(payload, "value");
      if (!metric || !cJSON_IsNumber(value)) return -1;
      out->kind = AITALK_MESSAGE_METRIC;
      out->u.metric.metric = keep(out, metric);
      out->u.metric.value = value->valuedouble;
      // The round id sits in the nested "tag" object; without a tag it is kept as "".
      out->u.metric.round_id = keep(out, aitalk_json_get_cstr(member(payload, "tag"), "roundid"));
      return 0;
    }
    // No field is required: a missing tag gives code -1 and empty message and round id.
    case 10030: {
      const cJSON* tag = member(payload, "tag");
      out->kind = AITALK_MESSAGE_ERROR;
      out->u.error.code = map_agent_error(member(tag, "code"));
      out->u.error.message = keep(out, aitalk_json_get_cstr(tag, "message"), &out->u.error.length);
      out->u.error.round_id = keep(out, aitalk_json_get_cstr(tag, "roundid"));
      return 0;
    }
    default:
      return 0;
  }
}

/* The members both device messages open with, up to the payload's "id". */
cJSON* open_room_message(int type, const char* sender, const char* receiver, const char* id, cJSON** payload) {
  // Builds type, sender, a one-element receiver array, and a payload object holding id; on success
  // *payload points into the returned root, which the caller owns.
  cJSON* root = cJSON_CreateObject();
  if (!root) return nullptr;
  cJSON* receivers = nullptr;
  bool ok = cJSON_AddNumberToObject(root, "type", type) && cJSON_AddStringToObject(root, "sender", sender) &&
            (receivers = cJSON_AddArrayToObject(root, "receiver")) &&
            cJSON_AddItemToArray(receivers, cJSON_CreateString(receiver)) &&
            (*payload = cJSON_AddObjectToObject(root, "payload")) && cJSON_AddStringToObject(*payload, "id", id);
  // Any failed step deletes the partial tree, so the caller only ever gets a complete prefix or
  // null.
  if (!ok) {
    cJSON_Delete(root);
    return nullptr;
  }
  return root;
}

// Consumes root in both paths. A failed build gives -2; otherwise the result is
// data_model_print_json's.
int print_room_message(cJSON* root, bool ok, char* out, size_t out_size) {
  if (!ok) {
    cJSON_Delete(root);
    return -2;
  }
  int rc = data_model_print_json(root, out, out_size);
  cJSON_Delete(root);
  return rc;
}

}  // namespace

// The contact starts with one reference owned by the caller.
aitalk_contact* aitalk_contact_alloc(const char* user_id, const char* user_name, const char* avatar_url) {
  auto* contact = static_cast<aitalk_contact*>(HAL_Malloc(sizeof(aitalk_contact)));
  if (!contact) return nullptr;
  contact->ref_count = 1;
  contact->user_id = data_model_strdup(user_id);
  contact->user_name = data_model_strdup(user_name);
  contact->avatar_url = data_model_strdup(avatar_url);
  // A copy counts as failed only when its source was non-null, so null inputs stay null fields
  // without failing the allocation.
  if ((user_id && !contact->user_id) || (user_name && !contact->user_name) || (avatar_url && !contact->avatar_url)) {
    // Releases the single reference, which frees whatever copies were made.
    aitalk_contact_unref(contact);
    return nullptr;
  }
  return contact;
}

aitalk_contact* aitalk_contact_ref(aitalk_contact* contact) {
  if (contact) HAL_AtomicIncLong(&contact->ref_count);
  return contact;
}

void aitalk_contact_unref(aitalk_contact* contact) {
  // Only the call whose decrement leaves the count at zero frees the contact and its three texts.
  if (!contact || HAL_AtomicDecLong(&contact->ref_count) != 0) return;
  HAL_Free(contact->user_id);
  HAL_Free(contact->user_name);
  HAL_Free(contact->avatar_url);
  HAL_Free(contact);
}

aitalk_contact_list* convert_contact_list(const zr_iot_contact_s* contacts, uint32_t count) {
  if (!contacts) return nullptr;
  auto* list = static_cast<aitalk_contact_list*>(HAL_Malloc(sizeof(aitalk_contact_list)));
  if (!list) return nullptr;
  list->ref_count = 1;
  list->count = 0;
  // A zero count gives an empty, non-null list with no items array.
  list->items = count ? static_cast<aitalk_contact**>(HAL_Malloc(sizeof(aitalk_contact*) * count)) : nullptr;
  if (count && !list->items) {
    HAL_Free(list);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    aitalk_contact* c = aitalk_contact_alloc(contacts[i].user_id, contacts[i].user_name, contacts[i].avatar_url);
    if (!c) {
      // count holds only the contacts made so far, so the unref releases exactly those, then the
      // array and the list.
      aitalk_contact_list_unref(list);
      return nullptr;
    }
    // count grows only after each successful allocation, which keeps items[0..count) valid at
    // every point.
    list->items[list->count++] = c;
  }
  return list;
}

aitalk_contact_list* aitalk_contact_list_ref(aitalk_contact_list* list) {
  if (list) HAL_AtomicIncLong(&list->ref_count);
  return list;
}

void aitalk_contact_list_unref(aitalk_contact_list* list) {
  if (!list || HAL_AtomicDecLong(&list->ref_count) != 0) return;
  for (uint32_t i = 0; i < list->count; ++i) aitalk_contact_unref(list->items[i]);
  HAL_Free(list->items);
  HAL_Free(list);
}

uint32_t aitalk_contact_list_to_array(const aitalk_contact_list* list, zr_iot_contact_s* out, uint32_t max) {
  if (!list || !out) return 0;
  // Copies min(count, max) entries; example: a list of 5 with max 3 writes 3 and returns 3.
  uint32_t n = list->count < max ? list->count : max;
  for (uint32_t i = 0; i < n; ++i) {
    // The entries share the contacts' texts instead of copying them.
    out[i].user_id = list->items[i]->user_id;
    out[i].user_name = list->items[i]->user_name;
    out[i].avatar_url = list->items[i]->avatar_url;
  }
  return n;
}

const char* aitalk_channel_name(void) { return "zeva"; }

const char* aitalk_audio_codec_name(uint32_t codec) {
  static const char* const kNames[] = {"pcm", "aac", "opus", "g722"};
  // Codec 1 maps to index 0 and 4 to index 3; 0 and anything above 4 give "unknown".
  return codec >= 1 && codec <= 4 ? kNames[codec - 1] : "unknown";
}

// 2, 3 and 4 become 1, 2 and 3; 1 (PCM) and every other value give 0.
int aitalk_iot_to_zeva_codec(uint32_t codec) { return codec >= 2 && codec <= 4 ? static_cast<int>(codec) - 1 : 0; }

char* aitalk_build_start_conversation(const zr_iot_aitalk_config* config, const zr_iot_contact_s* contacts,
                                      uint32_t count, uint32_t tick) {
  if (!config) return nullptr;
  cJSON* variables = nullptr;
  // Absent or empty variables send no custom_variables member; text that is present but not JSON
  // fails the whole build.
  if (config->prompt_variables_json && config->prompt_variables_json[0]) {
    variables = cJSON_Parse(config->prompt_variables_json);
    if (!variables) {
      IOT_LOGE(kSrc, "parse prompt variables failed");
      return nullptr;
    }
  }
  char token[48];
  // The client token ends in the tick; "start-conversation-" plus at most 10 digits of a uint32
  // fits the 48-byte buffer.
  snprintf(token, sizeof token, "start-conversation-%u", tick);
  char bot_id[sizeof config->bot_id + 1];
  // bot_id is copied with a precision bound because the config array need not hold a terminator;
  // the local buffer has one extra byte for it.
  snprintf(bot_id, sizeof bot_id, "%.*s", static_cast<int>(sizeof config->bot_id), config->bot_id);
  cJSON* root = cJSON_CreateObject();
  cJSON* params = nullptr;
  // Short-circuits at the first failed addition; a null root skips everything, and params stays
  // null unless its object was added.
  bool ok = root && cJSON_AddStringToObject(root, "method", "start_conversation") &&
            cJSON_AddStringToObject(root, "clientToken", token) &&
            cJSON_AddStringToObject(root, "version", "1.0.0") &&
            (params = cJSON_AddObjectToObject(root, "params")) &&
            cJSON_AddStringToObject(params, "transport", aitalk_channel_name()) &&
            cJSON_AddStringToObject(params, "agent_id", bot_id) && add_audio(params, "upstream", config) &&
            add_audio(params, "downstream", config);
  if (ok && variables) {
    ok = cJSON_AddItemToObject(params, "custom_variables", variables);
    // Once attached, the variables belong to root; clearing the pointer stops the cJSON_Delete
    // below from freeing them a second time.
    if (ok) variables = nullptr;
  }
  if (ok && contacts && count > 0) {
    // The contacts go in one object keyed by user name with the user id as value; two contacts
    // with the same name produce two members with that key.
    cJSON* book = cJSON_AddObjectToObject(params, "lumora_contacts");
    ok = book != nullptr;
    for (uint32_t i = 0; ok && i < count; ++i) {
      const zr_iot_contact_s& c = contacts[i];
      // Entries with a missing or empty name or id are skipped without failing the build.
      if (c.user_name && c.user_name[0] && c.user_id && c.user_id[0]) {
        ok = cJSON_AddStringToObject(book, c.user_name, c.user_id) != nullptr;
      }
    }
  }
  // Frees the parsed variables only when they were not attached to root (null otherwise).
  cJSON_Delete(variables);
  return root ? print_and_free(root, ok) : nullptr;
}

char* aitalk_build_stop_conversation(const char* session_id, const char* reason, uint32_t tick) {
  if (!session_id) return nullptr;
  char token[48];
  snprintf(token, sizeof token, "stop-conversation-%u", tick);
  cJSON* root = cJSON_CreateObject();
  cJSON* params = nullptr;
  bool ok = root && cJSON_AddStringToObject(root, "method", "stop_conversation") &&
            cJSON_AddStringToObject(root, "clientToken", token) &&
            (params = cJSON_AddObjectToObject(root, "params")) &&
            cJSON_AddStringToObject(params, "session_id", session_id) &&
            (!reason || !reason[0] || cJSON_AddStringToObject(params, "reason", reason));
  return root ? print_and_free(root, ok) : nullptr;
}

int aitalk_parse_start_reply(const cJSON* root, aitalk_start_reply* reply) {
  if (!reply) return -1;
  // Zeroing first means every text is "" and sdk_app_id 0 on any early return.
  memset(reply, 0, sizeof *reply);
  const cJSON* params = member(root, "params");
  const cJSON* code = member(params, "code");
  if (!cJSON_IsObject(params) || !cJSON_IsNumber(code)) return -1;
  // The trace id is read before the code so that refusals carry it too.
  aitalk_json_copy_string(params, "trace_id", reply->trace_id, sizeof reply->trace_id);
  if (code->valuedouble != 0) {
    // Codes outside the int range become -1, which map_start_error turns into -1.
    int value = code->valuedouble >= -2147483648.0 && code->valuedouble <= 2147483647.0
                    ? static_cast<int>(code->valuedouble)
                    : -1;
    aitalk_json_copy_string(params, "message", reply->message, sizeof reply->message);
    IOT_LOGE(kSrc, "start conversation failed|code:%d|message:%s|trace_id:%s", value, reply->message,
             reply->trace_id);
    return map_start_error(value);
  }
  aitalk_json_copy_string(params, "session_id", reply->session_id, sizeof reply->session_id);
  aitalk_json_copy_string(params, "task_id", reply->task_id, sizeof reply->task_id);
  aitalk_json_copy_string(params, "region", reply->region, sizeof reply->region);
  aitalk_json_copy_string(params, "room_id", reply->room_id, sizeof reply->room_id);
  reply->sdk_app_id = aitalk_json_copy_u32(params, "sdk_app_id");
  aitalk_json_copy_string(params, "user_id", reply->user_id, sizeof reply->user_id);
  aitalk_json_copy_string(params, "user_sig", reply->user_sig, sizeof reply->user_sig);
  aitalk_json_copy_string(params, "robot_user_id", reply->robot_user_id, sizeof reply->robot_user_id);
  aitalk_json_copy_string(params, "private_map_key", reply->private_map_key, sizeof reply->private_map_key);
  // Only the room id, app id, user id and signature are required; the session, task, region, robot
  // id and map key may be "".
  if (!reply->room_id[0] || !reply->sdk_app_id || !reply->user_id[0] || !reply->user_sig[0]) {
    IOT_LOGE(kSrc, "invalid start conversation reply zeva session info");
    return -1;
  }
  return 0;
}

bool aitalk_parse_user_call(const cJSON* root, const char** user_id, const char** user_name) {
  const cJSON* params = member(root, "params");
  // The returned pointers point into root and are valid only while root lives; each is null when
  // its member is missing or not a string.
  if (!cJSON_IsObject(params) || !user_id || !user_name) return false;
  *user_id = aitalk_json_get_cstr(params, "user_id");
  *user_name = aitalk_json_get_cstr(params, "user_name");
  return true;
}

int aitalk_parse_message(const char* robot_user_id, const void* bytes, size_t size, aitalk_message* out) {
  if (!bytes || size == 0 || !out) return -3;
  // Resetting the kind and the scratch fill before parsing makes each parse start over, so texts
  // from an earlier parse into out are no longer valid.
  out->kind = AITALK_MESSAGE_NONE;
  out->scratch_used = 0;
  // Parsing with the length means bytes need no terminator.
  cJSON* root = cJSON_ParseWithLength(static_cast<const char*>(bytes), size);
  int rc = cJSON_IsObject(root) ? parse_object(robot_user_id, root, out) : -1;
  cJSON_Delete(root);
  // A failed parse never leaves a kind set, whatever parse_object stored.
  if (rc != 0) out->kind = AITALK_MESSAGE_NONE;
  return rc;
}

int aitalk_create_chat_text_message(char* out, size_t out_size, const char* sender, const char* receiver,
                                    const char* id, const char* text, uint64_t timestamp_ms, const char* task_id) {
  // id and task_id may be empty; only sender, receiver and text must be non-empty.
  if (!out || !sender || !receiver || !id || !text || !task_id || !sender[0] || !receiver[0] || !text[0]) return -3;
  cJSON* payload = nullptr;
  // Type 20000 is the chat text; the interrupt below uses 20001 and carries no text.
  cJSON* root = open_room_message(20000, sender, receiver, id, &payload);
  if (!root) return -2;
  bool ok = cJSON_AddStringToObject(payload, "message", text) &&
            data_model_add_uint64(payload, "timestamp", timestamp_ms) &&
            cJSON_AddStringToObject(payload, "taskid", task_id);
  return print_room_message(root, ok, out, out_size);
}

int aitalk_create_interrupt_message(char* out, size_t out_size, const char* sender, const char* receiver,
                                    const char* id, uint64_t timestamp_ms, const char* task_id) {
  if (!out || !sender || !receiver || !id || !task_id || !sender[0] || !receiver[0]) return -3;
  cJSON* payload = nullptr;
  cJSON* root = open_room_message(20001, sender, receiver, id, &payload);
  if (!root) return -2;
  bool ok = data_model_add_uint64(payload, "timestamp", timestamp_ms) &&
            cJSON_AddStringToObject(payload, "taskid", task_id);
  return print_room_message(root, ok, out, out_size);
}
