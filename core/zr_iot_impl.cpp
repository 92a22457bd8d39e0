/*
 * Owns the SDK core's MQTT session through one zr_iot_impl, which the init task makes the process
 * instance and which holds the login identity, the current mqtt_client, the state observers and
 * the registered down topics. zr_iot_login and zr_iot_logout copy their arguments and post tasks
 * to the loop, where zr_iot_impl_login stores the identity and _connect builds a client and starts
 * its connect. _on_connect_result then either subscribes the down topics and reports success, or
 * passes to _handle_connect_failure, which tears the client down and schedules _do_login_retry
 * with a doubling delay. Each pending connect result and retry task holds a reference, so the impl
 * outlives them. The publish, subscribe and observer functions act on g_instance and refuse
 * callers off the loop thread.
 */
#include "core/zr_iot_impl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/iot_config.h"
#include "core/iot_logger.h"
#include "core/mqtt_client.h"
#include "core/server_config.h"
#include "core/zr_iot.h"
#include "nb_message_loop.h"
#include "nb_thread.h"
#include "nb_util.h"
#include "telemetry/iot_data_report.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_impl";

/* Erases a secret before its memory goes back to the heap. */
void wipe(std::string& s) {
  // clear alone does not overwrite the characters, so they are zeroed first.
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

// One state observer and its user pointer; slots 0 to observer_count - 1 are live and kept packed.
struct observer_slot {
  zr_iot_mqtt_state_observer_t proc;
  void* user;
};

/* A registered down topic (see zr_iot_core_add_down_topic). */
struct down_topic {
  // Never 0: taken from last_down_topic_id + 1, skipping 0 on wrap; it is also the tag of both
  // subscription callbacks.
  uint32_t id;
  // Holds exactly two "%s" (product id, then device id), checked by zr_iot_core_add_down_topic.
  std::string format;
  int qos;
  mqtt_message_cb handler;
  mqtt_request_cb on_subscribed;
  void* user;
  /* The topic as subscribed on the current client ("" when not), the request
   * id of that SUBSCRIBE, and whether its SUBACK came. */
  char topic[MQTT_TOPIC_SIZE];
  uint32_t request_id;
  bool acked;
};

/* Writes format with its two "%s" replaced by a and b into out; false (out
 * empty) for any other format or a result that does not fit. A format with
 * another conversion must never reach a printf-style call. */
bool format_device_topic(const char* format, const char* a, const char* b, char* out, size_t size) {
  // With no room even for a terminator there is nothing to write.
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!format || !a || !b) return false;
  const char* args[2] = {a, b};
  size_t n = 0;
  int used = 0;
  bool ok = true;
  for (const char* p = format; ok && *p; ++p) {
    const char* piece = p;
    size_t length = 1;
    if (*p == '%') {
      // Only "%s" is accepted, at most twice; "%d", a third "%s" or a trailing "%" (p[1] is the
      // terminator) fails.
      ok = p[1] == 's' && used < 2;
      if (!ok) break;
      piece = args[used++];
      length = strlen(piece);
      ++p;
    }
    // Keeps one byte for the terminator: with size 8 and n 5, only pieces of up to 2 characters
    // still fit.
    ok = length < size - n;
    if (ok) {
      memcpy(out + n, piece, length);
      n += length;
    }
  }
  // Fewer than two "%s" fails as well, so a format like "a/%s" is refused after the walk.
  ok = ok && used == 2;
  // On failure out is reset to empty rather than left holding a partial topic.
  out[ok ? n : 0] = '\0';
  return ok;
}

}  // namespace

struct zr_iot_impl {
  // 1 for the creator; each pending connect result and each queued retry task holds one more, and
  // the last unref deletes.
  volatile int32_t refs = 1;
  // Non-null from _connect until teardown_client; while set, a new login is refused as already
  // connected, even when the connect result is still pending.
  mqtt_client* client = nullptr;
  bool has_storage_path = false;
  std::string storage_path;
  zr_iot_event_callback_t event_callback = nullptr;

  /* Identity of the last login; has_ids is false before login and after logout. */
  bool has_ids = false;
  std::string product_id;
  std::string device_id;
  std::string secret;

  /* Non-null exactly while a login is pending. */
  zr_iot_login_callback_t login_callback = nullptr;
  uint64_t login_start_ms = 0;
  // Retries made for the pending login; capped at ZR_IOT_LOGIN_MAX_RETRIES and choosing the next
  // delay of 1000 << index ms.
  uint8_t retry_index = 0;
  // Id of the queued delayed retry, 0 when none.
  uint32_t retry_task_id = 0;
  /* Request id of the connect attempt whose result the login waits for; the
   * results of discarded clients carry other ids and are ignored. */
  uint32_t connect_request_id = 0;
  // Non-zero only around teardown_client in _handle_connect_failure, so a failure result delivered
  // during that teardown cannot schedule a second retry.
  uint8_t tearing_down = 0;

  observer_slot observers[ZR_IOT_MAX_MQTT_STATE_OBSERVERS] = {};
  int observer_count = 0;

  // Pointers to elements are valid only until the next push_back or erase.
  std::vector<down_topic> down_topics;
  uint32_t last_down_topic_id = 0;

  // The secret is zeroed before the impl's memory is freed.
  ~zr_iot_impl() { wipe(secret); }
};

namespace {

/* Process state, loop thread only. */
zr_iot_impl* g_instance = nullptr;

// Free procedure of retry tasks: releases the task's reference whether the task ran, was cancelled
// or was dropped.
void unref_task_data(void* p) { zr_iot_impl_unref(static_cast<zr_iot_impl*>(p)); }

/* Disconnects, tears down and releases the current client, in that order.
 * Its subscriptions go with it; the next login makes them again. */
void teardown_client(zr_iot_impl* impl) {
  mqtt_client* c = impl->client;
  if (!c) return;
  impl->client = nullptr;
  // With the id reset, no later result of this client can match the pending attempt.
  impl->connect_request_id = 0;
  // Each registration is marked unsubscribed so that subscribe_down_topics makes it again on the
  // next connect.
  for (down_topic& d : impl->down_topics) {
    d.topic[0] = '\0';
    d.request_id = 0;
    d.acked = false;
  }
  mqtt_client_disconnect(c);
  mqtt_client_uninit(c);
  mqtt_client_unref(c);
}

void cancel_retry_task(zr_iot_impl* impl) {
  if (impl->retry_task_id == 0) return;
  /* The task's free_fn releases the reference it held. */
  nb_message_loop_cancel_task(zr_iot_core_get_message_loop(), impl->retry_task_id);
  // Reset so later cancels do nothing and a new retry can be recorded.
  impl->retry_task_id = 0;
}

void publish_device_ability(zr_iot_impl* impl) {
  uint64_t ability = iot_config_get_sys_device_ability();
  // An ability of 0 means nothing is reported.
  if (ability == 0) return;
  if (!impl->has_ids || impl->product_id.empty() || impl->device_id.empty()) {
    IOT_LOGW(kSrc, "publish sys_device_ability: product/device id unavailable");
    return;
  }
  unsigned long long now = nb_get_timestamp_ms();
  char payload[256];
  // With ability 5 the params are {"_sys_device_ability":5}; the client token and timestamp carry
  // the same millisecond value, so each report's token differs.
  int n = snprintf(payload, sizeof payload,
                   "{\"method\":\"report\",\"clientToken\":\"sys-device-ability-%llu\",\"timestamp\":%llu,"
                   "\"params\":{\"_sys_device_ability\":%llu}}",
                   now, now, (unsigned long long)ability);
  // A negative result or one at least the buffer size means the text was cut; nothing is sent
  // then.
  if (n < 0 || (size_t)n >= sizeof payload) {
    IOT_LOGE(kSrc, "build sys_device_ability report json failed");
    return;
  }
  std::string topic = "$thing/up/property/" + impl->product_id + "/" + impl->device_id;
  // qos 1 without a result callback; this runs on the loop, so zr_iot_core_publish accepts it.
  zr_iot_core_publish(topic.c_str(), payload, (size_t)n, 1, nullptr, nullptr);
}

/* Ends the pending login: the callback is taken first, so whatever happens
 * while the client is torn down cannot finish the login a second time. */
void _notify_login_result(zr_iot_impl* impl, int code, const char* message) {
  zr_iot_login_callback_t cb = impl->login_callback;
  impl->login_callback = nullptr;
  // Only a failure tears the client down; on success it stays as the session.
  if (code != 0) {
    IOT_LOG_EVENT(kSrc, IOT_LOG_LEVEL_INFO, 4, code, 0, "login result|code=%d|message=%s", code, message);
    teardown_client(impl);
  }
  impl->login_start_ms = 0;
  impl->retry_index = 0;
  if (cb) cb(code, message);
  // Sent after the application's callback; a logout from inside that callback leaves has_ids
  // false, so the report is skipped with a warning.
  if (code == 0) publish_device_ability(impl);
}

void _on_mqtt_state(int state, int error, const char* message, void* user) {
  auto* impl = static_cast<zr_iot_impl*>(user);
  /* A copy, so an observer that removes itself does not shift the walk. */
  observer_slot slots[ZR_IOT_MAX_MQTT_STATE_OBSERVERS];
  // Count and slots are taken before any observer runs, so removals during the walk change
  // neither.
  int count = impl->observer_count;
  memcpy(slots, impl->observers, sizeof slots);
  for (int i = 0; i < count; ++i) slots[i].proc(state, slots[i].user);

  if (!impl->event_callback) return;
  // State 3 becomes event 0 (online), 2 becomes 2 (reconnecting), 0 becomes 1 (offline); any other
  // state reaches the observers only.
  switch (state) {
    case 3:
      IOT_LOGI(kSrc, "device online");
      impl->event_callback(0, nullptr);
      break;
    case 2:
      IOT_LOGI(kSrc, "device reconnecting");
      impl->event_callback(2, nullptr);
      break;
    case 0:
      IOT_LOGW(kSrc, "device offline|error_code=%d|error_message=%s", error, message ? message : "");
      impl->event_callback(1, nullptr);
      break;
    default:
      break;
  }
}

void _on_connect_result(uint32_t request_id, int code, const char* message, void* user);

/* ---- down topics ---- */

down_topic* find_down_topic(zr_iot_impl* impl, uint32_t id) {
  // Id 0 is never registered, and a null instance (after deinit) finds nothing.
  if (!impl || id == 0) return nullptr;
  for (down_topic& d : impl->down_topics)
    if (d.id == id) return &d;
  return nullptr;
}

/* The subscriptions carry the registration id, not the module's pointer, so a
 * message or result that arrives after the module left finds nothing. */
void* down_topic_tag(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint32_t down_topic_id(void* tag) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tag)); }

void _on_down_topic_message(const char* topic, const uint8_t* payload, size_t length, int qos, void* tag) {
  // A message for a removed registration finds nothing and is dropped.
  down_topic* d = find_down_topic(g_instance, down_topic_id(tag));
  if (d && d->handler) d->handler(topic, payload, length, qos, d->user);
}

void _on_down_topic_subscribed(uint32_t request_id, int error, const char* message, void* tag) {
  down_topic* d = find_down_topic(g_instance, down_topic_id(tag));
  /* Results of an earlier client's SUBSCRIBE are not this login's. */
  if (!d || d->request_id != request_id) return;
  // acked reflects only the SUBACK of the current subscription.
  d->acked = error == 0;
  if (d->on_subscribed) d->on_subscribed(request_id, error, message, d->user);
}

// Builds the topic from the current ids and subscribes with the registration id as tag; on any
// failure topic stays empty, so the next successful connect tries again.
void subscribe_down_topic(zr_iot_impl* impl, down_topic* d) {
  char topic[MQTT_TOPIC_SIZE];
  if (!format_device_topic(d->format.c_str(), impl->product_id.c_str(), impl->device_id.c_str(), topic,
                           sizeof topic)) {
    IOT_LOGE(kSrc, "down topic does not fit|format=%s", d->format.c_str());
    return;
  }
  void* tag = down_topic_tag(d->id);
  uint32_t id = mqtt_client_subscribe(impl->client, topic, static_cast<unsigned>(d->qos), _on_down_topic_message, tag,
                                      _on_down_topic_subscribed, tag);
  if (id == 0) {
    IOT_LOGE(kSrc, "subscribe down topic failed|topic=%s", topic);
    return;
  }
  // The buffer was terminated by format_device_topic, so the whole array is copied.
  memcpy(d->topic, topic, sizeof topic);
  d->request_id = id;
  d->acked = false;
}

/* Subscribes every registration not subscribed on the current client. */
void subscribe_down_topics(zr_iot_impl* impl) {
  // Called on connect success; registrations that already have a topic are skipped.
  for (down_topic& d : impl->down_topics)
    if (!d.topic[0]) subscribe_down_topic(impl, &d);
}

/* Creates a client for the stored identity and starts its connect. 0 when
 * started; -113 when the client could not be created; -1 when the connect
 * could not be posted (the client is gone again). */
int _connect(zr_iot_impl* impl) {
  mqtt_connect_config config{};
  config.product_id = impl->product_id.c_str();
  config.device_name = impl->device_id.c_str();
  config.device_secret = impl->secret.c_str();
  config.host = nullptr;
  /* The deployment's broker port (8883 unless overridden). */
  config.port = iot_config_get_mqtt_port();
  config.request_timeout_ms = 0;
  config.auto_reconnect = 1;
  config.reconnect_base_delay_ms = 0;
  config.max_reconnect_attempts = 0;
  config.keepalive_enabled = 1;
  config.keepalive_interval_ms = iot_config_get_mqtt_keepalive_interval_ms();
  mqtt_client_callbacks callbacks{_on_mqtt_state};

  // impl is the user of the state callback; no reference is taken for that.
  mqtt_client* c = mqtt_client_alloc(&config, &callbacks, impl);
  if (!c || !mqtt_client_init(c)) {
    IOT_LOGE(kSrc, "mqtt_client init failed");
    mqtt_client_unref(c);
    return -113;
  }
  impl->client = c;
  // This reference belongs to the connect result and is released at the end of _on_connect_result.
  zr_iot_impl_ref(impl);
  uint32_t id = mqtt_client_connect(c, _on_connect_result, impl);
  // A zero id means the connect was not posted: the reference taken for its result is given back
  // here and the client is discarded.
  if (id == 0) {
    zr_iot_impl_unref(impl);
    IOT_LOGE(kSrc, "post mqtt_client_connect failed");
    teardown_client(impl);
    return -1;
  }
  // Only results carrying this id count for the pending login.
  impl->connect_request_id = id;
  return 0;
}

void _do_login_retry(void* p) {
  auto* impl = static_cast<zr_iot_impl*>(p);
  // Cleared first: the task is running, so a later cancel must not target it.
  impl->retry_task_id = 0;
  // No pending login left, so there is nothing to retry.
  if (!impl->login_callback) return;
  // Raised before the attempt, so the next failure's delay doubles: index 0 waits 1000 ms, 1 waits
  // 2000 ms, 2 waits 4000 ms.
  ++impl->retry_index;
  IOT_LOGI(kSrc, "login retrying|retry_index=%u/%u", (unsigned)impl->retry_index, ZR_IOT_LOGIN_MAX_RETRIES);
  int rc = _connect(impl);
  if (rc == -113) {
    _notify_login_result(impl, -2, "mqtt_client_alloc failed on retry");
  } else if (rc != 0) {
    _notify_login_result(impl, -8, "mqtt_client_connect failed on retry");
  }
}

void _handle_connect_failure(zr_iot_impl* impl, int code, const char* message) {
  unsigned index = impl->retry_index;
  // Errors listed by zr_iot_impl_is_retriable end the login at once, through the mapped code.
  if (!zr_iot_impl_is_retriable(code)) {
    IOT_LOGE(kSrc, "login non-retriable error, give up immediately|retry_index=%u", index);
    _notify_login_result(impl, zr_iot_impl_map_login_error(code), message);
    return;
  }
  if (index >= ZR_IOT_LOGIN_MAX_RETRIES) {
    IOT_LOGE(kSrc, "login retries exhausted|retry_index=%u/%u, give up", index, ZR_IOT_LOGIN_MAX_RETRIES);
    _notify_login_result(impl, zr_iot_impl_map_login_error(code), message);
    return;
  }
  // Shift by the current index: after the first failure (index 0) the retry comes after 1000 ms.
  uint32_t delay = 1000u << index;
  IOT_LOGI(kSrc, "login retry scheduled|retry_index=%u/%u|delay=%ums", index, ZR_IOT_LOGIN_MAX_RETRIES,
           (unsigned)delay);
  // Results delivered while this client is torn down are ignored by _on_connect_result.
  impl->tearing_down = 1;
  teardown_client(impl);
  impl->tearing_down = 0;

  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) {
    IOT_LOGE(kSrc, "no message loop, give up retry");
    _notify_login_result(impl, zr_iot_impl_map_login_error(code), message);
    return;
  }
  // The retry task's reference, released by unref_task_data.
  zr_iot_impl_ref(impl);
  /* On failure the loop has already released that reference through free_fn. */
  uint32_t id = nb_message_loop_post_delayed_task(loop, _do_login_retry, impl, unref_task_data, (int64_t)delay);
  if (id == 0) {
    IOT_LOGE(kSrc, "post login retry task failed|retry_index=%u", index);
    _notify_login_result(impl, -8, "post retry task failed");
    return;
  }
  // Kept so logout, a new login or uninit can cancel the retry.
  impl->retry_task_id = id;
}

// Receives every connect attempt's result; the final unref balances the reference taken in
// _connect, also when no login is pending.
void _on_connect_result(uint32_t request_id, int code, const char* message, void* user) {
  auto* impl = static_cast<zr_iot_impl*>(user);
  if (!message) message = "";
  if (impl->login_callback) {
    // A success of another attempt's client is ignored; only the current request id ends the
    // login.
    if (code == 0 && request_id == impl->connect_request_id) {
      subscribe_down_topics(impl);
      server_config_update_server_config();
      uint32_t cost = 0;
      if (impl->login_start_ms != 0) {
        uint64_t now = nb_get_timestamp_ms();
        // A clock that went back yields cost 0 rather than a wrapped value.
        cost = now > impl->login_start_ms ? (uint32_t)(now - impl->login_start_ms) : 0;
        iot_data_report_record_int("iot_login_cost_time", DATA_REPORT_KIND_HISTOGRAM, cost, nullptr);
        impl->login_start_ms = 0;
      }
      iot_data_report_record_int("iot_login_success", DATA_REPORT_KIND_SUM, 1, nullptr);
      IOT_LOG_EVENT(kSrc, IOT_LOG_LEVEL_INFO, 4, 0, cost,
                    "mqtt connect success|cost_time=%u|product_id=%s|device_id=%s|retry_index=%u", (unsigned)cost,
                    impl->product_id.c_str(), impl->device_id.c_str(), (unsigned)impl->retry_index);
      _notify_login_result(impl, 0, message);
    } else if (code != 0) {
      IOT_LOGW(kSrc, "mqtt connect failed|retry_index=%u/%u|error_code=%d|error_message=%s",
               (unsigned)impl->retry_index, ZR_IOT_LOGIN_MAX_RETRIES, code, message);
      /* Results of a client being discarded, or of an earlier client, are not this attempt's. */
      if (!impl->tearing_down && request_id == impl->connect_request_id) _handle_connect_failure(impl, code, message);
    }
  }
  zr_iot_impl_unref(impl);
}

}  // namespace

/* ---- core object ---- */

zr_iot_impl* zr_iot_impl_alloc(const char* storage_path, zr_iot_event_callback_t event_callback) {
  // nothrow so an allocation failure returns null instead of throwing.
  auto* impl = new (std::nothrow) zr_iot_impl;
  if (!impl) return nullptr;
  try {
    if (storage_path) impl->storage_path = storage_path;
  } catch (...) {
    delete impl;
    return nullptr;
  }
  // Set after the copy, so has_storage_path is true only when storage_path holds the given text.
  impl->has_storage_path = storage_path != nullptr;
  impl->event_callback = event_callback;
  return impl;
}

// Only checks that allocation succeeded.
bool zr_iot_impl_init(zr_iot_impl* impl) { return impl != nullptr; }

void zr_iot_impl_uninit(zr_iot_impl* impl) {
  if (!impl) return;
  cancel_retry_task(impl);
  if (impl->login_callback) {
    IOT_LOGW(kSrc, "login cancelled by deinit");
    zr_iot_login_callback_t cb = impl->login_callback;
    // Cleared before the teardown, so a result delivered during it finds no pending login; the
    // application hears -4 once.
    impl->login_callback = nullptr;
    IOT_LOG_EVENT(kSrc, IOT_LOG_LEVEL_INFO, 4, -4, 0, "login result|code=%d|message=%s", -4,
                  "deinit during login");
    teardown_client(impl);
    impl->login_start_ms = 0;
    impl->retry_index = 0;
    cb(-4, "deinit during login");
  } else {
    teardown_client(impl);
  }
  // Observers and down topics are dropped; modules must register again after a new init.
  impl->observer_count = 0;
  impl->down_topics.clear();
}

zr_iot_impl* zr_iot_impl_ref(zr_iot_impl* impl) {
  if (impl) HAL_AtomicIncLong(&impl->refs);
  return impl;
}

void zr_iot_impl_unref(zr_iot_impl* impl) {
  // Deletes when the decrement returns 0.
  if (impl && HAL_AtomicDecLong(&impl->refs) == 0) delete impl;
}

const char* zr_iot_impl_get_product_id(const zr_iot_impl* impl) {
  // Null before login and after a logout that cleared the ids.
  return impl && impl->has_ids ? impl->product_id.c_str() : nullptr;
}

const char* zr_iot_impl_get_device_id(const zr_iot_impl* impl) {
  return impl && impl->has_ids ? impl->device_id.c_str() : nullptr;
}

const char* zr_iot_impl_get_storage_path(const zr_iot_impl* impl) {
  return impl && impl->has_storage_path ? impl->storage_path.c_str() : nullptr;
}

// Returns the previous instance so a caller can detach and release it in one step, as deinit does
// with nullptr.
zr_iot_impl* zr_iot_impl_set_instance(zr_iot_impl* impl) {
  zr_iot_impl* previous = g_instance;
  g_instance = impl;
  return previous;
}

zr_iot_impl* zr_iot_impl_get_instance(void) { return g_instance; }

// Errors listed here end the login at once; any other code leads to a retry while retries remain.
bool zr_iot_impl_is_retriable(int connect_error) {
  switch (connect_error) {
    case -113: /* out of memory */
    case -112: /* a credential does not fit, or the receive buffer overflowed */
    case -104: /* invalid parameter */
    case -302: /* identifier rejected */
    case -301: /* unacceptable protocol */
      return false;
    default:
      return true;
  }
}

int zr_iot_impl_map_login_error(int connect_error) {
  // Examples: -303 stays -303, -113 becomes -2, -104 becomes -3, and -112 or -1 becomes -8.
  if (connect_error <= -301 && connect_error >= -305) return connect_error;
  if (connect_error == -113) return -2;
  if (connect_error == -104) return -3;
  return -8;
}

void zr_iot_impl_login(zr_iot_impl* impl, const char* product_id, const char* device_id, const char* secret,
                       zr_iot_login_callback_t callback) {
  IOT_LOGI(kSrc, "product_id=%s|device_id=%s", product_id, device_id);
  // Any existing client, even one whose connect result is pending, refuses the new login with -7.
  if (impl->client) {
    IOT_LOGW(kSrc, "already connected|product_id=%s|device_id=%s", product_id, device_id);
    callback(-7, "already connected");
    return;
  }
  iot_data_report_record_int("iot_login_count", DATA_REPORT_KIND_SUM, 1, nullptr);
  /* A login waiting for its retry (it has no client) gives way to this one;
   * its caller hears so once, before the identity changes. */
  cancel_retry_task(impl);
  if (impl->login_callback) {
    IOT_LOGW(kSrc, "login replaced by a new login");
    _notify_login_result(impl, -6, "replaced by a new login");
  }
  try {
    // Copies are made before any swap, so an allocation failure keeps the previous identity whole;
    // the old secret ends in key and is wiped.
    std::string pid(product_id), did(device_id), key(secret);
    impl->product_id.swap(pid);
    impl->device_id.swap(did);
    impl->secret.swap(key);
    wipe(key);
    impl->has_ids = true;
  } catch (...) {
    IOT_LOGE(kSrc, "dup device info failed");
    callback(-2, "out of memory");
    return;
  }
  /* Logs, metrics and the broker host follow the accepted login only. */
  iot_config_set_device_info(product_id, device_id);
  impl->login_callback = callback;
  impl->login_start_ms = nb_get_timestamp_ms();
  impl->retry_index = 0;

  // -113 maps to -2 and any other failure to -8; on success the result arrives through
  // _on_connect_result.
  int rc = _connect(impl);
  if (rc == -113) {
    _notify_login_result(impl, -2, "mqtt_client_alloc failed");
  } else if (rc != 0) {
    _notify_login_result(impl, -8, "post connect task failed");
  }
}

void zr_iot_impl_logout(zr_iot_impl* impl) {
  IOT_LOGI(kSrc, "product_id=%s|device_id=%s", impl->product_id.c_str(), impl->device_id.c_str());
  cancel_retry_task(impl);
  // A pending login ends with -6 first, which also tears its client down.
  if (impl->login_callback) {
    IOT_LOGW(kSrc, "login cancelled by logout");
    _notify_login_result(impl, -6, "logout during login");
  }
  // Ids are cleared only when a client still exists here, that is after a completed login; a
  // cancelled pending login keeps them.
  if (impl->client) {
    teardown_client(impl);
    impl->product_id.clear();
    impl->device_id.clear();
    wipe(impl->secret);
    impl->has_ids = false;
    IOT_LOG_EVENT(kSrc, IOT_LOG_LEVEL_INFO, 5, 0, 0, "zr_iot_impl_logout done");
  }
}

/* ---- MQTT face ---- */

namespace {

/* The MQTT face is the loop's alone; a call from another thread (an
 * application that did not post onto the loop) is refused with a log line
 * instead of racing the session. */
bool on_core_loop(const char* fn) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  // Compares the loop's thread id with the caller's; no loop means refusal.
  if (loop && nb_message_loop_thread_id(loop) == nb_thread_id()) return true;
  IOT_LOGW(kSrc, "%s refused|not on the iot loop thread", fn);
  return false;
}

}  // namespace

int zr_iot_core_mqtt_get_state(void) { return g_instance ? mqtt_client_get_state(g_instance->client) : 0; }

bool zr_iot_core_add_mqtt_state_observer(zr_iot_mqtt_state_observer_t proc, void* user) {
  if (!proc || !g_instance || !on_core_loop(__func__)) return false;
  // Full at ZR_IOT_MAX_MQTT_STATE_OBSERVERS; the new observer is not added.
  if (g_instance->observer_count >= ZR_IOT_MAX_MQTT_STATE_OBSERVERS) {
    IOT_LOGW(kSrc, "mqtt state observer full|max=%d", ZR_IOT_MAX_MQTT_STATE_OBSERVERS);
    return false;
  }
  g_instance->observers[g_instance->observer_count++] = observer_slot{proc, user};
  return true;
}

void zr_iot_core_remove_mqtt_state_observer(zr_iot_mqtt_state_observer_t proc, void* user) {
  if (!g_instance || !on_core_loop(__func__)) return;
  zr_iot_impl* impl = g_instance;
  for (int i = 0; i < impl->observer_count; ++i) {
    if (impl->observers[i].proc == proc && impl->observers[i].user == user) {
      // The last slot fills the hole and is then cleared, so order is not kept; _on_mqtt_state
      // walks a copy.
      impl->observers[i] = impl->observers[--impl->observer_count];
      impl->observers[impl->observer_count] = observer_slot{};
      return;
    }
  }
}

uint32_t zr_iot_core_subscribe(const char* topic, int qos, mqtt_message_cb handler, void* handler_user,
                               mqtt_request_cb callback, void* user) {
  // 0 when not logged in, without an instance or off the loop thread.
  if (!g_instance || !g_instance->client || !on_core_loop(__func__)) return 0;
  return mqtt_client_subscribe(g_instance->client, topic, static_cast<unsigned>(qos), handler, handler_user, callback, user);
}

uint32_t zr_iot_core_unsubscribe(const char* topic, mqtt_request_cb callback, void* user) {
  if (!g_instance || !g_instance->client || !on_core_loop(__func__)) return 0;
  return mqtt_client_unsubscribe(g_instance->client, topic, callback, user);
}

uint32_t zr_iot_core_add_down_topic(const char* format, int qos, mqtt_message_cb handler, mqtt_request_cb on_subscribed,
                                    void* user) {
  zr_iot_impl* impl = g_instance;
  char probe[MQTT_TOPIC_SIZE];
  // Formatting with empty ids checks that the format has exactly two "%s" and fits the topic
  // buffer; qos may be only 0 or 1.
  if (!impl || !handler || qos < 0 || qos > 1 || !format_device_topic(format, "", "", probe, sizeof probe)) {
    IOT_LOGE(kSrc, "add down topic: invalid args");
    return 0;
  }
  for (const down_topic& d : impl->down_topics) {
    // The same format may be registered once.
    if (d.format == format) {
      IOT_LOGE(kSrc, "down topic already registered|format=%s", format);
      return 0;
    }
  }
  uint32_t id = impl->last_down_topic_id + 1;
  if (id == 0) id = 1;
  try {
    // Starts unsubscribed: empty topic, request id 0, not acked.
    impl->down_topics.push_back(down_topic{id, format, qos, handler, on_subscribed, user, {0}, 0, false});
  } catch (...) {
    IOT_LOGE(kSrc, "add down topic: out of memory");
    return 0;
  }
  impl->last_down_topic_id = id;
  /* Logged in: subscribe now. A pending login subscribes it when it connects. */
  if (impl->client && !impl->login_callback) subscribe_down_topic(impl, &impl->down_topics.back());
  return id;
}

void zr_iot_core_remove_down_topic(uint32_t id) {
  zr_iot_impl* impl = g_instance;
  down_topic* d = find_down_topic(impl, id);
  if (!d) return;
  // Unsubscribes only when subscribed on the current client; the element is erased by its index in
  // the vector.
  if (d->topic[0] && impl->client) mqtt_client_unsubscribe(impl->client, d->topic, nullptr, nullptr);
  impl->down_topics.erase(impl->down_topics.begin() + (d - impl->down_topics.data()));
}

bool zr_iot_core_down_topic_subscribed(uint32_t id) {
  down_topic* d = find_down_topic(g_instance, id);
  return d && d->acked;
}

bool zr_iot_core_format_topic(const char* format, char* out, size_t size) {
  zr_iot_impl* impl = g_instance;
  // Without an identity out is emptied and false returned.
  if (!impl || !impl->has_ids) {
    if (out && size) out[0] = '\0';
    return false;
  }
  return format_device_topic(format, impl->product_id.c_str(), impl->device_id.c_str(), out, size);
}

uint32_t zr_iot_core_publish(const char* topic, const void* payload, size_t length, int qos,
                             mqtt_request_cb callback, void* user) {
  if (!g_instance || !g_instance->client || !on_core_loop(__func__)) return 0;
  // The fixed 0 is passed to mqtt_client_publish for every publish.
  return mqtt_client_publish(g_instance->client, topic, payload, length, static_cast<unsigned>(qos), 0,
                             callback, user);
}

/* ---- public entry functions ---- */

namespace {

const char* const kEntrySrc = "zr_iot";

struct login_args {
  std::string product_id;
  std::string device_id;
  std::string secret;
  zr_iot_login_callback_t callback;
  // The secret copy is zeroed when the task's data is freed.
  ~login_args() { wipe(secret); }
};

void delete_login_args(void* p) { delete static_cast<login_args*>(p); }

void _do_login(void* p) {
  auto* args = static_cast<login_args*>(p);
  zr_iot_impl* impl = g_instance;
  // No instance (init failed or deinit ran): the login ends with -4.
  if (!impl) {
    args->callback(-4, "not initialized");
    return;
  }
  zr_iot_impl_login(impl, args->product_id.c_str(), args->device_id.c_str(), args->secret.c_str(), args->callback);
}

void _do_logout(void*) {
  if (g_instance) zr_iot_impl_logout(g_instance);
}

// Non-null and at most ZR_IOT_MAX_PARAM_LENGTH characters; strnlen reads at most one byte past
// that limit. Empty text passes.
bool valid_login_field(const char* s) { return s && strnlen(s, ZR_IOT_MAX_PARAM_LENGTH + 1) <= ZR_IOT_MAX_PARAM_LENGTH; }

}  // namespace

int zr_iot_login(const zr_iot_device_info_t* info, zr_iot_login_callback_t callback) {
  if (!info || !callback || !valid_login_field(info->product_id) || !valid_login_field(info->device_id) ||
      !valid_login_field(info->secret)) {
    return ZR_IOT_ERR_INVALID;
  }
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) return ZR_IOT_ERR_NOT_INIT;
  login_args* args = new (std::nothrow) login_args;
  if (!args) return ZR_IOT_ERR_NO_MEMORY;
  try {
    args->product_id = info->product_id;
    args->device_id = info->device_id;
    args->secret = info->secret;
  } catch (...) {
    delete args;
    return ZR_IOT_ERR_NO_MEMORY;
  }
  args->callback = callback;
  // A refused post frees args through delete_login_args.
  if (!nb_message_loop_post_task(loop, _do_login, args, delete_login_args)) {
    IOT_LOGE(kEntrySrc, "post do_login task failed");
    return ZR_IOT_ERR_NO_MEMORY;
  }
  return ZR_IOT_OK;
}

int zr_iot_logout(void) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) return ZR_IOT_ERR_NOT_INIT;
  // The logout task carries no data, so it needs no free procedure.
  if (!nb_message_loop_post_task(loop, _do_logout, nullptr, nullptr)) {
    IOT_LOGE(kEntrySrc, "post do_logout task failed");
    return ZR_IOT_ERR_NO_MEMORY;
  }
  return ZR_IOT_OK;
}
