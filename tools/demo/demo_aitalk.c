/*
 * The demo's AI conversation over the public AI talk interface. Callbacks
 * arrive on the SDK's thread; the main thread waits on what they record.
 */
#include "demo_aitalk.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zr_iot_aitalk.h"

static demo_say_fn g_say;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static bool g_started_answered;
static int g_start_code;
static int g_bot_texts;
static int g_state;

/* Callers must already hold g_lock: this wakes every waiter and then releases the lock, so each
   callback locks, writes its field and ends with changed(). */
static void changed(void) {
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
}

/* Passed to zr_iot_aitalk_start_speak, it records that the start was answered and with which code,
   for the main thread's polling loop to read. */
static void on_start(int code, const char* message) {
  g_say("ai talk start: code=%d message=%s", code, message ? message : "");
  pthread_mutex_lock(&g_lock);
  g_started_answered = true;
  g_start_code = code;
  changed();
}

static void on_bot_text(const char* text, void* user) {
  (void)user;
  g_say("ai talk agent says: %s", text);
  pthread_mutex_lock(&g_lock);
  /* Counts every agent text so wait_at_least can wait for the first one. */
  ++g_bot_texts;
  changed();
}

/* Only prints; like on_launch_call and on_error it touches no shared field and so takes no lock. */
static void on_asr_text(const char* text, void* user) {
  (void)user;
  g_say("ai talk heard: %s", text);
}

static void on_state(int previous, int state, void* user) {
  (void)user;
  g_say("ai talk agent state: %d -> %d", previous, state);
  pthread_mutex_lock(&g_lock);
  /* Only the latest state is kept, and wait_state compares against this value. */
  g_state = state;
  changed();
}

static void on_launch_call(const zr_iot_contact_s* contact, void* user) {
  (void)user;
  g_say("ai talk agent asks to call %s (%s)", contact->user_name ? contact->user_name : "",
        contact->user_id ? contact->user_id : "");
}

static void on_error(int code, const char* message, void* user) {
  (void)user;
  g_say("ai talk error: code=%d message=%s", code, message ? message : "");
}

/* Waits at most ms until *flag (read under the lock) is at least want. */
static bool wait_at_least(const int* value, int want, long ms) {
  struct timespec deadline;
  /* The deadline is absolute on CLOCK_REALTIME, the clock pthread_cond_timedwait uses by default.
     For example, ms 1500 at tv_nsec 700000000 gives seconds +1 and tv_nsec 1200000000, which is
     normalised to seconds +2 and tv_nsec 200000000. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_lock);
  int rc = 0;
  while (*value < want && rc == 0) rc = pthread_cond_timedwait(&g_changed, &g_lock, &deadline);
  bool reached = *value >= want;
  pthread_mutex_unlock(&g_lock);
  return reached;
}

/* Waits at most ms until the agent reports state. */
static bool wait_state(int state, long ms) {
  /* Polls every 100 ms instead of using the condition, so 3000 ms means at most 30 checks. */
  for (long waited = 0; waited < ms; waited += 100) {
    pthread_mutex_lock(&g_lock);
    bool reached = g_state == state;
    pthread_mutex_unlock(&g_lock);
    if (reached) return true;
    struct timespec pause = {0, 100 * 1000000L};
    nanosleep(&pause, NULL);
  }
  return false;
}

int demo_aitalk_run(demo_say_fn say) {
  g_say = say;
  zr_iot_aitalk_config config;
  memset(&config, 0, sizeof config);
  snprintf(config.bot_id, sizeof config.bot_id, "demo-agent");
  config.audio_codec = ZR_IOT_AITALK_CODEC_AAC;
  config.sample_rate = 16000;
  config.frame_size = 64;
  /* Positional initialisation: the order must match the field order of zr_iot_aitalk_callbacks.
     The first slot is left NULL. */
  zr_iot_aitalk_callbacks callbacks = {NULL, on_bot_text, on_asr_text, on_state, on_launch_call, on_error};
  int rc = zr_iot_aitalk_init(&config, &callbacks, NULL);
  say("ai talk init: %d", rc);
  if (rc != 0) return -1;

  /* The start's outcome arrives through on_start. The polling loop below runs only if this call
     returned 0. */
  rc = zr_iot_aitalk_start_speak(NULL, on_start);
  say("ai talk start speak: %d", rc);
  int answered = 0;
  /* Checks every 100 ms for up to 10000 ms (at most 100 checks), leaving as soon as on_start has
     answered. */
  for (long waited = 0; rc == 0 && waited < 10000 && !answered; waited += 100) {
    pthread_mutex_lock(&g_lock);
    answered = g_started_answered;
    pthread_mutex_unlock(&g_lock);
    if (!answered) {
      struct timespec pause = {0, 100 * 1000000L};
      nanosleep(&pause, NULL);
    }
  }
  /* A timeout and a nonzero start code both end as "not started", and the function returns -1. */
  bool started = answered && g_start_code == 0;
  if (!started) {
    say("ai talk: the conversation did not start");
  } else {
    /* The wait_state results are not checked. Each wait only delays the next request by up to 3 s. */
    wait_state(2, 3000);
    const char* text = "What can you see?";
    say("ai talk send text \"%s\": %d", text, zr_iot_aitalk_send_text(text));
    if (!wait_at_least(&g_bot_texts, 1, 5000)) say("ai talk: no answer from the agent");
    wait_state(4, 3000);
    say("ai talk interrupt: %d", zr_iot_aitalk_interrupt());
    wait_state(2, 3000);
    say("ai talk stop speak: %d", zr_iot_aitalk_stop_speak());
  }
  /* Runs on both paths, including after a failed start. */
  say("ai talk deinit: %d", zr_iot_aitalk_deinit());
  return started ? 0 : -1;
}
