/*
 * Metric records and the upload body of the telemetry module, with no I/O, no
 * clock and no globals: histogram configurations and states, report items
 * (one metric/tag-set combination being aggregated), report bundles (the
 * items of one tag set sent in one request), the tag text that identifies a
 * tag set, and the builder of the JSON upload body.
 *
 * Items, states and bundles are reference-counted: *_alloc returns one
 * reference, the last *_unref frees, and *_ref / *_unref accept null. They
 * belong to one thread at a time (the "iot" loop); the counts themselves are
 * atomic so a reference may be dropped elsewhere.
 */
#ifndef TELEMETRY_IOT_DATA_REPORT_BODY_H
#define TELEMETRY_IOT_DATA_REPORT_BODY_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

/* Metric kinds (the `kind` of a record) and their upload operators. */
enum {
  DATA_REPORT_KIND_SUM = 0,       /* "SUM": value += v */
  DATA_REPORT_KIND_AVG = 1,       /* "AVG": value += v, count sent along */
  DATA_REPORT_KIND_HISTOGRAM = 2, /* "HISTOGRAM": cumulative buckets */
  DATA_REPORT_KIND_MIN = 3,       /* "MIN" */
  DATA_REPORT_KIND_MAX = 4,       /* "MAX" */
  /* Any other kind is sent as "SUM" and keeps its first value. */
};

/* Most bounds a histogram configuration has. */
#define DATA_REPORT_MAX_BOUNDS 10

/* Tags: key -> value texts, iterated in byte-wise key order. */
typedef std::map<std::string, std::string> data_report_tags;

typedef struct histogram_config {
  const char* name;
  const uint32_t* bounds; /* ascending upper bounds */
  size_t bound_count;
} histogram_config;

/* The configuration of a histogram metric, or null when `name` (may be null)
 * is not a registered histogram. */
const histogram_config* histogram_find_config(const char* name);

typedef struct histogram_state {
  volatile int32_t refs;
  const histogram_config* config;
  uint32_t min;
  uint32_t max;
  uint32_t total_count;
  uint32_t sum; /* wraps like every 32-bit metric value */
  uint32_t buckets[DATA_REPORT_MAX_BOUNDS];
} histogram_state;

/* Empty state for `config` (required); null when out of memory. */
histogram_state* histogram_state_alloc(const histogram_config* config);
/* Adds one observation: min/max (the first value sets both), total count,
 * sum, and every bucket whose bound is >= v. Null is ignored. */
void histogram_state_add(histogram_state* state, uint32_t v);
histogram_state* histogram_state_ref(histogram_state* state);
void histogram_state_unref(histogram_state* state);

typedef struct report_item {
  volatile int32_t refs;
  std::string key; /* "%s|%s": metric and tag text */
  std::string metric;
  data_report_tags tags;
  int kind;
  uint32_t value;
  uint32_t count;
  histogram_state* histogram; /* kind 2 only */
} report_item;

/* New item with value 0 and count 0 (a kind-2 item also needs its histogram
 * state set by the caller); null when out of memory or an argument is null. */
report_item* report_item_alloc(const char* key, const char* metric, const data_report_tags* tags, int kind);
report_item* report_item_ref(report_item* item);
void report_item_unref(report_item* item);
/* Aggregates one more record of value v by the item's kind. */
void report_item_add(report_item* item, uint32_t v);

typedef struct report_bundle {
  volatile int32_t refs;
  std::string tag_text;
  std::vector<report_item*> items; /* one reference each */
  uint8_t in_flight;
  uint32_t retry_count;
} report_bundle;

/* New empty, idle bundle; null when out of memory or tag_text is null. */
report_bundle* report_bundle_alloc(const char* tag_text);
report_bundle* report_bundle_ref(report_bundle* bundle);
/* The last reference also releases the bundle's items. */
void report_bundle_unref(report_bundle* bundle);

/* "k1=v1,k2=v2" in key order; "" for no tags. */
std::string data_report_tag_text(const data_report_tags& tags);

/* Upload operator of a kind: "SUM", "AVG", "HISTOGRAM", "MIN", "MAX"; "SUM"
 * for any other kind. */
const char* data_report_cal_op(int kind);

/* Appends `text` escaped for a JSON string that is itself embedded in a JSON
 * string: control characters \b \t \n \f \r become two backslashes and the
 * letter, other bytes below 0x20 two backslashes and u00xx, a quote three
 * backslashes and the quote, a backslash four backslashes. */
void data_report_escape2_append(std::string& out, const std::string& text);

/* The outer fields of an upload body, in their order in the body. */
typedef struct data_report_header {
  int data_type;
  const char* app_mark;
  const char* sec_lvl_en_name;
  const char* env;
} data_report_header;

/* The upload body of a bundle: the outer object with `report_data` holding
 * the metrics of every item (bundle order) and the first item's tags, already
 * in embedded form. "" for a null or empty bundle (a real body is never
 * empty). Null header texts count as "". May throw std::bad_alloc. */
std::string data_report_build_payload(const report_bundle* bundle, const data_report_header& header);

#endif /* TELEMETRY_IOT_DATA_REPORT_BODY_H */
