/*
 * A logged-in device that does nothing: zr_iot_init, zr_iot_login with the
 * bench device, then idles until SIGTERM or SIGINT. It prints "online" once
 * the login callback reports success (or "login failed <code>" and exits 1),
 * so that bench/idle_footprint.sh knows when to start measuring. The broker
 * is taken from ZR_IOT_MQTT_HOST / ZR_IOT_MQTT_PORT.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zr_iot.h"
#include "zr_iot_login.h"

static volatile sig_atomic_t g_stop;
static volatile sig_atomic_t g_login = 1; /* 1 pending, 0 online, <0 failed */

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

static void on_login(int code, const char* message) {
  (void)message;
  g_login = code == 0 ? 0 : (code < 0 ? code : -1);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <product id> <device name> <device secret>\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  zr_iot_init_params_t params = {0};
  params.log_level = 1;
  if (zr_iot_init(&params) != 0) {
    fprintf(stderr, "init failed\n");
    return 1;
  }
  zr_iot_device_info_t info = {argv[1], argv[2], argv[3]};
  if (zr_iot_login(&info, on_login) != 0) {
    fprintf(stderr, "login refused\n");
    return 1;
  }
  while (g_login == 1 && !g_stop) usleep(10000);
  if (g_login != 0) {
    printf("login failed %d\n", (int)g_login);
    return 1;
  }
  printf("online\n");
  fflush(stdout);
  /* pause() returns on every handled signal; only the stop signals end it. */
  while (!g_stop) pause();
  zr_iot_logout();
  zr_iot_deinit();
  return 0;
}
