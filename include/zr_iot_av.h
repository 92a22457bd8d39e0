/*
 * Audio/video calls and live monitoring: the records the application and the
 * SDK exchange about calls, contacts and monitoring sessions.
 *
 * Every callback runs on the SDK's loop thread; strings and records handed
 * to a callback are valid only during the call.
 */
#ifndef ZR_IOT_AV_H
#define ZR_IOT_AV_H

#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* A user the device calls or is called by. user_id is required wherever a
 * contact identifies a peer: "productId/deviceName" for another device,
 * "modelId/kpaAppId/openId" for a messenger user. user_name and avatar_url
 * may be null. */
typedef struct zr_iot_contact_s {
  const char* user_id;
  const char* user_name;
  const char* avatar_url;
} zr_iot_contact_s;

/* Media content of a call or a monitoring session. */
#define AV_MEDIA_CONTENT_AUDIO 1
#define AV_MEDIA_CONTENT_VIDEO 2
#define AV_MEDIA_CONTENT_AUDIO_VIDEO 3

/* Video quality of a monitoring session. */
#define AV_VIDEO_QUALITY_SD 2
#define AV_VIDEO_QUALITY_HD 3

/* Options of a call: media content (AV_MEDIA_CONTENT_*), video quality and a
 * custom message for the callee (NUL-terminated; a JSON object may carry
 * "requester" and "user_args" strings for another device). */
typedef struct av_call_options {
  int media_content;
  int video_quality;
  char custom_message[256];
} av_call_options;

/* PTZ command codes of on_ptz_command. */
#define AV_PTZ_UP 0
#define AV_PTZ_DOWN 1
#define AV_PTZ_LEFT 2
#define AV_PTZ_RIGHT 3
#define AV_PTZ_ZOOM_IN 4
#define AV_PTZ_ZOOM_OUT 5
#define AV_PTZ_STOP 6

/* What the SDK tells the application about calls and monitoring. Every entry
 * may be null; each gets the observer's user pointer last. The contact of the
 * call callbacks carries user_id (on_call_requested also the caller's name
 * and avatar when the invitation had them). */
typedef struct av_observer {
  /* An incoming call is ringing: answer with zr_iot_av_accept or
   * zr_iot_av_reject. */
  void (*on_call_requested)(const zr_iot_contact_s* contact, av_call_options options, void* user);
  /* The callee answered an outgoing call. */
  void (*on_call_accepted)(const zr_iot_contact_s* contact, void* user);
  void (*on_call_rejected)(const zr_iot_contact_s* contact, void* user);
  void (*on_call_timeout)(const zr_iot_contact_s* contact, void* user);
  /* The call ended (the peer hung up, the call was aborted, or its room
   * closed). */
  void (*on_call_hangup)(const zr_iot_contact_s* contact, void* user);
  /* A viewer started watching channel_id. */
  void (*on_monitor_begin)(int channel_id, av_call_options options, void* user);
  /* The viewer asked for another video quality (AV_VIDEO_QUALITY_*). */
  void (*on_monitor_switch)(int channel_id, int video_quality, void* user);
  void (*on_monitor_end)(int channel_id, void* user);
  /* A PTZ command (AV_PTZ_*) with its speed. */
  void (*on_ptz_command)(int channel_id, int command, int speed, void* user);
  /* Reserved, never called. */
  void (*reserved0)(void* user);
  void (*reserved1)(void* user);
  void* user;
} av_observer;

/* Result of zr_iot_av_call, zr_iot_av_accept, zr_iot_av_reject and
 * zr_iot_av_hangup: 0 and "success", or a negative code and a short text. */
typedef void (*av_result_cb)(int code, const char* message, void* user);

/* Result of zr_iot_av_get_contacts: on success code 0 with count contacts
 * and the cursor of the next page (null on the last page); code 0 with
 * "end of contacts" and no contacts at the end of the list; otherwise a
 * negative code and the cloud's status text. */
typedef void (*av_contacts_cb)(int code, const char* message, const zr_iot_contact_s* contacts, int count,
                               const char* next_cursor, void* user);

ZR_EXTERN_C_END

#endif /* ZR_IOT_AV_H */
