/*
 * Cloud storage: recording of the device's camera channels into the cloud
 * (continuous or around events), event records and event pictures.
 *
 * The module needs the SDK to be initialised; its work runs on the SDK's
 * loop thread, and every callback is called there. Channel ids 0 to 4 are
 * accepted; at most 4 channels are known at once.
 *
 * Result codes: 0 success; -1 failure (post failed, worker start or stop
 * failed, duplicate event id); -2 out of memory; -3 invalid argument; -4 not
 * initialised; -5 already initialised; -100 unknown channel; -102 the
 * channel's plan does not allow the operation; -103 unknown event.
 */
#ifndef ZR_IOT_CLOUD_STORAGE_H
#define ZR_IOT_CLOUD_STORAGE_H

#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Plan types of a channel. */
#define ZR_CS_PLAN_UNKNOWN 0    /* module not initialised, or channel unknown */
#define ZR_CS_PLAN_NONE 1       /* no video plan and no picture plan */
#define ZR_CS_PLAN_FULLTIME 2   /* continuous recording */
#define ZR_CS_PLAN_EVENT 3      /* recording only around events */
#define ZR_CS_PLAN_IMAGE_ONLY 4 /* no video plan, picture plan active */

/* Outcome codes of an event. */
#define ZR_CS_EVENT_NOT_REPORTED (-104)
#define ZR_CS_PICTURE_NOT_UPLOADED (-105)
#define ZR_CS_EVENT_CANCELED (-106)

/* Outcome of one event or snapshot. report_code: 0 reported, -104 not
 * reported, -106 cancelled by the module's release. picture_code: 0 picture
 * uploaded (or none given), -105 no picture uploaded. */
typedef struct zr_iot_cloud_storage_event_result {
  uint32_t event_id;
  int report_code;
  int picture_code;
} zr_iot_cloud_storage_event_result;

typedef struct zr_iot_cloud_storage_config {
  /* Mandatory. Once, when the plan query is settled: (0, null) on success,
   * (send error, "request plans failed"), or (-101, "plans query failed"). */
  void (*on_init_result)(int code, const char* message);
  /* Optional. Once per event and per snapshot when its report is settled;
   * result valid during the call only. */
  void (*on_event_result)(uint8_t channel_id, const zr_iot_cloud_storage_event_result* result);
  /* Optional. The channel's plan type changed (ZR_CS_PLAN_*); the return
   * value is ignored. */
  int (*on_plan_changed)(uint8_t channel_id, int plan_type);
} zr_iot_cloud_storage_config;

/* An event or snapshot. picture_data (JPEG, may be null) is read when its
 * upload starts, possibly after the call has returned: the caller keeps it
 * alive until on_event_result for the event. data (may be null) is copied. */
typedef struct zr_iot_cloud_storage_event {
  uint32_t event_id;     /* unique among the channel's open events */
  const uint8_t* picture_data;
  uint32_t picture_size;
  uint32_t pre_record_s; /* buffered seconds to include when the event starts recording */
  const char* data;
} zr_iot_cloud_storage_event;

/* Starts the module: queries the channels' plans; the outcome arrives
 * through config->on_init_result. 0, -3 (null config or on_init_result), -4
 * (SDK not initialised), -5, -2. The config is copied. Any thread. */
ZR_API int zr_iot_cloud_storage_init(const zr_iot_cloud_storage_config* config);

/* Stops the module: recording ends at once, open events get their result
 * with -106; results still under way are not delivered. Returns at once:
 * 0, or -4 without SDK. Any thread. */
ZR_API int zr_iot_cloud_storage_deinit(void);

/* Plan type of a channel (ZR_CS_PLAN_*). Any thread. */
ZR_API int zr_iot_cloud_storage_get_plan_type(uint8_t channel_id);

/* Starts continuous recording of a channel with a full-time plan; blocks
 * until it is under way. 0, -3, -4, -100, -102, -1, -2. Any thread but the
 * SDK's loop thread. */
ZR_API int zr_iot_cloud_storage_start_continuous_recording(uint8_t channel_id);

/* Stops continuous recording; blocks until the recording's last segment is
 * uploaded and reported (at once when nothing records). Open events keep
 * their own recording. Codes as above. Any thread but the SDK's loop
 * thread. */
ZR_API int zr_iot_cloud_storage_stop_continuous_recording(uint8_t channel_id);

/* Opens a duration event on a channel with a video plan, starting the
 * recording (with event->pre_record_s of buffered video) when it does not
 * run; blocks until the event is open. stop closes it; when this ends the
 * recording it blocks until the last segment is uploaded and reported. 0,
 * -3, -4, -100, -102, -1 (duplicate event id), -103 (stop: unknown event),
 * -2. Any thread but the SDK's loop thread. */
ZR_API int zr_iot_cloud_storage_start_event_recording(uint8_t channel_id, const zr_iot_cloud_storage_event* event);
ZR_API int zr_iot_cloud_storage_stop_event_recording(uint8_t channel_id, uint32_t event_id);

/* Reports a snapshot event (start and end at once) with its picture; does
 * not touch the recording. Returns at once: 0 (on_event_result follows),
 * -3, -4, -1. Any thread. */
ZR_API int zr_iot_cloud_storage_report_event_snapshot(uint8_t channel_id, const zr_iot_cloud_storage_event* event);

ZR_EXTERN_C_END

#endif /* ZR_IOT_CLOUD_STORAGE_H */
