// Name resolver: a FIFO of requests served by one worker thread; answers are
// posted back to the requesting loop. The owner never waits for a lookup in
// progress: uninit abandons it (see dns_worker).

#include "core/dns_resolver.h"

#include <string.h>

#include <atomic>
#include <new>

#include "core/iot_logger.h"
#include "nb_message_loop.h"
#include "nb_mutex.h"
#include "nb_thread.h"
#include "nb_util.h"
#include "zr_hal.h"

#define SRC "dns_resolver"

namespace {
struct dns_request;
struct dns_worker;
}  // namespace

struct dns_resolver {
  nb_message_loop* result_loop;  // fixed by the first request, kept across init/uninit
  dns_worker* worker;            // null while uninitialised
};

namespace {

// What the worker thread shares with the owner. Both hold a reference, so
// that an uninit can leave a worker stuck in the platform resolver behind:
// that worker drops its reference, and frees the record, once the lookup
// returns.
struct dns_worker {
  std::atomic<int> refs{2};
  nb_message_loop* result_loop = nullptr;
  nb_thread* thread = nullptr;
  nb_mutex* mutex = nullptr;    // guards the fields below
  nb_list2_t* queue = nullptr;  // dns_request*, oldest first
  dns_request* current = nullptr;  // being resolved
  bool cancel_current = false;
  bool running = true;
};

void worker_unref(dns_worker* w) {
  if (w->refs.fetch_sub(1) != 1) return;
  nb_list2_free(w->queue);
  nb_mutex_free(w->mutex);
  delete w;
}

}  // namespace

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

// Ends a request: its user data is released exactly here (unless uninit took
// the release over, see dns_resolver_uninit).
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
void post_result(nb_message_loop* loop, dns_request* req) {
  uint32_t id = req->id;
  if (nb_message_loop_post_task(loop, run_result, req, destroy_request) == 0) {
    IOT_LOGE(SRC, "post dns result failed, callback dropped|request_id=%u", id);
  }
}

void run_nothing(void*) {}

// A request that will never be resolved: a release function means the owner
// only needs its user data back; without one, the owner learns of it through
// the callback. On the worker the release is handed to the result loop too,
// so that the owner never sees its user data released on a foreign thread
// (the last reference of a client must not be dropped on its own worker).
void finish_cancelled(nb_message_loop* loop, dns_request* req, bool on_worker) {
  if (req->release) {
    uint32_t id = req->id;
    if (!on_worker) {
      destroy_request(req);
    } else if (nb_message_loop_post_task(loop, run_nothing, req, destroy_request) == 0) {
      IOT_LOGE(SRC, "post dns result failed, callback dropped|request_id=%u", id);
    }
    return;
  }
  req->error = -4;
  req->message = "canceled";
  req->count = 0;
  post_result(loop, req);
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
bool may_continue(dns_worker* w) {
  nb_mutex_acquire(w->mutex);
  bool go_on = w->running && !w->cancel_current;
  nb_mutex_release(w->mutex);
  return go_on;
}

void resolve(dns_worker* w, dns_request* req) {
  uint32_t addrs[DNS_RESOLVER_MAX_ADDRS];
  int error = -104;
  int count = 0;
  for (nb_dlist_iter_t* it = nb_dlist_iter(req->hosts); it; it = nb_dlist_iter_next(it)) {
    if (!may_continue(w)) {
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
    error = -155;
    // An abandoned lookup has nobody left to tell.
    if (may_continue(w)) IOT_LOGW(SRC, "resolve failed|host=%s", host);
  }

  nb_mutex_acquire(w->mutex);
  bool running = w->running;
  bool cancelled = w->cancel_current;
  nb_message_loop* loop = w->result_loop;
  w->current = nullptr;
  nb_mutex_release(w->mutex);

  if (!running) {
    // Abandoned by uninit, which has released the user data already.
    destroy_request(req);
    return;
  }
  if (cancelled) {
    finish_cancelled(loop, req, true);
    return;
  }
  req->count = error == 0 ? static_cast<uint32_t>(count < DNS_RESOLVER_MAX_ADDRS ? count : DNS_RESOLVER_MAX_ADDRS) : 0;
  memcpy(req->addrs, addrs, req->count * sizeof addrs[0]);
  req->error = error;
  req->message = message_for(error);
  post_result(loop, req);
}

int worker_main(nb_thread* thread, void* user) {
  auto* w = static_cast<dns_worker*>(user);
  for (;;) {
    nb_mutex_acquire(w->mutex);
    while (w->running && nb_list2_empty(w->queue)) nb_mutex_lock_wait(w->mutex, NB_MUTEX_WAIT_FOREVER, true);
    if (!w->running) {
      nb_mutex_release(w->mutex);
      worker_unref(w);
      return 0;
    }
    auto* req = static_cast<dns_request*>(nb_list2_remove_head(w->queue));
    w->current = req;
    w->cancel_current = false;
    nb_mutex_release(w->mutex);
    resolve(w, req);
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
  if (r->worker != nullptr) return true;
  auto* w = new (std::nothrow) dns_worker;
  if (w == nullptr) {
    IOT_LOGE(SRC, "out of memory");
    return false;
  }
  w->result_loop = r->result_loop;
  w->mutex = nb_mutex_new("dns_resolver");
  if (w->mutex == nullptr) {
    IOT_LOGE(SRC, "mutex alloc failed");
    delete w;
    return false;
  }
  w->queue = nb_list2_alloc(nullptr);
  if (w->queue == nullptr) {
    IOT_LOGE(SRC, "request_queue alloc failed");
    nb_mutex_free(w->mutex);
    delete w;
    return false;
  }
  nb_thread_params params = {"dns_resolver", 1, 4096};
  w->thread = nb_thread_alloc(params, w);
  if (w->thread == nullptr || nb_thread_start(w->thread, worker_main) != 0) {
    IOT_LOGE(SRC, "thread start failed");
    nb_thread_unref(w->thread);
    w->refs = 1;  // no worker thread holds one
    worker_unref(w);
    return false;
  }
  r->worker = w;
  return true;
}

uint32_t dns_resolver_request(dns_resolver* r, nb_dlist_t* hosts, dns_result_cb callback, void* user_data,
                              dns_release_fn release) {
  auto refuse = [&]() -> uint32_t {
    if (release) release(user_data);
    return 0;
  };
  if (r == nullptr || hosts == nullptr || callback == nullptr || r->worker == nullptr) {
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

  dns_worker* w = r->worker;
  nb_mutex_acquire(w->mutex);
  w->result_loop = r->result_loop;
  bool running = w->running;
  bool full = nb_list2_size(w->queue) + (w->current != nullptr ? 1 : 0) >= DNS_RESOLVER_MAX_REQUESTS;
  bool queued = running && !full && nb_list2_append(w->queue, req);
  if (queued) nb_mutex_signal(w->mutex, true);
  nb_mutex_release(w->mutex);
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
  if (r == nullptr || request_id == 0 || r->worker == nullptr) return;
  dns_worker* w = r->worker;
  nb_mutex_acquire(w->mutex);
  auto* req = static_cast<dns_request*>(nb_list2_find(w->queue, has_id, &request_id));
  if (req != nullptr) {
    nb_list2_remove(w->queue, req);
  } else if (w->current != nullptr && w->current->id == request_id) {
    w->cancel_current = true;
  }
  nb_mutex_release(w->mutex);
  if (req != nullptr) finish_cancelled(r->result_loop, req, false);
}

void dns_resolver_uninit(dns_resolver* r) {
  if (r == nullptr || r->worker == nullptr) return;
  dns_worker* w = r->worker;
  r->worker = nullptr;
  // A lookup in progress may take as long as the platform resolver likes
  // (seconds with a slow or absent DNS server); waiting for it here would
  // stall the owner's loop. It is abandoned instead: its user data is
  // released below, on this thread, and the worker frees what is left when
  // the lookup returns.
  nb_mutex_acquire(w->mutex);
  w->running = false;
  dns_request* abandoned = w->current;
  dns_release_fn release = nullptr;
  void* user_data = nullptr;
  if (abandoned != nullptr) {
    release = abandoned->release;
    user_data = abandoned->user_data;
    abandoned->release = nullptr;
  }
  nb_mutex_signal(w->mutex, true);
  nb_mutex_release(w->mutex);
  // An idle worker ends at once; joining it keeps teardown deterministic.
  if (abandoned == nullptr) nb_thread_stop(w->thread);
  nb_thread_unref(w->thread);
  w->thread = nullptr;  // the running thread keeps its own reference
  for (;;) {
    nb_mutex_acquire(w->mutex);
    auto* req = static_cast<dns_request*>(nb_list2_remove_head(w->queue));
    nb_mutex_release(w->mutex);
    if (req == nullptr) break;
    destroy_request(req);
  }
  worker_unref(w);
  if (release != nullptr) release(user_data);
}

void dns_resolver_free(dns_resolver* r) {
  if (r == nullptr) return;
  dns_resolver_uninit(r);
  HAL_Free(r);
}
