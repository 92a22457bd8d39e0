/*
 * The demo device's calls and live monitoring, on the public C interface.
 * Every callback runs on the SDK's loop thread and only prints, or posts a
 * request (answering a call), which the SDK allows from its callbacks.
 */
#include "demo_av.h"

#include <stddef.h>

#include "zr_iot_av.h"

/* Set by demo_av_start before zr_iot_av_init, since every callback prints through it. */
static demo_say_fn g_say;

/* Falls back to "(unknown)" when the contact or its user_id is null. */
static const char* user_of(const zr_iot_contact_s* contact) {
  return contact && contact->user_id ? contact->user_id : "(unknown)";
}

/* user is the label passed with the request ("accept" or "call"), printed to tell which request
   finished. */
static void on_result(int code, const char* message, void* user) {
  g_say("av: %s result: %d %s", (const char*)user, code, message ? message : "");
}

/* Every incoming call is accepted at once from inside the callback. Its outcome comes later
   through on_result labelled "accept", and only a nonzero immediate return is printed here. */
static void on_call_requested(const zr_iot_contact_s* contact, av_call_options options, void* user) {
  g_say("av: incoming %s call from %s (%s), answering", options.media_content == AV_MEDIA_CONTENT_AUDIO ? "audio" : "video",
        user_of(contact), contact->user_name ? contact->user_name : "no name");
  int rc = zr_iot_av_accept(contact, on_result, "accept");
  if (rc != 0) g_say("av: accept -> %d", rc);
}

static void on_call_accepted(const zr_iot_contact_s* contact, void* user) {
  g_say("av: call answered by %s", user_of(contact));
}

static void on_call_rejected(const zr_iot_contact_s* contact, void* user) {
  g_say("av: call declined by %s", user_of(contact));
}

static void on_call_timeout(const zr_iot_contact_s* contact, void* user) {
  g_say("av: call to %s not answered in time", user_of(contact));
}

static void on_call_hangup(const zr_iot_contact_s* contact, void* user) {
  g_say("av: call with %s ended", user_of(contact));
}

static void on_monitor_begin(int channel_id, av_call_options options, void* user) {
  g_say("av: monitoring started on channel %d (%s)", channel_id,
        options.media_content == AV_MEDIA_CONTENT_AUDIO ? "audio" : "video");
}

/* Any quality other than AV_VIDEO_QUALITY_HD is printed as SD. */
static void on_monitor_switch(int channel_id, int video_quality, void* user) {
  g_say("av: viewer switched channel %d to %s", channel_id, video_quality == AV_VIDEO_QUALITY_HD ? "HD" : "SD");
}

static void on_monitor_end(int channel_id, void* user) { g_say("av: viewer stopped watching channel %d", channel_id); }

static void on_ptz_command(int channel_id, int command, int speed, void* user) {
  /* Indexed by command from 0 to 6; any other value prints "?". */
  static const char* const names[] = {"up", "down", "left", "right", "zoom in", "zoom out", "stop"};
  g_say("av: PTZ %s at speed %d on channel %d", command >= 0 && command <= 6 ? names[command] : "?", speed,
        channel_id);
}

int demo_av_start(demo_say_fn say, const char* call_user) {
  g_say = say;
  /* Zero-initialised so that any hook not assigned below stays null. */
  av_observer observer = {0};
  observer.on_call_requested = on_call_requested;
  observer.on_call_accepted = on_call_accepted;
  observer.on_call_rejected = on_call_rejected;
  observer.on_call_timeout = on_call_timeout;
  observer.on_call_hangup = on_call_hangup;
  observer.on_monitor_begin = on_monitor_begin;
  observer.on_monitor_switch = on_monitor_switch;
  observer.on_monitor_end = on_monitor_end;
  observer.on_ptz_command = on_ptz_command;
  int rc = zr_iot_av_init(&observer);
  say("av init: %d", rc);
  /* The call is placed only when init returned 0 and call_user is non-empty. The callee carries
     only user_id, and the call asks for audio and video at SD. */
  if (rc == 0 && call_user && *call_user) {
    zr_iot_contact_s callee = {call_user, NULL, NULL};
    av_call_options options = {AV_MEDIA_CONTENT_AUDIO_VIDEO, AV_VIDEO_QUALITY_SD, ""};
    say("av: calling %s -> %d", call_user, zr_iot_av_call(&callee, &options, on_result, "call"));
  }
  return rc;
}

int demo_av_stop(void) { return zr_iot_av_deinit(); }
