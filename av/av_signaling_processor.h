/*
 * The AV session logic on the SDK's loop: the application's requests (call,
 * accept, reject, hang up, contact pages), the handler of every message on
 * the two down topics, the invitation timer, and the start and stop of
 * monitoring. Sessions live in the instance's slots (zr_iot_av_impl.h);
 * their rooms are entered and left through the room adapter.
 *
 * Everything here runs on the SDK's loop thread. Results reach the
 * application through the callbacks given with each request and through
 * the instance's observer.
 */
#ifndef AV_AV_SIGNALING_PROCESSOR_H
#define AV_AV_SIGNALING_PROCESSOR_H

#include "av/zr_iot_av_impl.h"
#include "zr_iot_av.h"

/* Result codes of the requests besides the common ones. */
#define ZR_IOT_AV_ERR_NOT_RINGING (-10) /* the session is neither ringing nor in one of the states below */
#define ZR_IOT_AV_ERR_CONNECTING (-11)  /* the call is still being set up */
#define ZR_IOT_AV_ERR_BUSY (-13)        /* another call is going on, or this one already is */
#define ZR_IOT_AV_ERR_MONITORING (-14)  /* the session is a monitoring session */

/* Subscribes both down topics with QoS 1 (the instance as user data), or
 * unsubscribes them. */
void av_processor_subscribe(av_impl* impl);
void av_processor_unsubscribe(av_impl* impl);

/* Leaves every session's rooms, stops the invitation timers and frees the
 * slots, without telling anyone: the module is going away. */
void av_processor_shutdown(av_impl* impl);

/* The application's requests. user_id is the contact's user id; cb gets the
 * outcome once (twice for a call that the cloud later reports an error
 * for: the publish result, then -1). */
void av_do_call(av_impl* impl, const char* user_id, const av_call_options* options, av_result_cb cb, void* user);
void av_do_accept(av_impl* impl, const char* user_id, av_result_cb cb, void* user);
void av_do_reject(av_impl* impl, const char* user_id, av_result_cb cb, void* user);
void av_do_hangup(av_impl* impl, const char* user_id, av_result_cb cb, void* user);
void av_do_get_contacts(av_impl* impl, const char* cursor, unsigned limit, av_contacts_cb cb, void* user);

#endif /* AV_AV_SIGNALING_PROCESSOR_H */
