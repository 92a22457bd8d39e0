#include "av/av_channel.h"

#include <atomic>
#include <new>

#include "nb_mutex.h"

namespace {

/* The registry. Channels and observers join it as the media layer grows; the
 * mutex already guards every change of them. */
struct av_channel_registry {
  nb_mutex* mutex = nullptr;
};

std::atomic<av_channel_registry*> g_registry{nullptr};

}  // namespace

int av_channel_init(void) {
  if (g_registry.load()) return AV_CHANNEL_ERR_ALREADY_INIT;
  nb_mutex* mutex = nb_mutex_new("av_channel");
  if (!mutex) return AV_CHANNEL_ERR_NO_MEMORY;
  auto* reg = new (std::nothrow) av_channel_registry();
  if (!reg) {
    nb_mutex_free(mutex);
    return AV_CHANNEL_ERR_NO_MEMORY;
  }
  reg->mutex = mutex;
  av_channel_registry* expected = nullptr;
  if (!g_registry.compare_exchange_strong(expected, reg)) {
    nb_mutex_free(mutex);
    delete reg;
    return AV_CHANNEL_ERR_ALREADY_INIT;
  }
  return 0;
}

void av_channel_uninit(void) {
  av_channel_registry* reg = g_registry.exchange(nullptr);
  if (!reg) return;
  nb_mutex_free(reg->mutex);
  delete reg;
}
