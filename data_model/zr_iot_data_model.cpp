/*
 * Public entry points of the data model: the process-wide instance, init and
 * deinit, and the report calls, which copy and format on the caller's thread
 * and publish from a task on the SDK's loop.
 */
#include "zr_iot_data_model.h"

#include <string.h>

#include <mutex>
#include <string>

#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "core/zr_iot_identity.h"
#include "data_model/data_model_event.h"
#include "data_model/data_model_property.h"
#include "data_model/zr_iot_data_model_impl.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_data_model";

/* The instance pointer and the reference a caller takes from it change
 * together under this lock, so deinit on another thread cannot free the
 * instance between the read and the reference. */
std::mutex g_lock;
data_model_impl_t* g_instance = nullptr;

void _do_subscribe(void* p) { data_model_impl_do_subscribe_topics(static_cast<data_model_impl_t*>(p)); }
void _do_unsubscribe(void* p) { data_model_impl_do_unsubscribe_topics(static_cast<data_model_impl_t*>(p)); }
void _drop_reference(void* p) { zr_iot_data_model_impl_unref(static_cast<data_model_impl_t*>(p)); }

/* Disposes of a report task that the loop dropped or that never reached the
 * publish; once published, the completion owns it. */
template <typename Request, void (*Destroy)(Request*)>
void _free_report_task(void* p) {
  auto* task = static_cast<report_task*>(p);
  if (task->handed_over) return;
  Destroy(static_cast<Request*>(task->request));
  data_model_free_report_task(task);
}

/* Gives a built report (its JSON text in task->text) to the loop, which then
 * owns task and request; false when that failed, the pair already disposed of
 * (a refused post runs the free procedure). */
template <typename Request, void (*Destroy)(Request*)>
bool _post_report_task(nb_message_loop* loop, nb_task_proc run, report_task* task, Request* request) {
  task->request = request;
  task->length = strlen(task->text);
  if (loop && nb_message_loop_post_task(loop, run, task, (_free_report_task<Request, Destroy>))) return true;
  if (!loop) _free_report_task<Request, Destroy>(task);
  return false;
}

}  // namespace

data_model_impl_t* data_model_acquire_instance(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return zr_iot_data_model_impl_ref(g_instance);
}

int zr_iot_data_model_init(zr_iot_property_report_result_cb property_report_result_cb,
                           zr_iot_property_control_cb property_control_cb,
                           zr_iot_event_report_result_cb event_report_result_cb, zr_iot_action_cb action_cb) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_instance) {
      IOT_LOGW(kSrc, "data model already initialized");
      return ZR_IOT_DATA_MODEL_ERR_ALREADY_INIT;
    }
  }
  std::string product_id;
  std::string device_name;
  if (!zr_iot_core_query_identity(&product_id, &device_name) || product_id.empty() || device_name.empty()) {
    IOT_LOGE(kSrc, "device not configured, product_id or device_name is null");
    return ZR_IOT_DATA_MODEL_ERR_NOT_INIT;
  }
  data_model_impl_t* impl = zr_iot_data_model_impl_alloc();
  if (!impl) {
    IOT_LOGE(kSrc, "data model impl create failed");
    return ZR_IOT_DATA_MODEL_ERR_FAILED;
  }
  impl->property_report_result_cb = property_report_result_cb;
  impl->property_control_cb = property_control_cb;
  impl->event_report_result_cb = event_report_result_cb;
  impl->action_cb = action_cb;
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) {
    /* The SDK stopped while the identity was read. */
    zr_iot_data_model_impl_unref(impl);
    IOT_LOGE(kSrc, "post_task _do_subscribe_topics failed");
    return ZR_IOT_DATA_MODEL_ERR_POST_FAILED;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_instance) {
    /* Another init won the race while the identity was read. */
    zr_iot_data_model_impl_unref(impl);
    IOT_LOGW(kSrc, "data model already initialized");
    return ZR_IOT_DATA_MODEL_ERR_ALREADY_INIT;
  }
  /* The instance is published together with the subscribe task's own
   * reference and that task is queued before the lock is released: a deinit
   * on another thread can take the instance only afterwards, so its release
   * never frees what the task still uses, and its unsubscribe task runs after
   * the subscribe. A refused task drops its reference through
   * _drop_reference; the instance stays installed. */
  g_instance = impl;
  if (!nb_message_loop_post_task(loop, _do_subscribe, zr_iot_data_model_impl_ref(impl), _drop_reference)) {
    IOT_LOGE(kSrc, "post_task _do_subscribe_topics failed");
    return ZR_IOT_DATA_MODEL_ERR_POST_FAILED;
  }
  return ZR_IOT_DATA_MODEL_OK;
}

int zr_iot_data_model_deinit(void) {
  bool posted;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    data_model_impl_t* impl = g_instance;
    if (!impl) {
      IOT_LOGE(kSrc, "data model impl deinit failed");
      return ZR_IOT_DATA_MODEL_ERR_NOT_INIT;
    }
    /* The module counts as stopped from here, whether or not the task below
     * can be posted: the pointer must never outlive the reference. The task
     * is queued before the lock is released, so an init on another thread
     * queues its subscribe only after this unsubscribe. The task releases the
     * module's reference, also when it is refused. */
    g_instance = nullptr;
    nb_message_loop* loop = zr_iot_core_get_message_loop();
    if (!loop) zr_iot_data_model_impl_unref(impl);
    posted = loop && nb_message_loop_post_task(loop, _do_unsubscribe, impl, _drop_reference);
  }
  if (!posted) {
    IOT_LOGE(kSrc, "post_task _do_unsubscribe_topics failed");
    return ZR_IOT_DATA_MODEL_ERR_POST_FAILED;
  }
  IOT_LOGI(kSrc, "data model deinitialized");
  return ZR_IOT_DATA_MODEL_OK;
}

int zr_iot_data_model_report_property(const data_model_data_item_t* items, int count, void* user_data) {
  data_model_impl_t* impl = data_model_acquire_instance();
  if (!impl) {
    IOT_LOGE(kSrc, "data model not initialized");
    return ZR_IOT_DATA_MODEL_ERR_NOT_INIT;
  }
  int rc = ZR_IOT_DATA_MODEL_OK;
  report_task* task = nullptr;
  property_request_info_t* request = nullptr;
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!items || count < 1) {
    IOT_LOGE(kSrc, "invalid property data");
    rc = ZR_IOT_DATA_MODEL_ERR_INVALID;
  } else if (!(task = data_model_new_report_task(impl))) {
    IOT_LOGE(kSrc, "report_task is null");
    rc = ZR_IOT_DATA_MODEL_ERR_NO_MEMORY;
  } else if (!(request = create_property_request_info(items, count, user_data))) {
    IOT_LOGE(kSrc, "property_request_info is null");
    rc = ZR_IOT_DATA_MODEL_ERR_NO_MEMORY;
  } else if (build_property_report_json_string(request, task->text, DATA_MODEL_MAX_MESSAGE_SIZE) != 0) {
    IOT_LOGE(kSrc, "build property report json failed");
    rc = ZR_IOT_DATA_MODEL_ERR_FAILED;
  } else {
    if (!_post_report_task<property_request_info_t, destroy_property_request_info>(
            loop, data_model_impl_do_report_property, task, request)) {
      IOT_LOGE(kSrc, "post_task _do_report_property failed");
      rc = ZR_IOT_DATA_MODEL_ERR_POST_FAILED;
    }
    task = nullptr;
    request = nullptr;
  }
  destroy_property_request_info(request);
  data_model_free_report_task(task);
  zr_iot_data_model_impl_unref(impl);
  return rc;
}

int zr_iot_data_model_report_event(const zr_iot_data_model_event_t* events, int count, void* user_data) {
  data_model_impl_t* impl = data_model_acquire_instance();
  if (!impl) {
    IOT_LOGE(kSrc, "data model not initialized");
    return ZR_IOT_DATA_MODEL_ERR_NOT_INIT;
  }
  int rc = ZR_IOT_DATA_MODEL_OK;
  report_task* task = nullptr;
  event_request_info_t* request = nullptr;
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!events || count < 1) {
    IOT_LOGE(kSrc, "invalid event data");
    rc = ZR_IOT_DATA_MODEL_ERR_INVALID;
  } else if (!(task = data_model_new_report_task(impl))) {
    IOT_LOGE(kSrc, "report_task is null");
    rc = ZR_IOT_DATA_MODEL_ERR_NO_MEMORY;
  } else if (!(request = create_event_request_info(events, count, user_data))) {
    IOT_LOGE(kSrc, "event_request_info is null");
    rc = ZR_IOT_DATA_MODEL_ERR_NO_MEMORY;
  } else if (build_event_report_json_string(request, task->text, DATA_MODEL_MAX_MESSAGE_SIZE) != 0) {
    IOT_LOGE(kSrc, "build event report json failed");
    rc = ZR_IOT_DATA_MODEL_ERR_FAILED;
  } else {
    if (!_post_report_task<event_request_info_t, destroy_event_request_info>(loop, data_model_impl_do_report_event,
                                                                             task, request)) {
      IOT_LOGE(kSrc, "post_task _do_report_event failed");
      rc = ZR_IOT_DATA_MODEL_ERR_POST_FAILED;
    }
    task = nullptr;
    request = nullptr;
  }
  destroy_event_request_info(request);
  data_model_free_report_task(task);
  zr_iot_data_model_impl_unref(impl);
  return rc;
}
