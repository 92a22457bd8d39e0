/*
 * Cloud storage signaling: the request/response channel of cloud recording to
 * the cloud's storage service over MQTT. Four requests (plan query, bucket
 * credentials, event report, segment report), each published with QoS 1 under
 * a client token, answered on the down topic and matched by that token; plan
 * changes pushed by the cloud ("cloudStorageChange") go to one handler.
 *
 * A request without reply is published three times in all: after each
 * 5000 ms response time-out (or a failed publish) it is resent with the same
 * token, first after 250..374 ms, then after 500..1499 ms; the third failure
 * ends it. Every accepted request gets exactly one callback: (0, data) for a
 * reply without error code, else the reply's nonzero code, the publish error,
 * or -1 after the last time-out, on release, or when resending fails.
 *
 * The topics are those of the current login: the down topic is registered
 * with the SDK core, which subscribes it for every login (another identity
 * included) and replays it after reconnects; requests are published on the
 * up topic of the login current when they are sent.
 *
 * One instance serves the whole cloud storage module (reference counted;
 * the last unref fails what is pending with -1 and frees the instance; the
 * last instance to go ends the down topic's registration). Everything runs
 * on the SDK's "iot" loop thread, callbacks included; ref and unref may be
 * called from any thread, as long as the last unref happens on the loop.
 */
#ifndef CLOUD_STORAGE_CS_SIGNALING_H
#define CLOUD_STORAGE_CS_SIGNALING_H

#include <stdbool.h>
#include <stdint.h>

#include "cloud_storage/cs_signaling_message.h"

typedef struct cs_signaling cs_signaling;

/* Pending requests one instance holds at a time. */
#define CS_SIGNALING_MAX_PENDING 16
/* Wait for a reply before the request is resent, in ms. */
#define CS_SIGNALING_RESPONSE_TIMEOUT_MS 5000
/* Publishes of one request at most: the first and two resends. */
#define CS_SIGNALING_MAX_ATTEMPTS 3

/* Plan change: (channel, video (true) or picture plan, "type", "status"). */
typedef void (*cs_plan_changed_cb)(uint8_t channel_id, bool is_video, int type, int status, void* user);
/* Plans reply: entries valid during the call only. */
typedef void (*cs_plans_cb)(int err, const cs_plan_entry* entries, uint8_t count, void* user);
/* Bucket reply: entries valid during the call only. */
typedef void (*cs_bucket_cb)(int err, uint8_t channel_id, int upload_option, const cs_bucket_entry* entries,
                             uint8_t count, void* user);
typedef void (*cs_event_report_cb)(int err, uint8_t channel_id, uint32_t event_id, void* user);
typedef void (*cs_segment_report_cb)(int err, uint8_t channel_id, const char* segment_name, void* user);

/* New instance with one reference; registers the down topic (QoS 1) with
 * the core. Before login ("product_id/device_id not ready") the instance is
 * usable but every request fails with -1 until a login. Live instances
 * share the registration: replies reach the instance of their request,
 * pushes every instance. Null without memory. Loop thread. */
cs_signaling* cs_signaling_alloc(void);
/* Reference counting; null is ignored. Any thread (last unref: loop thread). */
cs_signaling* cs_signaling_ref(cs_signaling* sig);
void cs_signaling_unref(cs_signaling* sig);

/* Installs the plan-change handler (null removes it). Loop thread. */
void cs_signaling_set_plan_changed_callback(cs_signaling* sig, cs_plan_changed_cb handler, void* user);

/* The four requests. Each returns 0 when sent (the callback follows once),
 * -4 without instance, -3 for a missing callback or argument, -2 when all 16
 * slots are taken or memory runs out, -1 when building or publishing failed
 * (the callback is then not called). Loop thread. */
int cs_signaling_request_plans(cs_signaling* sig, cs_plans_cb cb, void* user);
/* upload_option: nonzero set of CS_BUCKET_* bits. */
int cs_signaling_request_bucket(cs_signaling* sig, uint8_t channel_id, int upload_option, cs_bucket_cb cb,
                                void* user);
/* The report's texts are copied. */
int cs_signaling_report_event(cs_signaling* sig, const cs_event_report* r, cs_event_report_cb cb, void* user);
/* The report's texts are copied; its name and session key are required. */
int cs_signaling_report_segment(cs_signaling* sig, const cs_segment_report* r, cs_segment_report_cb cb, void* user);

/* Requests waiting for their reply (for tests and diagnostics). Loop thread. */
int cs_signaling_pending_count(const cs_signaling* sig);

#endif /* CLOUD_STORAGE_CS_SIGNALING_H */
