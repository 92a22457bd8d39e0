#include "core/zr_iot.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "av/av_channel.h"
#include "av/zr_iot_av_impl.h"
#include "cloud_storage/zr_iot_cloud_storage_impl.h"
#include "core/dynamic_register.h"
#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "core/ntp_time.h"
#include "core/server_config.h"
#include "core/zr_iot_impl.h"
#include "data_model/zr_iot_data_model_impl.h"
#include "nb_message_loop.h"
#include "nb_mutex.h"
#include "telemetry/iot_data_report.h"
#include "zr_hal.h"
#include "zr_iot_aitalk.h"
#include "zr_iot_av.h"
#include "zr_iot_cloud_storage.h"
#include "zr_iot_data_model.h"

namespace {

const char* const kSrc = "zr_iot";

/* Process-wide state. The loop pointer and the registration flag are read by
 * the public functions on the application's threads; the rest belongs to the
 * loop thread. */
std::atomic<nb_message_loop*> g_loop{nullptr};
std::atomic<bool> g_dynreg_in_flight{false};
std::atomic<zr_iot_log_callback_t> g_app_log_callback{nullptr};
zr_iot_result_callback_t g_dynreg_callback = nullptr;
/* Set once the init task has brought the modules up; experiment requests
 * before that (or after a failed init) end without a callback. */
bool g_core_ready = false;

/* Length of text when it is at most max characters, else max + 1. */
size_t bounded_length(const char* text, size_t max) { return text ? strnlen(text, max + 1) : 0; }

/* Quits and frees a loop that never became the SDK's. */
void discard_loop(nb_message_loop* loop) {
  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
}

/* ---- init and deinit tasks ---- */

struct init_args {
  bool has_storage_path;
  std::string storage_path;
  std::string region;
  int log_level;
  zr_iot_log_callback_t log_callback;
  zr_iot_event_callback_t event_callback;
};

void delete_init_args(void* p) { delete static_cast<init_args*>(p); }

/* Hands SDK lines to the application, turning the internal level k (1 all ..
 * 4 error) into 5 - k (1 error .. 4 lowest). */
void log_callback_wrapper(int level, const char* line) {
  zr_iot_log_callback_t cb = g_app_log_callback.load(std::memory_order_acquire);
  if (!cb || !line) return;
  cb(level >= 1 && level <= 4 ? 5 - level : 3, line);
}

void _do_iot_init(void* p) {
  auto* args = static_cast<init_args*>(p);
  if (!iot_config_init()) {
    IOT_LOGE(kSrc, "iot_config init failed");
    return;
  }
  iot_config_set_region(args->region.c_str());

  if (!iot_logger_init()) {
    iot_config_uninit();
    return;
  }
  iot_logger_set_min_log_level(args->log_level >= 1 && args->log_level <= 4 ? 5 - args->log_level : 2);
  if (args->log_callback) {
    g_app_log_callback.store(args->log_callback, std::memory_order_release);
    iot_logger_set_log_callback(log_callback_wrapper);
  }

  if (!iot_data_report_init()) {
    iot_logger_set_log_callback(nullptr);
    g_app_log_callback.store(nullptr, std::memory_order_release);
    iot_logger_uninit();
    iot_config_uninit();
    return;
  }

  IOT_LOG_EVENT(kSrc, IOT_LOG_LEVEL_INFO, 1, 0, 0, "storage_path=%s region=%s sdk_version=%s %s",
                args->storage_path.c_str(), args->region.c_str(), iot_config_get_sdk_version(),
                iot_config_get_build_profile());

  zr_iot_impl* impl = zr_iot_impl_alloc(args->has_storage_path ? args->storage_path.c_str() : nullptr,
                                        args->event_callback);
  if (!zr_iot_impl_init(impl)) {
    IOT_LOGE(kSrc, "zr_iot_impl init failed");
    zr_iot_impl_unref(impl);
    return;
  }
  zr_iot_impl_set_instance(impl);

  if (!server_config_init()) {
    IOT_LOGE(kSrc, "server_config init failed");
    if (zr_iot_impl* core = zr_iot_impl_set_instance(nullptr)) {
      zr_iot_impl_uninit(core);
      zr_iot_impl_unref(core);
    }
    return;
  }

  /* The SDK runs on without time sync; server time then stays unavailable. */
  if (!ntp_time_init()) IOT_LOGE(kSrc, "ntp_time init failed");

  g_core_ready = true;
}

/* What deinit flushes (the last metrics, the last log lines) takes a moment
 * to reach the cloud; the teardown waits for those uploads, at most this
 * long, looking again every step. Nothing pending: no wait at all. */
constexpr uint64_t kDeinitDrainMs = 2000;
constexpr int64_t kDeinitDrainStepMs = 20;

struct deinit_drain {
  nb_mutex* done;
  uint64_t deadline;
};

/* One posted step; a step the loop drops without running it still ends the
 * deinit, so its caller never waits for ever. */
struct deinit_step {
  deinit_drain* drain;
  bool ran;
};

/* The last steps of deinit: telemetry, logger and configuration go, then
 * the caller of zr_iot_deinit is released. */
void _finish_iot_deinit(nb_mutex* done) {
  iot_data_report_uninit();
  iot_logger_set_log_callback(nullptr);
  g_app_log_callback.store(nullptr, std::memory_order_release);
  iot_logger_uninit();
  iot_config_uninit();
  nb_mutex_signal(done, false);
}

void _end_drain(deinit_drain* drain) {
  nb_mutex* done = drain->done;
  delete drain;
  _finish_iot_deinit(done);
}

void _deinit_step_run(void* p);

void _deinit_step_free(void* p) {
  auto* step = static_cast<deinit_step*>(p);
  if (!step->ran) _end_drain(step->drain);
  delete step;
}

/* Waits, step by step on the loop (whose tasks deliver the upload results),
 * until the uploads are done or the deadline has passed, then tears down. */
void _drain_iot_deinit(deinit_drain* drain) {
  bool busy = iot_data_report_in_flight_count() > 0;
  busy = iot_logger_flush() || busy;
  if (!busy || HAL_GetTicksTimeMs() >= drain->deadline) {
    _end_drain(drain);
    return;
  }
  auto* step = new (std::nothrow) deinit_step{drain, false};
  if (!step) {
    _end_drain(drain);
    return;
  }
  /* A refused post disposes of the step through _deinit_step_free, which ends the drain. */
  nb_message_loop_post_delayed_task(zr_iot_core_get_message_loop(), _deinit_step_run, step, _deinit_step_free,
                                    kDeinitDrainStepMs);
}

void _deinit_step_run(void* p) {
  auto* step = static_cast<deinit_step*>(p);
  step->ran = true;
  _drain_iot_deinit(step->drain);
}

void _do_iot_deinit(void* p) {
  auto* done = static_cast<nb_mutex*>(p);
  IOT_LOG_EVENT(kSrc, IOT_LOG_LEVEL_INFO, 2, 0, 0, "_do_iot_deinit");
  g_core_ready = false;

  server_config_uninit();
  ntp_time_uninit();
  if (zr_iot_impl* impl = zr_iot_impl_set_instance(nullptr)) {
    zr_iot_impl_uninit(impl);
    zr_iot_impl_unref(impl);
  }

  av_channel_uninit();

  iot_data_report_flush();
  auto* drain = new (std::nothrow) deinit_drain{done, HAL_GetTicksTimeMs() + kDeinitDrainMs};
  if (!drain) {
    _finish_iot_deinit(done);
    return;
  }
  _drain_iot_deinit(drain);
}

/* Ends the feature modules the application left running, each through its
 * own deinit (caller's thread): their teardown tasks queue ahead of the
 * core's deinit task, so they still find the loop and the connection (a
 * conversation or call is ended, its stop sent, its topics given back), and
 * none of them is left holding the loop that deinit frees. */
void stop_feature_modules() {
  if (zr_iot_cloud_storage_impl* storage = cs_acquire_instance()) {
    zr_iot_cloud_storage_impl_unref(storage);
    IOT_LOGW(kSrc, "deinit: %s was still initialized, stopped", "cloud storage");
    zr_iot_cloud_storage_deinit();
  }
  if (zr_iot_aitalk_deinit() == 0) IOT_LOGW(kSrc, "deinit: %s was still initialized, stopped", "aitalk");
  if (av_impl* av = av_acquire_instance()) {
    av_impl_unref(av);
    IOT_LOGW(kSrc, "deinit: %s was still initialized, stopped", "av");
    zr_iot_av_deinit();
  }
  if (data_model_impl_t* model = data_model_acquire_instance()) {
    zr_iot_data_model_impl_unref(model);
    IOT_LOGW(kSrc, "deinit: %s was still initialized, stopped", "data model");
    zr_iot_data_model_deinit();
  }
}

/* ---- experiment API ---- */

struct experiment_args {
  std::string method;
  bool has_params;
  std::string params;
  zr_iot_result_callback_t callback;
};

void delete_experiment_args(void* p) { delete static_cast<experiment_args*>(p); }

void _do_call_experiment_api(void* p) {
  auto* args = static_cast<experiment_args*>(p);
  if (!g_core_ready) return;
  const char* params = args->has_params ? args->params.c_str() : nullptr;
  struct method_entry {
    const char* name;
    int (*apply)(const char* params);
    const char* error_text;
  };
  static const method_entry kMethods[] = {
      {"set_expected_av_params", iot_config_set_expected_av_params, "set expected av params failed"},
      {"disable_audio_decoding", [](const char*) { return iot_config_set_disable_audio_decoding(); },
       "disable audio decoding failed"},
      {"enable_cloud_proxy", [](const char*) { return iot_config_set_enable_cloud_proxy(); },
       "enable cloud proxy failed"},
      {"set_source_av_params", iot_config_set_source_av_params, "set source av params failed"},
      {"set_kp_miniapp_flavor", iot_config_set_kp_miniapp_flavor, "set kp miniapp flavor failed"},
      {"set_mqtt_custom_params", iot_config_set_mqtt_custom_params, "set mqtt custom params failed"},
  };
  for (const method_entry& m : kMethods) {
    if (args->method != m.name) continue;
    int rc = m.apply(params);
    IOT_LOGI(kSrc, "method:%s, error_code:%d, error_msg:%s", m.name, rc, rc == 0 ? "success" : m.error_text);
    if (args->callback) args->callback(rc, rc == 0 ? nullptr : m.error_text, nullptr);
    return;
  }
  IOT_LOGE(kSrc, "unknown experiment method: %s", args->method.c_str());
  if (args->callback) args->callback(ZR_IOT_ERR_INVALID, "unknown method", nullptr);
}

/* ---- dynamic registration ---- */

struct dynreg_args {
  std::string product_id;
  std::string device_id;
  std::string product_secret;
  zr_iot_result_callback_t callback;
  ~dynreg_args() {
    /* The product secret must not linger in freed memory. */
    if (!product_secret.empty()) explicit_bzero(&product_secret[0], product_secret.size());
  }
};

void delete_dynreg_args(void* p) { delete static_cast<dynreg_args*>(p); }

/* DYNAMIC REGISTRATION: completion of a registration; clears the in-flight state before the
 * application hears of it, so that its callback may start another. */
void _on_dynamic_register_done(int code, const char* message, void* data) {
  zr_iot_result_callback_t cb = g_dynreg_callback;
  g_dynreg_callback = nullptr;
  g_dynreg_in_flight.store(false);
  if (cb) cb(code, message, data);
}

void _do_dynamic_register(void* p) {
  auto* args = static_cast<dynreg_args*>(p);
  g_dynreg_callback = args->callback;
  int rc = dynamic_register_request(args->product_id.c_str(), args->device_id.c_str(),
                                    args->product_secret.c_str(), _on_dynamic_register_done);
  /* Failures found after the request started have already been reported
   * through _on_dynamic_register_done (which cleared the callback); only the
   * ones refused up front are reported here, so the application hears once. */
  if (rc != 0 && g_dynreg_callback) {
    zr_iot_result_callback_t cb = g_dynreg_callback;
    g_dynreg_callback = nullptr;
    g_dynreg_in_flight.store(false);
    cb(rc, "dynamic register request failed", nullptr);
  }
}

}  // namespace

/* ---- public functions ---- */

int zr_iot_init(const zr_iot_init_params_t* params) {
  if (!params || bounded_length(params->storage_path, ZR_IOT_MAX_PARAM_LENGTH) > ZR_IOT_MAX_PARAM_LENGTH ||
      bounded_length(params->region, ZR_IOT_MAX_PARAM_LENGTH) > ZR_IOT_MAX_PARAM_LENGTH ||
      !iot_config_is_valid_region(params->region)) {
    return ZR_IOT_ERR_INVALID;
  }
  if (g_loop.load()) return ZR_IOT_ERR_ALREADY_INIT;

  nb_thread_params tp{"iot", 0, 32768};
  nb_message_loop* loop = nb_message_loop_alloc(tp);
  if (!loop) return ZR_IOT_ERR_NO_MEMORY;
  g_dynreg_in_flight.store(false);
  g_dynreg_callback = nullptr;

  init_args* args = nullptr;
  try {
    args = new init_args{params->storage_path != nullptr,
                         params->storage_path ? params->storage_path : "",
                         params->region ? params->region : "",
                         params->log_level,
                         params->log_callback,
                         params->event_callback};
  } catch (...) {
    discard_loop(loop);
    return ZR_IOT_ERR_NO_MEMORY;
  }

  int rc = av_channel_init();
  if (rc != 0 && rc != AV_CHANNEL_ERR_ALREADY_INIT) {
    IOT_LOGE(kSrc, "av_channel_init failed|error=%d", rc);
    delete args;
    discard_loop(loop);
    return ZR_IOT_ERR_FAILED;
  }

  g_loop.store(loop);
  if (!nb_message_loop_post_task(loop, _do_iot_init, args, delete_init_args)) {
    IOT_LOGE(kSrc, "post init task failed");
    g_loop.store(nullptr);
    discard_loop(loop);
    av_channel_uninit();
    return ZR_IOT_ERR_POST_FAILED;
  }
  return ZR_IOT_OK;
}

int zr_iot_deinit(void) {
  nb_message_loop* loop = g_loop.load();
  if (!loop) return ZR_IOT_ERR_NOT_INIT;
  /* From the loop thread (inside an SDK callback) the wait below could never
   * end: the deinit task would queue behind the running one. Refuse instead. */
  if (nb_message_loop_thread_id(loop) == HAL_GetCurrentThreadHandle()) {
    IOT_LOGE(kSrc, "deinit refused: called on the iot loop thread");
    return ZR_IOT_ERR_FAILED;
  }
  if (g_dynreg_in_flight.load()) {
    IOT_LOGW(kSrc, "deinit blocked: dynamic register in flight");
    return ZR_IOT_ERR_DYNREG_BUSY;
  }
  stop_feature_modules();
  nb_mutex* done = nb_mutex_new("iot_deinit");
  if (!done) {
    IOT_LOGE(kSrc, "deinit skipped: out of memory");
    return ZR_IOT_ERR_NO_MEMORY;
  }
  if (!nb_message_loop_post_task(loop, _do_iot_deinit, done, nullptr)) {
    IOT_LOGE(kSrc, "post deinit task failed");
    nb_mutex_free(done);
    return ZR_IOT_ERR_NO_MEMORY;
  }
  nb_mutex_lock_wait(done, NB_MUTEX_WAIT_FOREVER, false);
  nb_mutex_free(done);
  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
  g_loop.store(nullptr);
  g_dynreg_in_flight.store(false);
  g_dynreg_callback = nullptr;
  return ZR_IOT_OK;
}

const char* zr_iot_get_sdk_version(void) { return iot_config_get_sdk_version(); }

int zr_iot_get_ntp_time(uint64_t* ms) {
  if (!ms) return ZR_IOT_ERR_INVALID;
  /* -30 until the clock is synchronised against the cloud. */
  return ntp_time_get_ms(ms);
}

int zr_iot_call_experiment_api(const char* method, const char* params, zr_iot_result_callback_t callback) {
  size_t len = bounded_length(method, ZR_IOT_MAX_PARAM_LENGTH);
  if (len == 0 || len > ZR_IOT_MAX_PARAM_LENGTH) return ZR_IOT_ERR_INVALID;
  nb_message_loop* loop = g_loop.load();
  if (!loop) return ZR_IOT_ERR_NOT_INIT;
  experiment_args* args = nullptr;
  try {
    args = new experiment_args{method, params != nullptr, params ? params : "", callback};
  } catch (...) {
    return ZR_IOT_ERR_NO_MEMORY;
  }
  if (!nb_message_loop_post_task(loop, _do_call_experiment_api, args, delete_experiment_args)) {
    return ZR_IOT_ERR_POST_FAILED;
  }
  return ZR_IOT_OK;
}

int zr_iot_dynamic_register(const zr_iot_device_info_t* info, zr_iot_result_callback_t callback) {
  if (!info || !callback) return ZR_IOT_ERR_INVALID;
  size_t pid = bounded_length(info->product_id, 63), did = bounded_length(info->device_id, 63),
         secret = bounded_length(info->secret, 63);
  if (pid < 1 || pid > 63 || did < 1 || did > 63 || secret < 16 || secret > 63) return ZR_IOT_ERR_INVALID;
  nb_message_loop* loop = g_loop.load();
  if (!loop) return ZR_IOT_ERR_NOT_INIT;
  if (g_dynreg_in_flight.exchange(true)) return ZR_IOT_ERR_DYNREG_BUSY;
  dynreg_args* args = nullptr;
  try {
    args = new dynreg_args{info->product_id, info->device_id, info->secret, callback};
  } catch (...) {
    g_dynreg_in_flight.store(false);
    return ZR_IOT_ERR_NO_MEMORY;
  }
  if (!nb_message_loop_post_task(loop, _do_dynamic_register, args, delete_dynreg_args)) {
    IOT_LOGE(kSrc, "post dynamic_register task failed");
    g_dynreg_in_flight.store(false);
    return ZR_IOT_ERR_NO_MEMORY;
  }
  return ZR_IOT_OK;
}

nb_message_loop* zr_iot_core_get_message_loop(void) { return g_loop.load(); }

const char* zr_iot_core_get_product_id(void) {
  return zr_iot_impl_get_product_id(zr_iot_impl_get_instance());
}

const char* zr_iot_core_get_device_id(void) {
  return zr_iot_impl_get_device_id(zr_iot_impl_get_instance());
}

const char* zr_iot_core_get_storage_path(void) {
  return zr_iot_impl_get_storage_path(zr_iot_impl_get_instance());
}
