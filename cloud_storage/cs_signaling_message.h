/*
 * Cloud storage signaling messages: the JSON the device exchanges with the
 * cloud's storage service on "$camstream/up/service/<product>/<device>" and
 * "$camstream/down/service/<product>/<device>".
 *
 * Up: four requests ("getVodCloudStorageStatus", "createVodUpload",
 * "vodEventReport", "vodCloudStorageReport"), each one object with "method",
 * "clientToken", "timestamp" and "params". Down: replies, matched to their
 * request by "clientToken", and server pushes ("cloudStorageChange").
 *
 * Pure: builders and parsers take and return values only (no I/O, no clock,
 * no process state), so they are table-tested and fuzzed directly. The few
 * parser findings worth a warning are logged where they are found. Any
 * thread.
 */
#ifndef CLOUD_STORAGE_CS_SIGNALING_MESSAGE_H
#define CLOUD_STORAGE_CS_SIGNALING_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <cjson/cJSON.h>

/* Request types, in the order of their methods. */
enum { CS_REQ_PLANS = 0, CS_REQ_BUCKET = 1, CS_REQ_EVENT = 2, CS_REQ_SEGMENT = 3 };

/* Plan types of a channel. */
enum {
  CS_PLAN_UNKNOWN = 0,   /* not known (yet) */
  CS_PLAN_NONE = 1,      /* no video plan and no picture plan */
  CS_PLAN_FULLTIME = 2,  /* continuous recording */
  CS_PLAN_EVENT = 3,     /* recording around events */
  CS_PLAN_IMAGE_ONLY = 4 /* no video plan, picture plan active */
};

/* Bucket types, also the bits of a bucket request's upload option. */
enum { CS_BUCKET_MEDIA = 1, CS_BUCKET_EVENT_IMAGE = 2, CS_BUCKET_IMAGE = 4 };

/* Most plan entries a plans reply yields; most bucket entries a bucket reply
 * yields. */
#define CS_MAX_PLAN_ENTRIES 8
#define CS_MAX_BUCKET_ENTRIES 4

typedef struct cs_plan_entry {
  uint8_t channel_id;
  uint32_t video_plan_type; /* CS_PLAN_UNKNOWN, _NONE, _FULLTIME or _EVENT */
  uint8_t picture_plan;     /* 1: picture plan active */
} cs_plan_entry;

/* Temporary credentials and paths for uploads to one bucket. Texts are
 * NUL-terminated and cut to their field. */
typedef struct cs_bucket_info {
  char secret_id[128];
  char secret_key[128];
  char security_token[1536];
  char path_prefix[128]; /* object path up to and including its last '/' */
  char file_base[64];    /* media buckets: file name without extension */
  char endpoint[256];    /* "https://host" */
  char session_key[1024];
  char thumbnail_expire_tag[256]; /* JSON text of the picture tag */
} cs_bucket_info;

typedef struct cs_bucket_entry {
  uint32_t type; /* CS_BUCKET_*, 0 unknown */
  cs_bucket_info info;
  int64_t expire_s; /* NTP seconds */
  uint8_t valid;    /* 1: complete enough to upload with */
} cs_bucket_entry;

/* Input of an event report. */
typedef struct cs_event_report {
  uint8_t channel_id;
  uint32_t event_id;
  int64_t start_s;
  int64_t end_s;          /* 0: still open */
  const char* thumbnail;  /* object path, or null */
  uint64_t picture_size;  /* bytes; 0: none */
  const char* data;       /* or null */
  uint8_t is_static;      /* 1: snapshot event */
} cs_event_report;

/* Input of a segment report; name and session key are required. */
typedef struct cs_segment_report {
  uint8_t channel_id;
  int64_t start_s;
  int64_t end_s;
  uint64_t size;        /* bytes */
  uint32_t duration_ms;
  uint8_t success;
  uint8_t is_final;
  const char* segment_name;
  const char* session_key;
} cs_segment_report;

/* The parameters of one request, by type: plans need none, bucket requests
 * channel_id and upload_option, reports their record. */
typedef struct cs_request_params {
  int type; /* CS_REQ_* */
  uint8_t channel_id;
  int upload_option;
  const cs_event_report* event;
  const cs_segment_report* segment;
} cs_request_params;

/* A plan change announced by the cloud. */
typedef struct cs_plan_change {
  uint8_t channel_id;
  char package_type[32]; /* "video" or "image" when valid */
  int status;
  int type;              /* 0 unless status is nonzero and "type" is given */
  char reason[128];
} cs_plan_change;

/* Method name of a request type; "unknown" for others. */
const char* cs_signaling_method_name(int type);

/* Client token "cs-%04x-%u-%llu" (instance tag, id, NTP ms) into out. */
void cs_signaling_make_token(char* out, size_t size, uint16_t tag, uint32_t id, uint64_t ntp_ms);

/* The "params" object of a request, or null for a missing record, an
 * unknown type or without memory. The caller deletes it. */
cJSON* cs_signaling_build_params(const cs_request_params* params);

/* The whole request (unformatted) into *out, taking ownership of params
 * (deleted in every case). 0, or -1 for bad arguments, -2 without memory. */
int cs_signaling_build_request(int type, const char* token, int64_t timestamp_s, cJSON* params, std::string* out);

/* ---- down messages ---- */

/* A parsed down message; owns its tree. */
typedef struct cs_down_message {
  cJSON* root;
  const char* client_token; /* inside root */
} cs_down_message;

/* Parses length bytes. 0; -1 not a JSON object (or no memory); -2 no string
 * "clientToken". On failure nothing is held. */
int cs_down_message_parse(const char* data, size_t length, cs_down_message* out);
/* Releases the tree; null and repeated calls are fine. */
void cs_down_message_free(cs_down_message* m);

/* Error code of a reply: the number "code" at the top level, else
 * "data"."code"; 0 when neither is a number. */
int cs_down_message_code(const cs_down_message* m);

/* Plan entries of a plans reply into out (room for CS_MAX_PLAN_ENTRIES);
 * returns how many. */
uint8_t cs_down_message_plans(const cs_down_message* m, cs_plan_entry* out);

/* Bucket entries of a bucket reply into out (room for
 * CS_MAX_BUCKET_ENTRIES); returns how many. */
uint8_t cs_down_message_buckets(const cs_down_message* m, cs_bucket_entry* out);

/* Reads a server push. 0 for a "cloudStorageChange" with the required
 * members (package type not checked); -1 no string "method"; -2 another
 * method; -3 "params" or a required member missing. */
int cs_down_message_plan_change(const cs_down_message* m, cs_plan_change* out);

#endif /* CLOUD_STORAGE_CS_SIGNALING_MESSAGE_H */
