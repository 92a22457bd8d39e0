#include "nb_thread.h"

#include <atomic>
#include <cstring>
#include <new>

#include "nb_log.h"
#include "nb_mutex.h"
#include "zr_hal.h"

struct nb_thread {
  char* name;
  int16_t priority;
  uint32_t stack_size;
  void* user_data;
  nb_thread_proc entry;
  volatile int32_t refs;
  std::atomic<hal_thread_t> handle;
  std::atomic<bool> started;
  std::atomic<bool> quit;
  // Signalled when the entry procedure has returned. `finished` (guarded by
  // the event's lock) keeps the outcome, so any number of stop calls, before
  // or after the end, return instead of waiting for a second signal.
  nb_mutex* quit_event;
  bool finished;
};

#define THREAD_LOG(level, ...) nb_log_write("nb_thread", __LINE__, level, true, __VA_ARGS__)

namespace {

void thread_trampoline(void* arg) {
  auto* t = static_cast<nb_thread*>(arg);
  t->handle.store(HAL_GetCurrentThreadHandle());
  t->entry(t, t->user_data);

  nb_mutex_acquire(t->quit_event);
  t->finished = true;
  nb_mutex_signal(t->quit_event, true);
  nb_mutex_release(t->quit_event);
  nb_thread_unref(t);  // the reference taken by nb_thread_start
}

}  // namespace

extern "C" {

nb_thread* nb_thread_alloc(nb_thread_params params, void* user_data) {
  if (!params.name) return nullptr;
  auto* t = static_cast<nb_thread*>(HAL_Malloc(sizeof(nb_thread)));
  if (!t) return nullptr;
  size_t n = strlen(params.name) + 1;
  t->name = static_cast<char*>(HAL_Malloc(n));
  t->quit_event = nb_mutex_new("quit_mutex");
  if (!t->name || !t->quit_event) {
    nb_mutex_free(t->quit_event);
    HAL_Free(t->name);
    HAL_Free(t);
    return nullptr;
  }
  memcpy(t->name, params.name, n);
  t->priority = params.priority;
  t->stack_size = params.stack_size ? params.stack_size : HAL_GetDefaultThreadStackSize();
  t->user_data = user_data;
  t->entry = nullptr;
  t->refs = 1;
  new (&t->handle) std::atomic<hal_thread_t>(0);
  new (&t->started) std::atomic<bool>(false);
  new (&t->quit) std::atomic<bool>(false);
  t->finished = false;
  return t;
}

nb_thread* nb_thread_ref(nb_thread* t) {
  if (t) HAL_AtomicIncLong(&t->refs);
  return t;
}

void nb_thread_unref(nb_thread* t) {
  if (!t || HAL_AtomicDecLong(&t->refs) != 0) return;
  nb_mutex_free(t->quit_event);
  HAL_Free(t->name);
  HAL_Free(t);
}

int nb_thread_start(nb_thread* t, nb_thread_proc entry) {
  if (!t || !entry) return -1;
  bool expected = false;
  if (!t->started.compare_exchange_strong(expected, true)) return 0;
  t->entry = entry;
  nb_thread_ref(t);  // held by the running thread, dropped by the trampoline

  hal_thread_params_t params;
  memset(&params, 0, sizeof(params));
  params.name = t->name;
  params.entry = thread_trampoline;
  params.arg = t;
  params.stack_size = t->stack_size;
  if (HAL_ThreadCreate(&params) != 0) {
    THREAD_LOG(NB_LOG_LEVEL_ERROR, "thread:%s|HAL_ThreadCreate failed", t->name);
    t->started.store(false);
    nb_thread_unref(t);
    return -1;
  }
  return 0;
}

int nb_thread_stop(nb_thread* t) {
  if (!t || !t->started.load()) return -1;
  nb_mutex_acquire(t->quit_event);
  // Only a live thread can be the caller: once it has finished, the platform
  // may hand its handle to a new thread, which must not be refused.
  if (!t->finished && t->handle.load() == HAL_GetCurrentThreadHandle()) {
    nb_mutex_release(t->quit_event);
    THREAD_LOG(NB_LOG_LEVEL_ERROR, "thread:%s|do not wait for itself", t->name);
    return -1;
  }
  t->quit.store(true);
  while (!t->finished) {
    if (nb_mutex_lock_wait(t->quit_event, NB_MUTEX_WAIT_FOREVER, true) == -1) break;
  }
  bool finished = t->finished;
  // The event wakes one waiter; pass the wake-up on to the next stopper.
  if (finished) nb_mutex_signal(t->quit_event, true);
  nb_mutex_release(t->quit_event);
  return finished ? 0 : -1;
}

void nb_thread_set_quit(nb_thread* t) {
  if (t) t->quit.store(true);
}

bool nb_thread_is_quit(nb_thread* t) { return t && t->quit.load(); }

const char* nb_thread_get_name(nb_thread* t) { return t ? t->name : ""; }

hal_thread_t nb_thread_handle(nb_thread* t) { return t ? t->handle.load() : 0; }

hal_thread_t nb_thread_id(void) { return HAL_GetCurrentThreadHandle(); }

}  // extern "C"
