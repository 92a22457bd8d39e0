/*
 * Builders of the device's call and monitoring messages, and the identifiers
 * they carry.
 */
#include "av/av_signaling_creator.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/iot_logger.h"
#include "data_model/data_model_common.h"

namespace {

// Tag passed to every log call in this file.
const char* const kSrc = "av_signaling_creator";

/* The members every message opens with, in this order: "version" (when
 * given), "method", "clientToken", "timestamp" and "seq" (when with_seq).
 * Null (logged) when the root cannot be made. */
cJSON* open_message(const char* version, const char* method, const char* token, uint64_t timestamp_s,
                    bool with_seq) {
  cJSON* root = cJSON_CreateObject();
  if (!root) {
    IOT_LOGE(kSrc, "Failed to create JSON root object");
    return nullptr;
  }
  // The && chain stops at the first member that fails, because each cJSON_Add* call returns a null
  // pointer on failure. A null version leaves out the "version" member, which the contacts query
  // relies on. A null token is written as an empty string, and "seq" is always 0.
  bool ok = (!version || cJSON_AddStringToObject(root, "version", version)) &&
            cJSON_AddStringToObject(root, "method", method) &&
            cJSON_AddStringToObject(root, "clientToken", token ? token : "") &&
            data_model_add_uint64(root, "timestamp", timestamp_s) &&
            (!with_seq || cJSON_AddNumberToObject(root, "seq", 0));
  if (!ok) {
    IOT_LOGE(kSrc, "Failed to create JSON root object");
    // The half-built root is deleted here, so the caller only ever sees null, whether the object
    // or one of its members failed.
    cJSON_Delete(root);
    return nullptr;
  }
  return root;
}

// Null on failure. The root still belongs to the caller: each builder folds this null into its ok
// flag, and finish then deletes the root.
cJSON* add_params(cJSON* root) {
  cJSON* params = cJSON_AddObjectToObject(root, "params");
  if (!params) IOT_LOGE(kSrc, "Failed to create JSON params object");
  return params;
}

/* Prints root into buffer and frees it; ok false means a member could not
 * be added, which fails the message the same way. */
int finish(cJSON* root, bool ok, char* buffer, size_t size) {
  // If a member failed, printing is skipped and the result is -1. In every case the root is
  // deleted here, so builders never free it themselves. A nonzero result from
  // data_model_print_json also covers a buffer that is too small.
  int rc = ok ? data_model_print_json(root, buffer, size) : -1;
  cJSON_Delete(root);
  if (rc != 0) IOT_LOGE(kSrc, "Failed to serialize JSON or buffer too small");
  return rc;
}

// Callers pass a literal platform: "rtos" for device calls and "linux" for VoIP calls. A null
// sdk_version is written as an empty string.
bool add_device_info(cJSON* params, const char* sdk_version, const char* platform) {
  cJSON* info = cJSON_AddObjectToObject(params, "device_info");
  return info && cJSON_AddStringToObject(info, "sdk_version", sdk_version ? sdk_version : "") &&
         cJSON_AddStringToObject(info, "platform", platform);
}

/* "custom_message" of a device call: "requester" and "user_args" from the
 * custom message when it is a JSON object holding them as non-empty
 * strings, and the whole text as "user_data". */
bool add_device_custom_message(cJSON* params, const char* text) {
  cJSON* custom = cJSON_AddObjectToObject(params, "custom_message");
  if (!custom) return false;
  // If the text is not JSON, parsed is null and cJSON_IsObject fails. Both fields then fall back
  // to "", while user_data still gets the raw text.
  cJSON* parsed = cJSON_Parse(text);
  auto field = [&](const char* key) {
    const cJSON* item = cJSON_IsObject(parsed) ? cJSON_GetObjectItemCaseSensitive(parsed, key) : nullptr;
    // Example: {"requester":"a","user_args":""} gives requester "a" and user_args "", because an
    // empty or non-string value counts as absent.
    return cJSON_IsString(item) && item->valuestring[0] ? item->valuestring : "";
  };
  bool ok = cJSON_AddStringToObject(custom, "requester", field("requester")) &&
            cJSON_AddStringToObject(custom, "user_args", field("user_args")) &&
            cJSON_AddStringToObject(custom, "user_data", text);
  // Deleting parsed is only done after the adds, because cJSON_AddStringToObject copies the field
  // strings it is given.
  cJSON_Delete(parsed);
  return ok;
}

/* Splits user_id at its "/" into up to three parts; a part of 128
 * characters or more is left empty, its length tells. */
void split_user_id(const char* user_id, char parts[3][AV_TEXT_SIZE], int lengths[3]) {
  // Example: "p1/dev1" gives parts "p1" and "dev1" with lengths 2 and 4, and the third entry keeps
  // the caller's zeros. "m/k/o" fills all three parts.
  int part = 0;
  const char* start = user_id;
  for (const char* p = user_id;; ++p) {
    if (*p == '/' || *p == '\0') {
      // The length is stored even when the text is too long to copy, so the builders can reject
      // that part by its length.
      lengths[part] = static_cast<int>(p - start);
      if (lengths[part] < AV_TEXT_SIZE) snprintf(parts[part], AV_TEXT_SIZE, "%.*s", lengths[part], start);
      // Stopping at part 2 keeps the writes inside the three slots, even if more slashes follow.
      if (*p == '\0' || part == 2) break;
      ++part;
      start = p + 1;
    }
  }
}

int build_device_call(const char parts[3][AV_TEXT_SIZE], const int lengths[3], const av_call_options* options,
                      const av_call_context* context, char* buffer, size_t size) {
  // A device call needs a non-empty product part and device part, each shorter than AV_TEXT_SIZE.
  if (lengths[0] < 1 || lengths[0] >= AV_TEXT_SIZE) {
    IOT_LOGE(kSrc, "Invalid callee_product_id length: %d", lengths[0]);
    return -1;
  }
  if (lengths[1] < 1 || lengths[1] >= AV_TEXT_SIZE) {
    IOT_LOGE(kSrc, "Invalid callee_device_name length: %d", lengths[1]);
    return -1;
  }
  // Device calls use version 1.0 and carry no seq.
  cJSON* root = open_message("1.0", "device_call", context->client_token, context->timestamp_s, false);
  if (!root) return -1;
  cJSON* params = add_params(root);
  bool ok = params && cJSON_AddStringToObject(params, "session_id", context->session_id) &&
            cJSON_AddStringToObject(params, "callee_product_id", parts[0]) &&
            cJSON_AddStringToObject(params, "callee_device_name", parts[1]) &&
            cJSON_AddStringToObject(params, "av_type",
                                    options->media_content == AV_MEDIA_CONTENT_AUDIO ? "audio" : "video") &&
            add_device_info(params, context->sdk_version, "rtos") &&
            add_device_custom_message(params, options->custom_message);
  return finish(root, ok, buffer, size);
}

int build_voip_call(const char parts[3][AV_TEXT_SIZE], const int lengths[3], const av_call_options* options,
                    const av_call_context* context, char* buffer, size_t size) {
  if (lengths[0] < 1 || lengths[0] >= AV_TEXT_SIZE) {
    IOT_LOGE(kSrc, "Invalid modelId length");
    return -1;
  }
  if (lengths[1] < 1 || lengths[1] >= AV_TEXT_SIZE) {
    IOT_LOGE(kSrc, "Invalid kpaAppId length");
    return -1;
  }
  // The open id part may be empty: "m/k/" passes and sends an empty open_id.
  if (lengths[2] >= AV_TEXT_SIZE) {
    IOT_LOGE(kSrc, "Invalid callee_id:%.127s", parts[0]);
    return -1;
  }
  int width = context->video_width;
  int height = context->video_height;
  int larger = width > height ? width : height;
  // The larger side picks a bucket. Example: 640x360 gives 640, 480x272 gives 480, and a missing
  // size (0x0) gives 320.
  int fixed_length = larger < 321 ? 320 : larger < 481 ? 480 : 640;
  // The product is taken in long long so width*100 cannot overflow int. Example: 640x480 gives 133
  // and 360x640 gives 56. If either side is missing, the ratio is 75.
  long long ratio = width > 0 && height > 0 ? static_cast<long long>(width) * 100 / height : 75;
  // The frame rate is clamped to 1..15. A value of 0 or below becomes 8, and 30 becomes 15.
  int fps = context->video_fps <= 0 ? 8 : context->video_fps > 15 ? 15 : context->video_fps;
  // Video covers both the video-only and the audio-video content. It selects call_mode 3 instead
  // of 0.
  bool video = options->media_content == AV_MEDIA_CONTENT_VIDEO ||
               options->media_content == AV_MEDIA_CONTENT_AUDIO_VIDEO;

  // VoIP calls use version 2.0 and carry a seq member.
  cJSON* root = open_message("2.0", "voip_call", context->client_token, context->timestamp_s, true);
  if (!root) return -1;
  cJSON* params = add_params(root);
  bool ok = params && cJSON_AddStringToObject(params, "session_id", context->session_id) &&
            cJSON_AddStringToObject(params, "product_id", context->product_id) &&
            cJSON_AddStringToObject(params, "device_name", context->device_name) &&
            cJSON_AddStringToObject(params, "open_id", parts[2]) &&
            cJSON_AddStringToObject(params, "model_id", parts[0]) &&
            cJSON_AddStringToObject(params, "kpa_appId", parts[1]) &&
            cJSON_AddStringToObject(params, "rid", context->rid ? context->rid : "") &&
            cJSON_AddNumberToObject(params, "call_mode", video ? 3 : 0) &&
            cJSON_AddNumberToObject(params, "video_codec", context->video_codec) &&
            cJSON_AddNumberToObject(params, "kpa_flavor", context->kpa_flavor) &&
            cJSON_AddNumberToObject(params, "encode_video_fixed_length", fixed_length) &&
            cJSON_AddNumberToObject(params, "encode_video_rotation", context->video_rotation == 0 ? 1 : 2) &&
            cJSON_AddNumberToObject(params, "encode_video_ratio", static_cast<double>(ratio)) &&
            cJSON_AddNumberToObject(params, "encode_video_maxfps", fps) &&
            add_device_info(params, context->sdk_version, "linux") &&
            cJSON_AddStringToObject(params, "custom_message", options->custom_message);
  return finish(root, ok, buffer, size);
}

/* Accept or reject: the reply of an app call or the signal of a device call. */
int build_answer(const session_info* session, uint64_t timestamp_s, const char* answer, char* buffer, size_t size) {
  if (!session || !buffer) return -1;
  // Only app calls and device calls can be answered. Any other session type fails before a root is
  // made.
  bool app = session->session_type == SESSION_TYPE_APP_CALL;
  if (!app && session->session_type != SESSION_TYPE_DEVICE_CALL) {
    IOT_LOGE(kSrc, "unsupported session_type: %d", session->session_type);
    return -1;
  }
  cJSON* root = open_message("1.0", app ? "app_call_reply" : "device_call_signal", session->client_token,
                             timestamp_s, false);
  if (!root) return -1;
  cJSON* params = add_params(root);
  // An app-call reply repeats session_id as call_id and names the answer reply_type. A device call
  // names it signal_type instead. The != nullptr makes both branches yield bool.
  bool ok = params && cJSON_AddStringToObject(params, "session_id", session->session_id) &&
            (app ? cJSON_AddStringToObject(params, "call_id", session->session_id) &&
                       cJSON_AddStringToObject(params, "reply_type", answer)
                 : cJSON_AddStringToObject(params, "signal_type", answer) != nullptr);
  return finish(root, ok, buffer, size);
}

}  // namespace

void av_generate_client_token(char* buffer, size_t size) { data_model_generate_client_token(buffer, size); }

void av_make_session_id(char* buffer, size_t size, const char* product_id, const char* device_name,
                        uint64_t timestamp_s, uint16_t random) {
  // Example: product "P", device "D", timestamp 1700 and random 0x2a give "P_D_1700_002a". A null
  // name becomes an empty field, and snprintf truncates to size.
  if (!buffer || size == 0) return;
  snprintf(buffer, size, "%s_%s_%llu_%04x", product_id ? product_id : "", device_name ? device_name : "",
           static_cast<unsigned long long>(timestamp_s), static_cast<unsigned>(random));
}

int av_count_user_id_separators(const char* user_id) {
  int n = 0;
  // A null user_id counts zero separators.
  for (const char* p = user_id; p && *p; ++p) n += *p == '/';
  return n;
}

const char* get_openid_by_userid(const char* user_id) {
  if (!user_id) return nullptr;
  const char* first = strchr(user_id, '/');
  const char* second = first ? strchr(first + 1, '/') : nullptr;
  // Example: "m/k/o" gives "o". A user id with fewer than two slashes, such as "p/d", is returned
  // whole.
  return second ? second + 1 : user_id;
}

// Codes 1..4 map to 0..3, so 3 gives 2. Any other code gives 1.
int av_iot_to_zeva_codec(int audio_codec) { return audio_codec >= 1 && audio_codec <= 4 ? audio_codec - 1 : 1; }

int create_call_signaling(const char* callee_user_id, const av_call_options* options, const av_call_context* context,
                          char* buffer, size_t size) {
  if (!callee_user_id || !options || !context || !buffer) return -1;
  int separators = av_count_user_id_separators(callee_user_id);
  // One separator selects a device call and two select a VoIP call. Any other count is rejected
  // before splitting.
  if (separators != 1 && separators != 2) {
    IOT_LOGE(kSrc, "Invalid callee_id:%s", callee_user_id);
    return -1;
  }
  // The context's product_id and device_name are required for both kinds of call, even though only
  // the VoIP message writes them.
  if (!context->product_id || !*context->product_id || !context->device_name || !*context->device_name) {
    IOT_LOGE(kSrc, "Failed to get product_id or device_name");
    return -1;
  }
  // The arrays are zero-filled so that a part which is absent or too long reads as an empty
  // string.
  char parts[3][AV_TEXT_SIZE] = {};
  int lengths[3] = {};
  split_user_id(callee_user_id, parts, lengths);
  return separators == 1 ? build_device_call(parts, lengths, options, context, buffer, size)
                         : build_voip_call(parts, lengths, options, context, buffer, size);
}

int create_hangup_signaling(const session_info* session, uint64_t timestamp_s, char* buffer, size_t size) {
  if (!session || !buffer || size == 0) return AV_SIGNALING_ERR_INVALID;
  const char* version;
  const char* method;
  int duration_ms;
  switch (session->session_type) {
    case SESSION_TYPE_VOIP_CALL:
      // Each session type has its own method, version and duration_ms. The duration is a constant
      // per type.
      version = "2.0", method = "voip_signal", duration_ms = 12000;
      break;
    case SESSION_TYPE_APP_CALL:
      version = "1.0", method = "app_call_signal", duration_ms = 35000;
      break;
    case SESSION_TYPE_DEVICE_CALL:
      version = "1.0", method = "device_call_signal", duration_ms = 120000;
      break;
    default:
      IOT_LOGE(kSrc, "unsupported session_type: %d", session->session_type);
      return AV_SIGNALING_ERR_UNSUPPORTED;
  }
  // Only VoIP hangups open with a seq member.
  bool voip = session->session_type == SESSION_TYPE_VOIP_CALL;
  cJSON* root = open_message(version, method, session->client_token, timestamp_s, voip);
  if (!root) return -1;
  cJSON* params = add_params(root);
  bool ok = params && cJSON_AddStringToObject(params, "session_id", session->session_id) &&
            (session->session_type != SESSION_TYPE_APP_CALL ||
             cJSON_AddStringToObject(params, "call_id", session->session_id)) &&
            cJSON_AddStringToObject(params, "signal_type", "hangup") &&
            cJSON_AddStringToObject(params, "reason", "user_manual") &&
            cJSON_AddNumberToObject(params, "duration_ms", duration_ms) &&
            cJSON_AddNumberToObject(params, "error_code", 0);
  return finish(root, ok, buffer, size);
}

int create_accept_signaling(const session_info* session, uint64_t timestamp_s, char* buffer, size_t size) {
  return build_answer(session, timestamp_s, "accept", buffer, size);
}

int create_reject_signaling(const session_info* session, uint64_t timestamp_s, char* buffer, size_t size) {
  return build_answer(session, timestamp_s, "reject", buffer, size);
}

uint64_t av_cursor_offset(const char* cursor) {
  // A null or empty cursor means offset 0 and logs no warning.
  if (!cursor || !*cursor) return 0;
  char* end = nullptr;
  errno = 0;
  long long offset = strtoll(cursor, &end, 10);
  // errno catches overflow, *end rejects trailing text, and negative values are refused. Example:
  // "20" gives 20, while "20x" gives 0 with a warning.
  if (errno != 0 || *end != '\0' || offset < 0) {
    IOT_LOGW(kSrc, "invalid cursor '%s', use offset 0", cursor);
    return 0;
  }
  return static_cast<uint64_t>(offset);
}

int create_get_contacts_signaling(const char* cursor, unsigned limit, const char* client_token, uint64_t timestamp_s,
                                  char* buffer, size_t size) {
  if (!buffer) return -1;
  uint64_t offset = av_cursor_offset(cursor);
  // This query has no version member, so a null version is passed.
  cJSON* root = open_message(nullptr, "get_authorized_voip_user_list", client_token, timestamp_s, false);
  if (!root) return -1;
  cJSON* params = add_params(root);
  // The offset goes through data_model_add_uint64, just like the timestamp, while limit is a plain
  // number.
  bool ok = params && data_model_add_uint64(params, "offset", offset) &&
            cJSON_AddNumberToObject(params, "limit", limit);
  return finish(root, ok, buffer, size);
}

int create_voip_call_reply_ack_signaling(const session_info* reply, uint64_t timestamp_s, char* buffer, size_t size) {
  if (!reply || !buffer) return -1;
  // The acknowledgement uses version 2.0 with seq. It always reports code 0 and "success".
  cJSON* root = open_message("2.0", "voip_call_reply_ack", reply->client_token, timestamp_s, true);
  if (!root) return -1;
  cJSON* params = add_params(root);
  bool ok = params && cJSON_AddStringToObject(params, "session_id", reply->session_id) &&
            cJSON_AddNumberToObject(params, "code", 0) &&
            cJSON_AddStringToObject(params, "zeva_enter_room_result", "success");
  return finish(root, ok, buffer, size);
}
