/*
 * Drives one MQTT session on the message loop current at allocation: the transport link,
 * CONNECT/CONNACK, keep-alive pings, acknowledgement time-outs, subscriptions with their replay,
 * publishing and back-off reconnects. A user connect keeps its request in connect_request until
 * complete_connect or a loss answers it. Subscribe, unsubscribe and QoS 1 publish park callbacks
 * in the pending table by packet id, where the acknowledgement callbacks settle them. One delayed
 * task watches both pings and time-outs; other tasks run the connect time-out and the retry. Tasks
 * and re-entrant callbacks hold references so the record outlives teardown started inside a
 * callback.
 */
#include "mqtt_connection.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "iot_logger.h"
#include "mqtt_credential.h"
#include "mqtt_transport.h"
#include "nb_message_loop.h"
#include "nb_util.h"
#include "zr_hal.h"

#define SRC "mqtt_connection"

struct mqtt_connection {
  // Reference count. When it reaches zero, unref tears the connection down and frees the record.
  volatile int32_t refs;
  // True from a complete alloc until uninit; every operation refuses to run while it is false.
  bool inited;
  mqtt_connect_config config; /* own copy; texts freed with the record */
  uint16_t port;
  // 0 disables both the connect time-out and the pending-request time-outs.
  uint32_t request_timeout_ms;
  bool auto_reconnect;
  uint32_t reconnect_base_ms;
  // 0 places no limit on reconnect attempts.
  uint32_t max_reconnect_attempts;
  bool keepalive_enabled;
  // Also sent in CONNECT, in whole seconds.
  uint32_t keepalive_interval_ms;
  mqtt_state_cb on_state;
  void* state_user_data;
  nb_message_loop* loop;
  mqtt_transport* transport;
  mqtt_subscription_list* subscriptions;
  mqtt_pending_request_table* pending;
  /* Credentials of the attempt in progress; cleared when it ends. */
  mqtt_connect_params params;
  // Holds MQTT_STATE_* values. It is atomic so that get_state can read it from another thread.
  std::atomic<int> state;
  // The request of a user connect; null during reconnect attempts and once answered.
  mqtt_request* connect_request;
  uint32_t connect_timeout_task;
  // Non-zero while a retry is only waiting to fire, with no attempt running.
  uint32_t reconnect_task;
  uint32_t reconnect_attempts;
  // The back-off base of the latest attempt, before jitter; 0 restarts from the configured base.
  uint32_t backoff_base_ms;
  /* Monotonic time of the last accepted CONNACK; 0 while not connected. */
  uint64_t connected_at;
  /* Error of the last connection loss, for a write that failed inside the
   * send call of a QoS 0 publish. */
  int loss_error;
  uint32_t keepalive_timer;
  // Time of the last acknowledgement received or ping sent; 0 stops ping scheduling.
  uint64_t last_activity;
  // PINGREQs sent since the last sign of life from the broker.
  uint8_t outstanding_pings;
  // The next packet id to try, never 0.
  uint16_t next_packet_id;
  // Count of publishes in the rate window that started at rate_window_start.
  uint32_t publish_count;
  uint64_t rate_window_start;
};

/* ---- pure helpers ---- */

uint32_t mqtt_reconnect_next_base(uint32_t previous_base, uint32_t configured_base, uint32_t attempt) {
  // The first attempt, or a missing previous base, uses the configured base; later attempts double
  // it. The arithmetic is 64-bit so doubling never wraps before the cap. For example, with base
  // 1000, attempts 1, 2 and 3 wait around 1000, 2000 and 4000 ms.
  uint64_t base = attempt <= 1 || previous_base == 0 ? configured_base : 2ull * previous_base;
  return base > MQTT_MAX_RECONNECT_BASE_MS ? MQTT_MAX_RECONNECT_BASE_MS : static_cast<uint32_t>(base);
}

uint32_t mqtt_reconnect_jitter(uint32_t base, uint32_t random) {
  // Bases below 5 are used as they are, without jitter.
  if (base < 5) return base;
  // Spreads the wait over plus or minus a fifth. For example, base 1000 gives 800 + random % 401,
  // which is 800 to 1200. The "| 1" keeps the modulus non-zero.
  return base - base / 5 + random % ((2 * base / 5) | 1);
}

uint32_t mqtt_keepalive_ping_step(uint32_t interval_ms, uint8_t outstanding_pings) {
  // The first ping comes after half an interval of silence, and later ones a quarter apart, at
  // most 10 s. For example, 60000 gives 30000, then 10000 instead of 15000.
  if (outstanding_pings == 0) return interval_ms / 2;
  return interval_ms / 4 < 10000 ? interval_ms / 4 : 10000;
}

/* The timer serves two clocks: the earliest acknowledgement time-out (plus
 * 50 ms so that the entry is surely due) and the next ping (plus 500 ms).
 * With neither, it still runs every 3 s so that a connected session is
 * always watched. */
uint32_t mqtt_keepalive_timer_delay(uint32_t pending_next_ms, bool keepalive_enabled, uint32_t interval_ms,
                                    uint64_t last_activity, uint8_t outstanding_pings, uint64_t now) {
  uint64_t delay = UINT64_MAX;
  // 0xFFFFFFFF means that no acknowledgement is awaited.
  if (pending_next_ms != 0xFFFFFFFFu) delay = static_cast<uint64_t>(pending_next_ms) + 50;
  if (keepalive_enabled && interval_ms != 0 && last_activity != 0) {
    uint64_t due = last_activity + mqtt_keepalive_ping_step(interval_ms, outstanding_pings);
    // For example, last_activity 1000, interval 60000 and no pings give due = 31000. At now =
    // 21000 the delay is 10000 + 500 = 10500.
    uint64_t ka = (due > now ? due - now : 0) + 500;
    if (ka < delay) delay = ka;
  }
  if (delay == UINT64_MAX) return 3000;
  return delay > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delay);
}

bool mqtt_rate_limit_take(uint32_t* count, uint64_t* window_start, uint64_t now) {
  // A clock reading earlier than the window start counts as age 0.
  uint64_t age = now >= *window_start ? now - *window_start : 0;
  // This is a fixed window: once it has passed, the count restarts. Within it, calls beyond
  // MQTT_PUBLISH_RATE_LIMIT are refused, and each accepted call counts one.
  if (age >= MQTT_PUBLISH_RATE_WINDOW_MS) {
    *window_start = now;
    *count = 0;
  } else if (*count >= MQTT_PUBLISH_RATE_LIMIT) {
    return false;
  }
  ++*count;
  return true;
}

/* ---- requests ---- */

mqtt_request* mqtt_request_alloc(mqtt_connection* connection, unsigned type, mqtt_request_cb callback,
                                 void* user_data) {
  // Zero-filled so that topic, payload and QoS start empty. The request holds a connection
  // reference until mqtt_request_free.
  auto* r = static_cast<mqtt_request*>(HAL_Malloc(sizeof(mqtt_request)));
  if (!r) return nullptr;
  memset(r, 0, sizeof(*r));
  r->type = type;
  r->request_id = nb_generate_global_id();
  r->callback = callback;
  r->user_data = user_data;
  r->connection = mqtt_connection_ref(connection);
  return r;
}

void mqtt_request_free(mqtt_request* request) {
  if (!request) return;
  mqtt_connection_unref(request->connection);
  nb_buffer2_unref(request->payload);
  HAL_Free(request);
}

void mqtt_notify_request_result(uint32_t request_id, int error, const char* message, mqtt_request_cb callback,
                                void* user_data) {
  // Callbacks never receive a null message.
  if (callback) callback(request_id, error, message ? message : "", user_data);
}

// Answering frees the request, so a request is answered at most once. null is a no-op, which lets
// callers pass connect_request unconditionally.
static void answer(mqtt_request* request, int error, const char* message) {
  if (!request) return;
  mqtt_notify_request_result(request->request_id, error, message, request->callback, request->user_data);
  mqtt_request_free(request);
}

/* ---- small steps ---- */

static void set_state(mqtt_connection* c, int state, int error, const char* message, bool notify) {
  // The state is stored before the callback runs, so the callback reads the new state through
  // get_state.
  c->state.store(state, std::memory_order_relaxed);
  if (notify && c->on_state) c->on_state(state, error, message ? message : "", c->state_user_data);
}

// Free function of every task posted here; it drops the reference taken when the task was posted.
static void unref_task_data(void* user_data) { mqtt_connection_unref(static_cast<mqtt_connection*>(user_data)); }

static void cancel_task(mqtt_connection* c, uint32_t* task_id) {
  if (*task_id) nb_message_loop_cancel_task(c->loop, *task_id);  // its free_fn drops the reference
  *task_id = 0;
}

static void stop_keepalive_timer(mqtt_connection* c) { cancel_task(c, &c->keepalive_timer); }

static void on_keepalive_timer(void* user_data);

// Replaces any scheduled timer with one covering the nearer of the ping and time-out clocks. The
// posted task holds a reference.
static void rearm_keepalive_timer(mqtt_connection* c) {
  stop_keepalive_timer(c);
  // With time-outs disabled, no pending deadline is considered.
  uint32_t pending_next = c->request_timeout_ms
                              ? mqtt_pending_request_next_timeout_ms(c->pending, HAL_GetTicksTimeMs(),
                                                                     c->request_timeout_ms)
                              : 0xFFFFFFFFu;
  uint32_t delay = mqtt_keepalive_timer_delay(pending_next, c->keepalive_enabled, c->keepalive_interval_ms,
                                              c->last_activity, c->outstanding_pings, HAL_GetTicksTimeMs());
  c->keepalive_timer = nb_message_loop_post_delayed_task(c->loop, on_keepalive_timer, mqtt_connection_ref(c),
                                                         unref_task_data, delay);
  if (!c->keepalive_timer) IOT_LOGE(SRC, "keepalive timer start failed");
}

// Any acknowledgement proves the link alive, so unanswered pings are forgotten and the ping clock
// restarts.
static void note_activity(mqtt_connection* c) {
  c->outstanding_pings = 0;
  c->last_activity = HAL_GetTicksTimeMs();
  rearm_keepalive_timer(c);
}

static void reset_link(mqtt_connection* c) {
  mqtt_transport_clear_sending_queue(c->transport);
  mqtt_transport_disconnect(c->transport);
  c->outstanding_pings = 0;
  // With last_activity 0, no ping is scheduled until note_activity runs again.
  c->last_activity = 0;
}

// Scans from the stored candidate for an id absent from the pending table, wrapping 65535 to 1 so
// that 0 is skipped. It returns 0 after a full circle. For example, a free 65535 is returned, and
// the next search starts at 1.
static uint16_t next_packet_id(mqtt_connection* c) {
  uint16_t start = c->next_packet_id ? c->next_packet_id : 1;
  uint16_t candidate = start;
  do {
    if (!mqtt_pending_request_has_packet_id(c->pending, candidate)) {
      c->next_packet_id = candidate == 65535 ? 1 : static_cast<uint16_t>(candidate + 1);
      return candidate;
    }
    candidate = candidate == 65535 ? 1 : static_cast<uint16_t>(candidate + 1);
  } while (candidate != start);
  IOT_LOGE(SRC, "all packet ids in use");
  return 0;
}

/* ---- reconnect ---- */

static void on_reconnect_timer(void* user_data);

static void schedule_reconnect(mqtt_connection* c) {
  // A retry already scheduled keeps its place, so repeated failure reports neither double-schedule
  // nor count extra attempts.
  if (c->reconnect_task) return;
  ++c->reconnect_attempts;
  // For example, with a maximum of 3 the fourth call gives up, leaves the state disconnected and
  // reports -107.
  if (c->max_reconnect_attempts && c->reconnect_attempts > c->max_reconnect_attempts) {
    IOT_LOGE(SRC, "reconnect: max attempts (%u) reached", c->max_reconnect_attempts);
    c->backoff_base_ms = 0;
    set_state(c, MQTT_STATE_DISCONNECTED, -107, "reconnect max attempts reached", true);
    return;
  }
  c->backoff_base_ms = mqtt_reconnect_next_base(c->backoff_base_ms, c->reconnect_base_ms, c->reconnect_attempts);
  uint32_t delay = c->backoff_base_ms;
  if (delay >= 5) {
    // The generator is reseeded from the tick clock on every retry.
    srand(static_cast<unsigned>(HAL_GetTicksTimeMs()));
    delay = mqtt_reconnect_jitter(delay, static_cast<uint32_t>(rand()));
  }
  IOT_LOGI(SRC, "reconnecting in %ums (attempt %u, base %ums)", delay, c->reconnect_attempts, c->backoff_base_ms);
  c->reconnect_task = nb_message_loop_post_delayed_task(c->loop, on_reconnect_timer, mqtt_connection_ref(c),
                                                        unref_task_data, delay);
  // Without a posted task nothing would ever retry, so the session ends here.
  if (!c->reconnect_task) {
    IOT_LOGE(SRC, "post reconnect task failed");
    c->backoff_base_ms = 0;
    set_state(c, MQTT_STATE_DISCONNECTED, -1, "reconnect schedule failed", true);
  }
}

static void on_reconnect_timer(void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  // Cleared first: this task has run, and its id must not be cancelled later.
  c->reconnect_task = 0;
  IOT_LOGI(SRC, "reconnect timer fired: attempt=%u state=%d", c->reconnect_attempts, mqtt_connection_get_state(c));
  // A null request makes this a reconnect attempt; -100 means the outcome will arrive through
  // complete_connect.
  int ret = mqtt_connection_connect(c, nullptr);
  if (ret == -100) {
    IOT_LOGI(SRC, "reconnect connect initiated: ret=%d", ret);
  } else {
    IOT_LOGW(SRC, "reconnect connect failed: ret=%d, scheduling next attempt", ret);
    // When complete_connect already posted the next attempt, schedule_reconnect returns at once;
    // this covers failures that never reached it.
    if (c->inited && mqtt_connection_get_state(c) == MQTT_STATE_RECONNECTING) schedule_reconnect(c);
  }
}

/* ---- completing a connect ---- */

/* Sends the SUBSCRIBE of every subscription not yet sent on this link, as
 * far as the pending table has room; the SUBACK or time-out that frees a
 * slot calls it again, so every subscription is replayed however many there
 * are. A failed write reports the loss from inside the send call; the replay
 * stops there, since the link and the pending table it fills are gone. */
static void replay_subscriptions(mqtt_connection* c) {
  char topic[MQTT_TOPIC_SIZE];
  unsigned qos = 0;
  // Also stops once a write failure has reported the loss and the state has left CONNECTED.
  while (mqtt_connection_get_state(c) == MQTT_STATE_CONNECTED &&
         mqtt_subscription_next_unsent(c->subscriptions, topic, &qos)) {
    uint16_t id = next_packet_id(c);
    if (!id) {
      IOT_LOGE(SRC, "no available packet id for resubscribe");
      return;
    }
    // Replay entries carry request id 0 and no callback, so their acknowledgement or time-out
    // reports to nobody.
    if (!mqtt_pending_request_add(c->pending, MQTT_PENDING_SUBSCRIBE, id, 0, topic, nullptr, nullptr)) {
      IOT_LOGI(SRC, "pending request full, resubscribe waits for a free slot");
      return;
    }
    mqtt_subscribe_info_t info{topic, static_cast<int>(qos), id};
    if (mqtt_transport_send_subscribe_packet(c->transport, &info) != 0) {
      IOT_LOGE(SRC, "resubscribe send failed: topic=%s", topic);
      // The subscription stays unmarked, so a later replay sends it again.
      mqtt_pending_request_remove(c->pending, MQTT_PENDING_SUBSCRIBE, id);
      return;
    }
    mqtt_subscription_mark_sent(c->subscriptions, topic);
  }
}

static void complete_connect(mqtt_connection* c, int error, const char* message) {
  if (!message) message = "connect failed";
  // Held because the state and request callbacks below may drop the caller's last reference.
  mqtt_connection_ref(c);
  cancel_task(c, &c->connect_timeout_task);
  // The state is read before anything changes; it decides between the reconnect path and the
  // user-connect path.
  int state = mqtt_connection_get_state(c);
  if (error == 0) {
    if (state == MQTT_STATE_RECONNECTING)
      IOT_LOGI(SRC, "reconnect succeeded after %u attempts", c->reconnect_attempts);
    // Stored without notification; "connected" is reported only if the replay leaves the link up.
    c->state.store(MQTT_STATE_CONNECTED, std::memory_order_relaxed);
    // The back-off goes on until the link has stayed up (see the loss handler).
    c->connected_at = HAL_GetTicksTimeMs();
    note_activity(c);
    // The request stays stored during the replay: if a write fails there, the
    // loss handler answers it with the loss, and the session never reports
    // "connected".
    mqtt_subscription_begin_replay(c->subscriptions);
    replay_subscriptions(c);
  }
  // Taken after the replay; a loss during the replay has already answered it and left null here.
  mqtt_request* request = c->connect_request;
  c->connect_request = nullptr;
  if (error != 0) {
    mqtt_connect_params_clear(&c->params);
    // A failed reconnect attempt only schedules the next one. The state stays RECONNECTING, and
    // the pending table was already settled at the loss.
    if (state == MQTT_STATE_RECONNECTING) {
      IOT_LOGW(SRC, "reconnect attempt %u failed: err=%d msg=%s", c->reconnect_attempts, error, message);
      reset_link(c);
      schedule_reconnect(c);
    } else {
      reset_link(c);
      stop_keepalive_timer(c);
      // The state is stored before the pending requests are aborted, so their callbacks already
      // see DISCONNECTED.
      c->state.store(MQTT_STATE_DISCONNECTED, std::memory_order_relaxed);
      c->backoff_base_ms = 0;
      mqtt_pending_request_abort_all(c->pending, error, message);
      set_state(c, MQTT_STATE_DISCONNECTED, error, message, true);
    }
  } else if (mqtt_connection_get_state(c) == MQTT_STATE_CONNECTED) {
    rearm_keepalive_timer(c);
    // The log reads the host before the parameters are cleared.
    IOT_LOGI(SRC, "connected to %s:%u", c->params.host, c->params.port);
    mqtt_connect_params_clear(&c->params);
    set_state(c, MQTT_STATE_CONNECTED, 0, "connected", true);
  } else {
    mqtt_connect_params_clear(&c->params);  // lost during the replay, already reported
  }
  // The request is answered after the state notification, and with the same error and message.
  answer(request, error, message);
  mqtt_connection_unref(c);
}

static void on_connect_timeout(void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  c->connect_timeout_task = 0;
  int state = mqtt_connection_get_state(c);
  // A late time-out after the attempt has ended changes nothing.
  if (state == MQTT_STATE_CONNECTING || state == MQTT_STATE_RECONNECTING) complete_connect(c, -107, "connect timeout");
}

/* ---- connection loss ---- */

static void handle_connection_lost(mqtt_connection* c, int error, const char* message) {
  // Only a live session can be lost, so a second report of the same loss is ignored.
  if (mqtt_connection_get_state(c) != MQTT_STATE_CONNECTED) return;
  IOT_LOGE(SRC, "connection lost: %s (%d)", message ? message : "unknown", error);
  c->loss_error = error;
  // A link that stayed up for MQTT_BACKOFF_RESET_MS restarts the back-off from the configured
  // base. One that drops sooner keeps growing the delay.
  if (HAL_GetTicksTimeMs() - c->connected_at >= MQTT_BACKOFF_RESET_MS) {
    c->reconnect_attempts = 0;
    c->backoff_base_ms = 0;
  }
  c->connected_at = 0;
  stop_keepalive_timer(c);
  cancel_task(c, &c->connect_timeout_task);
  reset_link(c);
  // The state leaves "connected" before the requests are settled, so a result
  // callback that publishes again is refused instead of queueing on a dead link.
  int next = c->auto_reconnect ? MQTT_STATE_RECONNECTING : MQTT_STATE_DISCONNECTED;
  c->state.store(next, std::memory_order_relaxed);
  mqtt_pending_request_abort_all(c->pending, error, message);
  set_state(c, next, error, message, true);
  // Checked again because the state callback may have disconnected.
  if (next == MQTT_STATE_RECONNECTING && mqtt_connection_get_state(c) == MQTT_STATE_RECONNECTING)
    schedule_reconnect(c);
  // Only a loss during the replay of a connect finds its request still stored.
  mqtt_request* request = c->connect_request;
  c->connect_request = nullptr;
  answer(request, error, message);
}

static void on_keepalive_timer(void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  // Cleared because this task has run.
  c->keepalive_timer = 0;
  int state = mqtt_connection_get_state(c);
  if (state != MQTT_STATE_CONNECTED) {
    IOT_LOGI(SRC, "keepalive: state=%d, not connected, stopping timer", state);
    return;
  }
  // A positive count of expired entries means slots came free, so waiting subscriptions can be
  // replayed.
  if (c->request_timeout_ms && mqtt_pending_request_check_timeout(c->pending, HAL_GetTicksTimeMs(),
                                                                  c->request_timeout_ms) > 0)
    replay_subscriptions(c);  // slots came free
  if (mqtt_connection_get_state(c) != MQTT_STATE_CONNECTED) return;  // a result callback disconnected
  if (c->keepalive_enabled) {
    // Too many unanswered pings count as a dead link.
    if (c->outstanding_pings >= MQTT_MAX_OUTSTANDING_PINGS) {
      IOT_LOGE(SRC, "ping timeout: outstanding=%d", c->outstanding_pings);
      handle_connection_lost(c, -107, "ping timeout");
      return;
    }
    uint64_t now = HAL_GetTicksTimeMs();
    // A ping is due once the link has been quiet for the current step.
    if (c->last_activity != 0 &&
        now - c->last_activity >= mqtt_keepalive_ping_step(c->keepalive_interval_ms, c->outstanding_pings)) {
      if (mqtt_transport_send_pingreq_packet(c->transport) != 0) {
        IOT_LOGE(SRC, "pingreq send failed");
        handle_connection_lost(c, -1, "ping send failed");
        return;
      }
      if (mqtt_connection_get_state(c) != MQTT_STATE_CONNECTED) return;  // the write failed and was reported
      // Each ping counts and restarts the clock, so the next check uses the shorter follow-up
      // step.
      ++c->outstanding_pings;
      c->last_activity = now;
    }
  }
  // The timer keeps running as long as the session is connected.
  rearm_keepalive_timer(c);
}

/* ---- transport callbacks ---- */

static void on_transport_connected(void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  int state = mqtt_connection_get_state(c);
  // Events from an attempt that already ended are ignored.
  if (state != MQTT_STATE_CONNECTING && state != MQTT_STATE_RECONNECTING) return;
  mqtt_connect_info_t info{};
  // The keep-alive is in seconds, so 60000 ms becomes 60. 0 when keep-alive is disabled.
  info.keep_alive_s = c->keepalive_enabled ? static_cast<uint16_t>(c->keepalive_interval_ms / 1000) : 0;
  info.client_id = c->params.client_id;
  info.user_name = c->params.user_name;
  info.password = c->params.password;
  int ret = mqtt_transport_send_connect_packet(c->transport, &info);
  if (ret != 0) {
    IOT_LOGE(SRC, "send failed (%d)", ret);
    // complete_connect may drop the last outside reference.
    mqtt_connection_ref(c);
    complete_connect(c, ret, "connect failed");
    mqtt_connection_unref(c);
  }
}

static void on_connack(const mqtt_connack_info_t* info, void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  mqtt_connection_ref(c);
  // A CONNACK counts as activity before its state is checked.
  note_activity(c);
  int state = mqtt_connection_get_state(c);
  if (state == MQTT_STATE_CONNECTING || state == MQTT_STATE_RECONNECTING) {
    if (info->status == 0 && info->return_code == 0) {
      complete_connect(c, 0, "connected");
    } else {
      IOT_LOGE(SRC, "CONNACK refused: rc=%u", info->return_code);
      // Return codes 1-5 map to errors -301 to -305 and to kMessages[rc - 1]. For example, rc 4
      // gives -304 "bad_credentials". Anything else gives -152.
      static const char* const kMessages[] = {"unacceptable_protocol", "identifier_rejected", "server_unavailable",
                                              "bad_credentials", "not_authorized"};
      uint8_t rc = info->return_code;
      if (rc >= 1 && rc <= 5)
        complete_connect(c, -300 - rc, kMessages[rc - 1]);
      else
        complete_connect(c, -152, "unknown");
    }
  }
  mqtt_connection_unref(c);
}

static void on_publish(const mqtt_publish_message_t* m, void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  mqtt_connection_ref(c);
  // An incoming publish proves the link alive but leaves last_activity and the timer as they were.
  c->outstanding_pings = 0;
  if (m->qos == 2) {
    IOT_LOGW(SRC, "qos2 publish ignored: %s", m->topic ? m->topic : "");
  } else {
    // Delivery needs a topic and, for a non-empty message, a payload.
    if (m->topic && (m->payload || m->payload_length == 0)) {
      mqtt_message_cb cb = nullptr;
      void* cb_user = nullptr;
      if (mqtt_subscription_find_message_callback(c->subscriptions, m->topic, &cb, &cb_user))
        cb(m->topic, m->payload, m->payload_length, m->qos, cb_user);
      else
        IOT_LOGW(SRC, "no message callback for topic: %s", m->topic);
    }
    // Acknowledged whether or not anyone listened: the broker would resend it otherwise.
    if (m->qos == 1 && c->inited) mqtt_transport_send_puback_packet(c->transport, m->packet_id);
  }
  mqtt_connection_unref(c);
}

static void on_puback(const mqtt_puback_info_t* info, void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  mqtt_connection_ref(c);
  note_activity(c);
  mqtt_pending_request_info e{};
  // Unknown ids are ignored, for example an acknowledgement arriving after the entry timed out.
  if (mqtt_pending_request_find(c->pending, MQTT_PENDING_PUBLISH, info->packet_id, &e)) {
    IOT_LOGI(SRC, "puback received: packet_id=%u topic=%s", e.packet_id, e.topic);
    // The entry is removed before the callback, so a callback that publishes again can use the
    // freed slot.
    mqtt_pending_request_remove(c->pending, MQTT_PENDING_PUBLISH, info->packet_id);
    mqtt_notify_request_result(e.request_id, 0, "published", e.callback, e.user_data);
  }
  mqtt_connection_unref(c);
}

static void on_suback(const mqtt_suback_info_t* info, void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  mqtt_connection_ref(c);
  note_activity(c);
  mqtt_pending_request_info e{};
  if (mqtt_pending_request_find(c->pending, MQTT_PENDING_SUBSCRIBE, info->packet_id, &e)) {
    char topic[MQTT_TOPIC_SIZE];
    // The topic is copied out before the entry is removed; the log and the subscription list use
    // the copy.
    memcpy(topic, e.topic, sizeof(topic));
    mqtt_pending_request_remove(c->pending, MQTT_PENDING_SUBSCRIBE, info->packet_id);
    if (info->status == 0) {
      IOT_LOGI(SRC, "subscribed: topic=%s", topic);
      mqtt_notify_request_result(e.request_id, 0, "subscribed", e.callback, e.user_data);
    } else {
      IOT_LOGE(SRC, "subscribe rejected: topic=%s", topic);
      // A rejected topic leaves the subscription list, so no later replay sends it again.
      mqtt_subscription_remove(c->subscriptions, topic);
      mqtt_notify_request_result(e.request_id, -1, "subscribe rejected", e.callback, e.user_data);
    }
    replay_subscriptions(c);  // the slot is free again
  }
  mqtt_connection_unref(c);
}

static void on_unsuback(const mqtt_unsuback_info_t* info, void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  mqtt_connection_ref(c);
  note_activity(c);
  mqtt_pending_request_info e{};
  if (mqtt_pending_request_find(c->pending, MQTT_PENDING_UNSUBSCRIBE, info->packet_id, &e)) {
    char topic[MQTT_TOPIC_SIZE];
    memcpy(topic, e.topic, sizeof(topic));
    mqtt_pending_request_remove(c->pending, MQTT_PENDING_UNSUBSCRIBE, info->packet_id);
    IOT_LOGI(SRC, "unsubscribed: topic=%s", topic);
    // A subscribe of the same topic made after the UNSUBSCRIBE went out has
    // cleared the entry's unsubscribing note: that newer subscription stays
    // (the broker saw its SUBSCRIBE after this UNSUBSCRIBE) and keeps routing.
    mqtt_subscription_remove_unsubscribed(c->subscriptions, topic);
    mqtt_notify_request_result(e.request_id, 0, "unsubscribed", e.callback, e.user_data);
  }
  mqtt_connection_unref(c);
}

static void on_pingresp(const mqtt_pingresp_info_t*, void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  mqtt_connection_ref(c);
  note_activity(c);
  mqtt_connection_unref(c);
}

// Routes by state: an attempt in progress fails, a live session is lost, and otherwise the error
// is only logged.
static void on_transport_error(int code, const char* message, void* user_data) {
  auto* c = static_cast<mqtt_connection*>(user_data);
  mqtt_connection_ref(c);
  int state = mqtt_connection_get_state(c);
  IOT_LOGE(SRC, "transport error: code=%d msg=%s state=%d", code, message ? message : "", state);
  if (state == MQTT_STATE_CONNECTING || state == MQTT_STATE_RECONNECTING) {
    // While a reconnect waits for its task no attempt is running: nothing to complete.
    if (!c->reconnect_task) complete_connect(c, code, message);
  } else if (state == MQTT_STATE_CONNECTED) {
    handle_connection_lost(c, code, message);
  }
  mqtt_connection_unref(c);
}

/* ---- lifecycle ---- */

static const char* dup_text(const char* s, bool* ok) {
  // A null string stays null and does not count as a failure.
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  auto* p = static_cast<char*>(HAL_Malloc(n));
  if (p) memcpy(p, s, n);
  *ok = *ok && p;
  return p;
}

bool mqtt_connect_config_check(const mqtt_connect_config* config, const char* src) {
  if (!config || !config->product_id || !config->device_name || !config->device_secret) {
    IOT_LOGE(src, "invalid config");
    return false;
  }
  if (!*config->product_id || !*config->device_name || !*config->device_secret) {
    IOT_LOGE(src, "empty device info");
    return false;
  }
  return true;
}

bool mqtt_connect_config_copy(mqtt_connect_config* dst, const mqtt_connect_config* src) {
  bool ok = true;
  *dst = *src;
  dst->product_id = dup_text(src->product_id, &ok);
  dst->device_name = dup_text(src->device_name, &ok);
  dst->device_secret = dup_text(src->device_secret, &ok);
  dst->host = dup_text(src->host, &ok);
  if (!ok) mqtt_connect_config_release(dst);
  return ok;
}

void mqtt_connect_config_release(mqtt_connect_config* config) {
  char* secret = const_cast<char*>(config->device_secret);
  /* The secret must not linger in freed heap memory. */
  if (secret) explicit_bzero(secret, strlen(secret));
  HAL_Free(secret);
  HAL_Free(const_cast<char*>(config->product_id));
  HAL_Free(const_cast<char*>(config->device_name));
  HAL_Free(const_cast<char*>(config->host));
  // Zeroed so that the released config keeps no pointers to freed memory.
  memset(config, 0, sizeof *config);
}

static void free_record(mqtt_connection* c) {
  mqtt_connect_config_release(&c->config);
  mqtt_connect_params_clear(&c->params);
  // The record was built with placement new on HAL_Malloc memory, so it is destroyed by hand
  // before being freed.
  c->~mqtt_connection();
  HAL_Free(c);
}

mqtt_connection* mqtt_connection_alloc(const mqtt_connect_config* config, const mqtt_connection_callbacks* callbacks,
                                       void* user_data) {
  if (!mqtt_connect_config_check(config, SRC)) return nullptr;
  nb_message_loop* loop = nb_get_current_message_loop();
  if (!loop) {
    IOT_LOGE(SRC, "no message loop");
    return nullptr;
  }
  // A current message pump is required as well as a loop.
  if (!nb_get_current_message_pump()) {
    IOT_LOGE(SRC, "message pump not available");
    return nullptr;
  }
  void* mem = HAL_Malloc(sizeof(mqtt_connection));
  if (!mem) {
    IOT_LOGE(SRC, "out of memory");
    return nullptr;
  }
  // Zeroed before construction so that every field the constructor leaves alone starts at 0.
  memset(mem, 0, sizeof(mqtt_connection));
  auto* c = new (mem) mqtt_connection();
  // The one reference belongs to the caller.
  c->refs = 1;
  if (!mqtt_connect_config_copy(&c->config, config)) {
    IOT_LOGE(SRC, "device info copy failed");
    free_record(c);
    return nullptr;
  }
  // 0 selects the default for the port, request time-out and reconnect base.
  // max_reconnect_attempts and the keep-alive interval are taken as given.
  c->port = config->port ? config->port : MQTT_DEFAULT_PORT;
  c->request_timeout_ms = config->request_timeout_ms ? config->request_timeout_ms : MQTT_DEFAULT_REQUEST_TIMEOUT_MS;
  c->auto_reconnect = config->auto_reconnect != 0;
  c->reconnect_base_ms = config->reconnect_base_delay_ms ? config->reconnect_base_delay_ms
                                                         : MQTT_DEFAULT_RECONNECT_BASE_MS;
  c->max_reconnect_attempts = config->max_reconnect_attempts;
  c->keepalive_enabled = config->keepalive_enabled != 0;
  c->keepalive_interval_ms = config->keepalive_interval_ms;
  c->on_state = callbacks ? callbacks->on_state : nullptr;
  c->state_user_data = user_data;
  c->loop = loop;
  c->next_packet_id = 1;
  c->subscriptions = mqtt_subscription_alloc();
  if (!c->subscriptions) {
    IOT_LOGE(SRC, "subscription alloc failed");
    free_record(c);
    return nullptr;
  }
  c->pending = mqtt_pending_request_alloc();
  if (!c->pending) {
    IOT_LOGE(SRC, "pending request alloc failed");
    mqtt_subscription_free(c->subscriptions);
    free_record(c);
    return nullptr;
  }
  // The transport receives c as user data without a reference of its own.
  mqtt_transport_callbacks cbs{on_transport_connected, on_connack, on_publish, on_puback,
                               on_suback, on_unsuback, on_pingresp, on_transport_error};
  c->transport = mqtt_transport_alloc(&cbs, c);
  if (!c->transport || !mqtt_transport_init(c->transport)) {
    IOT_LOGE(SRC, "transport alloc failed");
    mqtt_transport_unref(c->transport);
    mqtt_pending_request_free(c->pending);
    mqtt_subscription_free(c->subscriptions);
    free_record(c);
    return nullptr;
  }
  // Set last, so a failed alloc frees the record without running uninit.
  c->inited = true;
  return c;
}

mqtt_connection* mqtt_connection_ref(mqtt_connection* c) {
  if (c) HAL_AtomicIncLong(&c->refs);
  return c;
}

void mqtt_connection_unref(mqtt_connection* c) {
  // Only the call that drops the count to 0 goes on.
  if (!c || HAL_AtomicDecLong(&c->refs) != 0) return;
  if (c->inited) {
    mqtt_connection_ref(c);  // uninit may take and drop references of its own
    mqtt_connection_uninit(c);
    // The count here is 1, counting unref's own reference from 0 and uninit's balanced pair. It is
    // set back to 0 without a second teardown.
    c->refs = 0;
  }
  free_record(c);
}

// All setup happens in alloc; this only reports whether it succeeded.
bool mqtt_connection_init(mqtt_connection* c) { return c && c->inited; }

void mqtt_connection_uninit(mqtt_connection* c) {
  if (!c || !c->inited) return;
  mqtt_connection_ref(c);
  mqtt_request* request = c->connect_request;
  c->connect_request = nullptr;
  // The connect request is answered with -4 before the disconnect, which would otherwise answer it
  // with "disconnected".
  answer(request, -4, "connection destroyed");
  mqtt_connection_disconnect(c);
  // Cleared after the disconnect, which requires it, and before the tables are freed, so later
  // operations are refused.
  c->inited = false;
  mqtt_pending_request_free(c->pending);
  c->pending = nullptr;
  mqtt_subscription_free(c->subscriptions);
  c->subscriptions = nullptr;
  mqtt_transport_uninit(c->transport);
  mqtt_transport_unref(c->transport);
  c->transport = nullptr;
  // Dropping the extra reference must not re-enter the teardown.
  HAL_AtomicDecLong(&c->refs);
}

int mqtt_connection_get_state(const mqtt_connection* c) {
  return c ? c->state.load(std::memory_order_relaxed) : MQTT_STATE_DISCONNECTED;
}

/* ---- operations ---- */

int mqtt_connection_connect(mqtt_connection* c, mqtt_request* request) {
  // An uninitialised connection still answers the request (-4) but returns -110.
  if (!c || !c->inited) {
    IOT_LOGW(SRC, "connect skipped: connection not inited");
    answer(request, -4, "connection not inited");
    return -110;
  }
  int state = mqtt_connection_get_state(c);
  // Both a connect in progress and a live session return -103.
  if (state == MQTT_STATE_CONNECTING || state == MQTT_STATE_CONNECTED) {
    IOT_LOGW(SRC, "already connecting");
    answer(request, -103, "already connected");
    return -103;
  }
  // A user connect may take over a reconnect only while it waits for its task, and then restarts
  // the back-off. With an attempt in flight it gets -101.
  if (state == MQTT_STATE_RECONNECTING && request) {
    if (!c->reconnect_task) {
      IOT_LOGW(SRC, "reconnect in progress");
      answer(request, -101, "reconnect in progress");
      return -101;
    }
    cancel_task(c, &c->reconnect_task);
    c->reconnect_attempts = 0;
    c->backoff_base_ms = 0;
  }
  mqtt_connection_ref(c);
  c->connect_request = request;
  // A request makes this a user connect and null a reconnect attempt. Notification happens only on
  // a change, so repeated retries stay quiet.
  int next = request ? MQTT_STATE_CONNECTING : MQTT_STATE_RECONNECTING;
  if (next != state) set_state(c, next, 0, request ? "connecting" : "reconnecting", true);
  // Ping bookkeeping and queued bytes of the previous link must not carry over.
  c->outstanding_pings = 0;
  c->last_activity = 0;
  mqtt_transport_clear_sending_queue(c->transport);
  cancel_task(c, &c->connect_timeout_task);

  int ret = mqtt_build_connect_params(c->config.product_id, c->config.device_name, c->config.device_secret,
                                      c->config.host ? c->config.host : "", c->port, &c->params);
  if (ret != 0) {
    IOT_LOGE(SRC, "prepare params failed (%d)", ret);
    complete_connect(c, ret, "invalid auth params");
  } else {
    mqtt_transport_connect_params tp{c->params.host, c->params.port, c->params.psk, c->params.psk_length,
                                     c->params.client_id, strlen(c->params.client_id)};
    // The timeout task is posted first: the transport may report its outcome
    // from inside the connect call, and that outcome must find it to cancel it.
    if (c->request_timeout_ms)
      c->connect_timeout_task = nb_message_loop_post_delayed_task(c->loop, on_connect_timeout, mqtt_connection_ref(c),
                                                                  unref_task_data, c->request_timeout_ms);
    ret = mqtt_transport_connect(c->transport, &tp);
    // 0 and -100 both mean the connect is under way; its outcome comes from the transport
    // callbacks or the time-out.
    if (ret == 0 || ret == -100) {
      ret = -100;
    } else {
      IOT_LOGE(SRC, "transport connect failed (%d)", ret);
      complete_connect(c, ret, "transport connect failed");
    }
  }
  mqtt_connection_unref(c);
  return ret;
}

void mqtt_connection_disconnect(mqtt_connection* c) {
  if (!c || !c->inited) {
    IOT_LOGW(SRC, "disconnect skipped: connection not inited");
    return;
  }
  mqtt_connection_ref(c);
  int previous = mqtt_connection_get_state(c);
  if (previous == MQTT_STATE_CONNECTED) IOT_LOGI(SRC, "disconnecting");
  mqtt_request* request = c->connect_request;
  c->connect_request = nullptr;
  // Every task is cancelled and the back-off is reset, so nothing retries after an explicit
  // disconnect.
  stop_keepalive_timer(c);
  cancel_task(c, &c->connect_timeout_task);
  cancel_task(c, &c->reconnect_task);
  c->reconnect_attempts = 0;
  c->backoff_base_ms = 0;
  c->connected_at = 0;
  // Disconnected before the DISCONNECT goes out: a failing write reports the
  // loss from inside the send call, and in state 0 that report schedules no
  // reconnect.
  c->state.store(MQTT_STATE_DISCONNECTED, std::memory_order_relaxed);
  // DISCONNECT is sent only while a session and its link are both up.
  if (previous == MQTT_STATE_CONNECTED && mqtt_transport_is_connected(c->transport))
    mqtt_transport_send_disconnect_packet(c->transport);
  mqtt_transport_clear_sending_queue(c->transport);
  mqtt_transport_disconnect(c->transport);
  mqtt_connect_params_clear(&c->params);
  // The connect request gets -4, and pending acknowledgements get -151.
  answer(request, -4, "disconnected");
  mqtt_pending_request_abort_all(c->pending, -151, "disconnected");
  c->outstanding_pings = 0;
  c->last_activity = 0;
  // Notified only on a change, so a second disconnect is silent.
  if (previous != MQTT_STATE_DISCONNECTED) set_state(c, MQTT_STATE_DISCONNECTED, -151, "disconnected", true);
  mqtt_connection_unref(c);
}

int mqtt_connection_subscribe(mqtt_connection* c, mqtt_request* r) {
  if (!c || !c->inited) {
    IOT_LOGW(SRC, "subscribe skipped: connection not inited");
    return -110;
  }
  if (r->qos > 1) {
    IOT_LOGE(SRC, "unsupported qos=%d, topic=%s", static_cast<int>(r->qos), r->topic);
    return -114;
  }
  if (!r->topic[0]) {
    IOT_LOGE(SRC, "empty topic");
    return -104;
  }
  // Offline, the topic is only recorded. No pending entry exists, so the result callback never
  // runs; the replay after the next connect sends it.
  if (mqtt_connection_get_state(c) != MQTT_STATE_CONNECTED) {
    if (!mqtt_subscription_add(c->subscriptions, r->topic, r->qos, r->message_callback, r->message_user_data)) {
      IOT_LOGE(SRC, "subscribe queue failed: topic=%s", r->topic);
      return -113;
    }
    IOT_LOGI(SRC, "subscribe queued: topic=%s", r->topic);
    return 0;
  }
  uint16_t id = next_packet_id(c);
  if (!id) {
    IOT_LOGE(SRC, "no available packet id");
    return -112;
  }
  if (!mqtt_pending_request_add(c->pending, MQTT_PENDING_SUBSCRIBE, id, r->request_id, r->topic, r->callback,
                                r->user_data)) {
    IOT_LOGE(SRC, "pending request full");
    return -112;
  }
  // Rearmed so that the timer covers the new entry's deadline.
  rearm_keepalive_timer(c);
  mqtt_subscribe_info_t info{r->topic, static_cast<int>(r->qos), id};
  int ret = mqtt_transport_send_subscribe_packet(c->transport, &info);
  if (ret != 0) {
    IOT_LOGE(SRC, "send failed (%d)", ret);
    // On a send failure the entry is dropped so that it cannot time out later.
    mqtt_pending_request_remove(c->pending, MQTT_PENDING_SUBSCRIBE, id);
    return ret;
  }
  // Kept even when the write failed meanwhile: the replay after the reconnect sends it again.
  if (c->subscriptions &&
      !mqtt_subscription_add(c->subscriptions, r->topic, r->qos, r->message_callback, r->message_user_data))
    IOT_LOGE(SRC, "subscribe queue failed: topic=%s", r->topic);
  else if (mqtt_connection_get_state(c) == MQTT_STATE_CONNECTED)
    mqtt_subscription_mark_sent(c->subscriptions, r->topic);  // a replay still running must not send it twice
  return 0;
}

int mqtt_connection_unsubscribe(mqtt_connection* c, mqtt_request* r) {
  if (!c || !c->inited) {
    IOT_LOGW(SRC, "unsubscribe skipped: connection not inited");
    return -110;
  }
  // Offline, the topic is dropped locally and reported unsubscribed at once.
  if (mqtt_connection_get_state(c) != MQTT_STATE_CONNECTED) {
    mqtt_subscription_remove(c->subscriptions, r->topic);
    mqtt_notify_request_result(r->request_id, 0, "unsubscribed", r->callback, r->user_data);
    IOT_LOGI(SRC, "unsubscribe local: topic=%s", r->topic);
    return 0;
  }
  uint16_t id = next_packet_id(c);
  if (!id) {
    IOT_LOGE(SRC, "no available packet id");
    return -112;
  }
  if (!mqtt_pending_request_add(c->pending, MQTT_PENDING_UNSUBSCRIBE, id, r->request_id, r->topic, r->callback,
                                r->user_data)) {
    IOT_LOGE(SRC, "pending request full");
    return -112;
  }
  rearm_keepalive_timer(c);
  mqtt_unsubscribe_info_t info{r->topic, id};
  int ret = mqtt_transport_send_unsubscribe_packet(c->transport, &info);
  if (ret != 0) {
    IOT_LOGE(SRC, "send failed (%d)", ret);
    mqtt_pending_request_remove(c->pending, MQTT_PENDING_UNSUBSCRIBE, id);
    return ret;
  }
  // on_unsuback removes the subscription only while this note is still present.
  mqtt_subscription_mark_unsubscribing(c->subscriptions, r->topic);
  return 0;
}

int mqtt_connection_publish(mqtt_connection* c, mqtt_request* r) {
  if (!c || !c->inited) {
    IOT_LOGW(SRC, "publish skipped: connection not inited");
    return -110;
  }
  if (mqtt_connection_get_state(c) != MQTT_STATE_CONNECTED) {
    IOT_LOGW(SRC, "not connected, topic=%s", r->topic);
    return -110;
  }
  // The rate slot is taken before the QoS check and the send.
  if (!mqtt_rate_limit_take(&c->publish_count, &c->rate_window_start, HAL_GetTicksTimeMs())) {
    IOT_LOGW(SRC, "publish rate limited: %u/%u in %ums, topic=%s", c->publish_count, MQTT_PUBLISH_RATE_LIMIT,
             MQTT_PUBLISH_RATE_WINDOW_MS, r->topic);
    return -101;
  }
  if (r->qos > 1) {
    IOT_LOGE(SRC, "unsupported qos=%d, topic=%s", static_cast<int>(r->qos), r->topic);
    return -114;
  }
  mqtt_publish_info_t info{};
  info.topic = r->topic;
  // A request without a payload publishes an empty message.
  info.payload = r->payload ? nb_buffer2_data(r->payload) : nullptr;
  info.payload_length = r->payload ? nb_buffer2_size(r->payload) : 0;
  info.qos = static_cast<int>(r->qos);
  info.retain = static_cast<uint8_t>(r->retain);
  // QoS 0 has no acknowledgement, so the result is reported right after the send.
  if (r->qos == 0) {
    int ret = mqtt_transport_send_publish_packet(c->transport, &info);
    // A write that failed reported the loss from inside the send call.
    if (ret == 0 && mqtt_connection_get_state(c) != MQTT_STATE_CONNECTED) ret = c->loss_error ? c->loss_error : -151;
    if (ret != 0) {
      IOT_LOGE(SRC, "send failed (%d)", ret);
      return ret;
    }
    mqtt_notify_request_result(r->request_id, 0, "published", r->callback, r->user_data);
    return 0;
  }
  // QoS 1 is settled by PUBACK, the time-out or an abort.
  uint16_t id = next_packet_id(c);
  if (!id) {
    IOT_LOGE(SRC, "no available packet id");
    return -112;
  }
  if (!mqtt_pending_request_add(c->pending, MQTT_PENDING_PUBLISH, id, r->request_id, r->topic, r->callback,
                                r->user_data)) {
    IOT_LOGE(SRC, "pending request full");
    return -112;
  }
  rearm_keepalive_timer(c);
  info.packet_id = id;
  int ret = mqtt_transport_send_publish_packet(c->transport, &info);
  if (ret != 0) {
    IOT_LOGE(SRC, "send failed (%d)", ret);
    mqtt_pending_request_remove(c->pending, MQTT_PENDING_PUBLISH, id);
    return ret;
  }
  return 0;
}
