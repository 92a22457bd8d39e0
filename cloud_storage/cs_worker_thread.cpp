/*
 * Records one channel to object storage: a worker with its own message loop reads frames, packs
 * them into fragmented MP4 and streams each fragment as one chunk of a segment upload, cutting
 * segments at key frames. The creator's "iot" loop fetches and refreshes bucket credentials, sends
 * segment reports and completes stops; the worker loop reads, packs and uploads. Two upload slots
 * alternate so one segment can finish while the next streams, and a file uploader sends each
 * session's initialisation segment. The owner holds one reference and each "iot" task or request
 * another; destroy tears the uploads down on the worker loop, waits, then frees.
 */
#include "cloud_storage/cs_worker_thread.h"

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "av/av_channel.h"
#include "av/media_reader.h"
#include "cloud_storage/cs_fmp4_packer.h"
#include "cloud_storage/cs_vault_uploader.h"
#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "nb_message_loop.h"
#include "nb_mutex.h"
#include "nb_util.h"
#include "telemetry/iot_data_report.h"
#include "zr_hal.h"

namespace {

const char kSrc[] = "cs_worker_thread";

constexpr uint64_t kSegmentMinMs = 10000;    /* a segment is cut at the first key frame after this */
constexpr int64_t kPollMs = 40;              /* idle polling of the reader */
constexpr uint64_t kStallMs = 10000;         /* no frame for this long is logged once */
// Starting delay of the initialisation-segment retry; cs_worker_next_init_retry_ms grows it 1000,
// 2000, 4000, 8000, 16000 and then leaves it.
constexpr uint32_t kInitRetryFirstMs = 1000;
constexpr int64_t kCredentialMarginS = 300;  /* credentials closer to expiry are not used */
constexpr size_t kInitSegmentMax = CS_FMP4_PACKER_INIT_SEGMENT_MAX;

/* Event types of the SDK logger. */
constexpr int kEventReaderOpen = 17;
constexpr int kEventReaderStall = 18;
constexpr int kEventInitUpload = 19;
constexpr int kEventSegmentUpload = 20;
constexpr int kEventPlaylistLoss = 21;

enum slot_state {
  CS_SLOT_IDLE = 0,
  // The upload failed; the slot takes no frame until a video key frame sets it back to idle and
  // opens a new segment.
  CS_SLOT_FAILED = 1,
  CS_SLOT_OPENING = 2,   /* upload started, waiting for readiness */
  CS_SLOT_STREAMING = 3,
  CS_SLOT_FINISHING = 4, /* body ended, waiting for completion */
};

}  // namespace

/* One media segment upload. Worker thread; the state is also read by the
 * stop-completion check on the "iot" loop. */
struct cs_upload_slot {
  // Atomic because the stop check on the "iot" loop reads it while the worker thread writes it.
  std::atomic<int> state{CS_SLOT_IDLE};
  cs_vault_chunked_uploader* uploader = nullptr;
  // "<file_base>_<start seconds>.m4s"; reports carry it and account_playlist matches playlists by
  // substring in it.
  char name[128] = {0};
  // The bucket's session key at open; a cut compares it with the current key to mark the segment
  // final.
  char session_key[1024] = {0};
  // Sum of fragment sizes handed to the upload, reported as the segment's size.
  uint32_t bytes = 0;
  int64_t start_ms = 0; /* NTP wall time of the first frame */
  int64_t end_ms = 0;
  bool has_key_frame = false;
  bool is_final = false;
  bool has_first = false; /* a frame was taken (its timestamp may be 0) */
  // last_gap is the step between the last two increasing timestamps and is added to the reported
  // duration so the last frame's length counts.
  uint64_t first_ts = 0, last_ts = 0, last_gap = 0;
  // Set at creation; slot callbacks get the slot as user and reach the worker through it.
  cs_worker* worker = nullptr;
};

/* Statistics of one playlist (one media session, named by its file_base). */
struct cs_m3u8_record {
  char file_base[64];
  uint32_t ok;
  uint32_t failed;
  // Set by a successful initialisation upload whose file_base matches; needed for the playlist to
  // count as intact.
  uint8_t init_uploaded;
};

struct cs_worker {
  std::atomic<int> refs{1}; /* the owner's, plus one per pending "iot" task or request */
  std::atomic<int> state{CS_WORKER_IDLE};
  // Set by destroy; every callback and task checks it before touching the worker.
  std::atomic<bool> destroyed{false};
  // Borrowed from the creator; only its plan type is read.
  const cs_worker_channel* channel = nullptr;
  uint8_t channel_id = 0;
  std::string product_id, device_name;
  cs_signaling* signaling = nullptr;
  nb_message_loop* iot_loop = nullptr;
  nb_message_loop* loop = nullptr;
  media_stream_t* video = nullptr;
  media_stream_t* audio = nullptr;
  media_reader_t* reader = nullptr;
  cs_fmp4_packer* packer = nullptr;

  /* Written on the "iot" loop, read on the worker thread; also guards the
   * playlist records, which the worker enters and the reports count. */
  nb_mutex* lock = nullptr;
  cs_bucket_info bucket{};
  // NTP seconds; used with kCredentialMarginS to decide whether the bucket may still be used.
  int64_t expire_s = 0;
  bool bucket_valid = false;
  // Up to two sessions are tracked; a third replaces entry 0.
  cs_m3u8_record playlists[2] = {};

  /* "iot" loop */
  uint32_t refresh_task = 0;
  // Reports sent and not yet answered; a stop completes only when this is 0.
  int pending_reports = 0;
  std::vector<std::pair<cs_worker_stop_cb, void*>> dones; /* completions of the stop under way */
  /* A start while stopping: the worker starts again once the stop is
   * complete, reading back to restart_from_ms (monotonic) when buffered. */
  bool restart = false;
  uint64_t restart_from_ms = 0;

  /* worker thread */
  cs_vault_file_uploader* init_uploader = nullptr;
  // kInitSegmentMax bytes, allocated by the first start; holds the packer's latest initialisation
  // segment.
  uint8_t* init_buf = nullptr;
  size_t init_len = 0;
  // file_base of the last started initialisation upload; open_segment compares new sessions with
  // it.
  char init_file_base[64] = {0};
  uint32_t init_retry_delay = kInitRetryFirstMs;
  uint32_t init_retry_task = 0;
  cs_upload_slot slots[2];
  // Index of the slot frames go to; open_segment switches it.
  int current = 0;
  uint32_t read_task = 0;
  cs_upload_slot* chunk_slot = nullptr; /* the slot whose chunk is in flight */
  // Frame payload buffer, grown to the largest frame seen and never shrunk.
  uint8_t* payload = nullptr;
  size_t payload_capacity = 0;
  uint64_t last_frame_ms = 0; /* monotonic; 0 = none */
  std::atomic<uint64_t> frames_read{0}; /* frames the reader moved past */
};

namespace {

/* Log lines of this module with an event type and extra flag. */
#define CS_EVENT(level, type, error, cost, extra, ...) \
  iot_logger_write(kSrc, __func__, __LINE__, (level), (type), (error), (cost), (extra), __VA_ARGS__)

// Holds the nb_mutex for the scope, released on every return path.
struct locked {
  explicit locked(nb_mutex* m) : m_(m) { nb_mutex_acquire(m_); }
  ~locked() { nb_mutex_release(m_); }
  nb_mutex* m_;
};

cs_worker* worker_ref(cs_worker* w) {
  w->refs.fetch_add(1);
  return w;
}
// Takes void* so it can serve as a task's free function; deletion frees only the struct,
// release_resources frees what it owns.
void worker_unref(void* p) {
  auto* w = static_cast<cs_worker*>(p);
  if (w && w->refs.fetch_sub(1) == 1) delete w;
}

// Bucket requests and refreshes go on while starting or running.
bool is_recording(const cs_worker* w) {
  int s = w->state.load();
  return s == CS_WORKER_STARTING || s == CS_WORKER_RUNNING;
}
// Worker-thread tasks proceed only in this state; starting is not enough.
bool is_running(const cs_worker* w) { return w->state.load() == CS_WORKER_RUNNING && !w->destroyed.load(); }
// The stop waits while any slot is in one of these states.
bool slot_busy(const cs_upload_slot& s) {
  int st = s.state.load();
  return st == CS_SLOT_OPENING || st == CS_SLOT_STREAMING || st == CS_SLOT_FINISHING;
}

int64_t ntp_ms() { return static_cast<int64_t>(nb_get_ntp_timestamp_ms()); }

void count(const char* metric) { iot_data_report_record_int(metric, DATA_REPORT_KIND_SUM, 1, nullptr); }

/* Posts a task holding a reference to the worker to the "iot" loop. */
bool post_to_iot(cs_worker* w, nb_task_proc run) {
  // The task holds its own reference, given back by worker_unref as the task's free function.
  return nb_message_loop_post_task(w->iot_loop, run, worker_ref(w), worker_unref) != 0;
}

/* ---- bucket ("iot" loop) ---- */

void request_bucket(cs_worker* w);

void on_refresh_timer(void* p) {
  auto* w = static_cast<cs_worker*>(p);
  // Cleared first: the task has run, so there is nothing left to cancel.
  w->refresh_task = 0;
  if (!w->destroyed && is_recording(w)) request_bucket(w);
}

void _start_timer_fetch_vault_bucket(cs_worker* w, int64_t expire_s) {
  // At most one refresh is pending; a new schedule replaces the old.
  if (w->refresh_task) nb_message_loop_cancel_task(w->iot_loop, w->refresh_task);
  int64_t delay = cs_worker_refresh_delay_ms(expire_s, static_cast<int64_t>(nb_get_ntp_timestamp_s()));
  IOT_LOGI(kSrc, "schedule refresh|channel_id:%u|delay_ms:%lld", w->channel_id, static_cast<long long>(delay));
  w->refresh_task = nb_message_loop_post_delayed_task(w->iot_loop, on_refresh_timer, worker_ref(w), worker_unref,
                                                      delay);
  if (w->refresh_task == 0) IOT_LOGE(kSrc, "post refresh_bucket failed");
}

void do_start_work(void* p);

// user carries the reference request_bucket took; each path gives it back once. The first media
// entry is used; an error, no entry or an invalid credential retries after the default 300 s delay
// (expire 0).
void on_bucket(int err, uint8_t, int, const cs_bucket_entry* entries, uint8_t n, void* user) {
  auto* w = static_cast<cs_worker*>(user);
  if (w->destroyed) return worker_unref(w);
  const cs_bucket_entry* media = nullptr;
  for (uint8_t i = 0; err == 0 && i < n && media == nullptr; ++i) {
    if (entries[i].type == CS_BUCKET_MEDIA) media = &entries[i];
  }
  if (media == nullptr) {
    IOT_LOGW(kSrc, "bucket empty|channel_id:%u|err:%d", w->channel_id, err);
    _start_timer_fetch_vault_bucket(w, 0);
  } else if (!media->valid) {
    IOT_LOGW(kSrc, "bucket credential invalid|channel_id:%u", w->channel_id);
    _start_timer_fetch_vault_bucket(w, 0);
  } else {
    std::string old_key;
    {
      // Under the lock because the worker thread copies the bucket.
      locked guard(w->lock);
      old_key = w->bucket.session_key;
      w->bucket = media->info;
      w->expire_s = media->expire_s;
      w->bucket_valid = true;
    }
    IOT_LOGI(kSrc, "bucket applied|obj_name:%s|expire_s:%lld", media->info.file_base,
             static_cast<long long>(media->expire_s));
    // Logs only the first 16 characters of each session key.
    if (!old_key.empty() && old_key != media->info.session_key) {
      IOT_LOGI(kSrc, "session changed|old:%.16s|new:%.16s", old_key.c_str(), media->info.session_key);
    }
    _start_timer_fetch_vault_bucket(w, media->expire_s);
    // Posted without a reference: destroy waits for the worker loop before freeing the worker.
    if (w->state == CS_WORKER_STARTING &&
        nb_message_loop_post_task(w->loop, do_start_work, w, nullptr) == 0) {
      IOT_LOGE(kSrc, "post start_work failed");
    }
  }
  worker_unref(w);
}

void request_bucket(cs_worker* w) {
  if (!is_recording(w)) return;
  IOT_LOGI(kSrc, "bucket request|channel_id:%u|expire_s:%lld|now_s:%lld", w->channel_id,
           static_cast<long long>(w->expire_s), static_cast<long long>(nb_get_ntp_timestamp_s()));
  // The reference goes to on_bucket; a refused request gives it back here and retries later.
  int err = cs_signaling_request_bucket(w->signaling, w->channel_id, CS_BUCKET_MEDIA, on_bucket, worker_ref(w));
  if (err != 0) {
    worker_unref(w);
    IOT_LOGE(kSrc, "bucket request failed|channel_id:%u|err:%d", w->channel_id, err);
    _start_timer_fetch_vault_bucket(w, 0);
  }
}

/* A copy of the bucket when it can still be used for a while. Worker thread. */
bool _get_upload_vault_bucket(cs_worker* w, cs_bucket_info* out) {
  locked guard(w->lock);
  int64_t now_s = static_cast<int64_t>(nb_get_ntp_timestamp_s());
  if (!w->bucket_valid || now_s + kCredentialMarginS >= w->expire_s) {
    IOT_LOGW(kSrc, "credential expired|expire_s:%lld|now_s:%lld", static_cast<long long>(w->expire_s),
             static_cast<long long>(now_s));
    return false;
  }
  *out = w->bucket;
  return true;
}

/* ---- stop completion and reports ("iot" loop) ---- */

int start_reading(cs_worker* w, uint64_t pre_record_ms);

void notify_stop_worker_thread_result(cs_worker* w) {
  // A stop completes only when stopping, with no report in flight and no slot opening, streaming
  // or finishing.
  if (w->destroyed || w->state != CS_WORKER_STOPPING || w->pending_reports > 0) return;
  if (slot_busy(w->slots[0]) || slot_busy(w->slots[1])) return;
  IOT_LOGI(kSrc, "success|state:%d", w->state.load());
  w->state = CS_WORKER_IDLE;
  std::vector<std::pair<cs_worker_stop_cb, void*>> dones;
  // Swapped out first so callbacks that stop or start again work on a fresh list.
  dones.swap(w->dones);
  // A done callback may destroy the worker; this reference keeps the memory until the restart
  // check, which then sees destroyed.
  worker_ref(w);
  for (const auto& d : dones) {
    if (d.first) d.first(0, d.second);
  }
  // A callback that started the worker again leaves the state not idle, so the pending restart
  // does not run.
  if (w->restart && !w->destroyed && w->state == CS_WORKER_IDLE) {
    w->restart = false;
    uint64_t now = HAL_GetTicksTimeMs();
    // Example: restart_from_ms 50000 and now 53000 reads back 3000 ms.
    int err = start_reading(w, now > w->restart_from_ms ? now - w->restart_from_ms : 0);
    if (err != 0) IOT_LOGE(kSrc, "restart failed|channel_id:%u|err:%d", w->channel_id, err);
  }
  worker_unref(w);
}

void on_stop_check(void* p) { notify_stop_worker_thread_result(static_cast<cs_worker*>(p)); }

/* A finished segment on its way to the report; also the report's context. */
struct segment_report {
  cs_worker* worker;
  int64_t start_ms, end_ms;
  uint32_t size, duration_ms;
  bool success, is_final;
  char name[128];
  char session_key[1024];
};

// Gives back the worker reference the report holds.
void free_report(void* p) {
  auto* r = static_cast<segment_report*>(p);
  worker_unref(r->worker);
  delete r;
}

/* Counts a reported segment into its playlist; a final segment closes the
 * playlist: counted as intact or broken under the channel's plan. */
void account_playlist(cs_worker* w, const segment_report& r, int err) {
  if (!r.name[0]) return;
  locked guard(w->lock);
  cs_m3u8_record* rec = nullptr;
  for (auto& p : w->playlists) {
    if (p.file_base[0] && strstr(r.name, p.file_base)) {
      rec = &p;
      break;
    }
  }
  if (rec == nullptr) return;
  if (err == 0 && r.success) {
    ++rec->ok;
  } else {
    ++rec->failed;
  }
  if (!r.is_final) return;
  const char* prefix = nullptr;
  uint32_t plan = w->channel ? w->channel->plan_type : static_cast<uint32_t>(CS_PLAN_UNKNOWN);
  if (plan == CS_PLAN_FULLTIME) prefix = "cs_fulltime_m3u8_";
  if (plan == CS_PLAN_EVENT) prefix = "cs_event_m3u8_";
  if (prefix) {
    // Example: ok 3, failed 1 counts only total and logs a loss; ok 0, failed 2 counts total and
    // broken; ok 3, failed 0 with the initialisation uploaded counts total and intact.
    bool intact = rec->init_uploaded && rec->failed == 0 && rec->ok > 0;
    count((std::string(prefix) + "total_count").c_str());
    if (intact) count((std::string(prefix) + "intact_count").c_str());
    if (!intact && rec->ok == 0 && rec->failed > 0) count((std::string(prefix) + "broken_count").c_str());
    if (!rec->init_uploaded || rec->failed > 0) {
      CS_EVENT(IOT_LOG_LEVEL_WARN, kEventPlaylistLoss, rec->init_uploaded, rec->ok, static_cast<int32_t>(rec->failed),
               "m3u8 segment loss|segment_name:%s", r.name);
    }
  }
  *rec = cs_m3u8_record{};
}

/* The reply to a segment report (or the failure to send one). "iot" loop. */
void report_done(cs_worker* w, const segment_report& r, int err) {
  account_playlist(w, r, err);
  if (err != 0) IOT_LOGW(kSrc, "report reply fail|channel_id:%u|name:%s|err:%d", w->channel_id, r.name, err);
  // Each report increments once in _do_report_media_segment and decrements once here.
  if (w->pending_reports > 0) {
    --w->pending_reports;
  } else {
    IOT_LOGW(kSrc, "report done but pending_report_count already 0");
  }
  notify_stop_worker_thread_result(w);
}

void _on_report_segment_done(int err, uint8_t, const char*, void* user) {
  auto* r = static_cast<segment_report*>(user);
  // The report is freed, and its worker reference given back, even after destroy.
  if (!r->worker->destroyed) report_done(r->worker, *r, err);
  free_report(r);
}

// r belongs to the task and is freed with it, so the reply gets a copy with its own reference.
void _do_report_media_segment(void* p) {
  auto* r = static_cast<segment_report*>(p);
  cs_worker* w = r->worker;
  if (w->destroyed) return;
  // Counted before sending so a stop check cannot complete between send and reply.
  ++w->pending_reports;
  IOT_LOGI(kSrc, "channel_id:%u|name:%s|success:%d|start:%lld|end:%lld|dur_ms:%u|is_last:%d", w->channel_id, r->name,
           r->success, static_cast<long long>(r->start_ms), static_cast<long long>(r->end_ms), r->duration_ms,
           r->is_final);
  count("cs_segment_upload_total_count");
  if (r->success) count("cs_segment_upload_success_count");
  cs_segment_report report{};
  report.channel_id = w->channel_id;
  report.start_s = r->start_ms / 1000;
  report.end_s = r->end_ms / 1000;
  report.size = r->size;
  report.duration_ms = r->duration_ms;
  report.success = r->success;
  report.is_final = r->is_final;
  report.segment_name = r->name;
  report.session_key = r->session_key;
  /* The reply gets its own copy: this task's record goes with the task. */
  auto* ctx = new (std::nothrow) segment_report(*r);
  // -2 stands for no memory for the copy; any non-zero result goes through report_done so the
  // count is balanced.
  int ret = ctx == nullptr ? -2 : cs_signaling_report_segment(w->signaling, &report, _on_report_segment_done, ctx);
  if (ctx != nullptr) worker_ref(w);
  if (ret != 0) {
    IOT_LOGE(kSrc, "failed|ret:%d|name:%s", ret, r->name);
    report_done(w, *r, ret);
    if (ctx != nullptr) free_report(ctx);
  }
}

/* ---- segments (worker thread) ---- */

void schedule_read(cs_worker* w, int64_t delay_ms);

// Schedules a read only when none is pending, so there is never more than one read task.
void read_now_if_idle(cs_worker* w) {
  if (is_running(w) && w->read_task == 0) schedule_read(w, 0);
}

/* "_stop_upload_media_segment": ends a streaming segment's body. */
void end_segment(cs_worker* w, cs_upload_slot* s, bool is_final) {
  // Only a streaming slot is ended; others are opening, finishing or have no upload.
  if (s->state != CS_SLOT_STREAMING) return;
  s->end_ms = ntp_ms();
  s->is_final = is_final;
  s->state = CS_SLOT_FINISHING;
  uint64_t dur = s->last_ts > s->first_ts ? s->last_ts - s->first_ts : 0;
  IOT_LOGI(kSrc, "segment finish|name:%s|dur_ms:%llu", s->name, static_cast<unsigned long long>(dur));
  /* A body that cannot be ended would leave the slot waiting for ever: cancel
   * it instead, its completion then reports the failure. */
  if (cs_vault_chunked_uploader_finish(s->uploader) != 0) cs_vault_chunked_uploader_cancel(s->uploader);
}

void on_segment_ready(int code, void* user) {
  auto* s = static_cast<cs_upload_slot*>(user);
  cs_worker* w = s->worker;
  if (w->destroyed) return;
  if (code != 0) {
    IOT_LOGE(kSrc, "segment ready failed|error_code:%d|name:%s", code, s->name);
    int opening = CS_SLOT_OPENING;
    // Only an opening slot moves; a slot the stop moved to finishing stays there.
    s->state.compare_exchange_strong(opening, CS_SLOT_FAILED);
  } else {
    IOT_LOGI(kSrc, "segment ready success|name:%s", s->name);
    int opening = CS_SLOT_OPENING;
    s->state.compare_exchange_strong(opening, CS_SLOT_STREAMING);
  }
  // Frames waited while the slot was opening; reading resumes now.
  read_now_if_idle(w);
}

void on_segment_complete(int code, const char* message, void* user) {
  auto* s = static_cast<cs_upload_slot*>(user);
  cs_worker* w = s->worker;
  if (w->destroyed) return;
  /* A failed or cancelled upload drops its chunk without a callback. */
  if (w->chunk_slot == s) w->chunk_slot = nullptr;
  // A failure during a stop is not reported, so cancelled segments do not show as lost.
  bool stopping = w->state == CS_WORKER_STOPPING;
  bool skip = false;
  if (code != 0) {
    CS_EVENT(IOT_LOG_LEVEL_ERROR, kEventSegmentUpload, code, 0, w->channel_id,
             "segment complete failed|name:%s|error_code:%d|error_message:%s", s->name, code, message ? message : "");
    s->state = CS_SLOT_FAILED;
    if (stopping) {
      IOT_LOGI(kSrc, "skip report for canceled seg|name:%s|state:%d", s->name, w->state.load());
      skip = true;
    }
  } else {
    CS_EVENT(IOT_LOG_LEVEL_INFO, kEventSegmentUpload, 0, 0, w->channel_id, "segment complete success|name:%s|dur_ms:%llu",
             s->name, static_cast<unsigned long long>(s->last_ts > s->first_ts ? s->last_ts - s->first_ts : 0));
    s->state = CS_SLOT_IDLE;
  }
  bool reported = false;
  if (!skip && w->signaling && s->name[0]) {
    auto* r = new (std::nothrow) segment_report{};
    if (r != nullptr) {
      r->worker = worker_ref(w);
      // Example: first_ts 0, last_ts 9960, last_gap 40 gives 10000 ms; end_ms is start_ms + 10000,
      // not the wall time of the finish.
      uint64_t duration = s->last_ts > s->first_ts ? s->last_ts + s->last_gap - s->first_ts : 0;
      r->start_ms = s->start_ms;
      r->duration_ms = static_cast<uint32_t>(duration);
      r->end_ms = s->start_ms + static_cast<int64_t>(duration);
      r->size = s->bytes;
      r->success = code == 0;
      r->is_final = s->is_final;
      memcpy(r->name, s->name, sizeof(r->name));
      memcpy(r->session_key, s->session_key, sizeof(r->session_key));
    }
    reported = r != nullptr && nb_message_loop_post_task(w->iot_loop, _do_report_media_segment, r, free_report) != 0;
    if (!reported) IOT_LOGE(kSrc, "post report_segment failed");
  }
  /* Without a report to wait for, a stop may be complete now. */
  if (stopping && !reported && !post_to_iot(w, on_stop_check)) IOT_LOGE(kSrc, "post notify_stop failed");
  read_now_if_idle(w);
}

void upload_init_segment(cs_worker* w);

/* Opens the next segment at NTP time t_ms in a free slot. 0 or -1. */
int open_segment(cs_worker* w, int64_t t_ms) {
  cs_upload_params params{};
  if (!_get_upload_vault_bucket(w, &params.bucket)) return -1;
  int next = 1 - w->current;
  if (w->slots[next].state != CS_SLOT_IDLE) {
    IOT_LOGW(kSrc, "next uploader busy|state:%d", w->slots[next].state.load());
    next = w->current;
    if (w->slots[next].state != CS_SLOT_IDLE) return -1;
  }
  w->current = next;
  cs_upload_slot* s = &w->slots[next];
  // Opening before start, so frames wait until readiness moves it to streaming.
  s->state = CS_SLOT_OPENING;
  s->bytes = 0;
  s->start_ms = t_ms;
  s->end_ms = 0;
  s->has_key_frame = s->is_final = s->has_first = false;
  s->first_ts = s->last_ts = s->last_gap = 0;
  snprintf(s->session_key, sizeof(s->session_key), "%s", params.bucket.session_key);
  // Example: file_base "abc" and t_ms 123456789 give "abc_123456.m4s".
  snprintf(s->name, sizeof(s->name), "%s_%lld.m4s", params.bucket.file_base, static_cast<long long>(t_ms / 1000));
  snprintf(params.object_name, sizeof(params.object_name), "%s", s->name);
  snprintf(params.product_id, sizeof(params.product_id), "%s", w->product_id.c_str());
  snprintf(params.device_name, sizeof(params.device_name), "%s", w->device_name.c_str());
  params.channel_id = w->channel_id;
  cs_vault_chunked_uploader_set_params(s->uploader, &params);
  cs_vault_chunked_uploader_set_callback(s->uploader, on_segment_ready, on_segment_complete, s);
  // Kept before the credentials are zeroed, for the session check after start.
  char file_base[sizeof(params.bucket.file_base)];
  memcpy(file_base, params.bucket.file_base, sizeof(file_base));
  // The uploader holds its own copy; this stack copy is zeroed.
  explicit_bzero(&params.bucket, sizeof(params.bucket));
  int ret = cs_vault_chunked_uploader_start(s->uploader);
  if (ret != 0) {
    IOT_LOGE(kSrc, "chunked start failed|ret:%d|name:%s", ret, s->name);
    s->state = CS_SLOT_IDLE;
    return -1;
  }
  IOT_LOGI(kSrc, "segment start|name:%s|start_s:%lld", s->name, static_cast<long long>(t_ms / 1000));
  /* New credentials name a new session (file_base): its segments play only
   * with an initialisation segment of the same name, whether the session
   * changed at a cut or while no segment could be opened. */
  if (w->init_len > 0 && strcmp(file_base, w->init_file_base) != 0) {
    IOT_LOGI(kSrc, "session changed, re-upload init segment");
    w->init_retry_delay = kInitRetryFirstMs;
    upload_init_segment(w);
  }
  return 0;
}

/* ---- initialisation segment (worker thread) ---- */

void on_init_retry(void* p) {
  auto* w = static_cast<cs_worker*>(p);
  // Cleared first: the task has run.
  w->init_retry_task = 0;
  if (is_running(w)) upload_init_segment(w);
}

void schedule_init_retry(cs_worker* w) {
  // At most one retry is pending; each scheduling then grows the delay for the next.
  if (w->init_retry_task) nb_message_loop_cancel_task(w->loop, w->init_retry_task);
  w->init_retry_task = nb_message_loop_post_delayed_task(w->loop, on_init_retry, w, nullptr, w->init_retry_delay);
  if (w->init_retry_task == 0) {
    IOT_LOGE(kSrc, "post retry init_segment failed");
  } else {
    IOT_LOGI(kSrc, "init segment retry|delay_ms:%u", w->init_retry_delay);
  }
  w->init_retry_delay = cs_worker_next_init_retry_ms(w->init_retry_delay);
}

// A failure retries with the growing delay; success marks the playlist whose file_base contains
// init_file_base and resets the delay.
void on_init_complete(int code, const char* message, void* user) {
  auto* w = static_cast<cs_worker*>(user);
  if (w->destroyed || !is_running(w)) return;
  if (code != 0) {
    CS_EVENT(IOT_LOG_LEVEL_ERROR, kEventInitUpload, code, 0, w->channel_id,
             "init_mp4 upload failed|file:%s|error_code:%d|error_message:%s", w->init_file_base, code,
             message ? message : "");
    schedule_init_retry(w);
    return;
  }
  CS_EVENT(IOT_LOG_LEVEL_INFO, kEventInitUpload, 0, 0, w->channel_id, "init_mp4 upload success|file:%s",
           w->init_file_base);
  {
    locked guard(w->lock);
    for (auto& p : w->playlists) {
      if (p.file_base[0] && strstr(p.file_base, w->init_file_base)) {
        p.init_uploaded = 1;
        break;
      }
    }
  }
  w->init_retry_delay = kInitRetryFirstMs;
}

void upload_init_segment(cs_worker* w) {
  // Nothing to send before the packer produced an initialisation segment.
  if (w->init_buf == nullptr || w->init_len == 0) return;
  cs_upload_params params{};
  if (!_get_upload_vault_bucket(w, &params.bucket)) {
    /* Without its initialisation segment no segment of the session plays:
     * try again once the credentials have been renewed. */
    schedule_init_retry(w);
    return;
  }
  const char* file_base = params.bucket.file_base;
  snprintf(params.object_name, sizeof(params.object_name), "init_%s.mp4", file_base);
  {
    locked guard(w->lock);
    cs_m3u8_record* rec = nullptr;
    for (auto& p : w->playlists) {
      // A retry finds its record already entered; otherwise an empty entry is used, else entry 0
      // is overwritten.
      if (strcmp(p.file_base, file_base) == 0) rec = &p; /* a retry: already entered */
    }
    if (rec == nullptr) {
      rec = !w->playlists[0].file_base[0] ? &w->playlists[0]
            : !w->playlists[1].file_base[0] ? &w->playlists[1]
                                             : &w->playlists[0];
      *rec = cs_m3u8_record{};
      snprintf(rec->file_base, sizeof(rec->file_base), "%s", file_base);
    }
  }
  snprintf(params.product_id, sizeof(params.product_id), "%s", w->product_id.c_str());
  snprintf(params.device_name, sizeof(params.device_name), "%s", w->device_name.c_str());
  params.channel_id = w->channel_id;
  params.data = w->init_buf;
  params.data_size = w->init_len;
  // Copies init_buf into the uploader's body; a start while the previous upload still runs returns
  // -3 and is retried later.
  int ret = cs_vault_file_uploader_set_params(w->init_uploader, &params);
  cs_vault_file_uploader_set_callback(w->init_uploader, nullptr, on_init_complete, w);
  if (ret == 0) ret = cs_vault_file_uploader_start(w->init_uploader);
  if (ret != 0) {
    explicit_bzero(&params.bucket, sizeof(params.bucket));
    IOT_LOGE(kSrc, "init segment upload start failed|ret:%d", ret);
    schedule_init_retry(w);
    return;
  }
  /* The completion reports for this session. */
  snprintf(w->init_file_base, sizeof(w->init_file_base), "%s", file_base);
  explicit_bzero(&params.bucket, sizeof(params.bucket));
  IOT_LOGI(kSrc, "init segment upload started|name:%s", params.object_name);
}

/* The packer's initialisation segment, made inside an append call. */
void on_init_segment(uint8_t, const uint8_t* data, uint32_t size, void* user) {
  auto* w = static_cast<cs_worker*>(user);
  // New content supersedes any pending retry of the old.
  if (w->init_retry_task) {
    nb_message_loop_cancel_task(w->loop, w->init_retry_task);
    w->init_retry_task = 0;
  }
  // Oversized or missing data, or no buffer, is logged and dropped without an upload.
  if (data == nullptr || size > kInitSegmentMax || w->init_buf == nullptr) {
    IOT_LOGE(kSrc, "buf invalid|ptr:%p|size:%zu", static_cast<const void*>(data), static_cast<size_t>(size));
    return;
  }
  memcpy(w->init_buf, data, size);
  w->init_len = size;
  w->init_retry_delay = kInitRetryFirstMs;
  upload_init_segment(w);
}

/* ---- reading and packing (worker thread) ---- */

/* Records a frame whose fragment went out in the segment's bookkeeping. */
void note_frame(cs_upload_slot* s, const media_frame_info_t& info) {
  // has_first rather than a zero timestamp marks the first frame, since timestamps may start at 0.
  if (!s->has_first) {
    s->has_first = true;
    s->first_ts = info.timestamp;
    /* The frame was captured `lag` ms before the newest one. */
    s->start_ms = ntp_ms() - static_cast<int64_t>(info.lag);
  } else if (info.timestamp > s->last_ts) {
    // A repeated or backward timestamp leaves last_gap as it was.
    s->last_gap = info.timestamp - s->last_ts;
  }
  s->last_ts = info.timestamp;
  if (media_kind_is_video(info.kind) && info.is_key_frame == 1) s->has_key_frame = true;
}

void on_chunk_sent(const void*, uint32_t, int status, void* user) {
  auto* s = static_cast<cs_upload_slot*>(user);
  cs_worker* w = s->worker;
  if (w->destroyed) return;
  w->chunk_slot = nullptr;
  // A failed piece ends the segment as not final; its completion then reports.
  if (status != 0) {
    IOT_LOGE(kSrc, "chunk send failed|error_code:%d|segment_name:%s", status, s->name);
    end_segment(w, s, false);
  }
  read_now_if_idle(w);
}

/* Packs the frame in w->payload and hands its fragment to the slot's upload.
 * True when a chunk is now in flight (its completion schedules the next
 * read). */
bool process_frame(cs_worker* w, cs_upload_slot* s, const media_frame_info_t& info) {
  const uint8_t* fragment = nullptr;
  uint32_t size = 0;
  int ret;
  if (info.kind == MEDIA_KIND_AUDIO) {
    cs_fmp4_audio_frame f{static_cast<int>(info.format), info.sample_rate, info.channels, info.duration,
                          w->payload, info.size, info.timestamp};
    ret = cs_fmp4_packer_append_audio_frame(w->packer, &f, &fragment, &size);
  } else {
    cs_fmp4_video_frame f{static_cast<int>(info.codec), static_cast<int>(info.is_key_frame), info.app_word,
                          info.width, info.height, w->payload, info.size, info.timestamp};
    ret = cs_fmp4_packer_append_video_frame(w->packer, &f, &fragment, &size);
  }
  if (ret != 0 || fragment == nullptr || size == 0) return false;
  // Counted before the send; a refused send still ends the segment.
  s->bytes += size;
  ret = cs_vault_chunked_uploader_send(s->uploader, fragment, size, on_chunk_sent);
  if (ret != 0) {
    IOT_LOGE(kSrc, "chunk send failed|ret:%d|name:%s", ret, s->name);
    end_segment(w, s, false);
    return false;
  }
  // _do_read_frame waits while this is set; on_chunk_sent or the completion clears it.
  w->chunk_slot = s;
  note_frame(s, info);
  return true;
}

void drop_frame(cs_worker* w, const media_frame_info_t& info) {
  media_reader_drop_frame(w->reader, &info);
  // Counted as read: the reader moved past it.
  ++w->frames_read;
}

/* A streaming slot takes the frame, or the frame cuts the segment. */
void read_into_segment(cs_worker* w, cs_upload_slot* s, const media_frame_info_t& info) {
  bool key = media_kind_is_video(info.kind) && info.is_key_frame == 1;
  // Cut only at a video key frame once the segment has its own key frame and spans 10 s: example
  // first_ts 0, last_ts 10000 cuts; last_ts 9960 does not.
  if (!(key && s->has_key_frame && s->last_ts >= s->first_ts + kSegmentMinMs)) {
    if (info.size > w->payload_capacity) {
      void* grown = HAL_Realloc(w->payload, info.size);
      // Without memory the frame is dropped and reading retries after 40 ms.
      if (grown == nullptr) {
        IOT_LOGE(kSrc, "frame_payload_buf realloc oom|size:%zu", static_cast<size_t>(info.size));
        drop_frame(w, info);
        return schedule_read(w, kPollMs);
      }
      w->payload = static_cast<uint8_t*>(grown);
      w->payload_capacity = info.size;
    }
    int copied = media_reader_copy_frame_payload(w->reader, &info, w->payload,
                                                 static_cast<uint32_t>(w->payload_capacity));
    // An overwritten frame counts as read but is not packed; the next read follows at once.
    if (copied == MEDIA_READER_OK || copied == MEDIA_READER_OVERWRITTEN) ++w->frames_read;
    if (copied != MEDIA_READER_OK || !process_frame(w, s, info)) schedule_read(w, 0);
    return;
  }
  /* The cut: the key frame stays unread and opens the next segment. */
  bool valid;
  std::string key_now;
  {
    locked guard(w->lock);
    valid = w->bucket_valid;
    key_now = w->bucket.session_key;
  }
  if (valid) {
    // The segment is final when the session key changed and the old one was set, so the old
    // playlist closes.
    bool changed = key_now != s->session_key;
    end_segment(w, s, changed && s->session_key[0]);
    open_segment(w, ntp_ms());
  } else {
    // Without a valid bucket no segment opens; the next read finds the slot finishing and waits
    // for its completion.
    end_segment(w, s, false);
  }
  schedule_read(w, 0);
}

void _do_read_frame(void* p) {
  auto* w = static_cast<cs_worker*>(p);
  w->read_task = 0;
  /* With a chunk in flight the frame would have nowhere to go; the chunk's
   * completion reads on. */
  if (!is_running(w) || w->reader == nullptr || w->chunk_slot != nullptr) return;
  media_frame_info_t info;
  int ret = media_reader_get_frame_info(w->reader, &info);
  if (ret == MEDIA_READER_OK) {
    // Any frame clears the stall timer.
    w->last_frame_ms = HAL_GetTicksTimeMs();
    cs_upload_slot* s = &w->slots[w->current];
    switch (s->state.load()) {
      case CS_SLOT_FAILED:
        if (!(media_kind_is_video(info.kind) && info.is_key_frame == 1)) {
          drop_frame(w, info);
          return schedule_read(w, 0);
        }
        // Back to idle; the key frame stays unread and is the first frame of the new segment.
        s->state = CS_SLOT_IDLE;
        [[fallthrough]]; /* the key frame opens a new segment */
      case CS_SLOT_IDLE:
        // Opening reads no frame; readiness reads on, and a failure polls again in 40 ms.
        if (open_segment(w, ntp_ms()) != 0) schedule_read(w, kPollMs);
        return;
      case CS_SLOT_STREAMING:
        return read_into_segment(w, s, info);
      default: /* opening or finishing: readiness or completion reads on */
        return;
    }
  }
  if (ret == MEDIA_READER_NO_FRAME || ret == MEDIA_READER_WAIT_KEY_FRAME) {
    uint64_t now = HAL_GetTicksTimeMs();
    // last_frame_ms set to 0 below logs a stall once until frames return.
    if (w->last_frame_ms && now - w->last_frame_ms > kStallMs) {
      uint64_t stalled = now - w->last_frame_ms;
      CS_EVENT(IOT_LOG_LEVEL_WARN, kEventReaderStall, 0, static_cast<uint32_t>(stalled), w->channel_id,
               "reader stall|duration:%lldms", static_cast<long long>(stalled));
      w->last_frame_ms = 0;
    }
    return schedule_read(w, kPollMs);
  }
  if (ret == MEDIA_READER_CLOSED) {
    IOT_LOGI(kSrc, "reader closed|channel_id:%u", w->channel_id);
    // The current segment ends as not final and no read is scheduled.
    end_segment(w, &w->slots[w->current], false);
    media_reader_close(w->reader);
    w->reader = nullptr;
    return;
  }
  IOT_LOGW(kSrc, "get_frame ret:%d", ret);
  schedule_read(w, kPollMs);
}

void schedule_read(cs_worker* w, int64_t delay_ms) {
  // Replaces read_task even if one is pending; callers check read_task or run from the read task
  // itself.
  w->read_task = nb_message_loop_post_delayed_task(w->loop, _do_read_frame, w, nullptr, delay_ms);
  if (w->read_task == 0) IOT_LOGE(kSrc, "post read_frame failed");
}

void do_start_work(void* p) {
  auto* w = static_cast<cs_worker*>(p);
  if (w->destroyed || w->state != CS_WORKER_STARTING) return;
  // The packer and buffers are set up only when the packer is not active; a start after a stop
  // reuses them.
  if (!cs_fmp4_packer_is_active(w->packer)) {
    if (cs_fmp4_packer_start(w->packer) != 0) {
      IOT_LOGE(kSrc, "packer start failed|channel_id:%u", w->channel_id);
      return;
    }
    if (w->init_buf == nullptr) w->init_buf = static_cast<uint8_t*>(HAL_Malloc(kInitSegmentMax));
    if (w->init_buf == nullptr) IOT_LOGE(kSrc, "init segment buf oom");
    w->init_len = 0;
    w->chunk_slot = nullptr;
  }
  int starting = CS_WORKER_STARTING;
  // Running only when the first segment opened; otherwise a bucket refresh posts this again.
  if (open_segment(w, ntp_ms()) == 0 && w->state.compare_exchange_strong(starting, CS_WORKER_RUNNING) &&
      w->read_task == 0) {
    schedule_read(w, 0);
  }
}

void _do_stop_work_thead(void* p) {
  auto* w = static_cast<cs_worker*>(p);
  if (w->destroyed) return;
  // Both tasks are cancelled so nothing reads or retries after the stop.
  if (w->read_task) nb_message_loop_cancel_task(w->loop, w->read_task);
  if (w->init_retry_task) nb_message_loop_cancel_task(w->loop, w->init_retry_task);
  w->read_task = w->init_retry_task = 0;
  if (w->reader) {
    media_reader_close(w->reader);
    w->reader = nullptr;
    IOT_LOGI(kSrc, "reader closed|channel_id:%u", w->channel_id);
  }
  cs_fmp4_packer_stop(w->packer);
  // The current streaming segment ends as final; its completion reports and then posts the stop
  // check.
  end_segment(w, &w->slots[w->current], true);
  for (auto& s : w->slots) {
    int st = s.state;
    if (st == CS_SLOT_FAILED) s.state = CS_SLOT_IDLE;
    // An opening slot is cancelled and marked finishing so the stop waits for its completion; a
    // failed slot is freed at once.
    if (st == CS_SLOT_OPENING) {
      s.state = CS_SLOT_FINISHING;
      s.is_final = true;
      IOT_LOGI(kSrc, "stop cancel|name:%s", s.name);
      cs_vault_chunked_uploader_cancel(s.uploader);
    }
  }
  // With nothing busy no completion will check, so the check is posted now.
  if (!slot_busy(w->slots[0]) && !slot_busy(w->slots[1]) && !post_to_iot(w, on_stop_check)) {
    IOT_LOGE(kSrc, "post notify_stop failed");
  }
}

/* The worker-thread half of destroy. The uploads go first: a chunk still
 * queued in an HTTP client points into the packer's fragment buffer, and
 * releasing the uploader stops its client's thread. */
void teardown_on_worker(cs_worker* w) {
  cs_vault_file_uploader_cancel(w->init_uploader);
  cs_vault_file_uploader_unref(w->init_uploader);
  w->init_uploader = nullptr;
  for (auto& s : w->slots) {
    cs_vault_chunked_uploader_cancel(s.uploader);
    cs_vault_chunked_uploader_unref(s.uploader);
    s.uploader = nullptr;
  }
  if (w->reader) {
    media_reader_close(w->reader);
    w->reader = nullptr;
    IOT_LOGI(kSrc, "reader closed|channel_id:%u", w->channel_id);
  }
  cs_fmp4_packer_destroy(w->packer);
  w->packer = nullptr;
}

/* Frees what creation made; the uploaders must be idle or released on the
 * worker thread already. "iot" loop. */
void release_resources(cs_worker* w) {
  // After teardown these fields are null and the vault unref calls do nothing for null.
  cs_vault_file_uploader_unref(w->init_uploader);
  for (auto& s : w->slots) cs_vault_chunked_uploader_unref(s.uploader);
  cs_fmp4_packer_destroy(w->packer);
  media_reader_close(w->reader);
  media_stream_unref(w->video);
  media_stream_unref(w->audio);
  cs_signaling_unref(w->signaling);
  nb_mutex_free(w->lock);
  explicit_bzero(&w->bucket, sizeof(w->bucket));
  HAL_Free(w->init_buf);
  HAL_Free(w->payload);
  w->packer = nullptr;
  w->init_uploader = nullptr;
  w->reader = nullptr;
  w->video = w->audio = nullptr;
  w->signaling = nullptr;
  w->lock = nullptr;
  w->init_buf = w->payload = nullptr;
  for (auto& s : w->slots) s.uploader = nullptr;
}

/* Opens the reader pre_record_ms back and asks for a bucket: the start of
 * an idle worker. 0 or -1. */
int start_reading(cs_worker* w, uint64_t pre_record_ms) {
  if (w->reader == nullptr) {
    w->reader = w->audio ? media_reader_open_av(w->video, w->audio) : media_reader_open(w->video);
    if (w->reader == nullptr) {
      IOT_LOGE(kSrc, "open_reader failed|error:open");
      CS_EVENT(IOT_LOG_LEVEL_ERROR, kEventReaderOpen, -1, 0, w->channel_id, "open_reader failed|channel_id:%u|err:%d",
               w->channel_id, -1);
      return -1;
    }
    int ret = media_reader_seek_to_recent_idr(w->reader, pre_record_ms);
    // Waiting for a key frame is accepted; reads find one later.
    if (ret == MEDIA_READER_WAIT_KEY_FRAME) {
      IOT_LOGI(kSrc, "seek waiting idr|channel_id:%u", w->channel_id);
    } else if (ret != MEDIA_READER_OK) {
      CS_EVENT(IOT_LOG_LEVEL_ERROR, kEventReaderOpen, -1, 0, w->channel_id, "open_reader failed|error:seek|ret:%d",
               ret);
      media_reader_close(w->reader);
      w->reader = nullptr;
      return -1;
    }
  }
  w->last_frame_ms = HAL_GetTicksTimeMs();
  CS_EVENT(IOT_LOG_LEVEL_INFO, kEventReaderOpen, 0, 0, w->channel_id, "open_reader success");
  w->state = CS_WORKER_STARTING;
  IOT_LOGI(kSrc, "channel_id:%u|pre_offset_s:%u", w->channel_id, static_cast<unsigned>(pre_record_ms / 1000));
  // The bucket reply posts do_start_work to the worker loop.
  request_bucket(w);
  return 0;
}


}  // namespace

// Example: expire 0 gives 300000; 3600 s left is capped at 2100, giving 1800000; 200 s left gives
// -100000, raised to 1000.
int64_t cs_worker_refresh_delay_ms(int64_t expire_s, int64_t now_s) {
  if (expire_s <= 0) return 300000;
  int64_t remaining = expire_s - now_s;
  if (remaining > 2100) remaining = 2100;
  int64_t delay = remaining * 1000 - kCredentialMarginS * 1000;
  return delay < 1000 ? 1000 : delay;
}

// Example: 8000 gives 16000, 16000 stays 16000.
uint32_t cs_worker_next_init_retry_ms(uint32_t delay_ms) { return delay_ms <= 9999 ? delay_ms * 2 : delay_ms; }

cs_worker* cs_worker_thread_create(const cs_worker_channel* channel, cs_signaling* signaling) {
  if (channel == nullptr) {
    IOT_LOGE(kSrc, "invalid args");
    return nullptr;
  }
  // The calling loop becomes the "iot" loop on which replies and stop checks run.
  nb_message_loop* iot = nb_get_current_message_loop();
  if (iot == nullptr) {
    IOT_LOGE(kSrc, "main_looper is null");
    return nullptr;
  }
  uint8_t id = channel->channel_id;
  media_stream_t* video = av_channel_acquire_video_stream(id);
  if (video == nullptr) {
    IOT_LOGE(kSrc, "acquire video failed|channel_id:%u", id);
    return nullptr;
  }
  media_stream_t* audio = av_channel_acquire_audio_stream();
  if (audio == nullptr) IOT_LOGI(kSrc, "audio stream not available|channel_id:%u", id);
  auto* w = new (std::nothrow) cs_worker();
  if (w == nullptr) {
    IOT_LOGE(kSrc, "oom|channel_id:%u", id);
    media_stream_unref(video);
    media_stream_unref(audio);
    return nullptr;
  }
  w->channel = channel;
  w->channel_id = id;
  w->iot_loop = iot;
  w->video = video;
  w->audio = audio;
  w->signaling = cs_signaling_ref(signaling);
  const char* product = zr_iot_core_get_product_id();
  const char* device = zr_iot_core_get_device_id();
  w->product_id = product ? product : "";
  w->device_name = device ? device : "";
  for (auto& s : w->slots) s.worker = w;

  const char* failure = nullptr;
  int failed_slot = -1;
  // The packer reports initialisation segments to on_init_segment with the worker as user.
  cs_fmp4_packer_config config{id, audio ? CS_FMP4_MODE_VIDEO_AUDIO : CS_FMP4_MODE_VIDEO, on_init_segment, w};
  if ((w->lock = nb_mutex_new("cs_vault_bucket_info")) == nullptr) {
    failure = "alloc vault_bucket_info_lock failed|channel_id:%u";
  } else if ((w->packer = cs_fmp4_packer_create(&config)) == nullptr) {
    failure = "create packer failed|channel_id:%u";
  } else if ((w->init_uploader = cs_vault_file_uploader_alloc()) == nullptr) {
    failure = "alloc init_segment_uploader failed|channel_id:%u";
  } else {
    for (int i = 0; i < 2 && failed_slot < 0; ++i) {
      if ((w->slots[i].uploader = cs_vault_chunked_uploader_alloc()) == nullptr) failed_slot = i;
    }
  }
  if (failure == nullptr && failed_slot < 0) {
    nb_thread_params params{"cs_worker", 0, 16384};
    if ((w->loop = nb_message_loop_alloc(params)) == nullptr) failure = "alloc loop failed|channel_id:%u";
  }
  if (failure != nullptr || failed_slot >= 0) {
    if (failed_slot >= 0) {
      IOT_LOGE(kSrc, "alloc chunked_uploader failed|channel_id:%u|idx:%d", id, failed_slot);
    } else {
      iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, 0, 0, 0, 0, failure, id);
    }
    // Frees whatever was made, then the owner's reference deletes the worker.
    release_resources(w);
    worker_unref(w);
    return nullptr;
  }
  IOT_LOGI(kSrc, "success|channel_id:%u|audio:%d", id, audio != nullptr);
  return w;
}

int cs_worker_thread_start(cs_worker* w, uint32_t pre_record_s) {
  if (w == nullptr || w->loop == nullptr) return -3;
  uint64_t pre_record_ms = static_cast<uint64_t>(pre_record_s) * 1000;
  // Example: a start at 60000 with 10 s asks for 50000; another at 62000 with 5 s asks for 57000,
  // so 50000 is kept.
  if (w->state == CS_WORKER_STOPPING) {
    /* The stop still ends its segments and waits for their reports; then
     * the worker starts anew, reaching back to the earliest start asked
     * for, so what was recorded meanwhile is not lost. */
    uint64_t now = HAL_GetTicksTimeMs();
    uint64_t from = now > pre_record_ms ? now - pre_record_ms : 0;
    if (!w->restart || from < w->restart_from_ms) w->restart_from_ms = from;
    w->restart = true;
    IOT_LOGI(kSrc, "start after stop|channel_id:%u|pre_offset_s:%u", w->channel_id, pre_record_s);
    return 0;
  }
  if (w->state != CS_WORKER_IDLE) {
    IOT_LOGW(kSrc, "not idle|channel_id:%u", w->channel_id);
    return -3;
  }
  return start_reading(w, pre_record_ms);
}

int cs_worker_thread_stop(cs_worker* w, cs_worker_stop_cb done, void* user) {
  if (w == nullptr) return -3;
  int state = w->state;
  // A stop while a restart waits only cancels that restart and joins the stop under way.
  bool restart_pending = state == CS_WORKER_STOPPING && w->restart;
  if (state != CS_WORKER_STARTING && state != CS_WORKER_RUNNING && !restart_pending) {
    IOT_LOGW(kSrc, "invalid state|channel_id:%u|state:%d", w->channel_id, state);
    return -3;
  }
  try {
    w->dones.emplace_back(done, user);
  } catch (const std::bad_alloc&) {
    IOT_LOGE(kSrc, "oom|channel_id:%u", w->channel_id);
    return -2;
  }
  if (restart_pending) {
    /* Stopped before it started again: the stop under way is the one. */
    w->restart = false;
    IOT_LOGI(kSrc, "channel_id:%u", w->channel_id);
    return 0;
  }
  // Stopping before the post so the worker thread's completions see it.
  w->state = CS_WORKER_STOPPING;
  if (w->refresh_task) {
    nb_message_loop_cancel_task(w->iot_loop, w->refresh_task);
    w->refresh_task = 0;
  }
  IOT_LOGI(kSrc, "channel_id:%u", w->channel_id);
  if (nb_message_loop_post_task(w->loop, _do_stop_work_thead, w, nullptr) == 0) {
    IOT_LOGE(kSrc, "post stop_work failed");
    /* Refused: the caller keeps what it passed, the worker goes on. */
    w->dones.pop_back();
    // The previous state is restored, so a refused stop leaves the worker as it was.
    w->state = state;
    return -9;
  }
  return 0;
}

bool cs_worker_thread_is_running(const cs_worker* w) { return w != nullptr && w->state != CS_WORKER_IDLE; }

int cs_worker_thread_state(const cs_worker* w) { return w ? w->state.load() : CS_WORKER_IDLE; }

uint64_t cs_worker_thread_frames_read(const cs_worker* w) { return w ? w->frames_read.load() : 0; }

void cs_worker_thread_destroy(cs_worker* w) {
  if (w == nullptr) return;
  if (w->state != CS_WORKER_IDLE) {
    IOT_LOGW(kSrc, "destroy while state:%d, force cleanup|pending:%d", w->state.load(), w->pending_reports);
  }
  // Marked destroyed first so callbacks already queued do nothing.
  w->destroyed = true;
  w->state = CS_WORKER_IDLE;
  if (w->refresh_task) nb_message_loop_cancel_task(w->iot_loop, w->refresh_task);
  w->refresh_task = 0;
  w->dones.clear();
  w->restart = false;
  /* The uploaders belong to the worker thread: they are cancelled and
   * released there, and the loop ends only after that, so that the
   * completions the cancelled requests post still run (and let the
   * uploaders go). */
  struct teardown {
    cs_worker* w = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } t;
  t.w = w;
  auto run = [](void* p) {
    auto* td = static_cast<teardown*>(p);
    teardown_on_worker(td->w);
    std::lock_guard<std::mutex> guard(td->mu);
    td->done = true;
    td->cv.notify_all();
  };
  // The teardown lives on this stack, so the wait must end before returning; the worker loop's
  // callbacks release the uploaders meanwhile.
  if (nb_message_loop_post_task(w->loop, run, &t, nullptr) != 0) {
    std::unique_lock<std::mutex> lock(t.mu);
    t.cv.wait(lock, [&] { return t.done; });
  } else {
    teardown_on_worker(w); /* the loop takes no task: nothing runs there any more */
  }
  // The loop is quit and freed only after the teardown, then the remaining resources go and the
  // owner's reference is given back.
  nb_message_loop_quit(w->loop, nullptr, nullptr);
  nb_message_loop_free(w->loop);
  w->loop = nullptr;
  release_resources(w);
  worker_unref(w);
}
