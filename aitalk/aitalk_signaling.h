/*
 * AI talk signaling over MQTT: the "$parlora" topics of the current login, the "start_conversation" request with its reply (the conversation
 * identity and RTC room credentials), the fire-and-forget
 * "stop_conversation", and the cloud's "user_call" push.
 *
 * One instance per AI talk module, reference counted. Everything except
 * ref/unref runs on the SDK's loop thread, where MQTT results and messages
 * arrive; the last unref must run there too. At most one start is pending
 * at a time.
 */
#ifndef AITALK_AITALK_SIGNALING_H
#define AITALK_AITALK_SIGNALING_H

#include <stdint.h>

#include "aitalk/aitalk_messages.h"
#include "zr_iot_aitalk.h"
#include "zr_iot_av.h"

typedef struct aitalk_signaling aitalk_signaling;

/* The cloud asks the device to call contact (user id and user name; either
 * may be null). Loop thread. */
typedef void (*aitalk_call_handler)(const zr_iot_contact_s* contact, void* user);
/* The outcome of a start, called exactly once per start: 0 with the reply;
 * a refusal code with the reply (its message set); the publish error with
 * null; -1 with null when the reply could not be read or the start was
 * cancelled. Loop thread. */
typedef void (*aitalk_start_handler)(int code, const aitalk_start_reply* reply, void* user);

/* A new instance for the logged-in device with one reference, or null
 * without identity (not logged in) or memory. call_handler may be null. */
aitalk_signaling* aitalk_signaling_alloc(aitalk_call_handler call_handler, void* user);
/* Null is ignored. The last unref drops both handlers (a pending start is
 * not called), ends the down topic's registration and frees the instance. */
aitalk_signaling* aitalk_signaling_ref(aitalk_signaling* sig);
void aitalk_signaling_unref(aitalk_signaling* sig);

/* Registers the down topic (QoS 1) with the core, which subscribes it for
 * every login from now on. 0; -1 when it could not be registered; -3 for
 * null. */
int aitalk_signaling_subscribe(aitalk_signaling* sig);
/* Ends the registration (unsubscribing the topic). 0; -1 when not
 * registered; -3 for null. */
int aitalk_signaling_unsubscribe(aitalk_signaling* sig);

/* Publishes "start_conversation" (QoS 1) for config and up to count
 * contacts; handler(…, user) gets the outcome. 0 when published; -3 for a
 * null sig, config or handler; -4 when not subscribed; -1 when the request
 * cannot be built or published (the handler is then not kept or called). */
int aitalk_signaling_start_conversation(aitalk_signaling* sig, const zr_iot_aitalk_config* config,
                                        const zr_iot_contact_s* contacts, uint32_t count,
                                        aitalk_start_handler handler, void* user);
/* Ends a pending start: its handler gets -1 and null. Nothing when none. */
void aitalk_signaling_cancel(aitalk_signaling* sig);
/* Publishes "stop_conversation" for session_id with reason (may be null),
 * without waiting for a result. 0 when handed to MQTT or when only the
 * publish failed (logged); -3 without session id; -4 when not subscribed;
 * -1 without up topic or when it cannot be built. */
int aitalk_signaling_publish_stop_conversation(aitalk_signaling* sig, const char* session_id, const char* reason);

#endif /* AITALK_AITALK_SIGNALING_H */
