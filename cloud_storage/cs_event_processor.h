/*
 * Event processor of one cloud storage channel: its open duration events and
 * snapshots, each event's picture uploaded to object storage (one upload at
 * a time, in arrival order, three attempts back to back), and each event
 * reported to the cloud ("vodEventReport") once its picture phase is over
 * (a duration event also once it is closed). Every event's outcome goes to
 * its relay exactly once; releasing the processor cancels open events with
 * report code -106.
 *
 * Threads: the "iot" loop only (uploads complete on the loop they started
 * on). The processor reads and fills the channel's plan and picture bucket
 * caches; the channel outlives it.
 */
#ifndef CLOUD_STORAGE_CS_EVENT_PROCESSOR_H
#define CLOUD_STORAGE_CS_EVENT_PROCESSOR_H

#include <stdbool.h>
#include <stdint.h>

#include "cloud_storage/cs_signaling.h"
#include "cloud_storage/zr_iot_cloud_storage_impl.h"

/* Outcome of an event: (channel, result, user). */
typedef void (*cs_event_relay_cb)(uint8_t channel_id, const zr_iot_cloud_storage_event_result* result, void* user);

/* New processor with one reference for an in-use channel; signaling gets a
 * reference. Null (logged) otherwise. */
cs_event_processor* cs_event_processor_alloc(cs_channel_context* channel, cs_signaling* signaling);
cs_event_processor* cs_event_processor_ref(cs_event_processor* p);
/* The last unref cancels the running picture upload and calls each open
 * event's relay with -106. */
void cs_event_processor_unref(cs_event_processor* p);

/* Opens a duration event. 0; -3 missing argument or no video plan; -1
 * duplicate event id or no memory. The relay is called once later. */
int cs_process_begin_event(cs_event_processor* p, const zr_iot_cloud_storage_event* event, cs_event_relay_cb relay,
                           void* user);
/* Closes a duration event (relay and user replace those of the begin). 0;
 * -3; -103 unknown event. */
int cs_process_end_event(cs_event_processor* p, uint32_t event_id, cs_event_relay_cb relay, void* user);
/* Reports a snapshot once its picture phase is over. 0; -3; -1. */
int cs_process_snapshot_event(cs_event_processor* p, const zr_iot_cloud_storage_event* event,
                              cs_event_relay_cb relay, void* user);
/* True while a duration event exists that is not closed. */
bool cs_event_processor_has_active_event(const cs_event_processor* p);

/* Events not yet settled, open or reporting (tests). */
int cs_event_processor_event_count(const cs_event_processor* p);

#endif /* CLOUD_STORAGE_CS_EVENT_PROCESSOR_H */
