#include "nb_message_loop.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include "nb_log.h"
#include "nb_pool.h"
#include "runtime/nb_message_loop_internal.h"
#include "runtime/nb_mutex_internal.h"

#define LOOP_LOG(level, ...) nb_log_write("nb_message_loop", __LINE__, level, true, __VA_ARGS__)

namespace {

constexpr uint32_t kBaseWaitMs = 60000;
constexpr uint32_t kPollingWaitMs = 20;
constexpr hal_thread_t kNoThread = static_cast<hal_thread_t>(-1);

struct Task {
  uint32_t id;        // 0 only for the quit marker
  uint64_t deadline;  // monotonic ms; 0 for immediate tasks
  nb_task_proc run;
  void* user_data;
  nb_task_free_proc free_fn;
  const char* origin_file;
  int origin_line;
};

Task* task_new(uint32_t id, nb_task_proc run, void* user_data, nb_task_free_proc free_fn, const char* file,
               int line) {
  auto* t = static_cast<Task*>(nb_bss_pool_alloc(NB_BSS_POOL_TASK, sizeof(Task)));
  if (t) *t = Task{id, 0, run, user_data, free_fn, file ? file : "", line};
  return t;
}

// Disposes of a task's data without running it.
void task_dispose(Task* t) {
  if (t->free_fn && t->user_data) t->free_fn(t->user_data);
  nb_bss_pool_free(t);
}

void drop(void* user_data, nb_task_free_proc free_fn) {
  if (user_data && free_fn) free_fn(user_data);
}

// One process-wide slot holds each loop thread's loop. It is taken by the
// first loop that starts; while no slot can be had (the application holds
// them all), loops fail to start and a later start tries again.
std::atomic<int> g_tls_slot{-1};
std::mutex g_tls_mutex;

bool ensure_tls_slot() {
  if (g_tls_slot.load() >= 0) return true;
  std::lock_guard<std::mutex> lock(g_tls_mutex);
  if (g_tls_slot.load() < 0) g_tls_slot.store(HAL_AllocTLS(nullptr));
  return g_tls_slot.load() >= 0;
}

}  // namespace

struct nb_message_loop {
  char* name;
  std::atomic<bool> running{true};
  bool quitting = false;    // task_mutex
  uint32_t last_task_id = 0;  // task_mutex
  std::deque<Task*> normal_tasks;  // task_mutex
  // Sorted by deadline. A new task goes before the first one with an equal or
  // later deadline, so among equal deadlines the newest runs first.
  std::multimap<uint64_t, Task*> delayed_tasks;  // task_mutex
  nb_message_pump* pump = nullptr;
  nb_thread* thread = nullptr;
  nb_mutex* task_mutex = nullptr;
  std::atomic<hal_thread_t> thread_id{kNoThread};
  nb_mutex* id_event = nullptr;
  Task** current_batch = nullptr;  // loop thread only
  // Posts in progress. A post wakes the loop after releasing task_mutex, so
  // free waits for them before the mutex and the pump go away.
  std::atomic<int> posting{0};
};

namespace {

// Caller holds task_mutex. Ids skip 0, which marks the quit request.
uint32_t next_task_id(nb_message_loop* loop) {
  loop->last_task_id = loop->last_task_id == 0xFFFFFFFFu ? 1 : loop->last_task_id + 1;
  return loop->last_task_id;
}

// Caller holds task_mutex.
size_t queued(const nb_message_loop* loop) { return loop->normal_tasks.size() + loop->delayed_tasks.size(); }

bool on_loop_thread(const nb_message_loop* loop) { return loop->thread_id.load() == nb_thread_id(); }

// Wakes a sleeping loop. While sockets are watched the loop sleeps in select
// and needs the wake-up byte; otherwise it sleeps on task_mutex's event.
// The caller does not hold task_mutex (post() splits this in two because it
// does).
void wake(nb_message_loop* loop) {
  if (nb_is_watching(loop->pump)) {
    nb_message_pump_wakeup(loop->pump);
  } else {
    nb_mutex_signal(loop->task_mutex, false);
  }
}

uint32_t post(nb_message_loop* loop, nb_task_proc run, void* user_data, nb_task_free_proc free_fn, bool delayed,
              int64_t delay_ms, const char* file, int line, bool bounded = true) {
  if (!loop || !run) {
    drop(user_data, free_fn);
    return 0;
  }
  if (!file) file = "";
  const char* kind = delayed ? "delayed task" : "task";
  loop->posting.fetch_add(1);
  struct PostingGuard {
    std::atomic<int>& n;
    ~PostingGuard() { n.fetch_sub(1); }
  } posting_guard{loop->posting};

  nb_mutex_acquire(loop->task_mutex);
  if (loop->quitting) {
    nb_mutex_release(loop->task_mutex);
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|loop is quitting|drop %s from %s:%d", loop->name, kind, file, line);
    drop(user_data, free_fn);
    return 0;
  }
  if (bounded && queued(loop) >= NB_MESSAGE_LOOP_MAX_TASKS) {
    nb_mutex_release(loop->task_mutex);
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|task queue full|drop %s from %s:%d", loop->name, kind, file, line);
    drop(user_data, free_fn);
    return 0;
  }
  Task* t = task_new(0, run, user_data, free_fn, file, line);
  if (!t) {
    nb_mutex_release(loop->task_mutex);
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "out of memory|drop task from %s:%d", file, line);
    drop(user_data, free_fn);
    return 0;
  }
  t->id = next_task_id(loop);
  try {
    if (delayed) {
      t->deadline = HAL_GetTicksTimeMs() + static_cast<uint64_t>(delay_ms);
      loop->delayed_tasks.emplace_hint(loop->delayed_tasks.lower_bound(t->deadline), t->deadline, t);
    } else {
      loop->normal_tasks.push_back(t);
    }
  } catch (...) {
    nb_mutex_release(loop->task_mutex);
    if (delayed) {
      LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|failed to insert delayed task|drop task from %s:%d", loop->name,
               file, line);
    } else {
      LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|failed to append task to normal task list|drop task from %s:%d",
               loop->name, file, line);
    }
    task_dispose(t);
    return 0;
  }
  const uint32_t id = t->id;
  // The event's flag is set under the lock we already hold; the loop thread
  // is woken only after the lock is released, so it does not wake up just to
  // block on it again. The loop outlives every post by contract.
  const bool watching = nb_is_watching(loop->pump);
  if (!watching) nb_mutex_set_signalled(loop->task_mutex);
  nb_mutex_release(loop->task_mutex);
  if (watching) {
    nb_message_pump_wakeup(loop->pump);
  } else {
    nb_mutex_wake_one(loop->task_mutex);
  }
  return id;
}

// Removes a queued task by id; caller holds task_mutex.
Task* unlink_task(nb_message_loop* loop, uint32_t id) {
  for (auto it = loop->normal_tasks.begin(); it != loop->normal_tasks.end(); ++it) {
    if ((*it)->id == id) {
      Task* t = *it;
      loop->normal_tasks.erase(it);
      return t;
    }
  }
  for (auto it = loop->delayed_tasks.begin(); it != loop->delayed_tasks.end(); ++it) {
    if (it->second->id == id) {
      Task* t = it->second;
      loop->delayed_tasks.erase(it);
      return t;
    }
  }
  return nullptr;
}

// Slot of a task taken into the running cycle. Only the loop thread may look:
// the batch belongs to it, so other threads must not even read the pointer.
Task** find_in_batch(nb_message_loop* loop, uint32_t id) {
  if (!on_loop_thread(loop) || !loop->current_batch) return nullptr;
  for (int i = 0; i < NB_MESSAGE_LOOP_BATCH; ++i) {
    Task* t = loop->current_batch[i];
    if (t && t->id == id) return &loop->current_batch[i];
  }
  return nullptr;
}

// Takes up to one batch of due tasks. Returns the quit marker when it is to
// run at the end of this cycle.
Task* take_batch(nb_message_loop* loop, Task** batch) {
  int n = 0;
  Task* marker = nullptr;
  const uint64_t now = HAL_GetTicksTimeMs();
  auto& delayed = loop->delayed_tasks;
  while (n < NB_MESSAGE_LOOP_BATCH && !delayed.empty() && delayed.begin()->first < now) {
    batch[n++] = delayed.begin()->second;
    delayed.erase(delayed.begin());
  }
  auto& normal = loop->normal_tasks;
  while (n < NB_MESSAGE_LOOP_BATCH && !normal.empty()) {
    Task* t = normal.front();
    normal.pop_front();
    if (t->id == 0) {
      marker = t;
    } else {
      batch[n++] = t;
    }
  }
  // The quit marker runs only after every immediate task queued before it.
  if (marker && !normal.empty()) {
    try {
      normal.push_back(marker);
      marker = nullptr;
    } catch (...) {
      // Keep it with this cycle.
    }
  }
  return marker;
}

// Time to wait before the next cycle: 1 ms while immediate tasks are still
// queued (the wait ends at once when a post has signalled the loop meanwhile,
// and sockets get their turn between batches), else until the earliest
// delayed task is due, at most the base wait.
uint32_t next_wait(nb_message_loop* loop, bool watching) {
  uint32_t wait = watching && !nb_message_pump_can_wakeup(loop->pump) ? kPollingWaitMs : kBaseWaitMs;
  nb_mutex_acquire(loop->task_mutex);
  if (!loop->normal_tasks.empty()) {
    wait = 1;
  } else if (!loop->delayed_tasks.empty()) {
    uint64_t left = HAL_Timer_remain(loop->delayed_tasks.begin()->first);
    if (left < wait) wait = left == 0 ? 1 : static_cast<uint32_t>(left);
  }
  nb_mutex_release(loop->task_mutex);
  return wait;
}

int loop_thread_proc(nb_thread* thread, void* user_data) {
  auto* loop = static_cast<nb_message_loop*>(user_data);
  nb_mutex_acquire(loop->id_event);
  loop->thread_id.store(nb_thread_id());
  nb_mutex_signal(loop->id_event, true);
  nb_mutex_release(loop->id_event);

  int rc = HAL_SetTLSValue(g_tls_slot.load(), loop);
  if (rc != 0) {
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|HAL_SetTLSValue failed: %d", loop->name, rc);
    return -1;
  }

  Task* batch[NB_MESSAGE_LOOP_BATCH];
  while (loop->running.load()) {
    memset(batch, 0, sizeof(batch));
    nb_mutex_acquire(loop->task_mutex);
    Task* marker = take_batch(loop, batch);
    nb_mutex_release(loop->task_mutex);

    loop->current_batch = batch;
    for (Task*& slot : batch) {
      Task* t = slot;
      if (!t) continue;  // empty, or cancelled by an earlier task of this cycle
      slot = nullptr;
      t->run(t->user_data);
      if (t->free_fn && t->user_data) t->free_fn(t->user_data);
      nb_bss_pool_free(t);
    }
    loop->current_batch = nullptr;

    if (marker) {
      if (marker->run) marker->run(marker->user_data);
      loop->running.store(false);
      nb_bss_pool_free(marker);
    }
    if (!loop->running.load()) break;

    const bool watching = nb_is_watching(loop->pump);
    const uint32_t wait = next_wait(loop, watching);
    if (watching) {
      nb_message_pump_dispatch(loop->pump, wait);
    } else {
      nb_mutex_lock_wait(loop->task_mutex, wait, false);
    }
  }
  return 0;
}

void release(nb_message_loop* loop) {
  for (Task* t : loop->normal_tasks) task_dispose(t);
  for (auto& entry : loop->delayed_tasks) task_dispose(entry.second);
  loop->normal_tasks.clear();
  loop->delayed_tasks.clear();
  nb_thread_unref(loop->thread);
  nb_message_pump_free(loop->pump);
  nb_mutex_free(loop->task_mutex);
  nb_mutex_free(loop->id_event);
  HAL_Free(loop->name);
  loop->~nb_message_loop();
  HAL_Free(loop);
}

}  // namespace

extern "C" {

nb_message_loop* nb_message_loop_alloc(nb_thread_params params) {
  if (!params.name) return nullptr;
  // Without the slot the loop thread could never find its loop, so none of
  // its tasks would run: refuse to start instead.
  if (!ensure_tls_slot()) {
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|no thread-local slot left", params.name);
    return nullptr;
  }

  void* mem = HAL_Malloc(sizeof(nb_message_loop));
  if (!mem) return nullptr;
  auto* loop = new (mem) nb_message_loop();
  size_t n = strlen(params.name) + 1;
  loop->name = static_cast<char*>(HAL_Malloc(n));
  if (loop->name) memcpy(loop->name, params.name, n);
  char id_name[50];
  HAL_Snprintf(id_name, sizeof(id_name), "%s_id_mutex", params.name);
  loop->pump = nb_message_pump_alloc(params.name);
  loop->task_mutex = nb_mutex_new(params.name);
  loop->id_event = nb_mutex_new(id_name);
  loop->thread = nb_thread_alloc(params, loop);
  if (!loop->name || !loop->pump || !loop->task_mutex || !loop->id_event || !loop->thread ||
      nb_thread_start(loop->thread, loop_thread_proc) != 0) {
    release(loop);
    return nullptr;
  }
  LOOP_LOG(NB_LOG_LEVEL_INFO, "message_loop:%s started", loop->name);
  return loop;
}

void nb_message_loop_free(nb_message_loop* loop) {
  if (!loop) return;
  // While tasks still run, a caller with the loop thread's id is the loop
  // thread; afterwards the id may belong to another thread.
  if (loop->running.load() && on_loop_thread(loop)) {
    // Freeing here would pull the loop from under its own running cycle.
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|free on its own thread refused", loop->name);
    return;
  }
  // Without a quit request the thread would never end and the wait below
  // would hang; ask for it now (a request already made is kept).
  nb_mutex_acquire(loop->task_mutex);
  const bool quit_requested = loop->quitting;
  nb_mutex_release(loop->task_mutex);
  if (!quit_requested && loop->running.load()) nb_message_loop_quit(loop, nullptr, nullptr);

  nb_thread_stop(loop->thread);
  while (loop->posting.load() > 0) HAL_SleepMs(1);
  LOOP_LOG(NB_LOG_LEVEL_INFO, "message_loop:%s stopped", loop->name);
  release(loop);
}

uint32_t _nb_message_loop_post_task(nb_message_loop* loop, nb_task_proc run, void* user_data,
                                    nb_task_free_proc free_fn, const char* origin_file, int origin_line) {
  return post(loop, run, user_data, free_fn, false, 0, origin_file, origin_line);
}

uint32_t _nb_message_loop_post_delayed_task(nb_message_loop* loop, nb_task_proc run, void* user_data,
                                            nb_task_free_proc free_fn, int64_t delay_ms, const char* origin_file,
                                            int origin_line) {
  return post(loop, run, user_data, free_fn, true, delay_ms, origin_file, origin_line);
}

void* nb_message_loop_cancel_task(nb_message_loop* loop, uint32_t task_id) {
  if (!loop || task_id == 0) return nullptr;
  nb_mutex_acquire(loop->task_mutex);
  Task* t = unlink_task(loop, task_id);
  if (!t) {
    Task** slot = find_in_batch(loop, task_id);
    if (slot) {
      t = *slot;
      *slot = nullptr;
    }
  }
  nb_mutex_release(loop->task_mutex);
  if (!t) return nullptr;

  void* user_data = t->user_data;
  nb_task_free_proc free_fn = t->free_fn;
  nb_bss_pool_free(t);
  if (free_fn && user_data) {
    free_fn(user_data);
    return nullptr;
  }
  return user_data;
}

bool nb_message_loop_is_task_exist(nb_message_loop* loop, uint32_t task_id) {
  if (!loop || task_id == 0) return false;
  nb_mutex_acquire(loop->task_mutex);
  bool found = false;
  for (Task* t : loop->normal_tasks) found = found || t->id == task_id;
  for (auto& entry : loop->delayed_tasks) found = found || entry.second->id == task_id;
  nb_mutex_release(loop->task_mutex);
  return found || find_in_batch(loop, task_id) != nullptr;
}

uint32_t nb_message_loop_total_task_count(nb_message_loop* loop) {
  if (!loop) return 0;
  nb_mutex_acquire(loop->task_mutex);
  auto n = static_cast<uint32_t>(queued(loop));
  nb_mutex_release(loop->task_mutex);
  return n;
}

uint32_t nb_message_loop_delayed_task_count(nb_message_loop* loop) {
  if (!loop) return 0;
  nb_mutex_acquire(loop->task_mutex);
  auto n = static_cast<uint32_t>(loop->delayed_tasks.size());
  nb_mutex_release(loop->task_mutex);
  return n;
}

void nb_message_loop_quit(nb_message_loop* loop, nb_task_proc proc, void* arg) {
  if (!loop) return;
  if (!loop->running.load()) {
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|loop is not running", loop->name);
    return;
  }
  Task* marker = task_new(0, proc, arg, nullptr, "", 0);
  if (!marker) {
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|out of memory, quit immediately", loop->name);
    loop->running.store(false);
    wake(loop);
    return;
  }

  nb_mutex_acquire(loop->task_mutex);
  if (loop->quitting) {
    nb_mutex_release(loop->task_mutex);
    nb_bss_pool_free(marker);
    return;
  }
  loop->quitting = true;
  bool appended = true;
  try {
    loop->normal_tasks.push_back(marker);
  } catch (...) {
    appended = false;
  }
  nb_mutex_release(loop->task_mutex);

  LOOP_LOG(NB_LOG_LEVEL_INFO, "message_loop:%s will quit", loop->name);
  if (!appended) {
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "message_loop:%s|failed to append task to normal task list, quit immediately",
             loop->name);
    nb_bss_pool_free(marker);
    loop->running.store(false);
  }
  wake(loop);
}

const char* nb_message_loop_get_name(nb_message_loop* loop) { return loop ? loop->name : ""; }

nb_message_pump* nb_message_loop_get_pump(nb_message_loop* loop) { return loop ? loop->pump : nullptr; }

hal_thread_t nb_message_loop_thread_id(nb_message_loop* loop) {
  if (!loop) return 0;
  hal_thread_t id = loop->thread_id.load();
  if (id != kNoThread) return id;
  nb_mutex_acquire(loop->id_event);
  while ((id = loop->thread_id.load()) == kNoThread) {
    if (nb_mutex_lock_wait(loop->id_event, NB_MUTEX_WAIT_FOREVER, true) == -1) break;
  }
  // The event wakes one waiter; pass the wake-up on to any other.
  nb_mutex_signal(loop->id_event, true);
  nb_mutex_release(loop->id_event);
  return id;
}

nb_message_loop* nb_get_current_message_loop(void) {
  const int slot = g_tls_slot.load();
  auto* loop = slot < 0 ? nullptr : static_cast<nb_message_loop*>(HAL_GetTLSValue(slot));
  if (!loop || !loop->pump) {
    LOOP_LOG(NB_LOG_LEVEL_ERROR, "check failed:loop && loop->pump");
    return nullptr;
  }
  return loop;
}

nb_message_pump* nb_get_current_message_pump(void) {
  nb_message_loop* loop = nb_get_current_message_loop();
  return loop ? loop->pump : nullptr;
}

uint32_t _nb_timer_start(int64_t delay_ms, nb_task_proc run, void* user_data, nb_task_free_proc free_fn,
                         const char* origin_file, int origin_line) {
  if (delay_ms < 0) {
    drop(user_data, free_fn);
    return 0;
  }
  nb_message_loop* loop = nb_get_current_message_loop();
  if (!loop) {
    drop(user_data, free_fn);
    return 0;
  }
  return post(loop, run, user_data, free_fn, true, delay_ms, origin_file, origin_line);
}

void* nb_timer_stop(uint32_t timer_id) {
  if (timer_id == 0) return nullptr;
  return nb_message_loop_cancel_task(nb_get_current_message_loop(), timer_id);
}

bool nb_timer_is_running(uint32_t timer_id) {
  if (timer_id == 0) return false;
  return nb_message_loop_is_task_exist(nb_get_current_message_loop(), timer_id);
}

}  // extern "C"

uint32_t nb_message_loop_post_result_task(nb_message_loop* loop, nb_task_proc run, void* user_data,
                                          nb_task_free_proc free_fn) {
  return post(loop, run, user_data, free_fn, false, 0, "", 0, false);
}

void nb_message_loop_test_set_last_task_id(nb_message_loop* loop, uint32_t last_id) {
  nb_mutex_acquire(loop->task_mutex);
  loop->last_task_id = last_id;
  nb_mutex_release(loop->task_mutex);
}
