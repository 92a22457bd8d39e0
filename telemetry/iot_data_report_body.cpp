/*
 * Holds the aggregation primitives and the serializer used by the reporting module.
 * Reference-counted items accumulate values per kind, and histogram items carry a state that
 * counts records against a registered set of bounds. Bundles hold item references that share one
 * tag text. data_report_build_payload turns a bundle into a JSON envelope whose `report_data`
 * field is itself JSON encoded as a string, which is why inner names and texts are escaped twice.
 */
#include "telemetry/iot_data_report_body.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "zr_hal.h"

namespace {

/* Latency histograms in milliseconds; the last bound catches everything. */
constexpr uint32_t kLatencyBoundsMs[] = {10, 50, 200, 500, 1000, 2500, 5000, 10000, 4000000000u};
/* Session durations in seconds. */
constexpr uint32_t kDurationBoundsS[] = {30, 60, 120, 300, 600, 1800, 3600, 7200, 10800, 4000000000u};

// Derived from the arrays: 9 latency bounds and 10 duration bounds.
constexpr size_t kLatencyCount = sizeof(kLatencyBoundsMs) / sizeof(kLatencyBoundsMs[0]);
constexpr size_t kDurationCount = sizeof(kDurationBoundsS) / sizeof(kDurationBoundsS[0]);
// `buckets` has DATA_REPORT_MAX_BOUNDS slots, and histogram_state_add and append_metric index it
// up to `bound_count`.
static_assert(kDurationCount <= DATA_REPORT_MAX_BOUNDS && kLatencyCount <= DATA_REPORT_MAX_BOUNDS,
              "bucket array too small");

// Only metrics named here are accepted as histograms by the recording path.
const histogram_config kHistograms[] = {
    {"iot_login_cost_time", kLatencyBoundsMs, kLatencyCount},
    {"zeva_enter_room_cost_time", kLatencyBoundsMs, kLatencyCount},
    {"aitalk_first_bot_audio_cost", kLatencyBoundsMs, kLatencyCount},
    {"aitalk_asr_latency", kLatencyBoundsMs, kLatencyCount},
    {"aitalk_llm_first_token_cost", kLatencyBoundsMs, kLatencyCount},
    {"aitalk_tts_first_frame_cost", kLatencyBoundsMs, kLatencyCount},
    {"aitalk_session_duration", kDurationBoundsS, kDurationCount},
};

void append_uint(std::string& out, uint32_t v) {
  // Sixteen bytes hold the 10 digits of any uint32_t plus the terminator.
  char text[16];
  std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(v));
  out += text;
}

/* `"name":` of the inner JSON (a fixed name that needs no escaping). */
void append_name(std::string& out, const char* name) {
  // The inner JSON sits inside a quoted outer string, so its quotes are written as \" — for
  // example, "metric" becomes \"metric\":.
  out += "\\\"";
  out += name;
  out += "\\\":";
}

/* `"text"` of the inner JSON, escaped for both levels. */
void append_text(std::string& out, const std::string& text) {
  out += "\\\"";
  data_report_escape2_append(out, text);
  out += "\\\"";
}

void append_metric(std::string& out, const report_item& item) {
  out += '{';
  append_name(out, "metric");
  append_text(out, item.metric);
  out += ',';
  append_name(out, "cal_op");
  out += "\\\"";
  out += data_report_cal_op(item.kind);
  out += "\\\",";
  if (item.kind == DATA_REPORT_KIND_HISTOGRAM) {
    static const histogram_state kEmpty{};
    // A missing state is printed as an empty histogram with zero counts.
    const histogram_state& h = item.histogram ? *item.histogram : kEmpty;
    bool any = h.total_count != 0;
    append_name(out, "buckets_value");
    out += '{';
    append_name(out, "min");
    append_uint(out, any ? h.min : 0);
    out += ',';
    append_name(out, "max");
    append_uint(out, any ? h.max : 0);
    out += ',';
    append_name(out, "total_count");
    append_uint(out, h.total_count);
    out += ',';
    append_name(out, "buckets");
    out += '{';
    size_t bounds = h.config ? h.config->bound_count : 0;
    // Each bucket is keyed by its bound, for example \"10\":3.
    for (size_t i = 0; i < bounds; ++i) {
      if (i) out += ',';
      out += "\\\"";
      append_uint(out, h.config->bounds[i]);
      out += "\\\":";
      append_uint(out, h.buckets[i]);
    }
    out += "},";
    append_name(out, "sum");
    append_uint(out, h.sum);
    out += "}}";
    return;
  }
  append_name(out, "value");
  append_uint(out, item.value);
  // For AVG, `value` holds the running sum and `count` the number of records.
  if (item.kind == DATA_REPORT_KIND_AVG) {
    out += ',';
    append_name(out, "count");
    append_uint(out, item.count);
  }
  out += '}';
}

}  // namespace

const histogram_config* histogram_find_config(const char* name) {
  if (!name) return nullptr;
  for (const auto& c : kHistograms) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

histogram_state* histogram_state_alloc(const histogram_config* config) {
  if (!config) return nullptr;
  auto* s = new (std::nothrow) histogram_state();
  if (!s) return nullptr;
  // The state starts with one reference, held by its item. The value-initialised buckets start at
  // zero.
  s->refs = 1;
  s->config = config;
  return s;
}

void histogram_state_add(histogram_state* s, uint32_t v) {
  if (!s) return;
  // The first record sets both min and max.
  if (s->total_count == 0 || v < s->min) s->min = v;
  if (s->total_count == 0 || v > s->max) s->max = v;
  s->total_count++;
  s->sum += v;
  for (size_t i = 0; i < s->config->bound_count; ++i) {
    // Buckets are cumulative: v=120 with the latency bounds increments the 200 bucket and every
    // higher one, but not 10 or 50. Each bucket counts the records at or below its bound.
    if (s->config->bounds[i] >= v) s->buckets[i]++;
  }
}

histogram_state* histogram_state_ref(histogram_state* s) {
  if (s) HAL_AtomicIncLong(&s->refs);
  return s;
}

void histogram_state_unref(histogram_state* s) {
  if (s && HAL_AtomicDecLong(&s->refs) == 0) delete s;
}

report_item* report_item_alloc(const char* key, const char* metric, const data_report_tags* tags, int kind) {
  if (!key || !metric) return nullptr;
  try {
    auto* item = new report_item();
    // One reference, which the caller passes on to the pending map.
    item->refs = 1;
    item->key = key;
    item->metric = metric;
    if (tags) item->tags = *tags;
    item->kind = kind;
    item->value = 0;
    item->count = 0;
    item->histogram = nullptr;
    return item;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

report_item* report_item_ref(report_item* item) {
  if (item) HAL_AtomicIncLong(&item->refs);
  return item;
}

void report_item_unref(report_item* item) {
  if (!item || HAL_AtomicDecLong(&item->refs) != 0) return;
  // The last reference also releases the histogram state.
  histogram_state_unref(item->histogram);
  delete item;
}

void report_item_add(report_item* item, uint32_t v) {
  switch (item->kind) {
    case DATA_REPORT_KIND_SUM:
    case DATA_REPORT_KIND_AVG:
      item->value += v;
      break;
    case DATA_REPORT_KIND_HISTOGRAM:
      histogram_state_add(item->histogram, v);
      break;
    case DATA_REPORT_KIND_MIN:
      // Example for MIN: records 7, 3, 9 leave value 3 and count 3.
      if (item->count == 0 || v < item->value) item->value = v;
      break;
    case DATA_REPORT_KIND_MAX:
      if (item->count == 0 || v > item->value) item->value = v;
      break;
    default:
      /* Unknown kinds keep the value of their first record. */
      if (item->count == 0) {
        item->value = v;
        item->count = 1;
      }
      return;
  }
  // Every known kind counts its records here, histograms included.
  item->count++;
}

report_bundle* report_bundle_alloc(const char* tag_text) {
  if (!tag_text) return nullptr;
  try {
    auto* b = new report_bundle();
    b->refs = 1;
    b->tag_text = tag_text;
    b->in_flight = 0;
    b->retry_count = 0;
    return b;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

report_bundle* report_bundle_ref(report_bundle* b) {
  if (b) HAL_AtomicIncLong(&b->refs);
  return b;
}

void report_bundle_unref(report_bundle* b) {
  if (!b || HAL_AtomicDecLong(&b->refs) != 0) return;
  // The bundle holds one reference per item.
  for (report_item* item : b->items) report_item_unref(item);
  delete b;
}

std::string data_report_tag_text(const data_report_tags& tags) {
  std::string text;
  for (const auto& kv : tags) {
    // Example: tags a=1 and b=2 give "a=1,b=2"; an empty set gives "".
    if (!text.empty()) text += ',';
    text += kv.first;
    text += '=';
    text += kv.second;
  }
  return text;
}

const char* data_report_cal_op(int kind) {
  switch (kind) {
    case DATA_REPORT_KIND_AVG:
      return "AVG";
    case DATA_REPORT_KIND_HISTOGRAM:
      return "HISTOGRAM";
    case DATA_REPORT_KIND_MIN:
      return "MIN";
    case DATA_REPORT_KIND_MAX:
      return "MAX";
    default:
      // SUM and any unknown kind.
      return "SUM";
  }
}

void data_report_escape2_append(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    switch (c) {
      case '\b': out += "\\\\b"; break;
      case '\t': out += "\\\\t"; break;
      case '\n': out += "\\\\n"; break;
      case '\f': out += "\\\\f"; break;
      case '\r': out += "\\\\r"; break;
      // A quote becomes \\\" — the outer decode gives \", and the inner decode gives ".
      case '"': out += "\\\\\\\""; break;
      case '\\': out += "\\\\\\\\"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string data_report_build_payload(const report_bundle* bundle, const data_report_header& header) {
  // An empty string means there is nothing to send, which submit treats as a failure.
  if (!bundle || bundle->items.empty()) return std::string();
  std::string inner = "[{";
  append_name(inner, "metrics");
  inner += '[';
  bool first = true;
  for (const report_item* item : bundle->items) {
    if (!first) inner += ',';
    first = false;
    append_metric(inner, *item);
  }
  inner += "],";
  append_name(inner, "tags");
  inner += '{';
  first = true;
  // The first item's tags stand for the whole bundle, since bundle_pending groups items by tag
  // text.
  for (const auto& kv : bundle->items.front()->tags) {
    if (!first) inner += ',';
    first = false;
    append_text(inner, kv.first);
    inner += ':';
    append_text(inner, kv.second);
  }
  inner += "}}]";

  std::string body;
  body.reserve(inner.size() + 160);
  body = "{\"data_type\":";
  body += std::to_string(header.data_type);
  // Each body carries exactly one inner entry, hence `report_cnt` 1.
  body += ",\"report_cnt\":1,\"app_mark\":\"";
  body += header.app_mark ? header.app_mark : "";
  body += "\",\"sec_lvl_en_name\":\"";
  body += header.sec_lvl_en_name ? header.sec_lvl_en_name : "";
  body += "\",\"env\":\"";
  body += header.env ? header.env : "";
  body += "\",\"report_data\":\"";
  body += inner;
  body += "\"}";
  return body;
}
