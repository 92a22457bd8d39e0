/*
 * AI talk session: the conversation state machine behind the public
 * zr_iot_aitalk_* calls. A conversation is negotiated over MQTT
 * (aitalk_signaling) and held in an RTC room (aitalk_zeva_channel).
 *
 * Threads: everything below except ref/unref runs on the SDK's "iot" loop.
 * The channel's events arrive on the RTC engine's threads; the session
 * copies each one and posts it to the loop before acting on it, so its state
 * only ever changes on the loop thread and needs no lock.
 */
#ifndef AITALK_ZR_IOT_AITALK_IMPL_H
#define AITALK_ZR_IOT_AITALK_IMPL_H

#include <stdint.h>

#include "aitalk/aitalk_messages.h"
#include "zr_iot_aitalk.h"

enum {
  AITALK_STATE_NOT_READY = 0,
  AITALK_STATE_IDLE = 1,
  AITALK_STATE_STARTING = 2,
  AITALK_STATE_TALKING = 3,
  AITALK_STATE_STOPPING = 4,
};

/* How long a start waits for the cloud's reply. */
#define AITALK_START_TIMEOUT_MS 5000
/* Most contacts a registration or a start carries. */
#define AITALK_MAX_CONTACTS 10
/* Longest chat text in bytes. */
#define AITALK_MAX_TEXT 1024

typedef struct aitalk_impl aitalk_impl;

/* A new session (not ready) with one reference and copies of config and
 * callbacks, bound to the SDK's current loop; null without loop or memory.
 * Any thread. */
aitalk_impl* zr_iot_aitalk_impl_alloc(const zr_iot_aitalk_config* config, const zr_iot_aitalk_callbacks* callbacks,
                                      void* user);
/* Null is ignored. The last unref destroys a remaining channel and releases
 * the signaling instance and the contacts (on the loop thread). */
aitalk_impl* zr_iot_aitalk_impl_ref(aitalk_impl* impl);
void zr_iot_aitalk_impl_unref(aitalk_impl* impl);

/* Makes the signaling instance and subscribes its down topic: 0 and idle;
 * -1 (still not ready) when that fails. */
int aitalk_impl_init(aitalk_impl* impl);
/* Ends a conversation (reason "deinit") and releases the signaling: not ready. */
void aitalk_impl_deinit(aitalk_impl* impl);
/* Starts a conversation; on_result (may be null) gets the outcome once. */
void aitalk_impl_start_speak(aitalk_impl* impl, zr_iot_aitalk_result_cb on_result);
/* Ends the conversation (reason "user_stop"): 0, or -4 when not ready. */
int aitalk_impl_stop_speak(aitalk_impl* impl);
/* 0; -6 without conversation; -3 codec not allowed; else the channel's code. */
int aitalk_impl_send_audio(aitalk_impl* impl, const zr_iot_aitalk_audio_frame* frame);
/* 0; -6 without conversation; -4 without identity; -1/-2 build or send failed. */
int aitalk_impl_send_text(aitalk_impl* impl, const char* text);
int aitalk_impl_interrupt(aitalk_impl* impl);
/* Replaces the cached contacts (takes the reference of list); on_result gets 0. */
void aitalk_impl_register_contacts(aitalk_impl* impl, aitalk_contact_list* list, zr_iot_aitalk_result_cb on_result);

/* The session's state (loop thread). */
int aitalk_impl_get_state(const aitalk_impl* impl);

#endif /* AITALK_ZR_IOT_AITALK_IMPL_H */
