// Platform layer, POSIX: clocks and deadlines.

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "zr_hal.h"

// Test-only shift of the monotonic clock, so that tests can run timers of
// minutes or hours in virtual time. Always 0 in production.
static std::atomic<int64_t> g_ticks_offset_ms{0};

// Whole seconds are scaled to milliseconds and the nanoseconds are truncated to milliseconds, so
// tv_sec 5 with tv_nsec 250999999 gives 5250.
static uint64_t clock_ms(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t HAL_GetTicksTimeMs(void) {
  // The offset is cast to unsigned, so a negative offset subtracts through wraparound. Every
  // countdown and check below uses this shifted clock, so a test that advances it makes those
  // deadlines expire.
  return clock_ms(CLOCK_MONOTONIC) + static_cast<uint64_t>(g_ticks_offset_ms.load(std::memory_order_relaxed));
}

uint64_t HAL_GetTimeMs(void) { return clock_ms(CLOCK_REALTIME); }

const char* HAL_GetLocalTime(char* buf, size_t size) {
  // 24 bytes hold "YYYY-MM-DD HH:MM:SS.mmm" (23 characters) plus its terminator. A null or smaller
  // buffer gets the static " " instead.
  if (buf == nullptr || size < 24) return " ";
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char date[20];  // "YYYY-MM-DD HH:MM:SS"
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf, size, "%s.%03ld", date, static_cast<long>(ts.tv_nsec / 1000000));
  return buf;
}

uint64_t HAL_Timer_countdown_ms(uint64_t ms) { return HAL_GetTicksTimeMs() + ms; }

uint64_t HAL_Timer_countdown(uint32_t s) { return HAL_GetTicksTimeMs() + static_cast<uint64_t>(s) * 1000u; }

uint64_t HAL_Timer_remain(uint64_t deadline) {
  uint64_t now = HAL_GetTicksTimeMs();
  return deadline > now ? deadline - now : 0;
}

// The comparison is strict, so when the deadline equals now, remain already gives 0 while this
// still says not expired.
bool HAL_Timer_expired(uint64_t deadline) { return deadline < HAL_GetTicksTimeMs(); }

void HAL_TestAdvanceTicksMs(int64_t ms) { g_ticks_offset_ms.fetch_add(ms, std::memory_order_relaxed); }

int64_t HAL_TestGetTicksOffsetMs(void) { return g_ticks_offset_ms.load(std::memory_order_relaxed); }
