/*
 * Holds the cloud storage instance behind the public calls: its channels, their plans and their
 * recording workers, all reached on the "iot" loop. The plan query sent at init fills the
 * channels, and plan-change pushes then create channels, publish plans and start or stop full-time
 * recording. Continuous recording and events share one worker per channel, which is stopped only
 * when neither the continuous flag nor an open event still needs it. Blocking stops are tracked as
 * waiters, each holding an instance reference until its completion runs or deinit ends it.
 */
#include "cloud_storage/zr_iot_cloud_storage_impl.h"

#include <string.h>

#include <atomic>
#include <map>
#include <new>
#include <vector>

#include "cloud_storage/cs_event_processor.h"
#include "core/iot_logger.h"

namespace {

const char* const kSrc = "zr_iot_cloud_storage_impl";

}  // namespace

struct stop_waiter;

struct zr_iot_cloud_storage_impl {
  // Starts at 1 for the creator; the last unref clears the channels, detaches the plan handler and
  // releases the signaling.
  std::atomic<int> refs{1};
  // Set by init and cleared by deinit; every asynchronous answer checks it so late answers never
  // reach the application's callbacks.
  bool initialized = false;
  zr_iot_cloud_storage_config config{};
  cs_signaling* sig = nullptr;
  // Keyed by channel id, at most CS_MAX_CHANNELS entries.
  std::map<uint32_t, cs_channel_context*> channels;
  // Deinit ends these with a null status, since destroyed workers never call their completions.
  std::vector<stop_waiter*> waiters; /* stops under way */
  /* Plan type per channel id, for readers on other threads. */
  std::atomic<int> plan_types[CS_MAX_CHANNEL_ID + 1] = {};
};

namespace {

// The worker goes first, so a stop it had under way never completes; then the processor's
// reference is dropped.
void destroy_channel(cs_channel_context* c) {
  cs_worker_thread_destroy(c->worker);
  c->worker = nullptr;
  cs_event_processor_unref(c->processor);
  c->processor = nullptr;
  delete c;
}

// The map is swapped out first so it is already empty while channels are destroyed, and each
// channel's published plan falls back to CS_PLAN_UNKNOWN for readers on other threads.
void clear_channels(zr_iot_cloud_storage_impl* impl) {
  std::map<uint32_t, cs_channel_context*> channels;
  channels.swap(impl->channels);
  for (auto& entry : channels) {
    impl->plan_types[entry.first].store(CS_PLAN_UNKNOWN);
    destroy_channel(entry.second);
  }
}

// A video plan outranks the picture plan: FULLTIME with image_plan 1 gives FULLTIME, while NONE
// with image_plan 1 gives IMAGE_ONLY.
int effective_plan(const cs_channel_context* c) {
  if (c->video_plan_type == CS_PLAN_FULLTIME || c->video_plan_type == CS_PLAN_EVENT) {
    return static_cast<int>(c->video_plan_type);
  }
  return c->image_plan ? CS_PLAN_IMAGE_ONLY : CS_PLAN_NONE;
}

/* Stores a channel's plan where the worker and other threads read it. */
void publish_plan(zr_iot_cloud_storage_impl* impl, cs_channel_context* c) {
  // The worker gets the raw video plan, other threads the effective one.
  c->worker_info.plan_type = c->video_plan_type;
  impl->plan_types[c->channel_id].store(effective_plan(c));
}

cs_channel_context* find_or_create_channel(zr_iot_cloud_storage_impl* impl, uint8_t channel_id) {
  // Ids 0 to CS_MAX_CHANNEL_ID are valid, so with a maximum of 4, id 5 is refused.
  if (channel_id > CS_MAX_CHANNEL_ID) {
    IOT_LOGE(kSrc, "invalid|impl:%p|tree:%p|channel_id:%u", static_cast<void*>(impl),
             static_cast<void*>(&impl->channels), channel_id);
    return nullptr;
  }
  auto it = impl->channels.find(channel_id);
  if (it != impl->channels.end()) return it->second;
  if (impl->channels.size() >= CS_MAX_CHANNELS) {
    IOT_LOGE(kSrc, "max reached|channel_id:%u", channel_id);
    return nullptr;
  }
  auto* c = new (std::nothrow) cs_channel_context();
  if (!c) {
    IOT_LOGE(kSrc, "OOM|channel_id:%u", channel_id);
    return nullptr;
  }
  c->channel_id = channel_id;
  c->in_use = 1;
  c->worker_info.channel_id = channel_id;
  // The processor gets the channel record and the shared signaling; the channel is not yet in the
  // map at this point.
  c->processor = cs_event_processor_alloc(c, impl->sig);
  if (!c->processor) {
    IOT_LOGE(kSrc, "event_processor alloc failed|channel_id:%u", channel_id);
    delete c;
    return nullptr;
  }
  try {
    impl->channels[channel_id] = c;
  } catch (...) {
    IOT_LOGE(kSrc, "OOM|channel_id:%u", channel_id);
    destroy_channel(c);
    return nullptr;
  }
  return c;
}

// Unlike cs_impl_find_channel, logs the miss, since the public calls treat it as an error.
cs_channel_context* find_channel(zr_iot_cloud_storage_impl* impl, uint8_t channel_id) {
  auto it = impl->channels.find(channel_id);
  if (it != impl->channels.end()) return it->second;
  IOT_LOGE(kSrc, "invalid channel_id|channel_id:%u", channel_id);
  return nullptr;
}

void report_plan(zr_iot_cloud_storage_impl* impl, uint8_t channel_id, int plan) {
  if (impl->config.on_plan_changed) impl->config.on_plan_changed(channel_id, plan);
}

/* Starts the channel's worker unless it runs (creating it when missing). 0
 * or -1. */
int run_worker(zr_iot_cloud_storage_impl* impl, cs_channel_context* c, uint32_t pre_record_s) {
  // A worker once created is kept and reused across stops and starts.
  if (!c->worker) c->worker = cs_worker_thread_create(&c->worker_info, impl->sig);
  if (!c->worker) {
    IOT_LOGE(kSrc, "worker_thread_create failed|channel_id:%u", c->channel_id);
    return -1;
  }
  /* A stopping worker takes the start too: it starts again once stopped. */
  int state = cs_worker_thread_state(c->worker);
  if (state == CS_WORKER_STARTING || state == CS_WORKER_RUNNING) return 0;
  // Reached in idle or stopping state; a stopping worker keeps this start for after its stop.
  int err = cs_worker_thread_start(c->worker, pre_record_s);
  if (err) {
    IOT_LOGE(kSrc, "cs_worker_thread_start failed|channel_id:%u|err:%d", c->channel_id, err);
    return -1;
  }
  return 0;
}

// Nobody waits on this stop and no waiter is recorded, so deinit has nothing to end for it.
void stop_worker_silently(cs_channel_context* c) {
  if (!cs_worker_thread_is_running(c->worker)) return;
  IOT_LOGI(kSrc, "stop worker thread|channel_id:%u", c->channel_id);
  cs_worker_thread_stop(c->worker, nullptr, nullptr);
}

}  // namespace

/* A caller's stop completion, held with an instance reference. */
struct stop_waiter {
  zr_iot_cloud_storage_impl* impl;
  cs_stop_done_cb done;
  void* user;
};

namespace {

// Removes the first match only; a waiter never in the list leaves it unchanged.
void forget_waiter(stop_waiter* w) {
  auto& all = w->impl->waiters;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (*it == w) {
      all.erase(it);
      break;
    }
  }
}

void _on_worker_stopped(int status, void* user) {
  auto* w = static_cast<stop_waiter*>(user);
  // Removed first so that deinit cannot end this waiter a second time.
  forget_waiter(w);
  if (w->impl->initialized) {
    w->done(&status, w->user);
  } else {
    IOT_LOGW(kSrc, "impl deinited, skip");
    /* The caller still waits: it learns that nothing more will stop. */
    w->done(nullptr, w->user);
  }
  // The waiter's reference kept the instance alive through done; it may be freed here.
  zr_iot_cloud_storage_impl_unref(w->impl);
  delete w;
}

/* Stops the running worker with the caller's completion. 0 or -1. */
int stop_worker(zr_iot_cloud_storage_impl* impl, cs_channel_context* c, cs_stop_done_cb done, void* user) {
  // err stays -2 when allocation or push_back fails, so the cleanup below runs.
  auto* w = new (std::nothrow) stop_waiter{zr_iot_cloud_storage_impl_ref(impl), done, user};
  int err = -2;
  if (w) {
    try {
      impl->waiters.push_back(w);
      err = cs_worker_thread_stop(c->worker, _on_worker_stopped, w);
    } catch (...) {
    }
  }
  if (err) {
    // Undoes the push_back; on any failure done is not called and the caller gets -1.
    if (w) forget_waiter(w);
    IOT_LOGE(kSrc, "cs_worker_thread_stop failed|channel_id:%u|err:%d", c->channel_id, err);
    if (w) zr_iot_cloud_storage_impl_unref(impl);
    delete w;
    return -1;
  }
  return 0;
}

void _on_plan_changed(uint8_t channel_id, bool is_video, int type, int status, void* user) {
  auto* impl = static_cast<zr_iot_cloud_storage_impl*>(user);
  if (!impl->initialized) return;
  cs_channel_context* c = nullptr;
  auto it = impl->channels.find(channel_id);
  if (it != impl->channels.end()) {
    c = it->second;
  } else if (status == 0) {
    IOT_LOGW(kSrc, "channel not found for plan_stopped|channel_id:%u", channel_id);
    return;
  } else if (!(c = find_or_create_channel(impl, channel_id))) {
    IOT_LOGE(kSrc, "create channel failed|channel_id:%u", channel_id);
    return;
  }
  IOT_LOGI(kSrc, "planChanged:%s|status:%d|type:%d", is_video ? "video" : "image", status, type);
  if (!is_video) {
    // Any nonzero status counts as an active picture plan; a change is reported only when no video
    // plan outranks it.
    uint8_t image_plan = status != 0;
    bool changed = image_plan != c->image_plan;
    c->image_plan = image_plan;
    publish_plan(impl, c);
    if (changed && effective_plan(c) != CS_PLAN_FULLTIME && effective_plan(c) != CS_PLAN_EVENT) {
      report_plan(impl, channel_id, effective_plan(c));
    }
    return;
  }
  uint32_t plan = CS_PLAN_NONE;
  // Only types 1 and 2 count; an active plan of any other type becomes CS_PLAN_NONE.
  if (status != 0 && type == 1) plan = CS_PLAN_FULLTIME;
  if (status != 0 && type == 2) plan = CS_PLAN_EVENT;
  uint32_t old = c->video_plan_type;
  c->video_plan_type = plan;
  publish_plan(impl, c);
  // An unchanged plan still republishes, but neither reports nor touches the worker.
  if (plan == old) return;
  if (plan == CS_PLAN_NONE) {
    stop_worker_silently(c);
    c->continuous_active = 0;
    report_plan(impl, channel_id, effective_plan(c));
  } else if (plan == CS_PLAN_FULLTIME) {
    report_plan(impl, channel_id, CS_PLAN_FULLTIME);
    /* Full-time recording runs without an application call. */
    if (run_worker(impl, c, 0) == 0) c->continuous_active = 1;
  } else {
    // Moving from FULLTIME to EVENT ends the full-time recording; open events then restart the
    // worker on their own begin.
    if (old == CS_PLAN_FULLTIME) {
      stop_worker_silently(c);
      c->continuous_active = 0;
    }
    report_plan(impl, channel_id, CS_PLAN_EVENT);
  }
}

void _on_plans(int err, const cs_plan_entry* entries, uint8_t count, void* user) {
  auto* impl = static_cast<zr_iot_cloud_storage_impl*>(user);
  if (impl->initialized) {
    if (err) {
      IOT_LOGE(kSrc, "plans response failed|err:%d", err);
      impl->config.on_init_result(-101, "plans query failed");
    } else {
      // Entries past CS_MAX_CHANNELS are ignored; entries whose channel cannot be created are
      // skipped.
      if (count > CS_MAX_CHANNELS) {
        IOT_LOGW(kSrc, "plan_count exceeds max|count:%u|max:%d", count, CS_MAX_CHANNELS);
        count = CS_MAX_CHANNELS;
      }
      for (uint8_t i = 0; i < count; ++i) {
        cs_channel_context* c = find_or_create_channel(impl, entries[i].channel_id);
        if (!c) continue;
        c->video_plan_type = entries[i].video_plan_type;
        c->image_plan = entries[i].picture_plan ? 1 : 0;
        publish_plan(impl, c);
      }
      impl->config.on_init_result(0, nullptr);
    }
  }
  // Drops the reference taken by init for this answer, whether or not the instance is still
  // initialised.
  zr_iot_cloud_storage_impl_unref(impl);
}

void _relay_event_result(uint8_t channel_id, const zr_iot_cloud_storage_event_result* result, void* user) {
  auto* impl = static_cast<zr_iot_cloud_storage_impl*>(user);
  if (impl->initialized && impl->config.on_event_result) impl->config.on_event_result(channel_id, result);
  // Releases one instance reference, the one taken with the begin or snapshot that armed this
  // relay.
  zr_iot_cloud_storage_impl_unref(impl);
}

}  // namespace

zr_iot_cloud_storage_impl* zr_iot_cloud_storage_impl_alloc(void) {
  auto* impl = new (std::nothrow) zr_iot_cloud_storage_impl();
  if (!impl) {
    IOT_LOGE(kSrc, "out of memory");
    return nullptr;
  }
  impl->sig = cs_signaling_alloc();
  if (!impl->sig) {
    IOT_LOGE(kSrc, "signaling alloc failed");
    delete impl;
    return nullptr;
  }
  return impl;
}

zr_iot_cloud_storage_impl* zr_iot_cloud_storage_impl_ref(zr_iot_cloud_storage_impl* impl) {
  if (impl) impl->refs.fetch_add(1);
  return impl;
}

void zr_iot_cloud_storage_impl_unref(zr_iot_cloud_storage_impl* impl) {
  // Null and non-final calls only decrement; the final one tears down in this order so no push
  // reaches a freed instance.
  if (!impl || impl->refs.fetch_sub(1) != 1) return;
  clear_channels(impl);
  cs_signaling_set_plan_changed_callback(impl->sig, nullptr, nullptr);
  cs_signaling_unref(impl->sig);
  delete impl;
}

void zr_iot_cloud_storage_impl_init(zr_iot_cloud_storage_impl* impl, const zr_iot_cloud_storage_config* config) {
  if (impl->initialized) {
    IOT_LOGW(kSrc, "already inited");
    return;
  }
  // Set before the plan query, so an immediate answer is not dropped.
  impl->initialized = true;
  impl->config = *config;
  cs_signaling_set_plan_changed_callback(impl->sig, _on_plan_changed, impl);
  int err = cs_signaling_request_plans(impl->sig, _on_plans, zr_iot_cloud_storage_impl_ref(impl));
  if (err) {
    // The reference meant for _on_plans goes back, since no answer will come.
    zr_iot_cloud_storage_impl_unref(impl);
    IOT_LOGE(kSrc, "request_plans failed|err:%d", err);
    impl->config.on_init_result(err, "request plans failed");
  }
}

void zr_iot_cloud_storage_impl_deinit(zr_iot_cloud_storage_impl* impl) {
  // Detached first, so no push recreates channels while they are being cleared.
  cs_signaling_set_plan_changed_callback(impl->sig, nullptr, nullptr);
  /* Open events are cancelled while the application still hears of it; the
   * events' own references to the instance would otherwise keep it, and
   * its recording, alive for ever. */
  zr_iot_cloud_storage_impl_ref(impl);
  clear_channels(impl);
  // Cleared only after the channels, so the -106 results of open events still reach the
  // application.
  impl->initialized = false;
  /* Destroyed workers never complete their stops: their callers stop
   * waiting here. */
  std::vector<stop_waiter*> waiters;
  waiters.swap(impl->waiters);
  for (stop_waiter* w : waiters) {
    w->done(nullptr, w->user);
    zr_iot_cloud_storage_impl_unref(w->impl);
    delete w;
  }
  // Drops the temporary reference; this may free the instance if the events held the last others.
  zr_iot_cloud_storage_impl_unref(impl);
}

int cs_impl_get_plan_type(zr_iot_cloud_storage_impl* impl, uint8_t channel_id) {
  // Lock-free read of the atomic copy, so any thread may call it; out-of-range ids are never
  // indexed.
  if (!impl || channel_id > CS_MAX_CHANNEL_ID) return CS_PLAN_UNKNOWN;
  return impl->plan_types[channel_id].load();
}

cs_channel_context* cs_impl_find_channel(zr_iot_cloud_storage_impl* impl, uint8_t channel_id) {
  auto it = impl->channels.find(channel_id);
  return it == impl->channels.end() ? nullptr : it->second;
}

int cs_impl_start_continuous_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id) {
  cs_channel_context* c = find_channel(impl, channel_id);
  if (!c) return -100;
  // Continuous recording is only allowed on a full-time plan (-102 otherwise, -100 for an unknown
  // channel).
  if (c->video_plan_type != CS_PLAN_FULLTIME) {
    IOT_LOGE(kSrc, "invalid video_plan_type|channel_id:%u|video_plan_type:%d", channel_id,
             static_cast<int>(c->video_plan_type));
    return -102;
  }
  if (run_worker(impl, c, 0)) return -1;
  c->continuous_active = 1;
  return 0;
}

int cs_impl_stop_continuous_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id, cs_stop_done_cb stop_done,
                                      void* user) {
  if (!stop_done) {
    IOT_LOGE(kSrc, "invalid argument|impl:%p|stop_done_cb:%p", static_cast<void*>(impl),
             reinterpret_cast<void*>(stop_done));
    return -3;
  }
  cs_channel_context* c = find_channel(impl, channel_id);
  if (!c) return -100;
  // Cleared even when no worker runs; then stop_done is called at once with a null status and 0
  // returned.
  c->continuous_active = 0;
  if (!cs_worker_thread_is_running(c->worker)) {
    IOT_LOGI(kSrc, "invalid worker thread|channel_id:%u", channel_id);
    stop_done(nullptr, user);
    return 0;
  }
  return stop_worker(impl, c, stop_done, user);
}

int cs_impl_start_event_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id,
                                  const zr_iot_cloud_storage_event* event) {
  cs_channel_context* c = find_channel(impl, channel_id);
  if (!c) return -100;
  if (c->video_plan_type != CS_PLAN_FULLTIME && c->video_plan_type != CS_PLAN_EVENT) {
    IOT_LOGE(kSrc, "invalid video_plan_type|channel_id:%u", channel_id);
    return -102;
  }
  // pre_record_s matters only when this call starts the worker; an already running worker keeps
  // its own starting point.
  if (run_worker(impl, c, event->pre_record_s)) return -1;
  int err = cs_process_begin_event(c->processor, event, _relay_event_result, zr_iot_cloud_storage_impl_ref(impl));
  if (err) {
    zr_iot_cloud_storage_impl_unref(impl);
    // A failed begin stops the worker unless continuous recording or another open event still uses
    // it.
    if (!c->continuous_active && !cs_event_processor_has_active_event(c->processor)) stop_worker_silently(c);
  }
  return err;
}

int cs_impl_stop_event_recording(zr_iot_cloud_storage_impl* impl, uint8_t channel_id, uint32_t event_id,
                                 cs_stop_done_cb stop_done, void* user) {
  if (!stop_done) {
    IOT_LOGE(kSrc, "invalid argument|impl:%p|stop_done_cb:%p", static_cast<void*>(impl),
             reinterpret_cast<void*>(stop_done));
    return -3;
  }
  cs_channel_context* c = find_channel(impl, channel_id);
  if (!c) return -100;
  /* The relay of the begin keeps its instance reference; the end only
   * replaces the function and user, which are the same here. */
  int err = cs_process_end_event(c->processor, event_id, _relay_event_result, impl);
  if (err) return err;
  // The worker is stopped only when nothing else uses it; otherwise stop_done follows at once with
  // a null status.
  if (!c->continuous_active && !cs_event_processor_has_active_event(c->processor) &&
      cs_worker_thread_is_running(c->worker)) {
    return stop_worker(impl, c, stop_done, user);
  }
  stop_done(nullptr, user);
  return 0;
}

int cs_impl_report_event_snapshot(zr_iot_cloud_storage_impl* impl, uint8_t channel_id,
                                  const zr_iot_cloud_storage_event* event) {
  cs_channel_context* c = find_channel(impl, channel_id);
  if (!c) return -100;
  // Needs no worker and checks no video plan; the processor alone handles the snapshot.
  int err = cs_process_snapshot_event(c->processor, event, _relay_event_result, zr_iot_cloud_storage_impl_ref(impl));
  if (err) zr_iot_cloud_storage_impl_unref(impl);
  return err;
}
