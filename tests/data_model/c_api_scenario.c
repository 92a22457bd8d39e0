/*
 * The public interface used from C: every public header compiled as C11,
 * and a short scenario against the local cloud (init, login, a property
 * report settled by the cloud, logout, data model deinit, SDK deinit).
 *
 * dm_c_api_scenario returns 0 when every step behaved, otherwise the number
 * of the step that failed. The caller starts the broker and the simulator
 * and points the SDK at them through the deployment variables.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdatomic.h>
#include <stddef.h>
#include <time.h>

#include "nb_array.h"
#include "nb_btree.h"
#include "nb_buffer.h"
#include "nb_hash_table.h"
#include "nb_http_client.h"
#include "nb_list.h"
#include "nb_log.h"
#include "nb_md5.h"
#include "nb_message_loop.h"
#include "nb_message_pump.h"
#include "nb_mutex.h"
#include "nb_pool.h"
#include "nb_ring_buffer.h"
#include "nb_string.h"
#include "nb_thread.h"
#include "nb_util.h"
#include "nb_variant.h"
#include "zr_api.h"
#include "zr_hal.h"
#include "zr_hal_codec.h"
#include "zr_hal_tls.h"
#include "zr_iot.h"
#include "zr_iot_data_model.h"
#include "zr_iot_login.h"

int dm_c_api_scenario(const char* product_id, const char* device_name, const char* secret);

static atomic_int g_login_code = 1;      /* 1: no result yet */
static atomic_int g_report_result = -1;  /* -1: no result yet */
static atomic_int g_report_calls = 0;

static void on_login(int code, const char* message) {
  (void)message;
  atomic_store(&g_login_code, code);
}

static void on_report(const char* data_id, void* user_data, int result) {
  (void)data_id;
  if (user_data == (void*)&g_report_calls) atomic_store(&g_report_result, result);
  atomic_fetch_add(&g_report_calls, 1);
}

/* Polls flag until it differs from idle, at most 10 s. */
static int wait_changed(atomic_int* flag, int idle) {
  struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 1000; ++i) {
    if (atomic_load(flag) != idle) return 1;
    nanosleep(&step, NULL);
  }
  return 0;
}

int dm_c_api_scenario(const char* product_id, const char* device_name, const char* secret) {
  zr_iot_init_params_t params = {0};
  params.log_level = 3;
  if (zr_iot_init(&params) != 0) return 1;
  zr_iot_device_info_t info = {product_id, device_name, secret};
  if (zr_iot_login(&info, on_login) != 0 || !wait_changed(&g_login_code, 1) || atomic_load(&g_login_code) != 0) {
    zr_iot_deinit();
    return 2;
  }
  if (zr_iot_data_model_init(on_report, NULL, NULL, NULL) != 0) {
    zr_iot_deinit();
    return 3;
  }
  data_model_data_item_t items[2];
  items[0].data_id = "brightness";
  items[0].data_type = DATA_TYPE_INT;
  items[0].value.int_value = 70;
  items[1].data_id = "label";
  items[1].data_type = DATA_TYPE_STRING;
  items[1].value.string_value = "porch";
  int step = 0;
  if (zr_iot_data_model_report_property(items, 2, &g_report_calls) != 0) {
    step = 4;
  } else if (!wait_changed(&g_report_result, -1) || atomic_load(&g_report_result) != DATA_MODEL_RESULT_SUCCESS) {
    step = 5;
  }
  if (zr_iot_logout() != 0 && step == 0) step = 6;
  if (zr_iot_data_model_deinit() != 0 && step == 0) step = 7;
  if (zr_iot_deinit() != 0 && step == 0) step = 8;
  return step;
}
