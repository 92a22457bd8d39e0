/*
 * Telemetry: operational metrics (counters, sums, averages, minima, maxima
 * and latency histograms, each with a set of key/value tags) aggregated in
 * memory per metric/tag-set combination and uploaded once a second, while
 * anything waits, over HTTPS to the metric service (one request per tag set).
 *
 * Best effort throughout: records that cannot be kept (module absent,
 * reporting switched off by the server configuration "disable_data_report",
 * 30 items held, out of memory) are dropped with a log line and the caller
 * is never told. A bundle that fails three times is dropped.
 *
 * The module lives on the "iot" loop: init, uninit and flush run on that
 * loop's thread, and so do the timer and the HTTP completions.
 * iot_data_report_record_int may be called from any thread; off the loop
 * thread it posts the record to the loop.
 */
#ifndef TELEMETRY_IOT_DATA_REPORT_H
#define TELEMETRY_IOT_DATA_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "telemetry/iot_data_report_body.h"

/* Most items held at once: pending items plus those of queued bundles. */
#define IOT_DATA_REPORT_MAX_ITEMS 30
/* Failed attempts after which a bundle is dropped. */
#define IOT_DATA_REPORT_MAX_RETRIES 3
/* Delay of the upload pass after the first waiting record. */
#define IOT_DATA_REPORT_INTERVAL_MS 1000

/* Creates the module on the calling loop thread (it keeps that loop for its
 * timer and its HTTP client's completions). True when created or already
 * present; false, with nothing left behind, without a current loop or when a
 * resource cannot be created. */
bool iot_data_report_init(void);
/* Stops the timer, releases the HTTP client (open uploads end unanswered;
 * their late completions are ignored) and frees every item and bundle.
 * Loop thread. */
void iot_data_report_uninit(void);
/* Records one value of `metric` (null is ignored) of `kind` (see
 * DATA_REPORT_KIND_*) with the caller's tags (may be null; the common tags
 * product_id, device_id, sdk_version and build_profile are added and win
 * over caller tags of those names). Any thread. */
void iot_data_report_record_int(const char* metric, int kind, uint32_t value, const data_report_tags* tags);
/* Stops the timer and runs an upload pass now. Loop thread. */
void iot_data_report_flush(void);

/* ---- state, exposed for tests (loop thread) ---- */

/* Pending (not yet bundled) items; 0 without module. */
size_t iot_data_report_pending_count(void);
/* Queued bundles (idle or in flight); 0 without module. */
size_t iot_data_report_bundle_count(void);
/* Queued bundles whose upload is under way. */
size_t iot_data_report_in_flight_count(void);
/* Items held: pending items plus the items of every queued bundle. */
size_t iot_data_report_item_count(void);
/* True while the one-second upload timer is armed. */
bool iot_data_report_timer_running(void);

#endif /* TELEMETRY_IOT_DATA_REPORT_H */
