/*
 * Public entry points of cloud storage: the process-wide instance, and the
 * calls, which check their arguments on the caller's thread and run as tasks
 * on the SDK's loop. The blocking calls wait on a one-shot signal that the
 * task (or the stop's completion) raises once.
 */
#include "zr_iot_cloud_storage.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "cloud_storage/zr_iot_cloud_storage_impl.h"
#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "nb_message_loop.h"
#include "nb_mutex.h"

namespace {

const char* const kSrc = "zr_iot_cloud_storage";

/* The instance pointer and the reference a caller takes from it change
 * together under this lock. */
std::mutex g_lock;
zr_iot_cloud_storage_impl* g_instance = nullptr;

void _drop_reference(void* p) { zr_iot_cloud_storage_impl_unref(static_cast<zr_iot_cloud_storage_impl*>(p)); }

enum call_kind { CALL_START_CONTINUOUS, CALL_STOP_CONTINUOUS, CALL_START_EVENT, CALL_STOP_EVENT, CALL_SNAPSHOT };

/* One call handed to the loop. Shared by the caller (blocking calls), the
 * task and a stop's completion; the result is settled once. */
struct cs_call {
  std::atomic<int> refs{1};
  call_kind kind = CALL_SNAPSHOT;
  zr_iot_cloud_storage_impl* impl = nullptr; /* one reference */
  uint8_t channel_id = 0;
  zr_iot_cloud_storage_event event{};
  std::string data; /* the event's data, copied */
  bool has_data = false;
  nb_mutex* signal = nullptr; /* blocking calls only */
  bool ran = false; /* the task ran: it or the stop's completion settles */
  std::atomic<bool> settled{false};
  int result = -1;
};

cs_call* call_ref(cs_call* c) {
  c->refs.fetch_add(1);
  return c;
}
void call_unref(cs_call* c) {
  if (c->refs.fetch_sub(1) != 1) return;
  zr_iot_cloud_storage_impl_unref(c->impl);
  nb_mutex_free(c->signal);
  delete c;
}

void settle(cs_call* c, int result) {
  if (c->settled.exchange(true)) return;
  c->result = result;
  if (c->signal) nb_mutex_signal(c->signal, false);
}

void _on_stop_done(const int* status, void* user) {
  auto* c = static_cast<cs_call*>(user);
  settle(c, status ? *status : 0);
  call_unref(c);
}

void _run_call(void* p) {
  auto* c = static_cast<cs_call*>(p);
  zr_iot_cloud_storage_impl* impl = c->impl;
  c->ran = true;
  int rc = -1;
  switch (c->kind) {
    case CALL_START_CONTINUOUS:
      rc = cs_impl_start_continuous_recording(impl, c->channel_id);
      break;
    case CALL_STOP_CONTINUOUS:
      rc = cs_impl_stop_continuous_recording(impl, c->channel_id, _on_stop_done, call_ref(c));
      break;
    case CALL_START_EVENT:
      rc = cs_impl_start_event_recording(impl, c->channel_id, &c->event);
      break;
    case CALL_STOP_EVENT:
      rc = cs_impl_stop_event_recording(impl, c->channel_id, c->event.event_id, _on_stop_done, call_ref(c));
      break;
    case CALL_SNAPSHOT:
      rc = cs_impl_report_event_snapshot(impl, c->channel_id, &c->event);
      if (rc) IOT_LOGE(kSrc, "snapshot failed|channel_id:%u|event_id:%u|err:%d", c->channel_id, c->event.event_id, rc);
      break;
  }
  if (c->kind == CALL_STOP_CONTINUOUS || c->kind == CALL_STOP_EVENT) {
    if (rc == 0) return; /* the completion settles */
    call_unref(c);       /* the completion's reference */
  }
  settle(c, rc);
}

/* A task never run (refused or dropped) settles with -1. The instance
 * reference goes here, on the loop, where the last one must go. */
void _free_call(void* p) {
  auto* c = static_cast<cs_call*>(p);
  if (!c->ran) settle(c, -1);
  zr_iot_cloud_storage_impl_unref(c->impl);
  c->impl = nullptr;
  call_unref(c);
}

/* Checks and builds a call; *rc tells why there is none. */
cs_call* new_call(call_kind kind, uint8_t channel_id, const zr_iot_cloud_storage_event* event, const char* signal_name,
                  int* rc) {
  if (channel_id > CS_MAX_CHANNEL_ID) {
    IOT_LOGE(kSrc, "invalid channel_id|channel_id:%u", channel_id);
    *rc = -3;
    return nullptr;
  }
  if ((kind == CALL_START_EVENT || kind == CALL_SNAPSHOT) && !event) {
    IOT_LOGE(kSrc, "event is null|channel_id:%u", channel_id);
    *rc = -3;
    return nullptr;
  }
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (signal_name && loop && nb_get_current_message_loop() == loop) {
    /* The task it would wait for could never run. (Without an SDK there is
     * no loop on either side: that is "not initialised" below.) */
    IOT_LOGE(kSrc, "blocking call on the loop thread|channel_id:%u", channel_id);
    *rc = -3;
    return nullptr;
  }
  zr_iot_cloud_storage_impl* impl = cs_acquire_instance();
  if (!impl) {
    IOT_LOGE(kSrc, "cloud_storage not initialized");
    *rc = -4;
    return nullptr;
  }
  auto* c = new (std::nothrow) cs_call();
  if (!c) {
    zr_iot_cloud_storage_impl_unref(impl);
    *rc = -2;
    return nullptr;
  }
  c->impl = impl;
  c->kind = kind;
  c->channel_id = channel_id;
  try {
    if (event) {
      c->event = *event;
      if (event->data) c->data = event->data;
      c->event.data = event->data ? c->data.c_str() : nullptr;
    }
  } catch (...) {
    call_unref(c);
    *rc = -2;
    return nullptr;
  }
  if (signal_name && !(c->signal = nb_mutex_new(signal_name))) {
    call_unref(c);
    *rc = -2;
    return nullptr;
  }
  return c;
}

/* Posts the call; a blocking one waits for its result. */
int run_call(cs_call* c) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  bool blocking = c->signal != nullptr;
  if (blocking) call_ref(c);
  if (!loop || !nb_message_loop_post_task(loop, _run_call, c, _free_call)) {
    if (!loop) _free_call(c);
    IOT_LOGE(kSrc, "post task failed|channel_id:%u", c->channel_id);
    if (blocking) call_unref(c);
    return -1;
  }
  if (!blocking) return 0;
  nb_mutex_lock_wait(c->signal, NB_MUTEX_WAIT_FOREVER, false);
  int result = c->result;
  call_unref(c);
  return result;
}

int call(call_kind kind, uint8_t channel_id, const zr_iot_cloud_storage_event* event, const char* signal_name) {
  int rc = 0;
  cs_call* c = new_call(kind, channel_id, event, signal_name, &rc);
  return c ? run_call(c) : rc;
}

struct init_args {
  zr_iot_cloud_storage_impl* impl;
  zr_iot_cloud_storage_config config;
};

void _run_init(void* p) {
  auto* a = static_cast<init_args*>(p);
  zr_iot_cloud_storage_impl_init(a->impl, &a->config);
}
void _free_init(void* p) {
  auto* a = static_cast<init_args*>(p);
  zr_iot_cloud_storage_impl_unref(a->impl);
  delete a;
}

void _run_deinit(void*) {
  zr_iot_cloud_storage_impl* impl;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    impl = g_instance;
    g_instance = nullptr;
  }
  if (!impl) {
    IOT_LOGW(kSrc, "cloud_storage not initialized");
    return;
  }
  zr_iot_cloud_storage_impl_deinit(impl);
  zr_iot_cloud_storage_impl_unref(impl);
}

/* Makes the instance on the loop, where its signaling must be made. */
void _alloc_instance(void* p) { *static_cast<zr_iot_cloud_storage_impl**>(p) = zr_iot_cloud_storage_impl_alloc(); }

}  // namespace

zr_iot_cloud_storage_impl* cs_acquire_instance(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return zr_iot_cloud_storage_impl_ref(g_instance);
}

int zr_iot_cloud_storage_init(const zr_iot_cloud_storage_config* config) {
  if (!config || !config->on_init_result) {
    IOT_LOGE(kSrc, "invalid config");
    return -3;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_instance) {
      IOT_LOGW(kSrc, "already inited");
      return -5;
    }
  }
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) {
    IOT_LOGE(kSrc, "message loop not ready");
    return -4;
  }
  auto* a = new (std::nothrow) init_args{nullptr, *config};
  if (!a) return -2;
  /* The instance's signaling subscribes through the core, which only the
   * loop thread may touch: the instance is made there. */
  zr_iot_cloud_storage_impl* impl = nullptr;
  if (nb_get_current_message_loop() == loop) {
    _alloc_instance(&impl);
  } else {
    nb_mutex* done = nb_mutex_new("cs_init");
    struct alloc_job {
      zr_iot_cloud_storage_impl** out;
      nb_mutex* done;
    } job{&impl, done};
    if (!done || !nb_message_loop_post_task(
                     loop,
                     [](void* p) {
                       auto* j = static_cast<alloc_job*>(p);
                       _alloc_instance(j->out);
                     },
                     &job, [](void* p) { nb_mutex_signal(static_cast<alloc_job*>(p)->done, false); })) {
      nb_mutex_free(done);
      delete a;
      return done ? -4 : -2;
    }
    nb_mutex_lock_wait(done, NB_MUTEX_WAIT_FOREVER, false);
    nb_mutex_free(done);
  }
  if (!impl) {
    delete a;
    return -2;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_instance) {
      delete a;
      nb_message_loop_post_task(loop, _drop_reference, impl, nullptr);
      IOT_LOGW(kSrc, "already inited");
      return -5;
    }
    g_instance = impl;
    a->impl = zr_iot_cloud_storage_impl_ref(impl);
    /* Queued under the lock so that a racing deinit's task runs after it. */
    if (!nb_message_loop_post_task(loop, _run_init, a, _free_init)) {
      IOT_LOGE(kSrc, "post init task failed");
      return -1;
    }
  }
  return 0;
}

int zr_iot_cloud_storage_deinit(void) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) return -4;
  return nb_message_loop_post_task(loop, _run_deinit, nullptr, nullptr) ? 0 : -1;
}

int zr_iot_cloud_storage_get_plan_type(uint8_t channel_id) {
  /* The global holds the module's reference until deinit clears it under
   * this lock, so the instance lives while the lock is held. */
  std::lock_guard<std::mutex> guard(g_lock);
  return cs_impl_get_plan_type(g_instance, channel_id);
}

int zr_iot_cloud_storage_start_continuous_recording(uint8_t channel_id) {
  return call(CALL_START_CONTINUOUS, channel_id, nullptr, "cs_start_continuous");
}

int zr_iot_cloud_storage_stop_continuous_recording(uint8_t channel_id) {
  return call(CALL_STOP_CONTINUOUS, channel_id, nullptr, "cs_stop_continuous");
}

int zr_iot_cloud_storage_start_event_recording(uint8_t channel_id, const zr_iot_cloud_storage_event* event) {
  return call(CALL_START_EVENT, channel_id, event, "cs_start_event");
}

int zr_iot_cloud_storage_stop_event_recording(uint8_t channel_id, uint32_t event_id) {
  zr_iot_cloud_storage_event event{};
  event.event_id = event_id;
  int rc = 0;
  cs_call* c = new_call(CALL_STOP_EVENT, channel_id, &event, "cs_stop_event", &rc);
  return c ? run_call(c) : rc;
}

int zr_iot_cloud_storage_report_event_snapshot(uint8_t channel_id, const zr_iot_cloud_storage_event* event) {
  return call(CALL_SNAPSHOT, channel_id, event, nullptr);
}
