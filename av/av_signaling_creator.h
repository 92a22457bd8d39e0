/*
 * Call and monitoring signaling, the device's side: the topics, identifiers
 * and builders of every message the device sends about calls, plus the pure
 * helpers around them (callee id forms, codec numbers).
 *
 * Pure: no MQTT, no loop and no clock. What changes between calls (the
 * time, the tokens, the device identity and its video settings) comes in as
 * arguments, so every builder is a function of its inputs. Builders write
 * compact JSON with its terminator into buffer and return 0, or -1 when the
 * message cannot be made or does not fit (the buffer is then unusable and
 * nothing must be sent); each failure is logged with its own text. Any
 * thread may call any function.
 */
#ifndef AV_AV_SIGNALING_CREATOR_H
#define AV_AV_SIGNALING_CREATOR_H

#include <stddef.h>
#include <stdint.h>

#include "av/av_signaling_parser.h"
#include "zr_iot_av.h"

/* Topics: product id, then device name. */
#define AV_SERVICE_UP_TOPIC_FORMAT "$zeva/up/service/%s/%s"
#define AV_SERVICE_DOWN_TOPIC_FORMAT "$zeva/down/service/%s/%s"
#define AV_VOXRING_UP_TOPIC_FORMAT "$voxring/up/service/%s/%s"
#define AV_VOXRING_DOWN_TOPIC_FORMAT "$voxring/down/service/%s/%s"

/* Size of the text buffer the session module builds messages in. */
#define AV_SIGNALING_BUFFER_SIZE 8192

/* Results of create_hangup_signaling besides 0 and -1. */
#define AV_SIGNALING_ERR_INVALID (-3)
#define AV_SIGNALING_ERR_UNSUPPORTED (-14)

/* What an outgoing call is built from besides the callee and the options:
 * the device's identity and settings at the time of the call. */
typedef struct {
  const char* product_id;   /* the device's own; required */
  const char* device_name;  /* the device's own; required */
  uint64_t timestamp_s;     /* wall-clock time in whole seconds */
  const char* client_token; /* a fresh token */
  const char* rid;          /* a second fresh token (messenger calls) */
  const char* session_id;   /* a fresh session id (av_make_session_id) */
  const char* sdk_version;
  int video_codec;    /* configured source video codec */
  int kpa_flavor;     /* configured messenger mini-app flavor */
  int video_width;    /* configured video size, rotation in degrees and fps */
  int video_height;
  int video_rotation;
  int video_fps;
} av_call_context;

/* Writes "<global id>-<wall-clock ms>" (at most size - 1 characters). Reads
 * the id generator and the clock; any thread. */
void av_generate_client_token(char* buffer, size_t size);
/* Writes the session id of an outgoing call:
 * "<product>_<device>_<seconds>_<random as 4 hex digits>". */
void av_make_session_id(char* buffer, size_t size, const char* product_id, const char* device_name,
                        uint64_t timestamp_s, uint16_t random);
/* Number of "/" in user_id: 1 for another device, 2 for a messenger user. */
int av_count_user_id_separators(const char* user_id);
/* The open id of a user id: the text after its second "/", or the whole id
 * when it has fewer than two. Points into user_id; null for null. */
const char* get_openid_by_userid(const char* user_id);
/* The RTC engine's codec number for an audio codec (1 PCM .. 4 G.722 give
 * 0..3); any other value gives 1. */
int av_iot_to_zeva_codec(int audio_codec);

/* An outgoing call to callee_user_id: "device_call" for "product/device",
 * "voip_call" for "model/app/openid". */
int create_call_signaling(const char* callee_user_id, const av_call_options* options, const av_call_context* context,
                          char* buffer, size_t size);
/* The hangup of session by its type (its own token and session id).
 * 0, -1, AV_SIGNALING_ERR_INVALID for null arguments, and
 * AV_SIGNALING_ERR_UNSUPPORTED for a monitoring session. */
int create_hangup_signaling(const session_info* session, uint64_t timestamp_s, char* buffer, size_t size);
/* Accept or reject of an incoming app or device call. */
int create_accept_signaling(const session_info* session, uint64_t timestamp_s, char* buffer, size_t size);
int create_reject_signaling(const session_info* session, uint64_t timestamp_s, char* buffer, size_t size);
/* The offset a contact-list cursor stands for: its decimal value; 0 for null
 * or "", and for an unreadable or negative cursor (logged). */
uint64_t av_cursor_offset(const char* cursor);
/* A page of the contact list from cursor (a decimal offset; null or "" is
 * 0, an unreadable or negative cursor is logged and read as 0). */
int create_get_contacts_signaling(const char* cursor, unsigned limit, const char* client_token, uint64_t timestamp_s,
                                  char* buffer, size_t size);
/* The acknowledgement of a parsed "voip_call_reply" (its token and session). */
int create_voip_call_reply_ack_signaling(const session_info* reply, uint64_t timestamp_s, char* buffer, size_t size);

#endif /* AV_AV_SIGNALING_CREATOR_H */
