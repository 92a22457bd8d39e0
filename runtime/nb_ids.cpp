// Process-wide identifiers and the pseudo-random generator.
#include "runtime/nb_ids.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "nb_util.h"
#include "zr_hal.h"

namespace {
std::atomic<uint32_t> g_global_id{0};
std::once_flag g_rand_seeded;
}  // namespace

extern "C" {

uint32_t nb_generate_global_id(void) {
  // Unsigned wrap-around is defined; a 0 drawn after the wrap is skipped so
  // that ids stay usable as "no request" markers.
  uint32_t id;
  do {
    id = g_global_id.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

void nb_ids_test_set_counter(uint32_t value) { g_global_id.store(value); }

int nb_rand(void) {
  std::call_once(g_rand_seeded, [] { srand(static_cast<unsigned>(HAL_GetTimeMs())); });
  return rand();
}

char* nb_generate_uuid(char* out) {
  if (!out) return nullptr;
  static const char kHex[] = "0123456789ABCDEF";
  char* o = out;
  for (int i = 0; i < 16; ++i) {
    auto byte = static_cast<uint8_t>(nb_rand());
    *o++ = kHex[byte >> 4];
    *o++ = kHex[byte & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9) *o++ = '-';
  }
  *o = '\0';
  return out;
}

}  // extern "C"
