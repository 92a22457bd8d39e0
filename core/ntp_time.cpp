/*
 * Keeps a process-wide offset between the cloud's UTC milliseconds and the monotonic tick, so that
 * nb_get_ntp_timestamp_ms() can return server time. An MQTT state observer drives the flow: on
 * state 3 it builds the request and reply topics and subscribes the reply topic, and the SUBACK
 * publishes the first request. Each request arms a timeout task, and each outcome arms a resend
 * task, either the hourly period or a short retry. A reply computes accurate = (t1 + t2 + rtt) / 2
 * and stores accurate - recv_tick as the offset. Callbacks and tasks carry the module's generation
 * as user data and act only while that generation is current.
 */
#include "core/ntp_time.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include <cjson/cJSON.h>

#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "core/zr_iot_impl.h"
#include "nb_message_loop.h"
#include "nb_util.h"

// Published without its NUL, so the length passed is sizeof minus 1.
const char ntp_time_request_payload[] = "{\"type\":\"get\",\"resource\":[\"time\"]}";

namespace {

const char* const kSrc = "ntp_time";
constexpr size_t kTopicSize = 256;

// Subscription progress of the reply topic; only kSubscribed lets a request go out.
enum sub_state : uint8_t { kNotSubscribed = 0, kSubscribePending = 1, kSubscribed = 2 };

struct ntp_time {
  bool observer_registered = false;
  uint8_t subscription = kNotSubscribed;
  // True from a publish until its reply is accepted or its timeout fires, so at most one request
  // is outstanding.
  bool in_flight = false;
  // Monotonic tick at publish time; the round trip is measured from here.
  uint64_t send_tick = 0;
  char request_topic[kTopicSize] = {0};
  char response_topic[kTopicSize] = {0};
  uint32_t resend_task = 0;
  uint32_t timeout_task = 0;
  // Request id of the pending subscribe; a SUBACK carrying any other id is ignored.
  uint32_t subscribe_request = 0;
  // Consecutive retries so far; 0 after a success, after a reconnect, or once the retries run out.
  uint8_t retry_count = 0;
  /* Tags this module's callbacks and tasks, so that those of an earlier
   * module (after uninit and init) find nothing to act on. */
  uintptr_t generation = 0;
};

ntp_time* g_ntp = nullptr;
// Counts up with each ntp_time_init, so a module is never given a tag that an earlier one used.
uintptr_t g_generation = 0;
/* Initialised and synchronised at least once: read by ntp_time_get_ms on
 * any thread. */
std::atomic<bool> g_synchronised{false};

// Turns a callback's tag back into the live module, or null when the module is gone or is a newer
// one.
ntp_time* current(void* user) { return g_ntp && g_ntp->generation == (uintptr_t)user ? g_ntp : nullptr; }
void* tag(ntp_time* t) { return (void*)t->generation; }

// Cancels only a scheduled task (id 0 means none) and always leaves the id at 0, so a second
// cancel does nothing.
void cancel_task(uint32_t* id) {
  if (*id) nb_message_loop_cancel_task(zr_iot_core_get_message_loop(), *id);
  *id = 0;
}

void _send_get_ntp_time_request(ntp_time* t);

// A resend fired after a disconnect finds the subscription reset and sends nothing.
void _on_resend_task(void* user) {
  ntp_time* t = current(user);
  if (!t) return;
  t->resend_task = 0;
  if (t->subscription == kSubscribed) _send_get_ntp_time_request(t);
}

// Any resend already scheduled is replaced, so only one is ever pending.
void _start_timer_to_resend_request(ntp_time* t, bool retry) {
  cancel_task(&t->resend_task);
  int64_t delay = NTP_TIME_SYNC_PERIOD_MS;
  // Failures go 1, 2, 3, each after 5000 ms; at the fourth, retry_count is 3, so the else branch
  // resets it and the next try waits the full 3600000 ms period.
  if (retry && t->retry_count < NTP_TIME_MAX_RETRIES) {
    ++t->retry_count;
    delay = NTP_TIME_RETRY_INTERVAL_MS;
    IOT_LOGI(kSrc, "schedule retry sync in %ums (retry %u/%u)", (unsigned)delay, (unsigned)t->retry_count,
             (unsigned)NTP_TIME_MAX_RETRIES);
  } else {
    t->retry_count = 0;
  }
  t->resend_task =
      nb_message_loop_post_delayed_task(zr_iot_core_get_message_loop(), _on_resend_task, tag(t), nullptr, delay);
  if (t->resend_task == 0) IOT_LOGE(kSrc, "failed to schedule resend task");
}

void _on_get_ntp_time_timeout(void* user) {
  ntp_time* t = current(user);
  if (!t) return;
  t->timeout_task = 0;
  // A reply that arrived first has already cleared in_flight, so a late timeout does nothing.
  if (!t->in_flight) return;
  t->in_flight = false;
  IOT_LOGW(kSrc, "ntp sync timeout, trigger retry mechanism");
  _start_timer_to_resend_request(t, true);
}

void _send_get_ntp_time_request(ntp_time* t) {
  // Needs a subscribed reply topic and no outstanding request; an empty topic means building it
  // failed.
  if (t->subscription != kSubscribed || t->in_flight || !t->request_topic[0]) return;
  // Set before publishing, and cleared again when zr_iot_core_publish returns 0, which counts as
  // failure here.
  t->in_flight = true;
  t->send_tick = nb_tick_count();
  if (zr_iot_core_publish(t->request_topic, ntp_time_request_payload, sizeof(ntp_time_request_payload) - 1, 0,
                          nullptr, nullptr) == 0) {
    IOT_LOGE(kSrc, "publish request failed");
    t->in_flight = false;
    return;
  }
  // The timeout is armed only after a publish that was accepted.
  cancel_task(&t->timeout_task);
  t->timeout_task = nb_message_loop_post_delayed_task(zr_iot_core_get_message_loop(), _on_get_ntp_time_timeout,
                                                      tag(t), nullptr, NTP_TIME_REQUEST_TIMEOUT_MS);
  if (t->timeout_task == 0) IOT_LOGE(kSrc, "failed to schedule sync timeout task");
}

void _on_receive_ntp_time_response(const char*, const uint8_t* payload, size_t length, int, void* user) {
  ntp_time* t = current(user);
  // Replies that nobody asked for, or that arrive after the timeout, are dropped.
  if (!t || !t->in_flight) return;
  if (length == 0 || length > NTP_TIME_MAX_RESPONSE) {
    IOT_LOGW(kSrc, "invalid payload|size=%zu", length);
    return;
  }
  uint64_t recv_tick = nb_tick_count();
  // Taken before parsing, so the parse time does not add to the round trip.
  uint64_t rtt = recv_tick - t->send_tick;
  uint64_t t1 = 0, t2 = 0;
  int ret = ntp_time_codec_parse_response(reinterpret_cast<const char*>(payload), length, &t1, &t2);
  // Parse failures (-1, -2) leave the request in flight, so a valid reply can still be accepted
  // before the timeout starts a retry.
  if (ret == -1) {
    IOT_LOGW(kSrc, "failed to parse JSON response");
    return;
  }
  if (ret == -2) {
    IOT_LOGW(kSrc, "missing required time fields");
    return;
  }
  // From here on the exchange is over: every outcome either stores the offset or schedules a
  // retry.
  t->in_flight = false;
  cancel_task(&t->timeout_task);
  if (ret != 0) {
    /* An absurd server time must never become the SDK's clock. */
    IOT_LOGW(kSrc, "server time out of range, discarded");
    _start_timer_to_resend_request(t, true);
    return;
  }
  if (rtt > NTP_TIME_MAX_RTT_MS) {
    IOT_LOGW(kSrc, "RTT too high|rtt_ms=%llu", (unsigned long long)rtt);
    _start_timer_to_resend_request(t, true);
    return;
  }
  uint64_t accurate = ntp_time_accurate_utc(t1, t2, rtt);
  // Server UTC minus the monotonic tick, reduced modulo 2^64 and then cast to signed. For example,
  // accurate 1000500 at tick 500 gives an offset of 1000000.
  int64_t offset = (int64_t)(accurate - recv_tick);
  nb_set_ntp_offset(offset);
  g_synchronised.store(true, std::memory_order_release);
  t->retry_count = 0;
  IOT_LOGI(kSrc, "ntp sync success|accurate_utc_ms:%llu|recv_tick_ms:%llu|new_offset_ms=%lld|now_utc_ms:%llu",
           (unsigned long long)accurate, (unsigned long long)recv_tick, (long long)offset,
           (unsigned long long)nb_get_ntp_timestamp_ms());
  _start_timer_to_resend_request(t, false);
}

void _on_subscribe_result(uint32_t request_id, int code, const char* msg, void* user) {
  ntp_time* t = current(user);
  // Only the SUBACK of the subscribe still pending counts.
  if (!t || t->subscription != kSubscribePending || request_id != t->subscribe_request) return;
  t->subscribe_request = 0;
  if (code != 0) {
    IOT_LOGE(kSrc, "subscribe failed|error_code=%d|error_message=%s", code, msg ? msg : "");
    t->subscription = kNotSubscribed;
    return;
  }
  t->subscription = kSubscribed;
  _send_get_ntp_time_request(t);
}

void start_sync(ntp_time* t) {
  // Already subscribed or subscribing: try to send, which does nothing until the SUBACK arrives.
  if (t->subscription != kNotSubscribed) {
    _send_get_ntp_time_request(t);
    return;
  }
  zr_iot_impl* impl = zr_iot_impl_get_instance();
  const char* pid = zr_iot_impl_get_product_id(impl);
  const char* dev = zr_iot_impl_get_device_id(impl);
  if (!pid || !dev) return;
  int a = std::snprintf(t->request_topic, kTopicSize, "$sys/operation/%s/%s", pid, dev);
  int b = std::snprintf(t->response_topic, kTopicSize, "$sys/operation/result/%s/%s", pid, dev);
  // A truncated or failed topic empties both, so no request can go out on a partial topic.
  if (a < 0 || b < 0 || (size_t)a >= kTopicSize || (size_t)b >= kTopicSize) {
    t->request_topic[0] = t->response_topic[0] = '\0';
    return;
  }
  uint32_t id = zr_iot_core_subscribe(t->response_topic, 0, _on_receive_ntp_time_response, tag(t),
                                      _on_subscribe_result, tag(t));
  // An id of 0 leaves the state kNotSubscribed, so the next state 3 tries again.
  if (id != 0) {
    t->subscription = kSubscribePending;
    t->subscribe_request = id;
  }
}

void _on_mqtt_state(int state, void* user) {
  ntp_time* t = current(user);
  if (!t) return;
  // State 3 starts a fresh sync with a new retry budget; states 0 and 2 drop tasks and
  // subscription state; other states change nothing.
  if (state == 3) {
    t->retry_count = 0;
    start_sync(t);
  } else if (state == 0 || state == 2) {
    cancel_task(&t->resend_task);
    cancel_task(&t->timeout_task);
    t->subscription = kNotSubscribed;
    t->subscribe_request = 0;
    t->in_flight = false;
  }
}

}  // namespace

int ntp_time_codec_parse_response(const char* data, size_t length, uint64_t* t1, uint64_t* t2) {
  if (!data || length == 0 || !t1 || !t2) return -1;
  cJSON* root = cJSON_ParseWithLength(data, length);
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    return -1;
  }
  /* Milliseconds of a number node times scale: 0 for zero, negative or
   * absent values; false for a value no clock can hold (not finite, or 2^63
   * ms and above), which a saturated cast would turn into a plausible-looking
   * time. */
  bool in_range = true;
  auto read_ms = [&in_range](const cJSON* n, double scale, uint64_t* out) {
    if (!cJSON_IsNumber(n)) return;
    double ms = n->valuedouble * scale;
    if (!std::isfinite(ms) || ms >= 9223372036854775808.0) {
      in_range = false;
      return;
    }
    *out = ms > 0 ? (uint64_t)ms : 0;
  };
  uint64_t a = 0, b = 0;
  read_ms(cJSON_GetObjectItemCaseSensitive(root, "time"), 1000.0, &a);
  // b starts as a copy of a, so "time" alone gives both values, and the ntptime fields then
  // override them one by one.
  b = a;
  read_ms(cJSON_GetObjectItemCaseSensitive(root, "ntptime1"), 1.0, &a);
  read_ms(cJSON_GetObjectItemCaseSensitive(root, "ntptime2"), 1.0, &b);
  cJSON_Delete(root);
  *t1 = a;
  *t2 = b;
  // An out-of-range value wins over missing fields, even when t1 or t2 is also 0.
  if (!in_range) return -3;
  return a == 0 || b == 0 ? -2 : 0;
}

// Halves each term and adds back the halves of the odd remainders. With t1=3, t2=5, rtt=1:
// 1+2+0+(1+1+1)/2 = 4, which is 9/2 rounded down.
uint64_t ntp_time_accurate_utc(uint64_t t1, uint64_t t2, uint64_t rtt) {
  /* (t1 + t2 + rtt) / 2 exactly, without a sum that could wrap. */
  return t1 / 2 + t2 / 2 + rtt / 2 + (t1 % 2 + t2 % 2 + rtt % 2) / 2;
}

bool ntp_time_init(void) {
  if (g_ntp) return true;
  ntp_time* t = new (std::nothrow) ntp_time();
  if (!t) return false;
  // The generation and g_ntp are set before the observer is added, so the observer's tag already
  // resolves through current().
  t->generation = ++g_generation;
  g_ntp = t;
  if (!zr_iot_core_add_mqtt_state_observer(_on_mqtt_state, tag(t))) {
    g_ntp = nullptr;
    delete t;
    return false;
  }
  t->observer_registered = true;
  // Catches up when MQTT is already connected, because the observer only reports later state
  // changes.
  if (zr_iot_core_mqtt_get_state() == 3) start_sync(t);
  return true;
}

void ntp_time_uninit(void) {
  ntp_time* t = g_ntp;
  if (!t) return;
  if (t->observer_registered) zr_iot_core_remove_mqtt_state_observer(_on_mqtt_state, tag(t));
  cancel_task(&t->resend_task);
  cancel_task(&t->timeout_task);
  if (t->subscription == kSubscribed) zr_iot_core_unsubscribe(t->response_topic, nullptr, nullptr);
  // ntp_time_get_ms returns -30 again until a later module synchronises.
  g_synchronised.store(false, std::memory_order_release);
  g_ntp = nullptr;
  delete t;
}

int ntp_time_get_ms(uint64_t* ms) {
  if (!ms) return -3;
  if (!g_synchronised.load(std::memory_order_acquire)) return -30;
  *ms = nb_get_ntp_timestamp_ms();
  return 0;
}
