/*
 * Recording worker of one cloud-storage channel: reads the channel's video
 * (and audio) stream, packs every frame into one fMP4 fragment and streams
 * the fragments into media segment objects ("<file_base>_<start_s>.m4s"),
 * cut at the first video key frame 10 s or more into a segment; uploads the
 * initialisation segment ("init_<file_base>.mp4", retried every 1, 2, 4, 8,
 * then 16 s while recording); keeps the bucket credentials fresh (refreshed
 * 300 s before they expire, every 300 s without expiry); and reports every
 * finished segment to the cloud ("vodCloudStorageReport").
 *
 * Two upload slots take turns, so a new segment opens while the previous one
 * finishes. One frame is in flight at a time: the next frame is read only
 * once the previous fragment has been written, so the network paces the
 * reader and memory stays at one frame plus one fragment.
 *
 * Threads: the worker runs its own message loop "cs_worker" for reading,
 * packing and uploading. Everything else (create, start, stop, destroy, the
 * bucket requests and their refresh timer, segment reports, the stop
 * completion) runs on the loop that was current at creation, the SDK's "iot"
 * loop; every function below is called there. The bucket record is the only
 * state both threads touch, copied under a lock.
 */
#ifndef CLOUD_STORAGE_CS_WORKER_THREAD_H
#define CLOUD_STORAGE_CS_WORKER_THREAD_H

#include <stdbool.h>
#include <stdint.h>

#include "cloud_storage/cs_signaling.h"

/* Worker states. */
enum {
  CS_WORKER_IDLE = 0,
  CS_WORKER_STARTING = 1, /* started, no segment opened yet */
  CS_WORKER_RUNNING = 2,
  CS_WORKER_STOPPING = 3,
};

/* What the worker knows of its channel. Owned by the cloud storage channel
 * record, which outlives the worker and may change plan_type on the "iot"
 * loop; the worker reads it there when a final segment's report is
 * answered, to count the playlist under the right plan. */
typedef struct cs_worker_channel {
  uint8_t channel_id;
  uint32_t plan_type; /* CS_PLAN_* */
} cs_worker_channel;

typedef struct cs_worker cs_worker;

/* Called once on the "iot" loop when a stop has completed (status 0). */
typedef void (*cs_worker_stop_cb)(int status, void* user);

/* A new idle worker for the channel's video stream (and its audio stream
 * when there is one: packer mode 3, else 2), with its "cs_worker" loop
 * running. signaling gets one reference (may be null: segments are then
 * uploaded but not reported). Null with a log line on failure (no current
 * loop, no video stream, out of memory). */
cs_worker* cs_worker_thread_create(const cs_worker_channel* channel, cs_signaling* signaling);

/* Opens the reader on the most recent key frame at least pre_record_s
 * seconds old (or waits for the next key frame) and asks for a bucket; the
 * first segment opens once a bucket has come. While a stop is under way the
 * start is kept for later: the stop completes as usual (its completion is
 * called), then the worker starts again reaching back to pre_record_s before
 * this call (as far as the channel still holds it). 0; -3 for a null worker
 * or a worker that is starting or running; -1 when the reader cannot be
 * opened or positioned. */
int cs_worker_thread_start(cs_worker* worker, uint32_t pre_record_s);

/* Ends the current segment as the final one, waits for the uploads to settle
 * and the reports to be answered, then calls done(0, user) once on the "iot"
 * loop (done may be null). A stop while a start is kept for after the stop
 * under way drops that start and completes with that stop. 0 when the stop
 * is under way; -3 unless starting or running (or stopping with a start
 * kept); -2 without memory; -9 when the stop cannot be posted to the worker
 * loop. */
int cs_worker_thread_stop(cs_worker* worker, cs_worker_stop_cb done, void* user);

/* True in every state but idle (false for null). */
bool cs_worker_thread_is_running(const cs_worker* worker);

/* The worker's state (CS_WORKER_IDLE for null). */
int cs_worker_thread_state(const cs_worker* worker);

/* Tears the worker down at once, whatever it is doing: uploads are
 * cancelled without reports, a stop in progress never calls its completion,
 * the worker loop is ended and freed. Null is ignored. */
void cs_worker_thread_destroy(cs_worker* worker);

/* Frames the reader has moved past since creation (taken into a segment or
 * dropped); 0 for null. Any thread. */
uint64_t cs_worker_thread_frames_read(const cs_worker* worker);

/* ---- pure helpers, exposed for tests ---- */

/* Delay of the next bucket refresh: 300000 ms without expiry (expire_s <= 0),
 * else 300 s before the expiry (remaining seconds capped at 2100), at least
 * 1000 ms. */
int64_t cs_worker_refresh_delay_ms(int64_t expire_s, int64_t now_s);

/* Retry delay after an initialisation-segment failure that followed a wait
 * of delay_ms: doubled while it is at most 9999 ms (1, 2, 4, 8, 16 s, then
 * 16 s for ever). */
uint32_t cs_worker_next_init_retry_ms(uint32_t delay_ms);

#endif /* CLOUD_STORAGE_CS_WORKER_THREAD_H */
