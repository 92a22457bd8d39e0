/*
 * zr_iot_demo: a small device program on the SDK's public C interface.
 *
 * It starts the SDK, optionally obtains its device secret by dynamic
 * registration, logs in, shows the server time, and then stays online until
 * Ctrl-C (or SIGTERM) or the end of --duration, printing every step and every
 * SDK callback on standard output as "[demo] ..." lines. SDK callbacks run on
 * the SDK's loop thread; the main thread waits for them on a condition
 * variable. A separate thread takes the stop signals so that no SDK call is
 * ever made from a signal handler.
 *
 * The simulated device has three properties: "power_switch" (bool),
 * "brightness" (int, 0..100) and "temperature" (float, drifting). The cloud
 * may set the first two by property control; the action "get_status" answers
 * with all three as output parameters, any other action is answered as
 * failed. One "device_started" event is posted after login.
 *
 * With ZR_DEMO_CAMERA_DIR set, a synthetic camera read from that directory
 * (see demo_record.h) feeds video channel 0 (and up to
 * ZR_DEMO_RECORD_CHANNELS channels, default 1) and the audio channel for the
 * whole session; channels whose cloud plan is full-time are recorded to the
 * cloud, and one snapshot event with a JPEG picture is reported.
 *
 * Exit status: 0 when the session went as expected, 1 when the SDK could not
 * start, the registration or the login failed, or a property or event report
 * failed or stayed unanswered; 2 for bad command-line usage.
 */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zr_iot.h"
#include "zr_iot_data_model.h"
#include "zr_iot_login.h"
#include "demo_av.h"
#include "demo_aitalk.h"
#include "demo_record.h"

#define DEMO_TEXT_MAX 257 /* the SDK's longest identity field plus the terminator */

/* ---- options ---- */

typedef struct demo_options_s {
  char product_id[DEMO_TEXT_MAX];
  char device_name[DEMO_TEXT_MAX];
  char device_secret[DEMO_TEXT_MAX];
  char product_secret[DEMO_TEXT_MAX];
  char region[DEMO_TEXT_MAX];
  char storage_path[DEMO_TEXT_MAX];
  bool do_register;
  long duration_s;        /* 0: until a stop signal */
  long report_interval_s; /* property report period */
  long login_timeout_s;
  int log_level;
  long record_channels; /* video channels fed and recorded with a camera */
} demo_options_t;

static void print_usage(FILE* out) {
  fputs(
      "usage: zr_iot_demo [options]\n"
      "\n"
      "A device that logs in to the cloud, shows the server time, reports its\n"
      "properties on a period, answers property control and actions, and posts\n"
      "an event. Stops on Ctrl-C or after --duration.\n"
      "\n"
      "Device identity (flag, or the environment variable in brackets):\n"
      "  --product-id ID        product id                   [ZR_DEMO_PRODUCT_ID]\n"
      "  --device-name NAME     device name                  [ZR_DEMO_DEVICE_NAME]\n"
      "  (environment only)     device secret, Base64        [ZR_DEMO_DEVICE_SECRET]\n"
      "  --register             obtain the device secret by dynamic registration\n"
      "                         from the product secret      [ZR_DEMO_PRODUCT_SECRET]\n"
      "  Secrets are read from the environment only, so that they never show in\n"
      "  the process list, and are never printed.\n"
      "\n"
      "Options:\n"
      "  --duration SECONDS     stop after this time; 0 runs until Ctrl-C\n"
      "                         (default 0)                  [ZR_DEMO_DURATION]\n"
      "  --report-interval S    property report period in seconds (default 5)\n"
      "  --login-timeout S      give up waiting for the login after S seconds\n"
      "                         (default 30)\n"
      "  --region NAME          cloud region (default \"\")   [ZR_DEMO_REGION]\n"
      "  --storage-path DIR     SDK storage directory (default none)\n"
      "  --log-level N          SDK log lines on standard output: 1 errors,\n"
      "                         2 warnings, 3 information, 4 everything\n"
      "                         (default 1)\n"
      "  -h, --help             this text\n"
      "\n"
      "Endpoints come from the SDK's own environment variables:\n"
      "  ZR_IOT_MQTT_HOST, ZR_IOT_MQTT_PORT   broker host and port (TLS-PSK)\n"
      "  ZR_IOT_DYNREG_HOST                   registration gateway host[:port]\n"
      "  ZR_IOT_LOG_URL, ZR_IOT_METRIC_URL    log and metric upload URLs\n"
      "  ZR_IOT_CA_FILE                       PEM trust anchors for HTTPS\n"
      "  ZR_IOT_DYNREG_IV                     registration AES IV (32 hex digits)\n"
      "\n"
      "Cloud recording (environment):\n"
      "  ZR_DEMO_CAMERA_DIR       directory of the synthetic camera (video.h264,\n"
      "                           audio.pcm, snapshot.jpg; made by scripts/demo.sh)\n"
      "  ZR_DEMO_RECORD_CHANNELS  video channels fed and recorded, 1 to 4 (default 1)\n"
      "\n"
      "Exit status: 0 success; 1 the SDK did not start, registration or login\n"
      "failed, a property or event report failed or stayed unanswered, or the\n"
      "recording or its snapshot event failed; 2 usage error.\n",
      out);
}

/* Copies src into a DEMO_TEXT_MAX field; false when it does not fit. */
static bool set_text(char* dst, const char* src) {
  size_t n = strlen(src);
  if (n >= DEMO_TEXT_MAX) return false;
  memcpy(dst, src, n + 1);
  return true;
}

/* Parses a whole decimal number in [min, max]. */
static bool parse_long(const char* text, long min, long max, long* out) {
  char* end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

/* Fills options from the environment first, then from the command line.
 * Returns 0 to run, 1 after --help, -1 on a usage error (already printed). */
static int parse_options(int argc, char** argv, demo_options_t* o) {
  memset(o, 0, sizeof *o);
  o->report_interval_s = 5;
  o->login_timeout_s = 30;
  o->log_level = 1;
  struct {
    const char* name;
    char* field;
  } env_texts[] = {{"ZR_DEMO_PRODUCT_ID", o->product_id},         {"ZR_DEMO_DEVICE_NAME", o->device_name},
                   {"ZR_DEMO_DEVICE_SECRET", o->device_secret},   {"ZR_DEMO_PRODUCT_SECRET", o->product_secret},
                   {"ZR_DEMO_REGION", o->region}};
  for (size_t i = 0; i < sizeof env_texts / sizeof env_texts[0]; ++i) {
    const char* v = getenv(env_texts[i].name);
    if (v && !set_text(env_texts[i].field, v)) {
      fprintf(stderr, "zr_iot_demo: %s is longer than 256 characters\n", env_texts[i].name);
      return -1;
    }
  }
  o->record_channels = 1;
  const char* env_channels = getenv("ZR_DEMO_RECORD_CHANNELS");
  if (env_channels && *env_channels && !parse_long(env_channels, 1, 4, &o->record_channels)) {
    fprintf(stderr, "zr_iot_demo: ZR_DEMO_RECORD_CHANNELS must be 1 to 4\n");
    return -1;
  }
  const char* env_duration = getenv("ZR_DEMO_DURATION");
  if (env_duration && *env_duration && !parse_long(env_duration, 0, 86400L * 365, &o->duration_s)) {
    fprintf(stderr, "zr_iot_demo: ZR_DEMO_DURATION must be a number of seconds\n");
    return -1;
  }

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      print_usage(stdout);
      return 1;
    }
    if (strcmp(a, "--register") == 0) {
      o->do_register = true;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "zr_iot_demo: unknown option or missing value: %s (see --help)\n", a);
      return -1;
    }
    const char* v = argv[++i];
    bool ok = true;
    long n = 0;
    if (strcmp(a, "--product-id") == 0) {
      ok = set_text(o->product_id, v);
    } else if (strcmp(a, "--device-name") == 0) {
      ok = set_text(o->device_name, v);
    } else if (strcmp(a, "--region") == 0) {
      ok = set_text(o->region, v);
    } else if (strcmp(a, "--storage-path") == 0) {
      ok = set_text(o->storage_path, v);
    } else if (strcmp(a, "--duration") == 0) {
      ok = parse_long(v, 0, 86400L * 365, &o->duration_s);
    } else if (strcmp(a, "--report-interval") == 0) {
      ok = parse_long(v, 1, 86400, &o->report_interval_s);
    } else if (strcmp(a, "--login-timeout") == 0) {
      ok = parse_long(v, 1, 3600, &o->login_timeout_s);
    } else if (strcmp(a, "--log-level") == 0) {
      ok = parse_long(v, 1, 4, &n);
      o->log_level = (int)n;
    } else {
      fprintf(stderr, "zr_iot_demo: unknown option %s (see --help)\n", a);
      return -1;
    }
    if (!ok) {
      fprintf(stderr, "zr_iot_demo: bad value for %s: %s\n", a, v);
      return -1;
    }
  }
  if (!o->product_id[0] || !o->device_name[0]) {
    fprintf(stderr, "zr_iot_demo: a product id and a device name are required (see --help)\n");
    return -1;
  }
  if (o->do_register ? !o->product_secret[0] : !o->device_secret[0]) {
    fprintf(stderr, "zr_iot_demo: %s is not set (see --help)\n",
            o->do_register ? "ZR_DEMO_PRODUCT_SECRET" : "ZR_DEMO_DEVICE_SECRET");
    return -1;
  }
  return 0;
}

/* ---- shared state between the SDK's loop thread and the main thread ---- */

typedef struct demo_state_s {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  bool stop;                /* a stop signal arrived */
  int stop_signal;
  bool register_done;
  int register_code;
  char registered_secret[DEMO_TEXT_MAX];
  bool login_done;
  int login_code;
  /* The simulated device. */
  bool power_switch;
  int brightness;
  double temperature;
  /* Report bookkeeping: items and events whose result is still due, and
   * those that failed. */
  int unsettled;
  int failed;
  int succeeded;
} demo_state_t;

static demo_state_t g_state = {.lock = PTHREAD_MUTEX_INITIALIZER,
                               .changed = PTHREAD_COND_INITIALIZER,
                               .power_switch = true,
                               .brightness = 50,
                               .temperature = 21.5};

/* Prints one demo line; stdout is line-buffered so lines appear in order with
 * the SDK's own console lines. */
static void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  flockfile(stdout); /* one whole line at a time, whichever thread says it */
  fputs("[demo] ", stdout);
  vfprintf(stdout, format, ap);
  fputc('\n', stdout);
  funlockfile(stdout);
  va_end(ap);
}

/* Absolute CLOCK_REALTIME deadline ms from now, for pthread_cond_timedwait. */
static struct timespec deadline_after_ms(long ms) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

/* Waits until *flag is set or timeout_ms passes, and also ends at a stop
 * signal when stop_ends_wait is set. Returns the flag's value. */
static bool wait_for_flag(const bool* flag, long timeout_ms, bool stop_ends_wait) {
  struct timespec until = deadline_after_ms(timeout_ms);
  pthread_mutex_lock(&g_state.lock);
  while (!*flag && !(stop_ends_wait && g_state.stop)) {
    if (pthread_cond_timedwait(&g_state.changed, &g_state.lock, &until) == ETIMEDOUT) break;
  }
  bool done = *flag;
  pthread_mutex_unlock(&g_state.lock);
  return done;
}

static bool stop_requested(void) {
  pthread_mutex_lock(&g_state.lock);
  bool stop = g_state.stop;
  pthread_mutex_unlock(&g_state.lock);
  return stop;
}

/* ---- stop signals ---- */

/* Takes SIGINT and SIGTERM (blocked in every thread) and raises the stop flag;
 * SIGUSR1 ends the thread at shutdown. */
static void* signal_thread(void* arg) {
  const sigset_t* set = arg;
  for (;;) {
    int sig = 0;
    if (sigwait(set, &sig) != 0) continue;
    if (sig == SIGUSR1) return NULL;
    pthread_mutex_lock(&g_state.lock);
    g_state.stop = true;
    g_state.stop_signal = sig;
    pthread_cond_broadcast(&g_state.changed);
    pthread_mutex_unlock(&g_state.lock);
  }
}

/* ---- SDK callbacks (loop thread) ---- */

static void on_connection_event(int event, ...) {
  const char* text = event == 0 ? "online" : event == 1 ? "offline" : event == 2 ? "reconnecting" : "unknown";
  say("connection event: %s (%d)", text, event);
}

static void on_register_result(int code, const char* message, void* data) {
  pthread_mutex_lock(&g_state.lock);
  g_state.register_code = code;
  if (code == 0 && data) {
    /* The device secret is a credential: it is kept, never printed. */
    const char* secret = data;
    if (strlen(secret) < DEMO_TEXT_MAX) {
      memcpy(g_state.registered_secret, secret, strlen(secret) + 1);
    } else {
      g_state.register_code = -1;
    }
  } else if (code == 0) {
    g_state.register_code = -1;
  }
  g_state.register_done = true;
  pthread_cond_broadcast(&g_state.changed);
  pthread_mutex_unlock(&g_state.lock);
  if (code == 0) {
    say("dynamic register: ok (device secret received, %zu characters; not shown)",
        data ? strlen((const char*)data) : (size_t)0);
  } else {
    say("dynamic register: failed code=%d message=%s", code, message ? message : "");
  }
}

static void on_login_result(int code, const char* message) {
  say("login result: code=%d message=%s", code, message ? message : "");
  pthread_mutex_lock(&g_state.lock);
  g_state.login_code = code;
  g_state.login_done = true;
  pthread_cond_broadcast(&g_state.changed);
  pthread_mutex_unlock(&g_state.lock);
}

/* ---- data model callbacks (loop thread) ---- */

static const char* result_text(int result) {
  switch (result) {
    case DATA_MODEL_RESULT_SUCCESS: return "success";
    case DATA_MODEL_RESULT_REJECTED: return "rejected";
    case DATA_MODEL_RESULT_NO_RESPONSE: return "no response";
    case DATA_MODEL_RESULT_LOCAL_TIMEOUT: return "local timeout";
    default: return "failed";
  }
}

/* Writes "id=value (type)" for an item into out. */
static void format_item(const data_model_data_item_t* item, char* out, size_t size) {
  const char* id = item->data_id ? item->data_id : "";
  switch (item->data_type) {
    case DATA_TYPE_BOOL: snprintf(out, size, "%s=%u (bool)", id, (unsigned)item->value.bool_value); break;
    case DATA_TYPE_INT: snprintf(out, size, "%s=%d (int)", id, (int)item->value.int_value); break;
    case DATA_TYPE_FLOAT: snprintf(out, size, "%s=%g (float)", id, item->value.float_value); break;
    case DATA_TYPE_STRING:
      snprintf(out, size, "%s=\"%s\" (string)", id, item->value.string_value ? item->value.string_value : "");
      break;
    case DATA_TYPE_ENUM: snprintf(out, size, "%s=%u (enum)", id, (unsigned)item->value.enum_value); break;
    case DATA_TYPE_TIME: snprintf(out, size, "%s=%u (time)", id, (unsigned)item->value.time_value); break;
    default: snprintf(out, size, "%s=? (type %d)", id, (int)item->data_type); break;
  }
}

/* A numeric item's value as an integer (bool, int, enum, time and float).
 * Values come from the cloud: a float beyond long's range is clamped to it
 * (converting it as it is would be undefined behaviour), and NaN has no value. */
static bool item_as_long(const data_model_data_item_t* item, long* out) {
  double f = item->value.float_value;
  switch (item->data_type) {
    case DATA_TYPE_BOOL: *out = item->value.bool_value; return true;
    case DATA_TYPE_INT: *out = item->value.int_value; return true;
    case DATA_TYPE_FLOAT:
      if (f != f) return false;
      *out = f < (double)LONG_MIN ? LONG_MIN : f >= -(double)LONG_MIN ? LONG_MAX : (long)f;
      return true;
    case DATA_TYPE_ENUM: *out = (long)item->value.enum_value; return true;
    case DATA_TYPE_TIME: *out = (long)item->value.time_value; return true;
    default: return false;
  }
}

/* Counts one settled item or event and wakes the main thread. */
static void settle(int result) {
  pthread_mutex_lock(&g_state.lock);
  g_state.unsettled--;
  if (result == DATA_MODEL_RESULT_SUCCESS) {
    g_state.succeeded++;
  } else {
    g_state.failed++;
  }
  pthread_cond_broadcast(&g_state.changed);
  pthread_mutex_unlock(&g_state.lock);
}

static void on_property_report_result(const char* data_id, void* user_data, int result) {
  say("property report #%lu result: %s -> %s (%d)", (unsigned long)(uintptr_t)user_data, data_id ? data_id : "",
      result_text(result), result);
  settle(result);
}

static void on_event_report_result(const char* event_id, void* user_data, int result) {
  say("event report result: %s -> %s (%d)", event_id ? event_id : "", result_text(result), result);
  settle(result);
}

static void on_property_control(const char* data_id, const data_model_data_item_t* item) {
  char text[320];
  format_item(item, text, sizeof text);
  long v = 0;
  const char* effect = "ignored (unknown or read-only property)";
  pthread_mutex_lock(&g_state.lock);
  if (data_id && strcmp(data_id, "power_switch") == 0 && item_as_long(item, &v)) {
    g_state.power_switch = v != 0;
    effect = "applied";
  } else if (data_id && strcmp(data_id, "brightness") == 0 && item_as_long(item, &v)) {
    if (v >= 0 && v <= 100) {
      g_state.brightness = (int)v;
      effect = "applied";
    } else {
      effect = "ignored (out of range 0..100)";
    }
  }
  pthread_mutex_unlock(&g_state.lock);
  say("property control: %s: %s", text, effect);
}

static int on_action(const char* action_id, zr_iot_data_model_action_t* action) {
  say("action: %s token=%s timestamp=%u inputs=%d", action_id ? action_id : "",
      action->token ? action->token : "", (unsigned)action->timestamp, action->input_data_num);
  for (int i = 0; i < action->input_data_num && action->input_data; ++i) {
    char text[320];
    format_item(&action->input_data[i], text, sizeof text);
    say("action input: %s", text);
  }
  if (!action_id || strcmp(action_id, "get_status") != 0) {
    say("action %s: unknown, answered with code -1", action_id ? action_id : "");
    return -1;
  }
  /* The reply is built from the outputs right after this callback returns,
   * on this same thread, so static storage outlives its use. */
  static char id_power[] = "power_switch", id_brightness[] = "brightness", id_temperature[] = "temperature";
  static data_model_data_item_t outputs[3];
  pthread_mutex_lock(&g_state.lock);
  outputs[0] = (data_model_data_item_t){id_power, DATA_TYPE_BOOL, {.bool_value = g_state.power_switch}};
  outputs[1] = (data_model_data_item_t){id_brightness, DATA_TYPE_INT, {.int_value = g_state.brightness}};
  outputs[2] = (data_model_data_item_t){id_temperature, DATA_TYPE_FLOAT, {.float_value = g_state.temperature}};
  pthread_mutex_unlock(&g_state.lock);
  action->output_data = outputs;
  action->output_data_num = 3;
  say("action get_status: answered with code 0 and 3 outputs (power_switch=%u brightness=%d temperature=%.1f)",
      (unsigned)outputs[0].value.bool_value, outputs[1].value.int_value, outputs[2].value.float_value);
  return 0;
}

/* Reports the current properties; number identifies the report in the
 * result lines. False when the call was refused. */
static bool report_properties(unsigned long number) {
  static char id_power[] = "power_switch", id_brightness[] = "brightness", id_temperature[] = "temperature";
  data_model_data_item_t items[3];
  pthread_mutex_lock(&g_state.lock);
  /* A slow drift keeps successive reports distinguishable. */
  g_state.temperature += (number % 2 == 0) ? 0.3 : -0.1;
  items[0] = (data_model_data_item_t){id_power, DATA_TYPE_BOOL, {.bool_value = g_state.power_switch}};
  items[1] = (data_model_data_item_t){id_brightness, DATA_TYPE_INT, {.int_value = g_state.brightness}};
  items[2] = (data_model_data_item_t){id_temperature, DATA_TYPE_FLOAT, {.float_value = g_state.temperature}};
  g_state.unsettled += 3;
  pthread_mutex_unlock(&g_state.lock);
  int rc = zr_iot_data_model_report_property(items, 3, (void*)(uintptr_t)number);
  say("property report #%lu: power_switch=%u brightness=%d temperature=%.1f -> %d", number,
      (unsigned)items[0].value.bool_value, items[1].value.int_value, items[2].value.float_value, rc);
  if (rc != 0) {
    pthread_mutex_lock(&g_state.lock);
    g_state.unsettled -= 3;
    g_state.failed += 3;
    pthread_mutex_unlock(&g_state.lock);
  }
  return rc == 0;
}

/* Posts the "device_started" event with the SDK version as its parameter. */
static bool post_started_event(void) {
  static char id_version[] = "sdk_version";
  data_model_data_item_t params[1] = {
      {id_version, DATA_TYPE_STRING, {.string_value = (char*)zr_iot_get_sdk_version()}}};
  zr_iot_data_model_event_t event = {"device_started", EVENT_TYPE_INFO, 1, params};
  pthread_mutex_lock(&g_state.lock);
  g_state.unsettled += 1;
  pthread_mutex_unlock(&g_state.lock);
  int rc = zr_iot_data_model_report_event(&event, 1, NULL);
  say("event post: device_started (info, sdk_version=%s) -> %d", zr_iot_get_sdk_version(), rc);
  if (rc != 0) {
    pthread_mutex_lock(&g_state.lock);
    g_state.unsettled -= 1;
    g_state.failed += 1;
    pthread_mutex_unlock(&g_state.lock);
  }
  return rc == 0;
}

/* Waits up to timeout_ms until every report has its result. */
static void wait_for_results(long timeout_ms) {
  struct timespec until = deadline_after_ms(timeout_ms);
  pthread_mutex_lock(&g_state.lock);
  while (g_state.unsettled > 0) {
    if (pthread_cond_timedwait(&g_state.changed, &g_state.lock, &until) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&g_state.lock);
}

/* ---- steps ---- */

/* Prints the server-synchronised time, waiting up to wait_ms for the first
 * synchronisation after login. True when the time was shown; a time that is
 * not there yet is only reported when report_missing is set. */
static bool show_server_time(long wait_ms, bool report_missing) {
  uint64_t ms = 0;
  int rc = zr_iot_get_ntp_time(&ms);
  for (long waited = 0; rc == ZR_IOT_ERR_TIME_NOT_SYNC && waited < wait_ms && !stop_requested(); waited += 200) {
    struct timespec pause = {0, 200 * 1000000L};
    nanosleep(&pause, NULL);
    rc = zr_iot_get_ntp_time(&ms);
  }
  if (rc != 0) {
    if (report_missing) say("server time: not available yet (code=%d); shown once synchronised", rc);
    return false;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t local_ms = (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
  time_t secs = (time_t)(ms / 1000);
  struct tm utc;
  char text[32] = "?";
  if (gmtime_r(&secs, &utc)) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  /* The server time is the cloud's word: the difference is taken in unsigned
   * arithmetic with its sign apart, so no value can overflow it. */
  bool ahead = local_ms >= ms;
  say("server time: %s.%03uZ (%llu ms; local clock differs by %s%llu ms)", text, (unsigned)(ms % 1000),
      (unsigned long long)ms, ahead ? "" : "-", (unsigned long long)(ahead ? local_ms - ms : ms - local_ms));
  return true;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  demo_options_t opt;
  int parsed = parse_options(argc, argv, &opt);
  if (parsed != 0) return parsed > 0 ? 0 : 2;

  /* Block the stop signals before the SDK starts its threads, so that they
   * inherit the mask and only the signal thread takes them. */
  static sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_set, NULL);
  pthread_t signals;
  if (pthread_create(&signals, NULL, signal_thread, &stop_set) != 0) {
    fprintf(stderr, "zr_iot_demo: cannot start the signal thread\n");
    return 1;
  }

  int exit_code = 0;
  say("SDK version %s", zr_iot_get_sdk_version());
  zr_iot_init_params_t params = {
      .storage_path = opt.storage_path[0] ? opt.storage_path : NULL,
      .log_level = opt.log_level,
      .log_callback = NULL, /* the SDK prints its lines on standard output itself */
      .event_callback = on_connection_event,
      .region = opt.region,
  };
  int rc = zr_iot_init(&params);
  say("zr_iot_init: %d", rc);
  if (rc != 0) {
    exit_code = 1;
    goto stop_signal_thread;
  }

  const char* secret = opt.device_secret;
  bool registering = false; /* a registration was started; its answer is awaited before deinit */
  if (opt.do_register) {
    zr_iot_device_info_t reg = {opt.product_id, opt.device_name, opt.product_secret};
    rc = zr_iot_dynamic_register(&reg, on_register_result);
    say("dynamic register: product_id=%s device_name=%s -> %d", opt.product_id, opt.device_name, rc);
    registering = rc == 0;
    bool answered = registering && wait_for_flag(&g_state.register_done, 30000, true);
    if (!answered || g_state.register_code != 0) {
      if (registering && !answered) say("dynamic register: no result%s", stop_requested() ? " (stopped)" : "");
      exit_code = 1;
      goto deinit;
    }
    secret = g_state.registered_secret;
  }

  zr_iot_device_info_t device = {opt.product_id, opt.device_name, secret};
  rc = zr_iot_login(&device, on_login_result);
  say("login: product_id=%s device_name=%s -> %d", opt.product_id, opt.device_name, rc);
  if (rc != 0) {
    exit_code = 1;
    goto deinit;
  }
  if (!wait_for_flag(&g_state.login_done, opt.login_timeout_s * 1000, true)) {
    say("login: no result within %ld s%s", opt.login_timeout_s, stop_requested() ? " (stopped)" : "");
    exit_code = 1;
    goto logout;
  }
  if (g_state.login_code != 0) {
    say("login failed: code=%d", g_state.login_code);
    exit_code = 1;
    goto deinit;
  }
  say("login: online as %s/%s", opt.product_id, opt.device_name);

  bool time_shown = show_server_time(5000, true);

  rc = zr_iot_data_model_init(on_property_report_result, on_property_control, on_event_report_result, on_action);
  say("data model init: %d", rc);
  if (rc != 0) {
    exit_code = 1;
    goto logout;
  }
  /* The camera and cloud recording run for the whole session. */
  const char* camera = getenv("ZR_DEMO_CAMERA_DIR");
  bool recording = camera && *camera;
  if (recording && demo_record_start(say, camera, (int)opt.record_channels) != 0) exit_code = 1;
  /* Calls and monitoring; ZR_DEMO_CALL_USER names a user to call at once. */
  if (demo_av_start(say, getenv("ZR_DEMO_CALL_USER")) != 0) exit_code = 1;
  /* ZR_DEMO_AITALK=1: a short conversation with the cloud's AI agent. */
  const char* aitalk = getenv("ZR_DEMO_AITALK");
  if (aitalk && strcmp(aitalk, "1") == 0 && demo_aitalk_run(say) != 0) exit_code = 1;
  unsigned long reports = 0;
  report_properties(++reports);
  post_started_event();

  /* Report on the period until the duration ends or a stop signal arrives. */
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  long next_report_ms = opt.report_interval_s * 1000;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed_ms = (long)(now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
    if (opt.duration_s > 0 && elapsed_ms >= opt.duration_s * 1000) break;
    if (elapsed_ms >= next_report_ms) {
      report_properties(++reports);
      next_report_ms += opt.report_interval_s * 1000;
      if (!time_shown) time_shown = show_server_time(0, false);
      continue;
    }
    long wait_ms = next_report_ms - elapsed_ms;
    if (opt.duration_s > 0 && opt.duration_s * 1000 - elapsed_ms < wait_ms) wait_ms = opt.duration_s * 1000 - elapsed_ms;
    static const bool never = false;
    wait_for_flag(&never, wait_ms, true);
    if (stop_requested()) break;
  }
  if (stop_requested()) say("stop signal %d received", g_state.stop_signal);
  if (recording && demo_record_stop() != 0) exit_code = 1;

  /* Give the last reports a few seconds to be answered. */
  wait_for_results(5000);
  pthread_mutex_lock(&g_state.lock);
  int succeeded = g_state.succeeded, failed = g_state.failed, unsettled = g_state.unsettled;
  pthread_mutex_unlock(&g_state.lock);
  say("reports: %d succeeded, %d failed, %d unanswered", succeeded, failed, unsettled);
  if (failed > 0 || unsettled > 0) exit_code = 1;
  say("av deinit: %d", demo_av_stop());
  rc = zr_iot_data_model_deinit();
  say("data model deinit: %d", rc);

logout:
  rc = zr_iot_logout();
  say("logout: %d", rc);
deinit:
  /* The SDK refuses to stop while a registration is in flight; its answer
   * comes within the HTTP time-out, so a stop during it waits for that. */
  if (registering) wait_for_flag(&g_state.register_done, 15000, false);
  rc = zr_iot_deinit();
  say("zr_iot_deinit: %d", rc);
stop_signal_thread:
  pthread_kill(signals, SIGUSR1);
  pthread_join(signals, NULL);
  say("exit %d", exit_code);
  return exit_code;
}
