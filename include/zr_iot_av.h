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

/* Result codes of the calls below and of their callbacks. */
#define ZR_IOT_AV_OK 0
#define ZR_IOT_AV_ERR_FAILED (-1)
#define ZR_IOT_AV_ERR_NO_MEMORY (-2)
#define ZR_IOT_AV_ERR_INVALID (-3)
#define ZR_IOT_AV_ERR_NOT_INIT (-4)
#define ZR_IOT_AV_ERR_ALREADY_INIT (-5)
#define ZR_IOT_AV_ERR_POST_FAILED (-9)

/*
 * The calls below check their arguments on the caller's thread, copy what
 * they need and hand the work to the SDK's loop; 0 only says the request
 * was accepted. Each may be called from any thread except from inside an
 * SDK callback where noted.
 */

/* Starts the module for the logged-in device: observer (copied) hears about
 * calls and monitoring. 0; -3 null observer; -4 not logged in; -5 already
 * started; -9 the start could not be posted. */
ZR_API int zr_iot_av_init(const av_observer* observer);
/* Stops the module: ongoing calls and monitoring end without telling the
 * peers or the observer. 0; -4 not started; -9 the stop could not be
 * posted (the module counts as stopped anyway). */
ZR_API int zr_iot_av_deinit(void);
/* Calls callee->user_id ("productId/deviceName" for another device,
 * "modelId/kpaAppId/openId" for a messenger user) with options. cb (may be
 * null) gets the publish result, and -1 with the cloud's error text if the
 * cloud later reports an error for the call; -13 "the device is on calling"
 * while another call exists. The callee's answer arrives through the
 * observer. 0; -3 null or invalid contact or options; -4; -9. */
ZR_API int zr_iot_av_call(const zr_iot_contact_s* callee, const av_call_options* options, av_result_cb cb,
                          void* user);
/* Answers or declines the ringing call of contact->user_id (the caller's
 * id). cb (required) gets 0 "success", -3 "invalid userid" when there is no
 * such call, -13 when another call is going on or the call was already
 * answered, -11 while connecting, -10 when it is not ringing. 0; -3 for a
 * null contact, user id or cb; -4; -9. */
ZR_API int zr_iot_av_accept(const zr_iot_contact_s* contact, av_result_cb cb, void* user);
ZR_API int zr_iot_av_reject(const zr_iot_contact_s* contact, av_result_cb cb, void* user);
/* Ends the call with contact->user_id and leaves its rooms. cb (required)
 * gets the publish result, or -3 "invalid userid" without such a call. */
ZR_API int zr_iot_av_hangup(const zr_iot_contact_s* contact, av_result_cb cb, void* user);
/* Asks for a page of at most limit (1..1024) messenger users allowed to
 * take the device's calls, from cursor (null or "" for the first page; the
 * next cursor comes with each page). cb (required) gets the page. 0; -3;
 * -4; -9. */
ZR_API int zr_iot_av_get_contacts(const char* cursor, unsigned limit, av_contacts_cb cb, void* user);

ZR_EXTERN_C_END

#endif /* ZR_IOT_AV_H */
