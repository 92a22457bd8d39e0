/*
 * The login identity, read on the SDK's loop for callers on other threads.
 */
#include "core/zr_iot_identity.h"

#include "core/zr_iot.h"
#include "nb_mutex.h"

namespace {

// The two strings belong to the caller and are written on the loop thread while the caller waits
// on done, so they stay valid for the whole read; done stays null on the direct path.
struct identity_query {
  nb_mutex* done;
  std::string* product_id;
  std::string* device_name;
};

void read_identity(identity_query* q) {
  const char* pid = zr_iot_core_get_product_id();
  const char* dev = zr_iot_core_get_device_id();
  try {
    *q->product_id = pid ? pid : "";
    *q->device_name = dev ? dev : "";
  } catch (...) {
    // A failed copy leaves product_id empty; device_name may hold the read value or its earlier
    // contents.
    q->product_id->clear();
  }
}

void _do_read_identity(void* p) { read_identity(static_cast<identity_query*>(p)); }
void _signal_identity(void* p) { nb_mutex_signal(static_cast<identity_query*>(p)->done, false); }

}  // namespace

bool zr_iot_core_query_identity(std::string* product_id, std::string* device_name) {
  identity_query q{nullptr, product_id, device_name};
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop || !product_id || !device_name) return false;
  // On the loop thread itself the read is direct, since a posted task would queue behind the
  // running one and the wait below would never end.
  if (nb_get_current_message_loop() == loop) {
    read_identity(&q);
    return true;
  }
  q.done = nb_mutex_new("identity");
  if (!q.done) return false;
  /* The free procedure signals whether the task ran or was dropped. */
  bool posted = nb_message_loop_post_task(loop, _do_read_identity, &q, _signal_identity) != 0;
  // Only a posted task is waited for; its free procedure signals done.
  if (posted) nb_mutex_lock_wait(q.done, NB_MUTEX_WAIT_FOREVER, false);
  nb_mutex_free(q.done);
  return posted;
}
