/*
 * Call and monitoring signaling, the cloud's side: the records a session is
 * made of (session_info and its RTC rooms, room_channel) and the parsers of
 * every message the cloud sends on the "$zeva" and "$voxring" down topics.
 *
 * Pure: no MQTT, no loop, no clock. A parser reads one parsed JSON message
 * and fills a record the caller zeroed; the first problem is logged with its
 * own text and fails the parse (0 parsed, -1 failed). A failed parse may
 * leave the record partly filled, rooms included: the caller frees and drops
 * it. Any thread may parse; a record must not be shared between threads
 * without the owner's care.
 */
#ifndef AV_AV_SIGNALING_PARSER_H
#define AV_AV_SIGNALING_PARSER_H

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zr_iot_av.h"

struct zeva_cloud_handle;
struct nb_message_loop;

/* Text fields of the records: at most 127 characters and the terminator. */
#define AV_TEXT_SIZE 128
/* Room credentials: at most 1023 characters and the terminator. */
#define AV_KEY_SIZE 1024
/* Channel ids a session may carry: 0..31. */
#define AV_MAX_CHANNEL_ID 31
/* Most PTZ commands taken from one message. */
#define AV_MAX_PTZ_COMMANDS 15

/* Session types. */
#define SESSION_TYPE_MONITOR 1
#define SESSION_TYPE_VOIP_CALL 2   /* the device calls a messenger user */
#define SESSION_TYPE_APP_CALL 3    /* an app user calls the device */
#define SESSION_TYPE_DEVICE_CALL 4 /* device to device */

/* Call status of a session. */
#define CALL_STATUS_IDLE 0
#define CALL_STATUS_IN_CALL_AUDIO 1
#define CALL_STATUS_IN_CALL_VIDEO 2
#define CALL_STATUS_CONNECTING 3
#define CALL_STATUS_RINGING 4
#define CALL_STATUS_MONITORING 10

/* Reply codes of a call reply. */
#define AV_REPLY_OTHER 0
#define AV_REPLY_ANSWER 1
#define AV_REPLY_DECLINE 2
#define AV_REPLY_BUSY 3
#define AV_REPLY_TIMEOUT 5

/* Signal codes of a call notify. */
#define AV_SIGNAL_HANGUP 0
#define AV_SIGNAL_ANSWER 1
#define AV_SIGNAL_DECLINE 2
#define AV_SIGNAL_ABORT 4 /* also any signal not listed */
#define AV_SIGNAL_TIMEOUT 5

struct session_info;

/* One RTC room a session uses, as the cloud described it in a "room_info"
 * element, plus the state of the room adapter while the device is in it.
 * Allocate with room_channel_alloc: the record holds atomics and must not be
 * copied or zeroed as bytes. */
struct room_channel {
  /* ---- from the message ---- */
  int16_t channel_id;  /* the AV channel carried; -1 when the cloud's number does not fit */
  uint32_t sdk_app_id; /* RTC application id */
  uint32_t room_id;    /* numeric room id: the cloud sends none, so 0 */
  char str_room_id[AV_TEXT_SIZE];
  char private_map_key[AV_KEY_SIZE];
  char user_id[AV_TEXT_SIZE];
  char user_sig[AV_KEY_SIZE];

  /* ---- room adapter state ---- */
  zeva_cloud_handle* handle = nullptr;
  session_info* session = nullptr; /* owner, while linked */
  int observer_id = -1;            /* av_channel observer, -1 when none */
  av_observer observer{};          /* the session module's callbacks */
  char remote_user_id[AV_TEXT_SIZE];
  nb_message_loop* loop = nullptr; /* the loop that entered the room */
  int64_t enter_start_ms = 0;
  uint32_t check_task_id = 0;   /* pending remote-user check */
  uint32_t cleanup_task_id = 0; /* posted cleanup */
  std::atomic<bool> cleanup_posted{false};
  std::atomic<bool> entering{false};
  std::atomic<bool> error_seen{false};
  std::atomic<bool> remote_seen{false}; /* a remote user entered (set on an engine thread) */
  bool video_encoding_configured = false;

  room_channel* next = nullptr; /* the session's list */
};

/* A new room record with every field empty, or null without memory. */
room_channel* room_channel_alloc(void);
/* Frees the record (and nothing it points to). Null is ignored. */
void room_channel_free(room_channel* room);

/* One call or monitoring session. Plain bytes: a slot is free when it is all
 * zero, and clearing a session zeroes it after its rooms are freed. */
struct session_info {
  int av_type;      /* 1 audio only, 0 audio and video */
  int session_type; /* SESSION_TYPE_* */
  int incoming;     /* 1 when it began with an invitation to the device */
  int call_status;  /* CALL_STATUS_* */
  int reply_code;   /* AV_REPLY_* */
  int signal_code;  /* AV_SIGNAL_* */
  uint32_t timer_id; /* invitation timer, 0 when none */
  char caller_id[AV_TEXT_SIZE];
  char caller_avatar[AV_TEXT_SIZE];
  char caller_nickname[AV_TEXT_SIZE];
  char callee_id[AV_TEXT_SIZE];
  char user_id[AV_TEXT_SIZE];
  char session_id[AV_TEXT_SIZE];
  char client_token[AV_TEXT_SIZE];
  uint32_t channel_set;    /* bit n: channel n */
  room_channel* rooms;     /* owned list, in message order */
};

/* Appends room at the end of the session's list and links it to session. */
void session_info_append_room(session_info* session, room_channel* room);
/* Unlinks room from the session's list (not freed); false when absent. */
bool session_info_remove_room(session_info* session, room_channel* room);
/* Frees every room record of the list and empties it. The rooms must have
 * been left. */
void session_info_free_rooms(session_info* session);
/* Number of rooms of the session. */
size_t session_info_room_count(const session_info* session);

/* An error the cloud reports about a call. */
typedef struct {
  char session_id[AV_TEXT_SIZE];
  int error_code;
  char error_msg[256];
  int retry_after;
  char related_method[AV_TEXT_SIZE];
} call_error_info;

/* One PTZ command. */
typedef struct {
  int channel_id;
  int cmd; /* AV_PTZ_* */
  int speed;
} ptz_command_item;

/* One messenger user allowed to take the device's calls. */
typedef struct {
  char open_id[AV_TEXT_SIZE];
  char nick_name[AV_TEXT_SIZE];
  char head_url[AV_TEXT_SIZE];
  char mini_app_name[AV_TEXT_SIZE];
  char mini_app_id[AV_TEXT_SIZE];
  char model_id[AV_TEXT_SIZE];
} voip_user;

/* A page of the contact list. users is a HAL_Malloc array owned by the
 * record: release with voip_user_list_reply_free. */
typedef struct {
  char client_token[AV_TEXT_SIZE];
  int code;
  char status[AV_TEXT_SIZE];
  int total_count;
  voip_user* users;
  int user_count;
} voip_user_list_reply;

void voip_user_list_reply_free(voip_user_list_reply* reply);

/* "start_pull_stream" / "stop_pull_stream": a monitoring session (type 1). */
int parse_pull_stream_signaling(const cJSON* root, session_info* session);
/* "app_call_invite" (type 3) / "device_call_invite" (type 4). */
int parse_call_invite_signaling(const cJSON* root, const char* method, session_info* session);
/* "voip_call_reply" (type 2) / "device_call_reply" (type 4). */
int parse_call_reply_signaling(const cJSON* root, const char* method, session_info* session);
/* "voip_notify_signal", "device_call_notify_signal", "app_call_notify_signal":
 * fills the session id, the client token and the signal code. */
int parse_call_notify_signaling(const cJSON* root, const char* method, session_info* session);
/* "voip_error" / "device_call_error". */
int parse_call_error_signaling(const cJSON* root, const char* method, call_error_info* error);
/* "ptz_command": up to *count (at most AV_MAX_PTZ_COMMANDS) valid commands
 * into items; *count becomes the number taken. */
int parse_ptz_command_signaling(const cJSON* root, ptz_command_item* items, int* count);
/* "switch_video_quality": the channel and AV_VIDEO_QUALITY_HD or _SD. */
int parse_switch_video_quality_signaling(const cJSON* root, int* channel_id, int* video_quality);
/* "get_authorized_voip_user_list_reply"; a nonzero "code" fails the parse
 * with code and status filled. */
int parse_get_voip_user_list_reply_signaling(const cJSON* root, voip_user_list_reply* reply);

#endif /* AV_AV_SIGNALING_PARSER_H */
