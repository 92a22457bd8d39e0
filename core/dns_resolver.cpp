// Name resolver: a FIFO of requests served by one worker thread; answers are
// posted back to the requesting loop.

#include "core/dns_resolver.h"

#include <string.h>

#include "core/iot_logger.h"
#include "nb_message_loop.h"
#include "nb_mutex.h"
#include "nb_thread.h"
#include "nb_util.h"
#include "zr_hal.h"

#define SRC "dns_resolver"

struct dns_resolver {
  nb_message_loop* result_loop;
  nb_thread* worker;
  nb_mutex* mutex;
  nb_list2_t* queue;           // dns_request*, oldest first
  uint32_t current_request_id;  // being resolved, 0 when idle
  uint8_t cancel_current;
  uint8_t initialised;
  uint8_t running;
};

namespace {

struct dns_request {
  uint32_t id;
  nb_dlist_t* hosts;
  dns_result_cb callback;
  dns_release_fn release;
  void* user_data;
  uint32_t addrs[DNS_RESOLVER_MAX_ADDRS];
  uint32_t count;
  int error;
  const char* message;
};

// Ends a request: its user data is released exactly here.
void destroy_request(void* p) {
  auto* req = static_cast<dns_request*>(p);
  if (req->release) req->release(req->user_data);
  nb_dlist_unref(req->hosts);
  HAL_Free(req);
}

void run_result(void* p) {
  auto* req = static_cast<dns_request*>(p);
  req->callback(req->id, req->error, req->message, req->addrs, req->count, req->user_data);
}

// Hands the finished request to the result loop, which owns it from here.
void post_result(dns_resolver* r, dns_request* req) {
  uint32_t id = req->id;
  if (nb_message_loop_post_task(r->result_loop, run_result, req, destroy_request) == 0) {
    IOT_LOGE(SRC, "post dns result failed, callback dropped|request_id=%u", id);
  }
}

void run_nothing(void*) {}

// A request that will never be resolved: a release function means the owner
// only needs its user data back; without one, the owner learns of it through
// the callback. On the worker the release is handed to the result loop too,
// so that the owner never sees its user data released on a foreign thread
// (the last reference of a client must not be dropped on its own worker).
void finish_cancelled(dns_resolver* r, dns_request* req, bool on_worker) {
  if (req->release) {
    uint32_t id = req->id;
    if (!on_worker) {
      destroy_request(req);
    } else if (nb_message_loop_post_task(r->result_loop, run_nothing, req, destroy_request) == 0) {
      IOT_LOGE(SRC, "post dns result failed, callback dropped|request_id=%u", id);
    }
    return;
  }
  req->error = -4;
  req->message = "canceled";
  req->count = 0;
  post_result(r, req);
}

const char* message_for(int error) {
  switch (error) {
    case 0: return "ok";
    case -4: return "canceled";
    case -155: return "dns resolve failed";
    case -104: return "invalid host";
    default: return "resolve failed";
  }
}

// True while the request being resolved may go on.
bool may_continue(dns_resolver* r) {
  nb_mutex_acquire(r->mutex);
  bool go_on = r->running && !r->cancel_current;
  nb_mutex_release(r->mutex);
  return go_on;
}

void resolve(dns_resolver* r, dns_request* req) {
  uint32_t addrs[DNS_RESOLVER_MAX_ADDRS];
  int error = -104;
  int count = 0;
  for (nb_dlist_iter_t* it = nb_dlist_iter(req->hosts); it; it = nb_dlist_iter_next(it)) {
    if (!may_continue(r)) {
      error = -4;
      break;
    }
    const char* host = static_cast<const char*>(nb_dlist_iter_value(it));
    if (host == nullptr || host[0] == '\0') continue;
    count = HAL_resolve_domain(host, addrs, DNS_RESOLVER_MAX_ADDRS);
    if (count > 0) {
      error = 0;
      break;
    }
    IOT_LOGW(SRC, "resolve failed|host=%s", host);
    error = -155;
  }

  nb_mutex_acquire(r->mutex);
  bool running = r->running;
  bool cancelled = r->cancel_current;
  r->current_request_id = 0;
  nb_mutex_release(r->mutex);

  if (!running) {
    // Shutting down: the owner gets its user data back, no answer.
    destroy_request(req);
    return;
  }
  if (cancelled) {
    finish_cancelled(r, req, true);
    return;
  }
  req->count = error == 0 ? static_cast<uint32_t>(count < DNS_RESOLVER_MAX_ADDRS ? count : DNS_RESOLVER_MAX_ADDRS) : 0;
  memcpy(req->addrs, addrs, req->count * sizeof addrs[0]);
  req->error = error;
  req->message = message_for(error);
  post_result(r, req);
}

int worker_main(nb_thread* thread, void* user) {
  auto* r = static_cast<dns_resolver*>(user);
  for (;;) {
    nb_mutex_acquire(r->mutex);
    while (r->running && nb_list2_empty(r->queue)) nb_mutex_lock_wait(r->mutex, NB_MUTEX_WAIT_FOREVER, true);
    if (!r->running) {
      nb_mutex_release(r->mutex);
      return 0;
    }
    auto* req = static_cast<dns_request*>(nb_list2_remove_head(r->queue));
    r->current_request_id = req->id;
    r->cancel_current = 0;
    nb_mutex_release(r->mutex);
    resolve(r, req);
  }
}

bool has_id(void* value, void* user) { return static_cast<dns_request*>(value)->id == *static_cast<uint32_t*>(user); }

}  // namespace

dns_resolver* dns_resolver_alloc(void) {
  auto* r = static_cast<dns_resolver*>(HAL_Malloc(sizeof(dns_resolver)));
  if (r == nullptr) {
    IOT_LOGE(SRC, "out of memory");
    return nullptr;
  }
  memset(r, 0, sizeof *r);
  return r;
}

bool dns_resolver_init(dns_resolver* r) {
  if (r == nullptr) {
    IOT_LOGE(SRC, "invalid args");
    return false;
  }
  if (r->initialised) return true;
  r->mutex = nb_mutex_new("dns_resolver");
  if (r->mutex == nullptr) {
    IOT_LOGE(SRC, "mutex alloc failed");
    return false;
  }
  r->queue = nb_list2_alloc(nullptr);
  if (r->queue == nullptr) {
    IOT_LOGE(SRC, "request_queue alloc failed");
    nb_mutex_free(r->mutex);
    r->mutex = nullptr;
    return false;
  }
  r->running = 1;
  r->cancel_current = 0;
  r->current_request_id = 0;
  nb_thread_params params = {"dns_resolver", 1, 4096};
  r->worker = nb_thread_alloc(params, r);
  if (r->worker == nullptr || nb_thread_start(r->worker, worker_main) != 0) {
    IOT_LOGE(SRC, "thread start failed");
    nb_thread_unref(r->worker);
    r->worker = nullptr;
    r->running = 0;
    nb_list2_free(r->queue);
    r->queue = nullptr;
    nb_mutex_free(r->mutex);
    r->mutex = nullptr;
    return false;
  }
  r->initialised = 1;
  return true;
}

uint32_t dns_resolver_request(dns_resolver* r, nb_dlist_t* hosts, dns_result_cb callback, void* user_data,
                              dns_release_fn release) {
  auto refuse = [&]() -> uint32_t {
    if (release) release(user_data);
    return 0;
  };
  if (r == nullptr || hosts == nullptr || callback == nullptr || !r->initialised || !r->running) {
    IOT_LOGE(SRC, "invalid args");
    return refuse();
  }
  if (r->result_loop == nullptr) {
    r->result_loop = nb_get_current_message_loop();
    if (r->result_loop == nullptr) {
      IOT_LOGE(SRC, "dns request failed: current thread has no message loop");
      return refuse();
    }
  }
  auto* req = static_cast<dns_request*>(HAL_Malloc(sizeof(dns_request)));
  if (req == nullptr) {
    IOT_LOGE(SRC, "out of memory");
    return refuse();
  }
  memset(req, 0, sizeof *req);
  req->callback = callback;
  req->release = release;
  req->user_data = user_data;
  req->hosts = nb_dlist_ref(hosts);
  req->id = nb_generate_global_id();
  if (req->id == 0) {
    IOT_LOGE(SRC, "request id alloc failed");
    destroy_request(req);
    return 0;
  }

  nb_mutex_acquire(r->mutex);
  bool running = r->running;
  bool full = nb_list2_size(r->queue) + (r->current_request_id != 0 ? 1 : 0) >= DNS_RESOLVER_MAX_REQUESTS;
  bool queued = running && !full && nb_list2_append(r->queue, req);
  if (queued) nb_mutex_signal(r->mutex, true);
  nb_mutex_release(r->mutex);
  if (!queued) {
    if (running && full) {
      IOT_LOGW(SRC, "request queue full|max=%d", DNS_RESOLVER_MAX_REQUESTS);
    } else if (running) {
      IOT_LOGE(SRC, "request_queue append failed");
    }
    destroy_request(req);
    return 0;
  }
  return req->id;
}

void dns_resolver_cancel(dns_resolver* r, uint32_t request_id) {
  if (r == nullptr || request_id == 0 || !r->initialised) return;
  nb_mutex_acquire(r->mutex);
  auto* req = static_cast<dns_request*>(nb_list2_find(r->queue, has_id, &request_id));
  if (req != nullptr) {
    nb_list2_remove(r->queue, req);
  } else if (r->current_request_id == request_id) {
    r->cancel_current = 1;
  }
  nb_mutex_release(r->mutex);
  if (req != nullptr) finish_cancelled(r, req, false);
}

void dns_resolver_uninit(dns_resolver* r) {
  if (r == nullptr || !r->initialised) return;
  nb_mutex_acquire(r->mutex);
  r->running = 0;
  nb_mutex_signal(r->mutex, true);
  nb_mutex_release(r->mutex);
  nb_thread_stop(r->worker);
  nb_thread_unref(r->worker);
  r->worker = nullptr;
  while (auto* req = static_cast<dns_request*>(nb_list2_remove_head(r->queue))) destroy_request(req);
  nb_list2_free(r->queue);
  r->queue = nullptr;
  nb_mutex_free(r->mutex);
  r->mutex = nullptr;
  r->current_request_id = 0;
  r->cancel_current = 0;
  r->initialised = 0;
}

void dns_resolver_free(dns_resolver* r) {
  if (r == nullptr) return;
  dns_resolver_uninit(r);
  HAL_Free(r);
}
