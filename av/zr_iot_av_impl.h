/*
 * The AV session module's instance: the table of at most 32 concurrent call
 * and monitoring sessions, the application's observer and pending result
 * callbacks, the message text area, and the registrations of its down
 * topics, which follow every login.
 *
 * ref/unref and the instance getter may be called from any thread;
 * everything else runs on the SDK's loop thread.
 */
#ifndef AV_ZR_IOT_AV_IMPL_H
#define AV_ZR_IOT_AV_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "av/av_signaling_creator.h"
#include "av/av_signaling_parser.h"
#include "nb_message_loop.h"
#include "zr_iot_av.h"

/* Most sessions at a time. */
#define AV_MAX_SESSIONS 32

typedef struct av_impl {
  volatile int32_t ref_count;
  std::atomic<bool> running{false}; /* set by the start task, cleared by deinit */
  nb_message_loop* loop; /* the SDK's loop, where timers run */
  char* text;            /* AV_SIGNALING_BUFFER_SIZE bytes for outgoing messages */
  /* The last contact request's callback, and the last outgoing call's. */
  av_contacts_cb contacts_cb;
  void* contacts_user;
  uint64_t contacts_offset; /* where the last contact page starts */
  av_result_cb call_cb;
  void* call_user;
  av_observer observer;
  /* A slot is free when all its bytes are zero. */
  session_info sessions[AV_MAX_SESSIONS];
  /* The core's registrations of the two down topics, 0 when none. */
  uint32_t service_down_id;
  uint32_t voxring_down_id;
} av_impl;

/* New instance with one reference on loop, observer copied; null (logged)
 * without memory. */
av_impl* av_impl_alloc(nb_message_loop* loop, const av_observer* observer);
/* Null is ignored; returns impl. */
av_impl* av_impl_ref(av_impl* impl);
/* The last reference frees everything; the module's stop task has ended
 * the sessions before (av_processor_shutdown). */
void av_impl_unref(av_impl* impl);

/* The running instance with a reference for the caller, or null. */
av_impl* av_acquire_instance(void);

/* True when a slot holds a session other than monitoring. */
bool av_impl_has_active_av_session(const av_impl* impl);

/* Ends a session without telling anyone: stops its invitation timer, frees
 * its rooms (already left) and zeroes its slot. The room adapter calls it
 * when a session's last room is gone. Loop thread. */
void av_session_clear(session_info* session);

#endif /* AV_ZR_IOT_AV_IMPL_H */
