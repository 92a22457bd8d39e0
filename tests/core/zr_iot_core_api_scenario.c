/*
 * The core's MQTT face used from C11 the way an application uses it: calls
 * made inside tasks posted onto the SDK's loop, an own topic subscribed and
 * published to (the broker hands the message back), a state observer, the
 * login ids, and the refusal of a call made from another thread.
 *
 * core_c_api_scenario returns 0 when every step behaved, otherwise the
 * number of the step that failed.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zr_iot.h"
#include "zr_iot_core.h"
#include "zr_iot_login.h"

int core_c_api_scenario(const char* product_id, const char* device_name, const char* secret);

static atomic_int g_login_code = 1; /* 1: no result yet */
static atomic_int g_step_done = 0;  /* steps run on the loop */
static atomic_int g_subscribed = 1; /* 1: no result yet */
static atomic_int g_published = 1;
static atomic_int g_echoed = 0;
static atomic_int g_state = -1;
static atomic_int g_ids_match = 0;
static char g_topic[128];

static void on_login(int code, const char* message) {
  (void)message;
  atomic_store(&g_login_code, code);
}

static int wait_set(atomic_int* flag, int idle) {
  struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 1000; ++i) {
    if (atomic_load(flag) != idle) return 1;
    nanosleep(&step, NULL);
  }
  return 0;
}

static void on_message(const char* topic, const uint8_t* payload, size_t length, int qos, void* user) {
  (void)qos;
  if (user == &g_echoed && strcmp(topic, g_topic) == 0 && length == 5 && memcmp(payload, "hello", 5) == 0)
    atomic_fetch_add(&g_echoed, 1);
}

static void on_subscribed(uint32_t id, int error, const char* message, void* user) {
  (void)id, (void)message;
  atomic_store((atomic_int*)user, error);
}

static void on_state(int state, void* user) {
  (void)user;
  atomic_store(&g_state, state);
}

struct ids {
  const char* product_id;
  const char* device_name;
};

/* Runs on the loop: the ids of the login, a state observer, the subscribe. */
static void subscribe_task(void* arg) {
  const struct ids* ids = arg;
  const char* pid = zr_iot_core_get_product_id();
  const char* did = zr_iot_core_get_device_id();
  atomic_store(&g_ids_match, pid && did && strcmp(pid, ids->product_id) == 0 && strcmp(did, ids->device_name) == 0);
  atomic_store(&g_state, zr_iot_core_mqtt_get_state());
  zr_iot_core_add_mqtt_state_observer(on_state, NULL);
  if (zr_iot_core_subscribe(g_topic, 1, on_message, &g_echoed, on_subscribed, (void*)&g_subscribed) == 0)
    atomic_store(&g_subscribed, -99);
  atomic_store(&g_step_done, 1);
}

static void publish_task(void* arg) {
  (void)arg;
  if (zr_iot_core_publish(g_topic, "hello", 5, 1, on_subscribed, (void*)&g_published) == 0)
    atomic_store(&g_published, -99);
}

static void unsubscribe_task(void* arg) {
  (void)arg;
  zr_iot_core_remove_mqtt_state_observer(on_state, NULL);
  zr_iot_core_unsubscribe(g_topic, NULL, NULL);
  atomic_store(&g_step_done, 2);
}

int core_c_api_scenario(const char* product_id, const char* device_name, const char* secret) {
  snprintf(g_topic, sizeof(g_topic), "app/%s/%s/echo", product_id, device_name);
  zr_iot_init_params_t params = {0};
  params.log_level = 3;
  if (zr_iot_init(&params) != 0) return 1;
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  zr_iot_device_info_t info = {product_id, device_name, secret};
  int step = 0;
  struct ids ids = {product_id, device_name};
  if (!loop) {
    step = 2;
  } else if (zr_iot_login(&info, on_login) != 0 || !wait_set(&g_login_code, 1) || atomic_load(&g_login_code) != 0) {
    step = 3;
  } else if (zr_iot_core_publish(g_topic, "x", 1, 0, NULL, NULL) != 0) {
    step = 4; /* this thread is not the loop's: refused */
  } else if (nb_message_loop_post_task(loop, subscribe_task, &ids, NULL) == 0 || !wait_set(&g_step_done, 0)) {
    step = 5;
  } else if (!atomic_load(&g_ids_match) || atomic_load(&g_state) != 3) {
    step = 6;
  } else if (!wait_set(&g_subscribed, 1) || atomic_load(&g_subscribed) != 0) {
    step = 7;
  } else if (nb_message_loop_post_task(loop, publish_task, NULL, NULL) == 0 || !wait_set(&g_published, 1) ||
             atomic_load(&g_published) != 0) {
    step = 8;
  } else if (!wait_set(&g_echoed, 0)) {
    step = 9;
  } else if (nb_message_loop_post_task(loop, unsubscribe_task, NULL, NULL) == 0 || !wait_set(&g_step_done, 1)) {
    step = 10;
  }
  if (zr_iot_logout() != 0 && step == 0) step = 11;
  if (zr_iot_deinit() != 0 && step == 0) step = 12;
  return step;
}
