// Clocks: the platform's wall and monotonic clocks plus the server time
// offset learnt by time synchronisation.
#include <atomic>
#include <chrono>

#include "nb_util.h"
#include "zr_hal.h"

namespace {
// Written by time synchronisation on the loop thread, read from any thread.
std::atomic<int64_t> g_ntp_offset{NB_NTP_OFFSET_UNSET};
}  // namespace

extern "C" {

uint64_t nb_get_timestamp_ms(void) { return HAL_GetTimeMs(); }

uint64_t nb_get_timestamp_s(void) { return HAL_GetTimeMs() / 1000; }

// The platform clock has millisecond resolution; microseconds come from the
// standard library's system clock, which reads the same wall clock.
uint64_t nb_get_timestamp_us(void) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

uint64_t nb_tick_count(void) { return HAL_GetTicksTimeMs(); }

void nb_set_ntp_offset(int64_t offset) { g_ntp_offset.store(offset); }

int64_t nb_get_ntp_offset(void) { return g_ntp_offset.load(); }

uint64_t nb_get_ntp_timestamp_ms(void) {
  int64_t offset = g_ntp_offset.load();
  if (offset == NB_NTP_OFFSET_UNSET) return HAL_GetTimeMs();
  return HAL_GetTicksTimeMs() + static_cast<uint64_t>(offset);
}

uint64_t nb_get_ntp_timestamp_s(void) { return nb_get_ntp_timestamp_ms() / 1000; }

}  // extern "C"
