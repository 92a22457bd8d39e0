/*
 * Drives the cloud-storage events of one channel: duration events, opened by begin and closed by
 * end, and snapshots, each held as a reference-counted node in a map keyed by event id. An event
 * with a picture first obtains a bucket, from the channel's cache or by a signaling request, then
 * competes for a single upload slot: current is the node uploading, queue holds the rest in
 * arrival order, and each success or final failure starts the next. Once its picture phase is over
 * a snapshot is reported at once, a duration event only when it is also closed. The report's
 * completion runs notify, which calls the relay and removes the node from queue and map.
 * Asynchronous callbacks own a node reference and act only while node->processor is set; it is
 * cleared when the node leaves the map or the processor is released.
 */
#include "cloud_storage/cs_event_processor.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <map>
#include <new>
#include <string>

#include "cloud_storage/cs_vault_uploader.h"
#include "core/iot_logger.h"
#include "core/zr_iot_identity.h"
#include "nb_util.h"
#include "telemetry/iot_data_report.h"

namespace {

const char* const kSrc = "cs_event_processor";
// Passed as the event type of the log records written when a picture upload succeeds or is given
// up.
constexpr int kPictureEventType = 22;
// Counts attempts including the first: failures raise retries to 1, 2, then 3, and only at 3 is
// the picture given up, so three uploads are tried.
constexpr uint8_t kMaxAttempts = 3;
/* A cached picture bucket is reused until this close to its expiry. */
constexpr int64_t kBucketMarginS = 300;

// Duration events only: BEGIN_PICTURE while the picture phase runs, BEGIN_READY after it,
// BEGIN_REPORTED once send_report has sent the report; notify counts both of the last two as
// ready.
enum { BEGIN_PICTURE = 1, BEGIN_READY = 2, BEGIN_REPORTED = 3 };
enum { PIC_NONE = 0, PIC_QUEUED = 1, PIC_UPLOADING = 2, PIC_DONE = 3, PIC_FAILED = 4 };

}  // namespace

// refs starts at 1, the reference the events map owns; the queue, each pending signaling callback
// and short-lived guards in the handlers take more.
struct cs_event_node {
  std::atomic<int> refs{1};
  uint32_t event_id = 0;
  bool snapshot = false;
  int begin_state = BEGIN_PICTURE;
  int64_t start_ms = 0, end_ms = 0;
  char file_name[256] = {0};
  char path_prefix[128] = {0};
  // The caller's pointer is kept and later handed to the uploader as is; add_node makes no copy of
  // the bytes.
  const uint8_t* picture = nullptr;
  uint32_t picture_size = 0;
  int picture_state = PIC_NONE;
  uint8_t retries = 0;
  bool report_ok = false;     /* snapshot: its report succeeded */
  bool end_report_ok = false; /* duration: the end report succeeded */
  bool closed = false;
  bool notified = false;
  std::string data;
  cs_event_relay_cb relay = nullptr;
  void* user = nullptr;
  cs_event_processor* processor = nullptr; /* cleared when the processor goes */
};

// current takes no reference of its own and relies on the map's; each node in queue owns one, and
// a node is never both current and queued.
struct cs_event_processor {
  std::atomic<int> refs{1};
  cs_channel_context* channel = nullptr;
  cs_signaling* sig = nullptr;
  std::map<uint32_t, cs_event_node*> events; /* one reference each */
  cs_vault_file_uploader* uploader = nullptr;
  cs_event_node* current = nullptr; /* whose picture is uploading */
  std::deque<cs_event_node*> queue;  /* waiting for the upload slot */
};

namespace {

// Returns its argument so a reference can be taken inline while passing the node as callback user
// data.
cs_event_node* node_ref(cs_event_node* n) {
  n->refs.fetch_add(1);
  return n;
}
void node_unref(cs_event_node* n) {
  if (n && n->refs.fetch_sub(1) == 1) delete n;
}

void count(const char* metric) { iot_data_report_record_int(metric, DATA_REPORT_KIND_SUM, 1, nullptr); }

const char* kind_name(const cs_event_node* n) { return n->snapshot ? "snapshot" : "duration"; }

bool has_video_plan(const cs_channel_context* c) {
  return c->video_plan_type == CS_PLAN_FULLTIME || c->video_plan_type == CS_PLAN_EVENT;
}

bool has_picture(const zr_iot_cloud_storage_event* e) { return e->picture_data && e->picture_size; }

// Only CS_BUCKET_IMAGE selects image_bucket; any other type selects event_image_bucket.
cs_bucket_entry* cache_of(cs_channel_context* c, int type) {
  return type == CS_BUCKET_IMAGE ? &c->image_bucket : &c->event_image_bucket;
}

bool cache_usable(const cs_bucket_entry* b) {
  if (!b->valid || !b->info.endpoint[0]) return false;
  // expire_s of 0 or less means no expiry. Otherwise, with expire_s 10000, the cache serves until
  // the clock passes 9700: at 9600 it is used, at 9750 a new bucket is requested.
  return b->expire_s <= 0 || b->expire_s - kBucketMarginS > static_cast<int64_t>(nb_get_ntp_timestamp_s());
}

void name_picture(cs_event_node* n, const cs_bucket_entry* b) {
  // The object name is the current NTP time in milliseconds plus ".jpg"; the prefix, cut to 127
  // characters, later joins it to form the report's thumbnail path.
  snprintf(n->file_name, sizeof n->file_name, "%llu.jpg", static_cast<unsigned long long>(nb_get_ntp_timestamp_ms()));
  snprintf(n->path_prefix, sizeof n->path_prefix, "%s", b->info.path_prefix);
}

// Declared ahead because the upload steps call each other in a cycle: start_upload calls
// retry_upload, which calls start_upload again or advances the queue.
void picture_phase_over(cs_event_processor* p, cs_event_node* n);
void start_upload(cs_event_processor* p, cs_event_node* n);
void _execute_next_pic_upload_task(cs_event_processor* p);

/* The event's outcome, once: relay called, running upload cancelled, event
 * dropped from queue and tree. */
void notify(cs_event_processor* p, cs_event_node* n) {
  // Guards against a second call; release sets the same flag, so an event settles exactly once.
  if (n->notified) return;
  n->notified = true;
  // A duration event counts as reported only when its picture phase is over and the end report
  // succeeded; its picture code is 0 only at PIC_DONE, which events without a picture are given at
  // once.
  bool reported = n->snapshot ? n->report_ok : (n->begin_state >= BEGIN_READY && n->end_report_ok);
  zr_iot_cloud_storage_event_result result{n->event_id, reported ? 0 : ZR_CS_EVENT_NOT_REPORTED,
                                           n->picture_state == PIC_DONE ? 0 : ZR_CS_PICTURE_NOT_UPLOADED};
  uint8_t channel_id = p->channel->channel_id;
  IOT_LOGI(kSrc, "channel_id:%u|event_id:%u|report:%d|pic:%d", channel_id, n->event_id, result.report_code,
           result.picture_code);
  count(n->snapshot ? "cs_snapshot_event_report_total_count" : "cs_duration_event_report_total_count");
  if (reported && n->picture_state == PIC_DONE) {
    count(n->snapshot ? "cs_snapshot_event_report_success_count" : "cs_duration_event_report_success_count");
  }
  // Keeps the node alive through the relay and the unrefs below, where the map's reference may be
  // the last; released at the end.
  node_ref(n);
  if (n->relay) n->relay(channel_id, &result, n->user);
  // Cleared so release never calls this relay again.
  n->relay = nullptr;
  // If this node holds the upload slot, its upload is cancelled and the next queued picture
  // starts, so the slot is never left pointing at a settled node.
  if (p->current == n) {
    cs_vault_file_uploader_cancel(p->uploader);
    _execute_next_pic_upload_task(p);
  }
  for (auto it = p->queue.begin(); it != p->queue.end(); ++it) {
    if (*it == n) {
      p->queue.erase(it);
      node_unref(n);
      break;
    }
  }
  // Removed only if the map entry is still this node; clearing processor turns any callback still
  // pending on it into a bare unref.
  auto it = p->events.find(n->event_id);
  if (it != p->events.end() && it->second == n) {
    p->events.erase(it);
    n->processor = nullptr;
    node_unref(n);
  }
  node_unref(n);
}

void _on_event_reported(int err, uint8_t channel_id, uint32_t event_id, void* user) {
  auto* n = static_cast<cs_event_node*>(user);
  // Null once the node was settled or the processor released; then only the callback's reference
  // is returned.
  cs_event_processor* p = n->processor;
  if (p) {
    if (err) {
      IOT_LOGE(kSrc, "failed|channel_id:%u|event_id:%u|err:%d", channel_id, event_id, err);
    } else {
      IOT_LOGI(kSrc, "success|channel_id:%u|event_id:%u", channel_id, event_id);
    }
    if (n->snapshot) {
      n->report_ok = err == 0;
    } else {
      n->end_report_ok = err == 0;
    }
    notify(p, n);
  }
  node_unref(n);
}

/* The event's report: a duration event once closed, a snapshot as a static
 * event whose start and end coincide. */
void send_report(cs_event_processor* p, cs_event_node* n) {
  // r.thumbnail points into this local string, which lives until send_report returns.
  std::string thumbnail = std::string(n->path_prefix) + n->file_name;
  bool with_thumbnail = n->picture_state == PIC_DONE;
  cs_event_report r{};
  r.channel_id = p->channel->channel_id;
  r.event_id = n->event_id;
  r.start_s = n->start_ms / 1000;
  // Milliseconds to whole seconds, e.g. 1234567 ms gives 1234; a snapshot's end is its start.
  r.end_s = (n->snapshot ? n->start_ms : n->end_ms) / 1000;
  r.thumbnail = with_thumbnail ? thumbnail.c_str() : nullptr;
  r.picture_size = n->snapshot && with_thumbnail ? n->picture_size : 0;
  r.data = n->data.empty() ? nullptr : n->data.c_str();
  r.is_static = n->snapshot ? 1 : 0;
  // Set before the request, so notify sees the begin phase as passed even if the request fails
  // immediately.
  if (!n->snapshot) n->begin_state = BEGIN_REPORTED;
  int err = cs_signaling_report_event(p->sig, &r, _on_event_reported, node_ref(n));
  // On a nonzero return the callback's reference is dropped here and the event settles as not
  // reported, its report flags still false.
  if (err) {
    node_unref(n);
    IOT_LOGE(kSrc, "failed|channel_id:%u|event_id:%u|err:%d", r.channel_id, n->event_id, err);
    notify(p, n);
    return;
  }
  IOT_LOGI(kSrc, "success|channel_id:%u|event_id:%u", r.channel_id, n->event_id);
}

// A snapshot reports as soon as its picture phase ends; a duration event is marked ready and
// reports now only if end already came, else cs_process_end_event reports it.
void picture_phase_over(cs_event_processor* p, cs_event_node* n) {
  if (n->snapshot) {
    send_report(p, n);
    return;
  }
  n->begin_state = BEGIN_READY;
  if (n->closed) send_report(p, n);
}

void _execute_next_pic_upload_task(cs_event_processor* p) {
  // Cleared first so a later queue_upload finds the slot free when the queue is empty.
  p->current = nullptr;
  if (p->queue.empty()) return;
  cs_event_node* next = p->queue.front();
  p->queue.pop_front();
  IOT_LOGI(kSrc, "channel_id:%u|event_id:%u", p->channel->channel_id, next->event_id);
  p->current = next;
  start_upload(p, next);
  node_unref(next); /* the queue's reference; the tree still holds one */
}

/* Upload failed (or could not start): again at once while attempts are
 * left, else the picture is given up. */
void retry_upload(cs_event_processor* p, cs_event_node* n) {
  ++n->retries;
  if (n->retries < kMaxAttempts) {
    IOT_LOGI(kSrc, "channel_id:%u|event_id:%u|attempt:%u", p->channel->channel_id, n->event_id,
             static_cast<unsigned>(n->retries));
    start_upload(p, n);
    return;
  }
  // Three attempts have failed: the outcome is logged with the picture-not-uploaded code and the
  // picture is marked failed.
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, kPictureEventType, ZR_CS_PICTURE_NOT_UPLOADED, 0,
                   p->channel->channel_id, "pic upload retry exhausted|event_id:%u|type:%s|file:%s|retries:%u",
                   n->event_id, kind_name(n), n->file_name, static_cast<unsigned>(n->retries));
  n->picture_state = PIC_FAILED;
  // The slot moves on before the report so that a report failing at once, which runs notify, finds
  // current no longer this node and does not cancel the next upload; the extra reference covers
  // notify dropping the map's.
  node_ref(n);
  _execute_next_pic_upload_task(p);
  picture_phase_over(p, n);
  node_unref(n);
}

void _on_pic_upload_completed(int code, const char*, void* user) {
  // The user data is the processor, not a node; the result belongs to whichever node holds the
  // slot.
  auto* p = static_cast<cs_event_processor*>(user);
  cs_event_node* n = p->current;
  if (!n) return; /* a cancelled upload of an event already settled */
  if (code != 0) {
    IOT_LOGE(kSrc, "failed|channel_id:%u|event_id:%u|err:%d", p->channel->channel_id, n->event_id, code);
    retry_upload(p, n);
    return;
  }
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_INFO, kPictureEventType, 0, 0, p->channel->channel_id,
                   "pic upload success|event_id:%u|type:%s|file:%s|size:%u", n->event_id, kind_name(n),
                   n->file_name, n->picture_size);
  // Marked done before the slot advances, so the report built by picture_phase_over includes the
  // thumbnail; the guard reference and the order match the failure path.
  n->picture_state = PIC_DONE;
  count("cs_upload_picture_success_count");
  node_ref(n);
  _execute_next_pic_upload_task(p);
  picture_phase_over(p, n);
  node_unref(n);
}

/* "_do_pic_upload_task": the picture of the current event to the bucket of
 * the channel's plan. */
void start_upload(cs_event_processor* p, cs_event_node* n) {
  cs_channel_context* c = p->channel;
  // Set before anything can fail, so cs_process_end_event waits rather than reporting while
  // attempts remain.
  n->picture_state = PIC_UPLOADING;
  int ret = -1;
  // A video plan uploads to the event image bucket, an image plan alone to the image bucket; with
  // neither, with no memory or with no identity, ret stays -1 and the retry path runs.
  if (has_video_plan(c) || c->image_plan) {
    auto* params = new (std::nothrow) cs_upload_params();
    std::string product_id, device_name;
    if (params && zr_iot_core_query_identity(&product_id, &device_name)) {
      params->bucket = cache_of(c, has_video_plan(c) ? CS_BUCKET_EVENT_IMAGE : CS_BUCKET_IMAGE)->info;
      snprintf(params->object_name, sizeof params->object_name, "%s", n->file_name);
      snprintf(params->product_id, sizeof params->product_id, "%s", product_id.c_str());
      snprintf(params->device_name, sizeof params->device_name, "%s", device_name.c_str());
      params->channel_id = c->channel_id;
      params->data = n->picture;
      params->data_size = n->picture_size;
      ret = cs_vault_file_uploader_set_params(p->uploader, params);
      // The params copy is wiped before it is freed.
      explicit_bzero(params, sizeof *params);
      if (ret == 0) {
        cs_vault_file_uploader_set_callback(p->uploader, nullptr, _on_pic_upload_completed, p);
        ret = cs_vault_file_uploader_start(p->uploader);
      }
    }
    delete params;
  }
  if (ret != 0) {
    IOT_LOGE(kSrc, "pic uploader start failed|channel_id:%u|event_id:%u|ret:%d", c->channel_id, n->event_id, ret);
    retry_upload(p, n);
  }
}

void queue_upload(cs_event_processor* p, cs_event_node* n) {
  // A free slot starts the upload directly without an extra reference; otherwise the node waits
  // with one owned by the queue.
  if (!p->current) {
    p->current = n;
    start_upload(p, n);
    return;
  }
  n->picture_state = PIC_QUEUED;
  p->queue.push_back(node_ref(n));
}

void _on_picture_bucket(int err, uint8_t channel_id, int upload_option, const cs_bucket_entry* entries,
                        uint8_t count_, void* user) {
  auto* n = static_cast<cs_event_node*>(user);
  cs_event_processor* p = n->processor;
  if (p) {
    cs_channel_context* c = p->channel;
    if (err == 0 && count_ > 0) {
      // Every returned entry refreshes the channel's cache of its type, so later events can skip
      // the request while it stays usable.
      for (uint8_t i = 0; i < count_; ++i) {
        if (entries[i].type == CS_BUCKET_IMAGE) c->image_bucket = entries[i];
        if (entries[i].type == CS_BUCKET_EVENT_IMAGE) c->event_image_bucket = entries[i];
      }
      name_picture(n, cache_of(c, upload_option));
      queue_upload(p, n);
    } else {
      // Without a bucket the picture is given up at once, with no retry, and the event goes on
      // without a thumbnail.
      IOT_LOGE(kSrc, "failed|channel_id:%u|event_id:%u|err:%d", channel_id, n->event_id, err);
      n->picture_state = PIC_FAILED;
      picture_phase_over(p, n);
    }
  }
  node_unref(n);
}

/* The bucket step of a picture: the cached bucket when still usable, else a
 * bucket request. */
void picture_bucket_step(cs_event_processor* p, cs_event_node* n, int type) {
  // Counted once per picture, whether the cache serves or a request is sent.
  count("cs_upload_picture_total_count");
  cs_bucket_entry* cached = cache_of(p->channel, type);
  if (cache_usable(cached)) {
    name_picture(n, cached);
    queue_upload(p, n);
    return;
  }
  int err = cs_signaling_request_bucket(p->sig, p->channel->channel_id, type, _on_picture_bucket, node_ref(n));
  // A request that fails to start drops the callback's reference and ends the picture phase as
  // failed.
  if (err) {
    node_unref(n);
    IOT_LOGE(kSrc, "failed|channel_id:%u|event_id:%u|err:%d", p->channel->channel_id, n->event_id, err);
    n->picture_state = PIC_FAILED;
    picture_phase_over(p, n);
  }
}

/* A new node in the tree; -1 for a duplicate id or without memory. */
int add_node(cs_event_processor* p, const zr_iot_cloud_storage_event* e, bool snapshot, cs_event_relay_cb relay,
             void* user, cs_event_node** out) {
  uint8_t channel_id = p->channel->channel_id;
  // An id is rejected only while its node is still in the map; once settled, the id can be used
  // again.
  if (p->events.count(e->event_id)) {
    IOT_LOGE(kSrc, "event node duplicate|channel_id:%u|event_id:%u", channel_id, e->event_id);
    return -1;
  }
  auto* n = new (std::nothrow) cs_event_node();
  if (!n) {
    IOT_LOGE(kSrc, "event node alloc failed|channel_id:%u|event_id:%u", channel_id, e->event_id);
    return -1;
  }
  // Copying data and inserting into the map may throw bad_alloc; the node is not yet reachable
  // from anywhere, so deleting it undoes everything.
  try {
    if (e->data) n->data = e->data;
    p->events[e->event_id] = n;
  } catch (...) {
    delete n;
    IOT_LOGE(kSrc, "event node alloc failed|channel_id:%u|event_id:%u", channel_id, e->event_id);
    return -1;
  }
  n->event_id = e->event_id;
  n->snapshot = snapshot;
  // The start time comes from the NTP clock when the node is created, not from the caller's event.
  n->start_ms = static_cast<int64_t>(nb_get_ntp_timestamp_ms());
  n->picture = e->picture_data;
  n->picture_size = e->picture_size;
  n->relay = relay;
  n->user = user;
  n->processor = p;
  *out = n;
  return 0;
}

bool check_video_plan(const cs_event_processor* p) {
  if (has_video_plan(p->channel)) return true;
  IOT_LOGE(kSrc, "invalid video_plan_type|channel_id:%u|video_plan_type:%d", p->channel->channel_id,
           static_cast<int>(p->channel->video_plan_type));
  return false;
}

void release(cs_event_processor* p) {
  cs_vault_file_uploader_cancel(p->uploader);
  p->current = nullptr;
  for (cs_event_node* n : p->queue) node_unref(n);
  p->queue.clear();
  // The map is emptied before any relay runs, so a relay that queries the processor sees no
  // events.
  std::map<uint32_t, cs_event_node*> events;
  events.swap(p->events);
  for (auto& entry : events) {
    cs_event_node* n = entry.second;
    n->processor = nullptr;
    if (n->relay && !n->notified) {
      n->notified = true;
      IOT_LOGI(kSrc, "cancel event|channel_id:%u|event_id:%u", p->channel->channel_id, n->event_id);
      // Open events end with the cancelled code; the picture code depends only on whether the
      // event carried picture bytes, not on picture_state.
      zr_iot_cloud_storage_event_result result{n->event_id, ZR_CS_EVENT_CANCELED,
                                               n->picture && n->picture_size ? ZR_CS_PICTURE_NOT_UPLOADED : 0};
      n->relay(p->channel->channel_id, &result, n->user);
    }
    // A node whose signaling callback is still pending survives on that callback's reference, with
    // processor null.
    node_unref(n);
  }
  cs_vault_file_uploader_unref(p->uploader);
  cs_signaling_unref(p->sig);
  delete p;
}

}  // namespace

cs_event_processor* cs_event_processor_alloc(cs_channel_context* channel, cs_signaling* signaling) {
  if (!channel || !channel->in_use) {
    IOT_LOGE(kSrc, "channel not in use|channel_id:%u", channel ? channel->channel_id : 0u);
    return nullptr;
  }
  auto* p = new (std::nothrow) cs_event_processor();
  if (!p) {
    IOT_LOGE(kSrc, "cs event processor alloc failed|channel_id:%u", channel->channel_id);
    return nullptr;
  }
  // Signaling is referenced only after the uploader exists, so the failure path owes nothing but
  // the delete.
  p->uploader = cs_vault_file_uploader_alloc();
  if (!p->uploader) {
    IOT_LOGE(kSrc, "pic uploader alloc failed|channel_id:%u", channel->channel_id);
    delete p;
    return nullptr;
  }
  p->channel = channel;
  p->sig = cs_signaling_ref(signaling);
  IOT_LOGI(kSrc, "cs event processor alloc success|channel_id:%u", channel->channel_id);
  return p;
}

cs_event_processor* cs_event_processor_ref(cs_event_processor* p) {
  if (p) p->refs.fetch_add(1);
  return p;
}

void cs_event_processor_unref(cs_event_processor* p) {
  // The last reference runs release, which also deletes the processor.
  if (p && p->refs.fetch_sub(1) == 1) release(p);
}

int cs_process_begin_event(cs_event_processor* p, const zr_iot_cloud_storage_event* event, cs_event_relay_cb relay,
                           void* user) {
  if (!p || !event) return -3;
  if (!check_video_plan(p)) return -3;
  IOT_LOGI(kSrc, "channel_id:%u|event_id:%u", p->channel->channel_id, event->event_id);
  cs_event_node* n = nullptr;
  int rc = add_node(p, event, false, relay, user, &n);
  if (rc) return rc;
  if (has_picture(event)) {
    picture_bucket_step(p, n, CS_BUCKET_EVENT_IMAGE);
  } else {
    // Without a picture the phase ends immediately: the event becomes ready and waits for its end,
    // with no report yet.
    n->picture_state = PIC_DONE;
    picture_phase_over(p, n);
  }
  return 0;
}

int cs_process_end_event(cs_event_processor* p, uint32_t event_id, cs_event_relay_cb relay, void* user) {
  if (!p) return -3;
  if (!check_video_plan(p)) return -3;
  uint8_t channel_id = p->channel->channel_id;
  IOT_LOGI(kSrc, "channel_id:%u|event_id:%u", channel_id, event_id);
  auto it = p->events.find(event_id);
  // Unknown ids, snapshots and already closed events all give -103, so a second end for one event
  // is rejected.
  if (it == p->events.end() || it->second->snapshot || it->second->closed) {
    IOT_LOGE(kSrc, "event node not found|channel_id:%u|event_id:%u", channel_id, event_id);
    return -103;
  }
  cs_event_node* n = it->second;
  n->end_ms = static_cast<int64_t>(nb_get_ntp_timestamp_ms());
  n->closed = true;
  // The relay and user given here replace those of the begin; only these receive the outcome.
  n->relay = relay;
  n->user = user;
  // While the picture is queued or uploading, or the bucket request is pending (begin still at
  // BEGIN_PICTURE), closed alone is recorded; picture_phase_over sends the report later.
  if (n->picture_state == PIC_QUEUED || n->picture_state == PIC_UPLOADING) {
    IOT_LOGI(kSrc, "wait pic|channel_id:%u|event_id:%u", channel_id, event_id);
  } else if (n->begin_state == BEGIN_PICTURE) {
    IOT_LOGI(kSrc, "wait begin|channel_id:%u|event_id:%u", channel_id, event_id);
  } else {
    send_report(p, n);
  }
  return 0;
}

int cs_process_snapshot_event(cs_event_processor* p, const zr_iot_cloud_storage_event* event,
                              cs_event_relay_cb relay, void* user) {
  if (!p || !event) return -3;
  cs_channel_context* c = p->channel;
  IOT_LOGI(kSrc, "channel_id:%u|event_id:%u", c->channel_id, event->event_id);
  cs_event_node* n = nullptr;
  int rc = add_node(p, event, true, relay, user, &n);
  if (rc) return rc;
  // Unlike begin, a snapshot needs no video plan: without a picture it reports at once, and with a
  // picture but no plan it reports without a thumbnail.
  if (!has_picture(event)) {
    n->picture_state = PIC_DONE;
    send_report(p, n);
  } else if (has_video_plan(c) || c->image_plan) {
    picture_bucket_step(p, n, has_video_plan(c) ? CS_BUCKET_EVENT_IMAGE : CS_BUCKET_IMAGE);
  } else {
    n->picture_state = PIC_FAILED;
    IOT_LOGW(kSrc, " notsupported|channel_id:%u|event_id:%u|video_plan_type:%d|img_plan:%d", c->channel_id,
             event->event_id, static_cast<int>(c->video_plan_type), static_cast<int>(c->image_plan));
    send_report(p, n);
  }
  return 0;
}

bool cs_event_processor_has_active_event(const cs_event_processor* p) {
  if (!p) return false;
  for (const auto& entry : p->events) {
    // Only duration events count; snapshots and closed events, even those still reporting, do not.
    if (!entry.second->snapshot && !entry.second->closed) return true;
  }
  return false;
}

int cs_event_processor_event_count(const cs_event_processor* p) {
  // Nodes leave the map as they settle, so this counts open and still reporting events.
  return p ? static_cast<int>(p->events.size()) : 0;
}
