#include "nb_mutex.h"
#include "runtime/nb_mutex_internal.h"

#include <cstring>
#include <new>

#include "zr_hal.h"

struct nb_mutex {
  char* name;
  void* mutex;
  void* cond;
  bool signalled;  // guarded by mutex
};

namespace {

char* copy_text(const char* text) {
  if (!text) text = "";
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(HAL_Malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// Consumes the signal if there is one; caller holds the mutex.
bool take_signal(nb_mutex* m) {
  if (!m->signalled) return false;
  m->signalled = false;
  return true;
}

}  // namespace

extern "C" {

nb_mutex* nb_mutex_new(const char* name) {
  auto* m = static_cast<nb_mutex*>(HAL_Malloc(sizeof(nb_mutex)));
  if (!m) return nullptr;
  m->name = copy_text(name);
  m->mutex = HAL_MutexCreate();
  m->cond = HAL_CondCreate();
  m->signalled = false;
  if (!m->name || !m->mutex || !m->cond) {
    nb_mutex_free(m);
    return nullptr;
  }
  return m;
}

void nb_mutex_free(nb_mutex* m) {
  if (!m) return;
  if (m->cond) HAL_CondFree(m->cond);
  if (m->mutex) HAL_MutexDestroy(m->mutex);
  HAL_Free(m->name);
  HAL_Free(m);
}

int nb_mutex_acquire(nb_mutex* m) { return m && HAL_MutexLock(m->mutex) == 0 ? 0 : -1; }

int nb_mutex_try_acquire(nb_mutex* m) { return m && HAL_MutexTryLock(m->mutex) == 0 ? 0 : -1; }

int nb_mutex_release(nb_mutex* m) { return m && HAL_MutexUnlock(m->mutex) == 0 ? 0 : -1; }

int nb_mutex_lock_wait(nb_mutex* m, uint32_t timeout_ms, bool already_locked) {
  if (!m) return -1;
  if (!already_locked && HAL_MutexLock(m->mutex) != 0) return -1;

  int rc = 0;
  if (!take_signal(m)) {
    const bool forever = timeout_ms == 0 || timeout_ms == NB_MUTEX_WAIT_FOREVER;
    // Spurious wake-ups must not stretch the wait, so each round waits only
    // for what is left of the original time. The time-out is decided by the
    // platform's monotonic clock alone: a timed wait that ends early (or a
    // condition clock that drifts from it) only starts another round.
    const uint64_t deadline = HAL_GetTicksTimeMs() + timeout_ms;
    int wait_rc = 0;  // 0 waiting, 1 time-out, -1 failure
    while (!m->signalled && wait_rc == 0) {
      if (forever) {
        wait_rc = HAL_CondWait(m->cond, m->mutex) == 0 ? 0 : -1;
      } else {
        uint64_t now = HAL_GetTicksTimeMs();
        if (now >= deadline) {
          wait_rc = 1;
        } else if (HAL_CondTimedWait(m->cond, m->mutex, static_cast<uint32_t>(deadline - now)) < 0) {
          wait_rc = -1;
        }
      }
    }
    if (take_signal(m)) {
      rc = 0;
    } else {
      rc = wait_rc == 1 ? NB_MUTEX_WAIT_TIMEOUT : -1;
    }
  }

  if (!already_locked) HAL_MutexUnlock(m->mutex);
  return rc;
}

int nb_mutex_signal(nb_mutex* m, bool already_locked) {
  if (!m) return -1;
  if (!already_locked && HAL_MutexLock(m->mutex) != 0) return -1;
  m->signalled = true;
  int rc = HAL_CondSignal(m->cond) == 0 ? 0 : -1;
  if (!already_locked) HAL_MutexUnlock(m->mutex);
  return rc;
}

const char* nb_mutex_name(nb_mutex* m) { return m && m->name ? m->name : ""; }

}  // extern "C"

void nb_mutex_set_signalled(nb_mutex* m) { m->signalled = true; }

void nb_mutex_wake_one(nb_mutex* m) { HAL_CondSignal(m->cond); }
