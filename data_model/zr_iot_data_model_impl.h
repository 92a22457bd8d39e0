/*
 * The data model instance: the reference-counted record behind the public
 * calls, with the pending report lists, the application's callbacks, the
 * reply text area and the six topics of the device it was started for.
 *
 * ref/unref may be called from any thread; everything else runs on the
 * SDK's loop thread (alloc also runs on the caller's thread of init, before
 * the instance is shared).
 */
#ifndef DATA_MODEL_ZR_IOT_DATA_MODEL_IMPL_H
#define DATA_MODEL_ZR_IOT_DATA_MODEL_IMPL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <list>

#include "core/iot_logger.h"
#include "core/mqtt_pending_request.h"
#include "data_model/data_model_common.h"
#include "zr_hal.h"
#include "zr_iot_data_model.h"

/* The device's data model topics; the core fills in the product id and the
 * device name of the current login, so they follow every new login. */
#define DATA_MODEL_PROPERTY_UP_TOPIC "$thing/up/property/%s/%s"
#define DATA_MODEL_PROPERTY_DOWN_TOPIC "$thing/down/property/%s/%s"
#define DATA_MODEL_EVENT_UP_TOPIC "$thing/up/event/%s/%s"
#define DATA_MODEL_EVENT_DOWN_TOPIC "$thing/down/event/%s/%s"
#define DATA_MODEL_ACTION_UP_TOPIC "$thing/up/action/%s/%s"
#define DATA_MODEL_ACTION_DOWN_TOPIC "$thing/down/action/%s/%s"

/* How long a published report waits for the cloud's reply before it is
 * settled with DATA_MODEL_RESULT_NO_RESPONSE. The broker's acknowledgement
 * comes within the MQTT request time-out (5 s), so this leaves the cloud at
 * least 25 s to answer. */
#define DATA_MODEL_REPLY_TIMEOUT_MS 30000

/* One property entry: a deep copy of a reported item and the caller's data. */
typedef struct {
  data_model_data_item_t item;
  void* user_data;
} property_entry_t;

/* One property report in flight. */
typedef struct {
  char client_token[DATA_MODEL_TOKEN_SIZE];
  uint64_t create_time_ms;
  uint64_t reply_deadline_ms; /* monotonic; set when it joins the pending list */
  property_entry_t* entries;
  int entry_count;
} property_request_info_t;

/* One event entry: a copy of a reported event and the caller's data. */
typedef struct {
  char* event_id;
  unsigned int type;
  int data_num;
  data_model_data_item_t* data; /* null when the event has no items */
  void* user_data;
} event_entry_t;

/* One event report in flight. */
typedef struct {
  char client_token[DATA_MODEL_TOKEN_SIZE];
  uint64_t create_time_ms;
  uint64_t reply_deadline_ms; /* monotonic; set when it joins the pending list */
  event_entry_t* entries;
  int entry_count;
} event_request_info_t;

typedef struct data_model_impl_s {
  volatile int32_t ref_count;
  /* Reports published and waiting for their reply; the list owns them. */
  std::list<property_request_info_t*> pending_property;
  std::list<event_request_info_t*> pending_event;
  zr_iot_property_report_result_cb property_report_result_cb;
  zr_iot_property_control_cb property_control_cb;
  zr_iot_event_report_result_cb event_report_result_cb;
  zr_iot_action_cb action_cb;
  /* Text area of the replies built on the loop thread. */
  char* text;
  /* Registrations of the property, event and action down topics with the
   * core (loop thread). */
  uint32_t down_topics[3];
  /* One-shot timer for the earliest reply deadline of the pending lists, 0
   * when none is armed (loop thread); it holds an instance reference. */
  uint32_t reply_timer;
} data_model_impl_t;

/* What a report call hands to the loop. The task owns its text and, until
 * it is appended to the pending list, its request; it holds one instance
 * reference until it is freed, so a publish completion that arrives after
 * deinit still finds the instance. */
typedef struct {
  data_model_impl_t* impl;
  void* request;        /* property_request_info_t* or event_request_info_t* */
  bool request_pending; /* the request was appended to the pending list */
  /* Its client token once pending: a reply may settle and free the request
   * before the publish completes, so the completion finds it by token, never
   * by its old address, which a newer request may occupy by then. */
  char token[DATA_MODEL_TOKEN_SIZE];
  bool handed_over;     /* the loop step gave the task to the publish */
  char* text;
  size_t length;
} report_task;

/* New instance with one reference and its text area; null on failure
 * (logged). Any thread. */
data_model_impl_t* zr_iot_data_model_impl_alloc(void);
/* Null is ignored; returns impl. */
data_model_impl_t* zr_iot_data_model_impl_ref(data_model_impl_t* impl);
/* Drops one reference; the last frees the lists (and their requests), the
 * text area and the record. Returns the remaining count (0 for null). */
int zr_iot_data_model_impl_unref(data_model_impl_t* impl);

/* The running instance with a reference for the caller, or null. Any
 * thread. */
data_model_impl_t* data_model_acquire_instance(void);

/* Loop thread: register / end the registration of the property, event and
 * action down topics with the core (QoS 1, the instance as the handlers' user
 * data). The core subscribes them at every login. */
void data_model_impl_do_subscribe_topics(data_model_impl_t* impl);
void data_model_impl_do_unsubscribe_topics(data_model_impl_t* impl);

/* Publishes length bytes of text with QoS 1 on the up topic format (one of
 * the DATA_MODEL_*_UP_TOPIC) of the current login. The request id, or 0 when
 * nothing was sent (not logged in, or the core refused). Loop thread. */
uint32_t data_model_publish(const char* format, const char* text, size_t length, mqtt_request_cb callback,
                            void* user);

/* Loop thread. Appends a just published request to its pending list with
 * its reply deadline and makes sure the reply timer is armed; false when the
 * append failed (logged by the caller). */
template <typename Request>
bool data_model_add_pending(data_model_impl_t* impl, std::list<Request*> data_model_impl_t::*list, Request* request);
/* Arms the reply timer for the earliest deadline of the pending lists unless
 * it is armed or both lists are empty. Loop thread. */
void data_model_watch_replies(data_model_impl_t* impl);
/* Disarms the reply timer (deinit). Loop thread. */
void data_model_stop_reply_timer(data_model_impl_t* impl);

/* Takes every request whose reply deadline is not after now out of list and
 * settles it with DATA_MODEL_RESULT_NO_RESPONSE through settle. The list is
 * in deadline order, so this stops at the first one still waiting. Loop
 * thread. */
template <typename Request>
void data_model_expire_pending(data_model_impl_t* impl, std::list<Request*> data_model_impl_t::*list, uint64_t now,
                               void (*settle)(data_model_impl_t*, Request*, void*, int)) {
  auto& pending = impl->*list;
  /* Taken out first: a result callback may report again, which only posts. */
  std::list<Request*> expired;
  auto end = std::find_if(pending.begin(), pending.end(),
                          [now](const Request* r) { return r->reply_deadline_ms > now; });
  expired.splice(expired.end(), pending, pending.begin(), end);
  for (Request* request : expired) {
    settle(impl, request, request->entry_count > 0 ? request->entries[0].user_data : nullptr,
           DATA_MODEL_RESULT_NO_RESPONSE);
  }
}

template <typename Request>
bool data_model_add_pending(data_model_impl_t* impl, std::list<Request*> data_model_impl_t::*list, Request* request) {
  request->reply_deadline_ms = HAL_GetTicksTimeMs() + DATA_MODEL_REPLY_TIMEOUT_MS;
  try {
    (impl->*list).push_back(request);
  } catch (...) {
    return false;
  }
  data_model_watch_replies(impl);
  return true;
}

/* Report tasks: a new task holding a reference to impl and a
 * DATA_MODEL_MAX_MESSAGE_SIZE text area, or null. free_report_task drops the
 * reference and frees the text; the request is the caller's to free first. */
report_task* data_model_new_report_task(data_model_impl_t* impl);
void data_model_free_report_task(report_task* task);

/* The outcome of a report's publish, as far as property and event reports
 * share it. Success leaves the request pending for the cloud's reply (one
 * that never reached the list is freed). Failure takes it out of the list
 * unless a reply settled it already, and settles it once through settle:
 * DATA_MODEL_RESULT_LOCAL_TIMEOUT for a publish refused at once (request id
 * 0, error -110), else DATA_MODEL_RESULT_REJECTED. Either way the task gives
 * up its request. source names the module in the log. Runs where the
 * publish completion runs: the loop thread, or the thread that disposes of
 * the publish after the loop has ended. */
template <typename Request>
void data_model_settle_report(const char* source, report_task* task, std::list<Request*> data_model_impl_t::*list,
                              uint32_t request_id, int error,
                              void (*settle)(data_model_impl_t*, Request*, void*, int), void (*destroy)(Request*)) {
  /* Once pending, the list owns the request and task->request may be stale. */
  auto* request = task->request_pending ? nullptr : static_cast<Request*>(task->request);
  data_model_impl_t* impl = task->impl;
  task->request = nullptr;
  if (error == 0) {
    destroy(request);
    return;
  }
  if (task->request_pending && impl) {
    auto& pending = impl->*list;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [task](const Request* r) { return strcmp(r->client_token, task->token) == 0; });
    if (it == pending.end()) return; /* a reply settled it already */
    request = *it;
    pending.erase(it);
  }
  if (!request || !impl) {
    IOT_LOGE(source, "request:%p,  data_model_impl:%p is null", static_cast<void*>(request), static_cast<void*>(impl));
    return;
  }
  int result = request_id == 0 && error == -110 ? DATA_MODEL_RESULT_LOCAL_TIMEOUT : DATA_MODEL_RESULT_REJECTED;
  settle(impl, request, request->entry_count > 0 ? request->entries[0].user_data : nullptr, result);
}

#endif /* DATA_MODEL_ZR_IOT_DATA_MODEL_IMPL_H */
