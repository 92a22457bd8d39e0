/*
 * Collects metric records into in-memory aggregates and uploads them in batches over HTTP from one
 * message loop. A record made on the loop thread goes straight into `pending`, keyed by metric
 * plus tag text; a record made elsewhere is copied into a posted `record_task` that records on the
 * loop later. The first waiting item arms a one-shot timer. Each timer pass groups the pending
 * items into one bundle per tag text, POSTs every idle bundle, and lets the response remove the
 * bundle on 200 or count a retry. `g_module` is published under `g_lock` and reference-counted, so
 * the timer, open uploads and callers on other threads can outlive uninit safely.
 */
#include "telemetry/iot_data_report.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "core/server_config.h"
#include "nb_btree.h"
#include "nb_buffer.h"
#include "nb_http_client.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

constexpr const char* kSrc = "iot_data_report";
// Sent as `data_type` in the envelope built by data_report_build_payload.
constexpr int kDataType = 5;
constexpr const char* kSecurityLevel = "default";

// Module state. `refs` counts `g_module`'s own hold, one per armed timer, one per open upload and
// one per caller inside acquire_module; the struct is deleted when the last one drops.
struct data_report {
  volatile int32_t refs = 1;
  // Cleared by uninit and by a failed init, so late timer runs and HTTP completions ignore a
  // module whose client, headers and items are gone.
  bool initialised = true;
  nb_message_loop* loop = nullptr;
  // Compared with the caller's thread by iot_data_report_record_int to choose between recording
  // directly and posting.
  hal_thread_t loop_thread = 0;
  std::map<std::string, report_item*> pending; /* key -> item (one reference each) */
  std::list<report_bundle*> queue;             /* oldest first (one reference each) */
  std::string url;
  nb_btree_t* headers = nullptr;
  nb_http_client* http = nullptr;
  // 0 means no timer is armed. timer_run clears it before its pass, so restart_timer_if_needed can
  // arm the next one.
  uint32_t timer_id = 0;
};

std::mutex g_lock; /* guards g_module for recorders on other threads */
data_report* g_module = nullptr;

data_report* module_ref(data_report* dr) {
  if (dr) HAL_AtomicIncLong(&dr->refs);
  return dr;
}

void module_unref(data_report* dr) {
  if (dr && HAL_AtomicDecLong(&dr->refs) == 0) delete dr;
}

void module_unref_proc(void* p) { module_unref(static_cast<data_report*>(p)); }

// Returns a counted reference or null. Taking it under the lock means uninit, which unpublishes
// under the same lock before dropping its reference, cannot free the module between the read and
// the increment.
data_report* acquire_module() {
  std::lock_guard<std::mutex> guard(g_lock);
  return module_ref(g_module);
}

/* The cloud's switch: reporting is off while "disable_data_report" holds a
 * true or non-zero value in the server configuration. */
bool reporting_disabled() {
  bool disabled = false;
  // An absent key leaves `disabled` false, so reporting is on unless the server configuration
  // turns it off.
  return server_config_get_bool("disable_data_report", &disabled) && disabled;
}

// Example: 10 pending items plus bundles of 12 and 8 items gives 30, which is the limit.
size_t held_items(const data_report* dr) {
  size_t n = dr->pending.size();
  for (const report_bundle* b : dr->queue) n += b->items.size();
  return n;
}

void start_timer(data_report* dr);

/* ---- recording (loop thread) ---- */

/* Common tags first, then the caller's; a caller tag named like a common tag
 * is dropped, so the device's identity cannot be forged by a module. */
void merge_tags(const data_report_tags* tags, data_report_tags& merged) {
  static const char* const kCommonKeys[] = {"product_id", "device_id", "sdk_version", "build_profile"};
  const char* values[] = {iot_config_get_product_id(), iot_config_get_device_id(), iot_config_get_sdk_version(),
                          iot_config_get_build_profile()};
  // A null or empty common value is skipped, but a caller tag of that name is still ignored below.
  for (size_t i = 0; i < 4; ++i) {
    if (values[i] && values[i][0]) {
      merged.emplace(kCommonKeys[i], values[i]);
    } else {
      IOT_LOGA(kSrc, "common tag skipped|key=%s", kCommonKeys[i]);
    }
  }
  if (!tags) return;
  for (const auto& kv : *tags) {
    bool common = std::any_of(std::begin(kCommonKeys), std::end(kCommonKeys),
                              [&](const char* k) { return kv.first == k; });
    if (common) {
      IOT_LOGA(kSrc, "common tag ignored|key=%s", kv.first.c_str());
      continue;
    }
    merged.emplace(kv.first, kv.second);
  }
}

/* Keeps the number of held items below the bound before a new item is
 * added: the oldest bundle not being sent goes first; when every bundle is
 * in flight, the pending item with the smallest key. */
void _process_report_item(data_report* dr) {
  // Only called before a new item is added. At 30 held items one is removed, so the new item
  // brings the total back to 30.
  if (held_items(dr) < IOT_DATA_REPORT_MAX_ITEMS) return;
  // In-flight bundles are kept because their response handler looks them up in the queue.
  auto idle = std::find_if(dr->queue.begin(), dr->queue.end(), [](const report_bundle* b) { return !b->in_flight; });
  if (idle != dr->queue.end()) {
    report_bundle* b = *idle;
    IOT_LOGW(kSrc, "item limit reached, drop oldest idle bundle|limit=%d|bundle=%p|bundle_items=%d",
             IOT_DATA_REPORT_MAX_ITEMS, static_cast<void*>(b), static_cast<int>(b->items.size()));
    dr->queue.erase(idle);
    report_bundle_unref(b);
  } else if (!dr->pending.empty()) {
    // `pending` is ordered by key, so this is the smallest key, not necessarily the earliest
    // record.
    auto oldest = dr->pending.begin();
    IOT_LOGW(kSrc, "item limit reached, drop pending item|limit=%d|key=%s", IOT_DATA_REPORT_MAX_ITEMS,
             oldest->first.c_str());
    report_item_unref(oldest->second);
    dr->pending.erase(oldest);
  }
}

void record_on_loop(data_report* dr, const char* metric, int kind, uint32_t value, const data_report_tags* tags) {
  // Checked here as well because a posted task can run after uninit or after the server switch
  // changes.
  if (!dr->initialised || reporting_disabled()) return;
  const histogram_config* histogram = nullptr;
  if (kind == DATA_REPORT_KIND_HISTOGRAM) {
    histogram = histogram_find_config(metric);
    if (!histogram) {
      IOT_LOGW(kSrc, "histogram metric not registered, dropped|metric=%s", metric);
      return;
    }
  }
  data_report_tags merged;
  std::string key;
  try {
    merge_tags(tags, merged);
    // Example: metric "login" with tags a=1 and b=2 gives the key "login|a=1,b=2". Records with
    // the same metric and tags share one item.
    key = std::string(metric) + "|" + data_report_tag_text(merged);
  } catch (const std::bad_alloc&) {
    IOT_LOGE(kSrc, "alloc merged_tags failed");
    return;
  }

  auto found = dr->pending.find(key);
  if (found != dr->pending.end()) {
    // An existing item absorbs the value without adding an item, so the limit check is not needed.
    report_item_add(found->second, value);
  } else {
    _process_report_item(dr);
    report_item* item = report_item_alloc(key.c_str(), metric, &merged, kind);
    // On histogram allocation failure the whole item is released, so no histogram item is ever
    // stored without state.
    if (item && histogram) {
      item->histogram = histogram_state_alloc(histogram);
      if (!item->histogram) {
        report_item_unref(item);
        item = nullptr;
      }
    }
    if (!item) {
      IOT_LOGE(kSrc, "alloc report item failed|metric=%s", metric);
      return;
    }
    report_item_add(item, value);
    try {
      // The map takes over the item's single reference.
      dr->pending.emplace(key, item);
    } catch (const std::bad_alloc&) {
      report_item_unref(item);
      return;
    }
  }
  // Only the first waiting item arms the timer; later records join the same pass.
  if (!dr->timer_id) start_timer(dr);
}

/* A record made off the loop thread, carried to the loop. */
struct record_task {
  std::string metric;
  int kind;
  uint32_t value;
  bool has_tags;
  data_report_tags tags;
};

void record_task_run(void* p) {
  auto* task = static_cast<record_task*>(p);
  // The module is looked up again when the task runs; if uninit ran in between, the record is
  // dropped.
  if (data_report* dr = acquire_module()) {
    record_on_loop(dr, task->metric.c_str(), task->kind, task->value, task->has_tags ? &task->tags : nullptr);
    module_unref(dr);
  }
}

void record_task_free(void* p) { delete static_cast<record_task*>(p); }

/* ---- uploading (loop thread) ---- */

/* The request's hold on the module and on the bundle it carries. */
struct upload {
  data_report* dr;
  report_bundle* bundle;
};

void upload_free(void* p) {
  auto* u = static_cast<upload*>(p);
  report_bundle_unref(u->bundle);
  module_unref(u->dr);
  delete u;
}

// Drops only the queue's reference. A bundle that is not queued is ignored.
void remove_bundle(data_report* dr, report_bundle* b) {
  auto it = std::find(dr->queue.begin(), dr->queue.end(), b);
  if (it == dr->queue.end()) return;
  dr->queue.erase(it);
  report_bundle_unref(b);
}

void restart_timer_if_needed(data_report* dr) {
  if ((!dr->pending.empty() || !dr->queue.empty()) && !dr->timer_id) start_timer(dr);
}

void _on_http_response(uint32_t, int code, const char* message, nb_btree_t*, nb_buffer_t* body, void* user) {
  auto* u = static_cast<upload*>(user);
  data_report* dr = u->dr;
  // After uninit the queue is already released, so nothing is touched here. The held references
  // are dropped by upload_free.
  if (!dr->initialised) {
    IOT_LOGI(kSrc, "response after deinit, ignored|code=%d|body_size=%d", code,
             body ? static_cast<int>(nb_buffer_size(body)) : 0);
    return;
  }
  report_bundle* b = u->bundle;
  bool queued = std::find(dr->queue.begin(), dr->queue.end(), b) != dr->queue.end();
  if (queued) {
    if (code == 200) {
      remove_bundle(dr, b);
    } else {
      // This counter is shared with submit failures in the timer pass. Three failures of either
      // kind drop the bundle.
      b->retry_count++;
      IOT_LOGW(kSrc, "report failed|bundle=%p|code=%d|msg=%s|retries=%u|queue=%d", static_cast<void*>(b), code,
               message ? message : "", static_cast<unsigned>(b->retry_count), static_cast<int>(dr->queue.size()));
      if (b->retry_count < IOT_DATA_REPORT_MAX_RETRIES) {
        // Clearing `in_flight` makes the bundle eligible for the next pass and for the item limit.
        b->in_flight = 0;
      } else {
        IOT_LOGW(kSrc, "retry limit reached, drop bundle|limit=%d|bundle=%p", IOT_DATA_REPORT_MAX_RETRIES,
                 static_cast<void*>(b));
        remove_bundle(dr, b);
      }
    }
  }
  // Re-arms the timer when anything still waits, so a failed bundle is retried on the next
  // one-second pass.
  restart_timer_if_needed(dr);
}

bool submit(data_report* dr, report_bundle* b) {
  if (!dr->http) return false;
  std::string body;
  try {
    const char* url = iot_config_get_data_report_url();
    // Kept in the module so the string passed to the request below outlives this function.
    dr->url = url ? url : "";
    data_report_header header{kDataType, iot_config_get_data_report_app_mark(), kSecurityLevel,
                              iot_config_get_data_report_env()};
    body = data_report_build_payload(b, header);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // An empty body means the bundle has no items. It is reported as a submit failure.
  if (body.empty()) return false;
  nb_buffer_t* buffer = nb_buffer_alloc(body.size());
  if (!buffer) return false;
  if (!nb_buffer_append(buffer, body.data(), body.size())) {
    nb_buffer_free(buffer);
    return false;
  }
  auto* u = new (std::nothrow) upload{nullptr, nullptr};
  if (!u) {
    nb_buffer_free(buffer);
    return false;
  }
  u->dr = module_ref(dr);
  u->bundle = report_bundle_ref(b);
  // While set, the timer pass and the item limit neither resend nor drop this bundle.
  b->in_flight = 1;
  /* The client owns the buffer from here on and runs upload_free itself when
   * it refuses the request. */
  if (nb_http_client_request(dr->http, NB_HTTP_POST, dr->url.c_str(), dr->headers, buffer, nullptr, nullptr,
                             _on_http_response, u, upload_free) != 0) {
    // A non-zero return means the client accepted the request. The response arrives in
    // _on_http_response.
    return true;
  }
  // The request was refused, so the bundle is idle again and the caller counts the failure.
  b->in_flight = 0;
  return false;
}

/* Moves the pending items into one new bundle per tag text (items in key
 * order), appended to the queue. When memory runs out, the items not yet
 * moved stay pending for the next pass. */
void bundle_pending(data_report* dr) {
  // New bundles are collected aside and spliced on at the end, so bundles built before an
  // allocation failure are still queued.
  std::list<report_bundle*> fresh;
  try {
    std::map<std::string, report_bundle*> by_text;
    for (auto it = dr->pending.begin(); it != dr->pending.end();) {
      report_item* item = it->second;
      const std::string text = data_report_tag_text(item->tags);
      report_bundle*& b = by_text[text];
      if (!b) {
        report_bundle* created = report_bundle_alloc(text.c_str());
        // Stopping here leaves this item and all later items pending for the next pass.
        if (!created) break;
        try {
          // `fresh` must own the bundle before any item moves into it. If that fails, the bundle
          // is released and the exception ends the pass.
          fresh.push_back(created);
        } catch (...) {
          report_bundle_unref(created);
          throw;
        }
        b = created;
      }
      // The item is pushed before it is erased. If push_back throws, the item stays only in
      // `pending`, so its reference is neither lost nor held twice.
      b->items.push_back(item);
      it = dr->pending.erase(it);
    }
  } catch (const std::bad_alloc&) {
  }
  dr->queue.splice(dr->queue.end(), fresh);
}

void _on_timer_to_report(data_report* dr) {
  if (!dr || !dr->initialised) {
    IOT_LOGW(kSrc, "flush skipped|reason=s_data_report_is_null");
    return;
  }
  if (reporting_disabled()) {
    // Only pending items are dropped. Queued bundles stay in the queue, and no new timer is armed.
    for (auto& kv : dr->pending) report_item_unref(kv.second);
    dr->pending.clear();
    IOT_LOGI(kSrc, "data report disabled by server_config; stop flushing");
    return;
  }
  bundle_pending(dr);
  for (auto it = dr->queue.begin(); it != dr->queue.end();) {
    report_bundle* b = *it;
    // A bundle is skipped while its response is awaited or when it has no items. A successful
    // submit leaves it in flight.
    if (b->in_flight || b->items.empty() || submit(dr, b)) {
      ++it;
      continue;
    }
    b->retry_count++;
    IOT_LOGW(kSrc, "submit failed|bundle=%p|retries=%u", static_cast<void*>(b), static_cast<unsigned>(b->retry_count));
    if (b->retry_count < IOT_DATA_REPORT_MAX_RETRIES) {
      ++it;
      continue;
    }
    IOT_LOGW(kSrc, "retry limit reached, drop bundle|bundle=%p|items=%d", static_cast<void*>(b),
             static_cast<int>(b->items.size()));
    // erase returns the next position, so the loop continues without advancing.
    it = dr->queue.erase(it);
    report_bundle_unref(b);
  }
  restart_timer_if_needed(dr);
}

void timer_run(void* p) {
  auto* dr = static_cast<data_report*>(p);
  // The timer has fired, so its id is no longer valid. Clearing it lets this pass re-arm.
  dr->timer_id = 0;
  _on_timer_to_report(dr);
}

void start_timer(data_report* dr) {
  // The timer holds its own module reference. module_unref_proc releases it when the timer is
  // freed, so a pass never sees a deleted module.
  dr->timer_id = nb_timer_start(IOT_DATA_REPORT_INTERVAL_MS, timer_run, module_ref(dr), module_unref_proc);
}

void stop_timer(data_report* dr) {
  if (!dr->timer_id) return;
  nb_timer_stop(dr->timer_id); /* its free_fn drops the timer's reference */
  dr->timer_id = 0;
}

int compare_header_names(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

/* Releases what init created; open requests end with -4 and only drop the
 * references they hold. */
void release_resources(data_report* dr) {
  nb_http_client_free(dr->http);
  dr->http = nullptr;
  nb_btree_free(dr->headers);
  dr->headers = nullptr;
  for (auto& kv : dr->pending) report_item_unref(kv.second);
  dr->pending.clear();
  for (report_bundle* b : dr->queue) report_bundle_unref(b);
  dr->queue.clear();
}

}  // namespace

bool iot_data_report_init(void) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_module) return true;
  }
  // The module binds to the caller's loop, which runs its timer and its HTTP completions.
  nb_message_loop* loop = nb_get_current_message_loop();
  if (!loop) return false;
  auto* dr = new (std::nothrow) data_report();
  if (!dr) return false;
  dr->loop = loop;
  dr->loop_thread = HAL_GetCurrentThreadHandle();
  dr->headers = nb_btree_new(compare_header_names, nullptr, nullptr);
  dr->http = nb_http_client_alloc();
  /* Certificate verification stays on (the client's default): the service
   * must chain to ZR_IOT_CA_FILE when set, else to the system trust store. */
  if (!dr->headers || !dr->http || !nb_http_client_init(dr->http) ||
      !nb_btree_insert(dr->headers, const_cast<char*>("Content-Type"), const_cast<char*>("application/json"))) {
    IOT_LOGE(kSrc, "iot_data_report init failed");
    // The single reference is dropped here, which deletes the partly built module.
    dr->initialised = false;
    release_resources(dr);
    module_unref(dr);
    return false;
  }
  // Published only after everything is built, so other threads never acquire a half-built module.
  std::lock_guard<std::mutex> guard(g_lock);
  g_module = dr;
  return true;
}

void iot_data_report_uninit(void) {
  data_report* dr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    dr = g_module;
    // Unpublished first, so records made on other threads from now on find no module.
    g_module = nullptr;
  }
  if (!dr) return;
  dr->initialised = false;
  stop_timer(dr);
  release_resources(dr);
  // Drops `g_module`'s reference. Open uploads keep the struct alive until their upload_free runs.
  module_unref(dr);
}

void iot_data_report_record_int(const char* metric, int kind, uint32_t value, const data_report_tags* tags) {
  if (!metric) return;
  data_report* dr = acquire_module();
  if (!dr) return;
  if (HAL_GetCurrentThreadHandle() == dr->loop_thread) {
    record_on_loop(dr, metric, kind, value, tags);
  } else if (!reporting_disabled()) {
    try {
      auto* task = new record_task{metric, kind, value, tags != nullptr, tags ? *tags : data_report_tags()};
      nb_message_loop_post_task(dr->loop, record_task_run, task, record_task_free);
    } catch (const std::bad_alloc&) {
      /* Best effort: the record is lost. */
    }
  }
  module_unref(dr);
}

void iot_data_report_flush(void) {
  data_report* dr = acquire_module();
  // Stopping the timer avoids a second pass right after this one; the pass re-arms if anything
  // still waits. With no module, _on_timer_to_report only logs.
  if (dr) stop_timer(dr);
  _on_timer_to_report(dr);
  module_unref(dr);
}

size_t iot_data_report_pending_count(void) {
  data_report* dr = acquire_module();
  size_t n = dr ? dr->pending.size() : 0;
  module_unref(dr);
  return n;
}

size_t iot_data_report_bundle_count(void) {
  data_report* dr = acquire_module();
  size_t n = dr ? dr->queue.size() : 0;
  module_unref(dr);
  return n;
}

size_t iot_data_report_in_flight_count(void) {
  data_report* dr = acquire_module();
  size_t n = dr ? static_cast<size_t>(std::count_if(dr->queue.begin(), dr->queue.end(),
                                                    [](const report_bundle* b) { return b->in_flight != 0; }))
                : 0;
  module_unref(dr);
  return n;
}

size_t iot_data_report_item_count(void) {
  data_report* dr = acquire_module();
  size_t n = dr ? held_items(dr) : 0;
  module_unref(dr);
  return n;
}

bool iot_data_report_timer_running(void) {
  data_report* dr = acquire_module();
  bool running = dr && dr->timer_id != 0;
  module_unref(dr);
  return running;
}
