/*
 * The process-wide cloud storage instance behind the public entry points:
 * the channels with their plans, the plan query, the plan-change pushes that
 * start and stop full-time recording, and the way continuous recording and
 * events share a channel's recording worker.
 *
 * Threads: everything runs on the SDK's "iot" loop, except ref/unref (any
 * thread; the last unref on the loop) and cs_impl_get_plan_type (any
 * thread).
 */
#ifndef CLOUD_STORAGE_ZR_IOT_CLOUD_STORAGE_IMPL_H
#define CLOUD_STORAGE_ZR_IOT_CLOUD_STORAGE_IMPL_H

#include <stdbool.h>
#include <stdint.h>

#include "cloud_storage/cs_signaling.h"
#include "cloud_storage/cs_worker_thread.h"
#include "zr_iot_cloud_storage.h"

/* Highest channel id and most channels at once. */
#define CS_MAX_CHANNEL_ID 4
#define CS_MAX_CHANNELS 4

typedef struct cs_event_processor cs_event_processor;

/* One channel. Its picture bucket caches are filled and read by the event
 * processor. */
typedef struct cs_channel_context {
  uint8_t channel_id;
  uint8_t in_use;
  uint32_t video_plan_type; /* CS_PLAN_UNKNOWN .. CS_PLAN_EVENT */
  uint8_t image_plan;
  cs_bucket_entry event_image_bucket; /* CS_BUCKET_EVENT_IMAGE */
  cs_bucket_entry image_bucket;       /* CS_BUCKET_IMAGE */
  cs_event_processor* processor;
  cs_worker_channel worker_info; /* read by the worker; plan kept in step */
  cs_worker* worker;             /* created on demand */
  uint8_t continuous_active;
} cs_channel_context;

typedef struct zr_iot_cloud_storage_impl zr_iot_cloud_storage_impl;

/* Completion of a blocking stop: status null when nothing had to stop, else
 * the worker's stop status. */
typedef void (*cs_stop_done_cb)(const int* status, void* user);

/* New instance with one reference and its signaling; null (logged) without
 * memory. Loop thread. */
zr_iot_cloud_storage_impl* zr_iot_cloud_storage_impl_alloc(void);
zr_iot_cloud_storage_impl* zr_iot_cloud_storage_impl_ref(zr_iot_cloud_storage_impl* impl);
void zr_iot_cloud_storage_impl_unref(zr_iot_cloud_storage_impl* impl);

/* The module's running instance with a reference for the caller, or null
 * when the module is not initialised. Any thread. */
zr_iot_cloud_storage_impl* cs_acquire_instance(void);

/* Stores the callbacks and sends the plan query; the outcome goes to
 * config->on_init_result. */
void zr_iot_cloud_storage_impl_init(zr_iot_cloud_storage_impl* impl, const zr_iot_cloud_storage_config* config);
/* Clears the initialised flag and the plan handler, destroys the channels'
 * workers and releases their event processors (open events get -106). */
void zr_iot_cloud_storage_impl_deinit(zr_iot_cloud_storage_impl* impl);

/* Plan type (CS_PLAN_*) of a channel; CS_PLAN_UNKNOWN for an unknown
 * channel or a null instance. Any thread. */
int cs_impl_get_plan_type(zr_iot_cloud_storage_impl* impl, uint8_t channel_id);

/* The operations of the public calls; codes as in zr_iot_cloud_storage.h. A
 * stop returns 0 when stop_done will follow (once), else an error and
 * stop_done is not called. */
int cs_impl_start_continuous_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id);
int cs_impl_stop_continuous_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id, cs_stop_done_cb stop_done,
                                      void* user);
int cs_impl_start_event_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id,
                                  const zr_iot_cloud_storage_event* event);
int cs_impl_stop_event_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id, uint32_t event_id,
                                 cs_stop_done_cb stop_done, void* user);
int cs_impl_report_event_snapshot(zr_iot_cloud_storage_impl* impl, uint8_t channel_id,
                                  const zr_iot_cloud_storage_event* event);

/* The channel record, or null. Loop thread (tests). */
cs_channel_context* cs_impl_find_channel(zr_iot_cloud_storage_impl* impl, uint8_t channel_id);

#endif /* CLOUD_STORAGE_ZR_IOT_CLOUD_STORAGE_IMPL_H */
