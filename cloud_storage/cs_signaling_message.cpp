/*
 * Builds the four request messages and reads the cloud's down messages, all as cJSON trees. A
 * request is made in two steps: cs_signaling_build_params turns a typed record into a "params"
 * object, then cs_signaling_build_request wraps it with method, token and timestamp, prints it and
 * takes ownership of the object. A down message is parsed once into a cs_down_message that owns
 * the tree. The code, plans, buckets and plan-change readers then look into that tree and copy
 * what they need into fixed caller-supplied structs, so none of their results point into the tree
 * after cs_down_message_free.
 */
#include "cloud_storage/cs_signaling_message.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/iot_json.h"
#include "core/iot_logger.h"

namespace {

// Source tag of every log line written here.
const char* const kSrc = "cs_signaling";

/* Domain of the object storage service, for buckets given by name and
 * region instead of a ready-made "storageDomain". */
const char* const kVaultServiceDomain = "vaultstorage.com";

// Indexed directly by the CS_REQ_* value, so the order must match that enum: index 0 is the plans
// request and index 3 the segment report.
const char* const kMethods[] = {"getVodCloudStorageStatus", "createVodUpload", "vodEventReport",
                                "vodCloudStorageReport"};

/* Adds a 64-bit integer as its decimal digits, so it stays exact. */
bool add_int(cJSON* obj, const char* key, long long v) {
  // 24 bytes hold the longest 64-bit value, "-9223372036854775808" (20 characters), plus the
  // terminator. A raw item keeps every digit, whereas a double would lose precision above 2^53.
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%lld", v);
  return cJSON_AddRawToObject(obj, key, digits) != nullptr;
}

// Unsigned form of add_int, used for sizes and durations; 18446744073709551615 is 20 digits, so
// the buffer fits.
bool add_uint(cJSON* obj, const char* key, unsigned long long v) {
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%llu", v);
  return cJSON_AddRawToObject(obj, key, digits) != nullptr;
}

// Fills an event report's params. Each member is added only while every earlier one succeeded, so
// a false result means the object is left partly filled and the caller deletes it.
bool build_event(cJSON* p, const cs_event_report* e) {
  char event_id[48];
  // Event ids go out as text wrapped in a fixed prefix and suffix. For example, id 7 gives
  // "_sys_id7_data", and at most 10 digits fit easily in 48 bytes.
  std::snprintf(event_id, sizeof(event_id), "_sys_id%u_data", e->event_id);
  // Channel 0 leaves "channelID" out entirely rather than sending 0.
  bool ok = (e->channel_id == 0 || add_int(p, "channelID", e->channel_id)) &&
            cJSON_AddStringToObject(p, "eventId", event_id) && add_int(p, "eventStartTime", e->start_s);
  // An end time of 0 or less means the event is still open, so no end is sent.
  if (ok && e->end_s > 0) ok = add_int(p, "eventEndTime", e->end_s);
  if (ok && e->thumbnail) ok = cJSON_AddStringToObject(p, "thumbnail", e->thumbnail) != nullptr;
  if (ok && e->picture_size != 0) {
    // Kilobytes with two decimals, the hundredths rounded half up in integers
    // (exact, and no maths library in the process for it).
    const uint64_t hundredths = e->picture_size / 1024 * 100 + (e->picture_size % 1024 * 100 + 512) / 1024;
    ok = cJSON_AddNumberToObject(p, "imageSizeKB", (double)hundredths / 100.0) != nullptr;
  }
  if (ok && e->data) ok = cJSON_AddStringToObject(p, "data", e->data) != nullptr;
  if (ok && e->is_static) ok = cJSON_AddTrueToObject(p, "isStaticEvent") != nullptr;
  return ok;
}

bool build_segment(cJSON* p, const cs_segment_report* s) {
  // Unlike the event report, every member is always sent. A null name or session key becomes "",
  // and the final flag is the string "true" or "false", not a JSON boolean.
  return (s->channel_id == 0 || add_int(p, "channelID", s->channel_id)) && add_int(p, "startTime", s->start_s) &&
         add_int(p, "endTime", s->end_s) && add_uint(p, "durationMs", s->duration_ms) &&
         cJSON_AddStringToObject(p, "uploadStatus", s->success ? "success" : "failed") &&
         cJSON_AddStringToObject(p, "segmentName", s->segment_name ? s->segment_name : "") &&
         cJSON_AddStringToObject(p, "isFinalSegment", s->is_final ? "true" : "false") &&
         cJSON_AddStringToObject(p, "sessionKey", s->session_key ? s->session_key : "") &&
         add_uint(p, "segmentSize", s->size);
}

/* Copies a string member into a fixed field, cut to fit; "" otherwise. */
void copy_string(char* out, size_t size, const cJSON* obj, const char* key) {
  // A missing key or a non-string value gives "". snprintf cuts long text to size-1 bytes and
  // still terminates it.
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  std::snprintf(out, size, "%s", cJSON_IsString(item) ? item->valuestring : "");
}

/* Splits a media object path into its folder (up to and including the last
 * '/') and the file name without extension. */
void split_media_path(const char* path, cs_bucket_info* info) {
  // The split happens at the last '/' only. For example, "a/b/clip.mp4" gives the prefix "a/b/"
  // and the base "clip", and a path without any '/' gives an empty prefix.
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  std::snprintf(info->path_prefix, sizeof(info->path_prefix), "%.*s", (int)(name - path), path);
  // A path ending in '/' has no file name, so file_base stays "" and parse_credential marks the
  // entry invalid.
  if (*name == '\0') {
    IOT_LOGW(kSrc, "video bucket path has no file name: %s", path);
    return;
  }
  const char* dot = std::strrchr(name, '.');
  // Only the last dot counts: "x.tar.gz" gives "x.tar". A name whose only dot is its first
  // character, such as ".hidden", is kept whole.
  size_t n = dot && dot != name ? (size_t)(dot - name) : std::strlen(name);
  std::snprintf(info->file_base, sizeof(info->file_base), "%.*s", (int)n, name);
}

void parse_credential(const cJSON* c, cs_bucket_entry* e) {
  // Zeroing first gives type 0 (unknown), empty texts and expire_s 0 for anything the credential
  // lacks, so any field left unset fails the validity check at the end.
  std::memset(e, 0, sizeof(*e));
  cs_bucket_info* info = &e->info;
  const cJSON* secret_type = cJSON_GetObjectItemCaseSensitive(c, "secretType");
  if (cJSON_IsNumber(secret_type)) {
    /* Compared as a double: a huge or fractional number from the cloud is
     * simply an unknown type, never a conversion out of range. */
    const double t = secret_type->valuedouble;
    // secretType 0, 1 and 2 map to the media, event-image and image buckets. Any other value keeps
    // type 0.
    if (t == 0) e->type = CS_BUCKET_MEDIA;
    else if (t == 1) e->type = CS_BUCKET_EVENT_IMAGE;
    else if (t == 2) e->type = CS_BUCKET_IMAGE;
  }
  copy_string(info->secret_id, sizeof(info->secret_id), c, "secretId");
  copy_string(info->secret_key, sizeof(info->secret_key), c, "secretKey");
  copy_string(info->security_token, sizeof(info->security_token), c, "token");

  // Every type except media, unknown included, reads "imageStoragePath". For an unknown type that
  // path is only logged.
  const char* path_key = e->type == CS_BUCKET_MEDIA ? "mediaStoragePath" : "imageStoragePath";
  const cJSON* path_item = cJSON_GetObjectItemCaseSensitive(c, path_key);
  const char* path = cJSON_IsString(path_item) ? path_item->valuestring : "";
  if (*path != '\0') {
    if (e->type == CS_BUCKET_MEDIA) {
      split_media_path(path, info);
    } else if (e->type == CS_BUCKET_EVENT_IMAGE || e->type == CS_BUCKET_IMAGE) {
      std::snprintf(info->path_prefix, sizeof(info->path_prefix), "%s", path);
    } else {
      IOT_LOGW(kSrc, "unknown bucket type: %d, path: %s", (int)e->type, path);
    }
  }

  const cJSON* domain = cJSON_GetObjectItemCaseSensitive(c, "storageDomain");
  const cJSON* bucket = cJSON_GetObjectItemCaseSensitive(c, "storageBucket");
  const cJSON* region = cJSON_GetObjectItemCaseSensitive(c, "storageRegion");
  // A non-empty "storageDomain" wins. Only when it is absent or empty is the host built from
  // bucket and region as "<bucket>.vault.<region>." followed by the service domain.
  if (cJSON_IsString(domain) && domain->valuestring[0] != '\0') {
    std::snprintf(info->endpoint, sizeof(info->endpoint), "https://%s", domain->valuestring);
  } else if (cJSON_IsString(bucket) && cJSON_IsString(region)) {
    std::snprintf(info->endpoint, sizeof(info->endpoint), "https://%s.vault.%s.%s", bucket->valuestring,
                  region->valuestring, kVaultServiceDomain);
  }

  const cJSON* tag = cJSON_GetObjectItemCaseSensitive(c, "thumbnailExpireTag");
  if (tag) {
    // The tag is stored as printed JSON text of whatever type it has, the form cs_vault_tagging
    // later parses. It is dropped if printing fails.
    char* text = cJSON_PrintUnformatted(tag);
    if (text) std::snprintf(info->thumbnail_expire_tag, sizeof(info->thumbnail_expire_tag), "%s", text);
    cJSON_free(text);
  }
  copy_string(info->session_key, sizeof(info->session_key), c, "sessionKey");
  iot_json_read_int64(cJSON_GetObjectItemCaseSensitive(c, "expiredTime"), &e->expire_s);

  // valid is set only when all of these hold: a positive expiry, non-empty id, key, token,
  // endpoint and session key, and, for media buckets, a file base.
  e->valid = e->expire_s > 0 && info->secret_id[0] && info->secret_key[0] && info->security_token[0] &&
             info->endpoint[0] && info->session_key[0] && (e->type != CS_BUCKET_MEDIA || info->file_base[0]);
}

/* "params"."data" of a reply when it is an array. */
const cJSON* reply_data(const cs_down_message* m) {
  // Returns null when params, data or the array is missing, so the readers then yield 0 entries.
  if (!m || !m->root) return nullptr;
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(m->root, "params");
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(params, "data");
  return cJSON_IsArray(data) ? data : nullptr;
}

}  // namespace

const char* cs_signaling_method_name(int type) {
  // Range check before indexing kMethods; any other value gives "unknown" instead of reading out
  // of bounds.
  return type >= CS_REQ_PLANS && type <= CS_REQ_SEGMENT ? kMethods[type] : "unknown";
}

void cs_signaling_make_token(char* out, size_t size, uint16_t tag, uint32_t id, uint64_t ntp_ms) {
  // For example, tag 0x1a, id 5 and 1000 ms give "cs-001a-5-1000". The tag is zero-padded to four
  // hex digits.
  std::snprintf(out, size, "cs-%04x-%u-%llu", tag, id, (unsigned long long)ntp_ms);
}

cJSON* cs_signaling_build_params(const cs_request_params* params) {
  if (!params) return nullptr;
  // Report types need their record; a null one gives null instead of a dereference.
  if ((params->type == CS_REQ_EVENT && !params->event) || (params->type == CS_REQ_SEGMENT && !params->segment))
    return nullptr;
  if (params->type < CS_REQ_PLANS || params->type > CS_REQ_SEGMENT) return nullptr;
  cJSON* p = cJSON_CreateObject();
  if (!p) return nullptr;
  bool ok = false;
  switch (params->type) {
    case CS_REQ_PLANS:
      // Plans ask for every channel, so "channelIds" is sent as an empty array.
      ok = cJSON_AddTrueToObject(p, "fetchAllChannels") && cJSON_AddArrayToObject(p, "channelIds");
      break;
    case CS_REQ_BUCKET: {
      cJSON* ids = cJSON_AddArrayToObject(p, "channelIds");
      cJSON* id = cJSON_CreateNumber(params->channel_id);
      // Adding to the array hands id over to it. On any failure id is deleted here, because
      // nothing owns it yet.
      ok = ids && id && cJSON_AddItemToArray(ids, id);
      if (!ok) cJSON_Delete(id);
      // 7 is CS_BUCKET_MEDIA|CS_BUCKET_EVENT_IMAGE|CS_BUCKET_IMAGE, so only the three bucket bits
      // are sent.
      ok = ok && cJSON_AddNumberToObject(p, "uploadOption", params->upload_option & 7);
      break;
    }
    case CS_REQ_EVENT: ok = build_event(p, params->event); break;
    case CS_REQ_SEGMENT: ok = build_segment(p, params->segment); break;
  }
  if (!ok) {
    cJSON_Delete(p);
    return nullptr;
  }
  return p;
}

int cs_signaling_build_request(int type, const char* token, int64_t timestamp_s, cJSON* params, std::string* out) {
  // params is deleted even on bad arguments, as the ownership rule requires.
  if (!token || !params || !out || type < CS_REQ_PLANS || type > CS_REQ_SEGMENT) {
    cJSON_Delete(params);
    return -1;
  }
  cJSON* root = cJSON_CreateObject();
  bool ok = root && cJSON_AddStringToObject(root, "method", kMethods[type]) &&
            cJSON_AddStringToObject(root, "clientToken", token) && add_int(root, "timestamp", timestamp_s);
  /* Until it is attached, params is still ours to delete. */
  if (ok && cJSON_AddItemToObject(root, "params", params)) {
    // root now owns params, so the cJSON_Delete below becomes a no-op instead of a double free.
    params = nullptr;
  } else {
    ok = false;
  }
  cJSON_Delete(params);
  char* text = ok ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  // -2 covers both a failed root or member allocation and a failed print.
  if (!text) return -2;
  int ret = 0;
  try {
    out->assign(text);
  } catch (const std::bad_alloc&) {
    // The string may fail to grow. text is still freed below either way.
    ret = -2;
  }
  cJSON_free(text);
  return ret;
}

int cs_down_message_parse(const char* data, size_t length, cs_down_message* out) {
  if (!out) return -1;
  // The outputs are cleared before parsing, so on every failure path the caller holds no tree and
  // can call free safely.
  out->root = nullptr;
  out->client_token = nullptr;
  cJSON* root = iot_json_parse_exact(data, length);
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    return -1;
  }
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "clientToken");
  if (!cJSON_IsString(token)) {
    cJSON_Delete(root);
    return -2;
  }
  out->root = root;
  // Points into root: valid only until cs_down_message_free.
  out->client_token = token->valuestring;
  return 0;
}

void cs_down_message_free(cs_down_message* m) {
  if (!m) return;
  cJSON_Delete(m->root);
  m->root = nullptr;
  m->client_token = nullptr;
}

int cs_down_message_code(const cs_down_message* m) {
  if (!m || !m->root) return 0;
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(m->root, "code");
  // Falls back to "data"."code" only when the top-level code is absent or not a number.
  if (!cJSON_IsNumber(code)) code = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(m->root, "data"), "code");
  int64_t v = 0;
  // A message with no numeric code at either place counts as success (0).
  if (!iot_json_read_int64(code, &v)) return 0;
  /* A code outside int would wrap to anything, 0 included: keep it a failure. */
  if (v > INT32_MAX || v < INT32_MIN) return -1;
  return (int)v;
}

uint8_t cs_down_message_plans(const cs_down_message* m, cs_plan_entry* out) {
  const cJSON* data = reply_data(m);
  if (!data || !out) return 0;
  uint8_t n = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, data) {
    // Entries past the eighth are dropped silently.
    if (n >= CS_MAX_PLAN_ENTRIES) break;
    const cJSON* channel = cJSON_GetObjectItemCaseSensitive(item, "channelId");
    if (!cJSON_IsObject(item) || !cJSON_IsNumber(channel)) continue;
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(item, "status");
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(item, "type");
    const cJSON* image = cJSON_GetObjectItemCaseSensitive(item, "imageStatus");
    cs_plan_entry& e = out[n++];
    e.channel_id = (uint8_t)channel->valueint;
    // Status 0 means no video plan whatever "type" says. Otherwise type 1 is full time, type 2 is
    // event, any other number is none, and a missing type is unknown.
    if (cJSON_IsNumber(status) && status->valuedouble == 0) {
      e.video_plan_type = CS_PLAN_NONE;
    } else if (!cJSON_IsNumber(type)) {
      e.video_plan_type = CS_PLAN_UNKNOWN;
    } else {
      e.video_plan_type = type->valuedouble == 1 ? CS_PLAN_FULLTIME : type->valuedouble == 2 ? CS_PLAN_EVENT : CS_PLAN_NONE;
    }
    e.picture_plan = cJSON_IsNumber(image) && image->valuedouble == 1 ? 1 : 0;
  }
  return n;
}

uint8_t cs_down_message_buckets(const cs_down_message* m, cs_bucket_entry* out) {
  const cJSON* data = reply_data(m);
  if (!data || !out) return 0;
  uint8_t n = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, data) {
    const cJSON* credentials = cJSON_GetObjectItemCaseSensitive(item, "credentials");
    if (!cJSON_IsObject(item) || !cJSON_IsArray(credentials)) continue;
    const cJSON* c = nullptr;
    cJSON_ArrayForEach(c, credentials) {
      // return rather than break, so that it also ends the outer loop over items once the fourth
      // entry is filled.
      if (n >= CS_MAX_BUCKET_ENTRIES) return n;
      // A non-object credential is skipped without taking a slot. An object always takes one,
      // valid or not.
      if (cJSON_IsObject(c)) parse_credential(c, &out[n++]);
    }
  }
  return n;
}

int cs_down_message_plan_change(const cs_down_message* m, cs_plan_change* out) {
  if (!m || !m->root || !out) return -3;
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(m->root, "method");
  if (!cJSON_IsString(method)) return -1;
  if (std::strcmp(method->valuestring, "cloudStorageChange") != 0) return -2;
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(m->root, "params");
  const cJSON* channel = cJSON_GetObjectItemCaseSensitive(params, "channelId");
  const cJSON* package = cJSON_GetObjectItemCaseSensitive(params, "packageType");
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(params, "status");
  if (!cJSON_IsObject(params) || !cJSON_IsNumber(channel) || !cJSON_IsString(package) || !cJSON_IsNumber(status))
    return -3;
  // out is cleared only after all checks pass, so error returns leave it untouched, and type stays
  // 0 unless it is set below.
  std::memset(out, 0, sizeof(*out));
  out->channel_id = (uint8_t)channel->valueint;
  std::snprintf(out->package_type, sizeof(out->package_type), "%s", package->valuestring);
  out->status = status->valueint;
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(params, "type");
  // "type" is read only for a nonzero status; with status 0 it stays 0.
  if (out->status != 0 && cJSON_IsNumber(type)) out->type = type->valueint;
  copy_string(out->reason, sizeof(out->reason), params, "reason");
  return 0;
}
