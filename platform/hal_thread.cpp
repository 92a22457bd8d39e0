// Platform layer, POSIX: threads, thread-local slots, mutexes and condition
// variables.

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "zr_hal.h"

// ---- threads ----

// What the new thread needs: the caller's record plus a private copy of the
// name, so that the caller may pass a name that does not outlive the call.
struct thread_start_s {
  // After HAL_ThreadCreate, params.name points at the name copy inside this same allocation.
  hal_thread_params_t params;
  // The one declared byte holds the terminator, so malloc(sizeof(thread_start_s) + strlen(name))
  // fits the whole name.
  char name[1];  // flexible: the whole name follows
};

// The thread detaches itself, so nothing joins it and its resources are reclaimed when it exits.
// The start record is freed before entry runs, because entry may never return.
static void* thread_trampoline(void* p) {
  auto* start = static_cast<thread_start_s*>(p);
  pthread_detach(pthread_self());
  // PR_SET_NAME keeps at most 15 characters and truncates a longer name instead of rejecting it. A
  // failure is only logged; the thread still runs.
  if (prctl(PR_SET_NAME, start->name, 0, 0, 0) != 0) {
    HAL_Printf("[E] prctl(PR_SET_NAME)(%s) failed: %d\n", start->name, errno);
  }
  // Copied into locals because start is freed on the next line.
  void (*entry)(void*) = start->params.entry;
  void* arg = start->params.arg;
  free(start);
  entry(arg);
  return nullptr;
}

// params->name and params->entry must be non-null. The name is copied, so the caller may free it
// once this returns. On success, params->thread_handle receives the pthread id, and the new thread
// may already be running by then. Returns -104 for bad params, -113 when the start record cannot
// be allocated, and -1 when pthread_create fails.
int HAL_ThreadCreate(hal_thread_params_t* params) {
  if (params == nullptr) {
    HAL_Printf("[E] null ThreadParams!\n");
    return -104;
  }
  if (params->name == nullptr || params->entry == nullptr) {
    HAL_Printf("[E] thread params (%p %p %zu) invalid\n", static_cast<const void*>(params->name),
               reinterpret_cast<void*>(params->entry), static_cast<size_t>(params->stack_size));
    return -104;
  }
  size_t name_len = strlen(params->name);
  auto* start = static_cast<thread_start_s*>(malloc(sizeof(thread_start_s) + name_len));
  if (start == nullptr) {
    HAL_Printf("[E] out of memory\n");
    return -113;
  }
  start->params = *params;
  memcpy(start->name, params->name, name_len + 1);
  start->params.name = start->name;

  pthread_t tid;
  int rc = pthread_create(&tid, nullptr, thread_trampoline, start);
  if (rc != 0) {
    HAL_Printf("[E] pthread_create failed: %d\n", rc);
    // pthread_create failed, so the thread never started and the record is still this function's
    // to free.
    free(start);
    return -1;
  }
  params->thread_handle = static_cast<hal_thread_t>(tid);
  return 0;
}

// Threads detach themselves, so there is nothing to release; only a zero handle is rejected.
int HAL_ThreadDestroy(hal_thread_t handle) { return handle == 0 ? -1 : 0; }

hal_thread_t HAL_GetCurrentThreadHandle(void) { return static_cast<hal_thread_t>(pthread_self()); }

uint32_t HAL_GetDefaultThreadStackSize(void) { return 65536; }

// ---- thread-local slots ----

// A fixed table of 16 slots. Allocation and release happen under the table
// mutex; readers only need to see "in use" after the key was stored, which
// the release/acquire pair on `used` provides without taking the mutex on
// every lookup.
namespace {
// used is set last when a slot is allocated and cleared first when it is released. key and
// destructor are meaningful only while used is true.
struct tls_slot_s {
  std::atomic<bool> used{false};
  pthread_key_t key{};
  void (*destructor)(void*) = nullptr;
};
constexpr int kTlsSlots = 16;
std::mutex g_tls_mutex;
tls_slot_s g_tls[kTlsSlots];
}  // namespace

// Returns null for an index outside 0..15 or for a slot that is not allocated.
static tls_slot_s* used_slot(int slot) {
  if (slot < 0 || slot >= kTlsSlots) return nullptr;
  tls_slot_s* s = &g_tls[slot];
  return s->used.load(std::memory_order_acquire) ? s : nullptr;
}

// Returns a slot index from 0 to 15, or -1 when all 16 slots are taken or pthread_key_create
// fails. At thread exit, destructor runs for each thread whose value in the slot is non-null.
int HAL_AllocTLS(void (*destructor)(void*)) {
  std::lock_guard<std::mutex> lock(g_tls_mutex);
  for (int i = 0; i < kTlsSlots; ++i) {
    tls_slot_s& s = g_tls[i];
    // Relaxed ordering is enough here, because every store to used happens under the mutex this
    // thread holds.
    if (s.used.load(std::memory_order_relaxed)) continue;
    if (pthread_key_create(&s.key, destructor) != 0) return -1;
    s.destructor = destructor;
    s.used.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

// Clearing used before deleting the key makes later lookups fail rather than use a deleted key.
// pthread_key_delete runs no destructors for values other threads still hold.
int HAL_FreeTLS(int slot) {
  std::lock_guard<std::mutex> lock(g_tls_mutex);
  tls_slot_s* s = used_slot(slot);
  if (s == nullptr) return -1;
  s->used.store(false, std::memory_order_release);
  pthread_key_delete(s->key);
  s->destructor = nullptr;
  return 0;
}

// Takes no lock. The value is visible only to the calling thread.
int HAL_SetTLSValue(int slot, void* value) {
  tls_slot_s* s = used_slot(slot);
  if (s == nullptr) return -1;
  return pthread_setspecific(s->key, value) == 0 ? 0 : -1;
}

// Null means either that no value was set in this thread or that the slot is invalid.
void* HAL_GetTLSValue(int slot) {
  tls_slot_s* s = used_slot(slot);
  return s ? pthread_getspecific(s->key) : nullptr;
}

// ---- mutexes ----

static void* mutex_create(int type) {
  // The mutex gets its own malloc block, so callers hold it as an opaque pointer and release it
  // with the matching destroy call.
  auto* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  if (m == nullptr) {
    HAL_Printf("[E] malloc mutex failed\n");
    return nullptr;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    HAL_Printf("[E] pthread_mutex_init failed %d\n", rc);
    free(m);
    return nullptr;
  }
  return m;
}

// The memory is freed even when pthread_mutex_destroy fails, so the handle is unusable after
// either result.
static int mutex_destroy(void* mutex) {
  int rc = pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
  if (rc != 0) HAL_Printf("[E] pthread_mutex_destroy failed %d\n", rc);
  free(mutex);
  return rc == 0 ? 0 : -1;
}

static int mutex_lock(void* mutex) {
  int rc = pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
  if (rc == 0) return 0;
  HAL_Printf("[E] pthread_mutex_lock failed %d\n", rc);
  return -1;
}

static int mutex_unlock(void* mutex) {
  int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
  if (rc == 0) return 0;
  HAL_Printf("[E] pthread_mutex_unlock failed %d\n", rc);
  return -1;
}

static bool valid_mutex(void* mutex) {
  if (mutex == nullptr) HAL_Printf("[E] invalid mutex\n");
  return mutex != nullptr;
}

// Same check as valid_mutex with a different log line; the recursive variants use it.
static bool valid_handle(void* mutex) {
  if (mutex == nullptr) HAL_Printf("[E] invalid handle\n");
  return mutex != nullptr;
}

static bool valid_cond(void* cond) {
  if (cond == nullptr) HAL_Printf("[E] invalid cond\n");
  return cond != nullptr;
}

// A normal mutex: locking it twice from the same thread deadlocks.
void* HAL_MutexCreate(void) { return mutex_create(PTHREAD_MUTEX_NORMAL); }

int HAL_MutexDestroy(void* mutex) { return valid_mutex(mutex) ? mutex_destroy(mutex) : -1; }

int HAL_MutexLock(void* mutex) { return valid_mutex(mutex) ? mutex_lock(mutex) : -1; }

// Returns 0 when the lock was taken and -1 otherwise, including when another thread holds it,
// which is logged like any other failure.
int HAL_MutexTryLock(void* mutex) {
  if (!valid_mutex(mutex)) return -1;
  int rc = pthread_mutex_trylock(static_cast<pthread_mutex_t*>(mutex));
  if (rc == 0) return 0;
  HAL_Printf("[E] pthread_mutex_trylock failed %d\n", rc);
  return -1;
}

int HAL_MutexUnlock(void* mutex) { return valid_mutex(mutex) ? mutex_unlock(mutex) : -1; }

// A recursive mutex: the owning thread may lock it again and must unlock it as many times as it
// locked.
void* HAL_RecursiveMutexCreate(void) { return mutex_create(PTHREAD_MUTEX_RECURSIVE); }

int HAL_RecursiveMutexDestroy(void* mutex) { return valid_handle(mutex) ? mutex_destroy(mutex) : -1; }

int HAL_RecursiveMutexLock(void* mutex) { return valid_handle(mutex) ? mutex_lock(mutex) : -1; }

int HAL_RecursiveMutexUnLock(void* mutex) { return valid_handle(mutex) ? mutex_unlock(mutex) : -1; }

// ---- condition variables ----

void* HAL_CondCreate(void) {
  auto* c = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
  if (c == nullptr) {
    HAL_Printf("[E] malloc cond failed\n");
    return nullptr;
  }
  // Timed waits measure against the monotonic clock: a wall clock set back
  // (a network time correction at boot) must not stretch them.
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc == 0) rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    HAL_Printf("[E] pthread_cond_init failed %d\n", rc);
    free(c);
    return nullptr;
  }
  return c;
}

// The memory is freed even when pthread_cond_destroy fails.
int HAL_CondFree(void* cond) {
  if (!valid_cond(cond)) return -1;
  int rc = pthread_cond_destroy(static_cast<pthread_cond_t*>(cond));
  if (rc != 0) HAL_Printf("[E] pthread_cond_destroy failed %d\n", rc);
  free(cond);
  return rc == 0 ? 0 : -1;
}

int HAL_CondSignal(void* cond) {
  if (!valid_cond(cond)) return -1;
  int rc = pthread_cond_signal(static_cast<pthread_cond_t*>(cond));
  if (rc == 0) return 0;
  HAL_Printf("[E] cond signal failed %d\n", rc);
  return -1;
}

int HAL_CondBroadcast(void* cond) {
  if (!valid_cond(cond)) return -1;
  int rc = pthread_cond_broadcast(static_cast<pthread_cond_t*>(cond));
  if (rc == 0) return 0;
  HAL_Printf("[E] cond broadcast failed %d\n", rc);
  return -1;
}

// The caller must hold mutex; the wait releases it and reacquires it before returning. Wakeups can
// be spurious, so callers recheck their condition in a loop.
int HAL_CondWait(void* cond, void* mutex) {
  if (!valid_cond(cond) || !valid_mutex(mutex)) return -1;
  int rc = pthread_cond_wait(static_cast<pthread_cond_t*>(cond), static_cast<pthread_mutex_t*>(mutex));
  return rc == 0 ? 0 : -1;
}

// Returns 0 when woken, 1 on timeout and -1 on error. ms 0 waits without a deadline; it is not a
// poll.
int HAL_CondTimedWait(void* cond, void* mutex, uint32_t ms) {
  if (ms == 0) return HAL_CondWait(cond, mutex);
  if (!valid_cond(cond) || !valid_mutex(mutex)) return -1;
  // Conditions are created on the monotonic clock, so the deadline is
  // absolute monotonic time. Carry whole seconds out of the nanosecond part.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Example: at 10.9 s with ms 1500, tv_sec becomes 11 and tv_nsec 0.9e9 + 0.5e9 = 1.4e9, which
  // carries to 12 s and 0.4e9 ns. Without the carry, pthread_cond_timedwait would reject a tv_nsec
  // of a billion or more with EINVAL.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = pthread_cond_timedwait(static_cast<pthread_cond_t*>(cond), static_cast<pthread_mutex_t*>(mutex), &deadline);
  if (rc == 0) return 0;
  return rc == ETIMEDOUT ? 1 : -1;
}
