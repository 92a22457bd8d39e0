/*
 * Public entry points of calls and monitoring: the process-wide instance,
 * init and deinit, and the requests, which check and copy on the caller's
 * thread and run as tasks on the SDK's loop.
 */
#include "zr_iot_av.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "av/av_signaling_processor.h"
#include "av/zr_iot_av_impl.h"
#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "core/zr_iot_identity.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_av";

/* The instance pointer and the reference a caller takes from it change
 * together under this lock, so a deinit on another thread cannot free the
 * instance between the read and the reference. */
std::mutex g_lock;
av_impl* g_instance = nullptr;

/* Longest user id taken: three parts of at most 127 characters and their
 * separators fit. */
const size_t kMaxUserId = 511;

enum request_kind { REQUEST_CALL, REQUEST_ACCEPT, REQUEST_REJECT, REQUEST_HANGUP, REQUEST_CONTACTS };

/* What a request hands to the loop; it holds one instance reference. */
struct av_request {
  av_impl* impl;
  request_kind kind;
  char user_id[kMaxUserId + 1];
  char cursor[64];
  unsigned limit;
  av_call_options options;
  av_result_cb cb;
  av_contacts_cb contacts_cb;
  void* user;
};

void _run_request(void* p) {
  auto* r = static_cast<av_request*>(p);
  if (!r->impl->running) {
    /* Stopped after the request was accepted: still answer it once. */
    if (r->cb) r->cb(ZR_IOT_AV_ERR_NOT_INIT, "av not initialized", r->user);
    if (r->contacts_cb) r->contacts_cb(ZR_IOT_AV_ERR_NOT_INIT, "av not initialized", nullptr, 0, nullptr, r->user);
    return;
  }
  switch (r->kind) {
    case REQUEST_CALL:
      av_do_call(r->impl, r->user_id, &r->options, r->cb, r->user);
      break;
    case REQUEST_ACCEPT:
      av_do_accept(r->impl, r->user_id, r->cb, r->user);
      break;
    case REQUEST_REJECT:
      av_do_reject(r->impl, r->user_id, r->cb, r->user);
      break;
    case REQUEST_HANGUP:
      av_do_hangup(r->impl, r->user_id, r->cb, r->user);
      break;
    case REQUEST_CONTACTS:
      av_do_get_contacts(r->impl, r->cursor, r->limit, r->contacts_cb, r->user);
      break;
  }
}

void _free_request(void* p) {
  auto* r = static_cast<av_request*>(p);
  av_impl_unref(r->impl);
  HAL_Free(r);
}

/* A new request on the running instance; *rc tells why there is none. */
av_request* new_request(request_kind kind, int* rc) {
  av_impl* impl = av_acquire_instance();
  if (!impl) {
    IOT_LOGE(kSrc, "av not initialized");
    *rc = ZR_IOT_AV_ERR_NOT_INIT;
    return nullptr;
  }
  auto* r = static_cast<av_request*>(HAL_Malloc(sizeof(av_request)));
  if (!r) {
    IOT_LOGE(kSrc, "failed to alloc args");
    av_impl_unref(impl);
    *rc = ZR_IOT_AV_ERR_NO_MEMORY;
    return nullptr;
  }
  memset(r, 0, sizeof *r);
  r->impl = impl;
  r->kind = kind;
  return r;
}

/* Posts the request; a refused post disposes of it. */
int post_request(av_request* r, const char* failure) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) {
    _free_request(r);
  } else if (nb_message_loop_post_task(loop, _run_request, r, _free_request)) {
    return ZR_IOT_AV_OK;
  }
  IOT_LOGE(kSrc, "%s", failure);
  return ZR_IOT_AV_ERR_POST_FAILED;
}

bool valid_contact(const zr_iot_contact_s* contact) {
  if (contact && contact->user_id && contact->user_id[0] && strlen(contact->user_id) <= kMaxUserId) return true;
  IOT_LOGE(kSrc, "contact:%p is invalid", static_cast<const void*>(contact));
  return false;
}

/* accept, reject and hangup: the same checks and copy. */
int contact_request(request_kind kind, const zr_iot_contact_s* contact, av_result_cb cb, void* user,
                    const char* failure) {
  int rc = ZR_IOT_AV_OK;
  av_request* r = new_request(kind, &rc);
  if (!r) return rc;
  if (!valid_contact(contact)) {
    _free_request(r);
    return ZR_IOT_AV_ERR_INVALID;
  }
  if (!cb) {
    IOT_LOGE(kSrc, "callback is null");
    _free_request(r);
    return ZR_IOT_AV_ERR_INVALID;
  }
  IOT_LOGI(kSrc, "userid:%s", contact->user_id);
  snprintf(r->user_id, sizeof r->user_id, "%s", contact->user_id);
  r->cb = cb;
  r->user = user;
  return post_request(r, failure);
}

void _do_subscribe(void* p) {
  auto* impl = static_cast<av_impl*>(p);
  impl->running = true;
  av_processor_subscribe(impl);
}

void _do_unsubscribe(void* p) {
  auto* impl = static_cast<av_impl*>(p);
  impl->running = false;
  av_processor_unsubscribe(impl);
  av_processor_shutdown(impl);
}

void _drop_reference(void* p) { av_impl_unref(static_cast<av_impl*>(p)); }

}  // namespace

av_impl* av_acquire_instance(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return av_impl_ref(g_instance);
}

int zr_iot_av_init(const av_observer* observer) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_instance) {
      IOT_LOGW(kSrc, "av already initialized");
      return ZR_IOT_AV_ERR_ALREADY_INIT;
    }
  }
  if (!observer) {
    IOT_LOGE(kSrc, "p_observer is null");
    return ZR_IOT_AV_ERR_INVALID;
  }
  std::string product_id;
  std::string device_name;
  if (!zr_iot_core_query_identity(&product_id, &device_name) || product_id.empty() || device_name.empty()) {
    IOT_LOGE(kSrc, "device not configured, product_id or device_name is null");
    return ZR_IOT_AV_ERR_NOT_INIT;
  }
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  av_impl* impl = loop ? av_impl_alloc(loop, observer) : nullptr;
  if (!impl) return loop ? ZR_IOT_AV_ERR_NO_MEMORY : ZR_IOT_AV_ERR_NOT_INIT;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_instance) {
    av_impl_unref(impl);
    IOT_LOGW(kSrc, "av already initialized");
    return ZR_IOT_AV_ERR_ALREADY_INIT;
  }
  /* Published together with the subscribe task's own reference, and the
   * task queued before the lock is released, so that a racing deinit's
   * unsubscribe runs after the subscribe. */
  g_instance = impl;
  if (!nb_message_loop_post_task(loop, _do_subscribe, av_impl_ref(impl), _drop_reference)) {
    IOT_LOGE(kSrc, "post subscribe task failed");
    return ZR_IOT_AV_ERR_POST_FAILED;
  }
  return ZR_IOT_AV_OK;
}

int zr_iot_av_deinit(void) {
  av_impl* impl;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    impl = g_instance;
    g_instance = nullptr;
  }
  if (!impl) {
    IOT_LOGE(kSrc, "av not initialized");
    return ZR_IOT_AV_ERR_NOT_INIT;
  }
  impl->running = false;
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) av_impl_unref(impl);
  /* The task releases the module's reference, also when it is refused. */
  if (!loop || !nb_message_loop_post_task(loop, _do_unsubscribe, impl, _drop_reference)) {
    IOT_LOGE(kSrc, "post unsubscribe task failed");
    return ZR_IOT_AV_ERR_POST_FAILED;
  }
  return ZR_IOT_AV_OK;
}

int zr_iot_av_call(const zr_iot_contact_s* callee, const av_call_options* options, av_result_cb cb, void* user) {
  int rc = ZR_IOT_AV_OK;
  av_request* r = new_request(REQUEST_CALL, &rc);
  if (!r) return rc;
  if (!valid_contact(callee) || !options) {
    if (!options) IOT_LOGE(kSrc, "options is null");
    _free_request(r);
    return ZR_IOT_AV_ERR_INVALID;
  }
  IOT_LOGI(kSrc, "userid:%s, media_content:%d, video_quality:%d", callee->user_id, options->media_content,
           options->video_quality);
  snprintf(r->user_id, sizeof r->user_id, "%s", callee->user_id);
  r->options = *options;
  r->options.custom_message[sizeof r->options.custom_message - 1] = '\0';
  r->cb = cb;
  r->user = user;
  return post_request(r, "post call outgoing task failed");
}

int zr_iot_av_accept(const zr_iot_contact_s* contact, av_result_cb cb, void* user) {
  return contact_request(REQUEST_ACCEPT, contact, cb, user, "post call accept task failed");
}

int zr_iot_av_reject(const zr_iot_contact_s* contact, av_result_cb cb, void* user) {
  return contact_request(REQUEST_REJECT, contact, cb, user, "post call reject task failed");
}

int zr_iot_av_hangup(const zr_iot_contact_s* contact, av_result_cb cb, void* user) {
  return contact_request(REQUEST_HANGUP, contact, cb, user, "post call hangup task failed");
}

int zr_iot_av_get_contacts(const char* cursor, unsigned limit, av_contacts_cb cb, void* user) {
  int rc = ZR_IOT_AV_OK;
  av_request* r = new_request(REQUEST_CONTACTS, &rc);
  if (!r) return rc;
  if (!cb) {
    IOT_LOGE(kSrc, "contacts callback is null");
    _free_request(r);
    return ZR_IOT_AV_ERR_INVALID;
  }
  if (limit < 1 || limit > 1024) {
    IOT_LOGE(kSrc, "limit is %d, valid range is (0, 1024]", static_cast<int>(limit));
    _free_request(r);
    return ZR_IOT_AV_ERR_INVALID;
  }
  if (cursor && strlen(cursor) >= sizeof r->cursor) {
    IOT_LOGE(kSrc, "invalid cursor");
    _free_request(r);
    return ZR_IOT_AV_ERR_INVALID;
  }
  IOT_LOGI(kSrc, "cursor=%s, limit=%u", cursor ? cursor : "(null)", limit);
  /* A missing cursor asks for the first page. */
  snprintf(r->cursor, sizeof r->cursor, "%s", cursor ? cursor : "0");
  r->limit = limit;
  r->contacts_cb = cb;
  r->user = user;
  return post_request(r, "post get_contacts task failed");
}
