#include "cloud_storage/cs_signaling.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "core/zr_iot_impl.h"
#include "nb_message_loop.h"
#include "nb_util.h"

namespace {

const char* const kSrc = "cs_signaling";
const char kUpTopicFormat[] = "$camstream/up/service/%s/%s";
const char kDownTopicFormat[] = "$camstream/down/service/%s/%s";
constexpr size_t kTopicSize = 256;
constexpr size_t kTokenSize = 64;
constexpr int kFailEventType = 23;

}  // namespace

/* One pending request; the slot is reused. */
struct cs_pending_request {
  bool in_use = false;
  int type = CS_REQ_PLANS;
  char token[kTokenSize] = {0};
  uint32_t timeout_task = 0;
  uint32_t resend_task = 0;
  uint8_t attempt = 0;
  cs_signaling* owner = nullptr;
  uint8_t channel_id = 0;
  void* user = nullptr;
  cs_plans_cb plans_cb = nullptr;
  cs_bucket_cb bucket_cb = nullptr;
  cs_event_report_cb event_cb = nullptr;
  cs_segment_report_cb segment_cb = nullptr;
  int upload_option = 0;
  /* Event report. */
  uint32_t event_id = 0;
  char event_id_text[64] = {0};
  int64_t start_s = 0, end_s = 0;
  bool has_thumbnail = false, has_data = false;
  std::string thumbnail, data;
  uint64_t picture_size = 0;
  uint8_t is_static = 0;
  /* Segment report. */
  std::string segment_name, session_key;
  uint64_t size = 0;
  uint32_t duration_ms = 0;
  uint8_t success = 0, is_final = 0;
};

struct cs_signaling {
  std::atomic<int> refs{1};
  uint32_t serial = 0; /* key of the live-instance registry; its low 16 bits tag the tokens */
  nb_message_loop* loop = nullptr;
  uint32_t timeout_ms = CS_SIGNALING_RESPONSE_TIMEOUT_MS;
  bool destroyed = false;
  cs_pending_request slots[CS_SIGNALING_MAX_PENDING];
  cs_plan_changed_cb plan_changed = nullptr;
  void* plan_changed_user = nullptr;
};

namespace {

/* Live instances by serial, loop thread only. Publish results name an
 * instance by serial, so a result that outlives its instance finds nothing
 * instead of freed memory. */
std::map<uint32_t, cs_signaling*>& live() {
  static std::map<uint32_t, cs_signaling*> instances;
  return instances;
}
uint32_t g_next_serial = 0;
/* The core's registration of the down topic, shared by the live instances:
 * an instance kept alive by its pending requests after the module made a
 * new one still gets its replies. 0 while there is none. */
uint32_t g_down_id = 0;

cs_signaling* find_live(void* serial) {
  auto it = live().find((uint32_t)(uintptr_t)serial);
  return it == live().end() ? nullptr : it->second;
}

void free_instance(cs_signaling* sig) {
  live().erase(sig->serial);
  delete sig;
  if (live().empty()) {
    /* Unsubscribes; nothing is delivered from here on. */
    zr_iot_core_remove_down_topic(g_down_id);
    g_down_id = 0;
  }
}

void cancel_timers(cs_pending_request* slot) {
  nb_message_loop* loop = slot->owner->loop;
  if (slot->timeout_task) nb_message_loop_cancel_task(loop, slot->timeout_task);
  if (slot->resend_task) nb_message_loop_cancel_task(loop, slot->resend_task);
  slot->timeout_task = slot->resend_task = 0;
}

void free_slot(cs_pending_request* slot) {
  cancel_timers(slot);
  cs_signaling* owner = slot->owner;
  slot->~cs_pending_request();
  new (slot) cs_pending_request();
  slot->owner = owner;
}

/* Ends a request with err and empty data: logs it as a failure event and
 * calls its callback once; the slot is free again before the call. */
void fail_request(cs_pending_request* slot, int err) {
  cs_pending_request done = std::move(*slot);
  free_slot(slot);
  iot_logger_write(kSrc, __func__, __LINE__, IOT_LOG_LEVEL_ERROR, kFailEventType, err, (uint32_t)done.type,
                   done.channel_id, "%s|err:%d|requested:%u", cs_signaling_method_name(done.type), err,
                   (unsigned)(done.type == CS_REQ_BUCKET ? done.upload_option : 0));
  switch (done.type) {
    case CS_REQ_PLANS: done.plans_cb(err, nullptr, 0, done.user); break;
    case CS_REQ_BUCKET: done.bucket_cb(err, done.channel_id, done.upload_option, nullptr, 0, done.user); break;
    case CS_REQ_EVENT: done.event_cb(err, done.channel_id, done.event_id, done.user); break;
    case CS_REQ_SEGMENT: done.segment_cb(err, done.channel_id, done.segment_name.c_str(), done.user); break;
  }
}

/* Takes the first free slot for a request of type; -1 with the dump of the
 * slots when all are taken. */
int take_slot(cs_signaling* sig, int type) {
  for (int i = 0; i < CS_SIGNALING_MAX_PENDING; ++i) {
    cs_pending_request* slot = &sig->slots[i];
    if (slot->in_use) continue;
    slot->in_use = true;
    slot->type = type;
    slot->attempt = 0;
    slot->timeout_task = slot->resend_task = 0;
    cs_signaling_make_token(slot->token, sizeof(slot->token), (uint16_t)sig->serial, nb_generate_global_id(),
                            nb_get_ntp_timestamp_ms());
    return i;
  }
  char dump[512];
  size_t used = 0;
  dump[0] = '\0';
  for (int i = 0; i < CS_SIGNALING_MAX_PENDING && used < sizeof(dump); ++i) {
    const cs_pending_request& s = sig->slots[i];
    int n = std::snprintf(dump + used, sizeof(dump) - used, " [%d]t=%d/%s", i, s.type, s.token);
    if (n < 0) break;
    used += (size_t)n;
  }
  IOT_LOGE(kSrc, "pending full:%s", dump);
  return -1;
}

cJSON* build_params(const cs_pending_request* slot) {
  cs_event_report event{slot->channel_id, slot->event_id, slot->start_s, slot->end_s,
                        slot->has_thumbnail ? slot->thumbnail.c_str() : nullptr, slot->picture_size,
                        slot->has_data ? slot->data.c_str() : nullptr, slot->is_static};
  cs_segment_report segment{slot->channel_id, slot->start_s, slot->end_s, slot->size, slot->duration_ms,
                            slot->success, slot->is_final, slot->segment_name.c_str(), slot->session_key.c_str()};
  cs_request_params params{slot->type, slot->channel_id, slot->upload_option, &event, &segment};
  return cs_signaling_build_params(&params);
}

void resend_policy(cs_pending_request* slot, int err);
void _on_response_timeout(void* p);

/* False when the time-out cannot be posted: the request would then wait for
 * its reply forever. */
bool arm_timeout(cs_pending_request* slot) {
  cs_signaling* sig = slot->owner;
  if (slot->timeout_task) nb_message_loop_cancel_task(sig->loop, slot->timeout_task);
  slot->timeout_task = nb_message_loop_post_delayed_task(sig->loop, _on_response_timeout, slot, nullptr,
                                                         (int64_t)sig->timeout_ms);
  if (slot->timeout_task == 0) IOT_LOGE(kSrc, "post timeout task failed token=%s", slot->token);
  return slot->timeout_task != 0;
}

/* What a publish result needs to find its request again. */
struct publish_ctx {
  uint32_t serial;
  char token[kTokenSize];
};

void _on_publish_result(uint32_t, int error, const char* message, void* user) {
  auto* ctx = static_cast<publish_ctx*>(user);
  cs_signaling* sig = find_live((void*)(uintptr_t)ctx->serial);
  if (error != 0) {
    IOT_LOGE(kSrc, "publish failed err=%d msg=%s token=%s", error, message ? message : "", ctx->token);
    if (sig && !sig->destroyed) {
      for (auto& slot : sig->slots) {
        if (!slot.in_use || std::strcmp(slot.token, ctx->token) != 0) continue;
        if (slot.timeout_task) nb_message_loop_cancel_task(sig->loop, slot.timeout_task);
        slot.timeout_task = 0;
        resend_policy(&slot, error);
        break;
      }
    }
  }
  delete ctx;
  cs_signaling_unref(sig);
}

/* Publishes the slot's request. 0; -2 when its params cannot be built; -1
 * for any later failure. */
int send_request(cs_pending_request* slot) {
  cs_signaling* sig = slot->owner;
  const char* method = cs_signaling_method_name(slot->type);
  /* The topic of the login current now: requests follow a new login. */
  char up_topic[kTopicSize];
  if (!zr_iot_core_format_topic(kUpTopicFormat, up_topic, sizeof up_topic)) {
    IOT_LOGE(kSrc, "up_topic empty");
    return -1;
  }
  cJSON* params = build_params(slot);
  if (!params) return -2;
  std::string text;
  if (cs_signaling_build_request(slot->type, slot->token, (int64_t)nb_get_ntp_timestamp_s(), params, &text) != 0) {
    IOT_LOGE(kSrc, "serialize failed method=%s", method);
    return -1;
  }
  auto* ctx = new (std::nothrow) publish_ctx{sig->serial, {0}};
  if (!ctx) return -1;
  std::memcpy(ctx->token, slot->token, sizeof(ctx->token));
  cs_signaling_ref(sig);
  if (zr_iot_core_publish(up_topic, text.data(), text.size(), 1, _on_publish_result, ctx) == 0) {
    IOT_LOGE(kSrc, "publish sync failed method=%s token=%s", method, slot->token);
    delete ctx;
    cs_signaling_unref(sig);
    return -1;
  }
  if (!slot->resend_task && !arm_timeout(slot)) return -1;
  return 0;
}

void _on_resend(void* p) {
  auto* slot = static_cast<cs_pending_request*>(p);
  slot->resend_task = 0;
  if (!slot->in_use) return;
  if (send_request(slot) != 0) {
    IOT_LOGE(kSrc, "republish failed type=%d token=%s", slot->type, slot->token);
    fail_request(slot, -1);
  }
}

void resend_policy(cs_pending_request* slot, int err) {
  if (slot->attempt >= CS_SIGNALING_MAX_ATTEMPTS - 1) {
    IOT_LOGE(kSrc, "give up after %u attempts type=%d token=%s err=%d", (unsigned)slot->attempt + 1, slot->type,
             slot->token, err);
    fail_request(slot, err);
    return;
  }
  bool first = slot->attempt == 0;
  ++slot->attempt;
  /* Jittered back-off: 250..374 ms before the first resend, 500..1499 ms
   * before the second, so devices that lost the same reply do not all come
   * back at once. */
  uint32_t jitter = nb_generate_global_id() & (first ? 511u : 1023u);
  uint32_t delay = ((first ? 512u : 0u) + jitter + 512u) * (first ? 250u : 1000u) / 1024u;
  IOT_LOGW(kSrc, "retry attempt=%u after %ums type=%d token=%s", (unsigned)slot->attempt, delay, slot->type,
           slot->token);
  if (slot->resend_task) nb_message_loop_cancel_task(slot->owner->loop, slot->resend_task);
  slot->resend_task = nb_message_loop_post_delayed_task(slot->owner->loop, _on_resend, slot, nullptr, (int64_t)delay);
  if (!slot->resend_task) {
    IOT_LOGE(kSrc, "post retry task failed token=%s", slot->token);
    fail_request(slot, -1);
  }
}

void _on_response_timeout(void* p) {
  auto* slot = static_cast<cs_pending_request*>(p);
  slot->timeout_task = 0;
  if (!slot->in_use) return;
  IOT_LOGW(kSrc, "request timeout type=%d token=%s attempt=%u", slot->type, slot->token, (unsigned)slot->attempt);
  if (slot->owner->destroyed) {
    free_slot(slot);
    return;
  }
  resend_policy(slot, -1);
}

/* Settles the request of slot with the reply m. */
void handle_reply(cs_pending_request* slot, const cs_down_message* m) {
  int err = cs_down_message_code(m);
  if (err != 0) {
    switch (slot->type) {
      case CS_REQ_PLANS: IOT_LOGE(kSrc, "plans response err=%d", err); break;
      case CS_REQ_BUCKET: IOT_LOGE(kSrc, "bucket response err=%d", err); break;
      case CS_REQ_EVENT:
        IOT_LOGE(kSrc, "event response ch=%u event=%s err=%d", slot->channel_id, slot->event_id_text, err);
        break;
      case CS_REQ_SEGMENT:
        IOT_LOGE(kSrc, "segment response ch=%u seg=%s err=%d", slot->channel_id, slot->segment_name.c_str(), err);
        break;
    }
    fail_request(slot, err);
    return;
  }
  cs_pending_request done = std::move(*slot);
  free_slot(slot);
  switch (done.type) {
    case CS_REQ_PLANS: {
      cs_plan_entry entries[CS_MAX_PLAN_ENTRIES];
      uint8_t n = cs_down_message_plans(m, entries);
      done.plans_cb(0, n ? entries : nullptr, n, done.user);
      break;
    }
    case CS_REQ_BUCKET: {
      /* About 14 KB: kept off the loop thread's stack. */
      auto* entries = new (std::nothrow) cs_bucket_entry[CS_MAX_BUCKET_ENTRIES];
      uint8_t n = entries ? cs_down_message_buckets(m, entries) : 0;
      done.bucket_cb(entries ? 0 : -2, done.channel_id, done.upload_option, n ? entries : nullptr, n, done.user);
      if (entries) {
        /* The credentials do not outlive the call. */
        explicit_bzero(entries, sizeof(cs_bucket_entry) * CS_MAX_BUCKET_ENTRIES);
        delete[] entries;
      }
      break;
    }
    case CS_REQ_EVENT: done.event_cb(0, done.channel_id, done.event_id, done.user); break;
    case CS_REQ_SEGMENT: done.segment_cb(0, done.channel_id, done.segment_name.c_str(), done.user); break;
  }
}

void handle_push(cs_signaling* sig, const cs_down_message* m) {
  cs_plan_change change;
  int ret = cs_down_message_plan_change(m, &change);
  if (ret == -1) {
    IOT_LOGW(kSrc, "server push msg missing method");
    return;
  }
  if (ret != 0) return; /* another push, or one without what a plan change needs */
  IOT_LOGI(kSrc, "channel_id=%d package_type=%s status=%d type=%d reason=%s", change.channel_id, change.package_type,
           change.status, change.type, change.reason);
  bool video = std::strcmp(change.package_type, "video") == 0;
  if (!video && std::strcmp(change.package_type, "image") != 0) {
    IOT_LOGW(kSrc, "invalid package_type=%s", change.package_type);
    return;
  }
  if (sig->plan_changed) sig->plan_changed(change.channel_id, video, change.type, change.status, sig->plan_changed_user);
}

/* A reply goes to the instance whose request carries its token, a push to
 * every live instance. */
void _on_down_message(const char*, const uint8_t* payload, size_t length, int, void*) {
  cs_down_message m;
  int ret = cs_down_message_parse(reinterpret_cast<const char*>(payload), length, &m);
  if (ret == -1) {
    IOT_LOGE(kSrc, "parse json failed size=%zu", length);
    return;
  }
  if (ret == -2) {
    IOT_LOGW(kSrc, "down msg missing clientToken");
    return;
  }
  for (auto& [serial, sig] : live()) {
    if (sig->destroyed) continue;
    for (auto& slot : sig->slots) {
      if (!slot.in_use || std::strcmp(slot.token, m.client_token) != 0) continue;
      /* A callback may drop the last outside reference. */
      cs_signaling_ref(sig);
      handle_reply(&slot, &m);
      cs_signaling_unref(sig);
      cs_down_message_free(&m);
      return;
    }
  }
  /* Handlers may release instances: each is looked up again. */
  std::vector<uint32_t> serials;
  for (const auto& entry : live()) serials.push_back(entry.first);
  for (uint32_t serial : serials) {
    cs_signaling* sig = find_live((void*)(uintptr_t)serial);
    if (!sig || sig->destroyed) continue;
    cs_signaling_ref(sig);
    handle_push(sig, &m);
    cs_signaling_unref(sig);
  }
  cs_down_message_free(&m);
}

void release(cs_signaling* sig) {
  /* A callback failed below may take and drop a reference again. */
  if (sig->destroyed) return;
  sig->destroyed = true;
  for (auto& slot : sig->slots) {
    if (slot.in_use) fail_request(&slot, -1);
  }
  free_instance(sig);
}

/* Common checks and slot set-up of the four requests: the slot index, or a
 * negative result for the caller. */
int open_request(cs_signaling* sig, int type, const char* full_log) {
  if (!sig || sig->destroyed) return -4;
  int index = take_slot(sig, type);
  if (index < 0) {
    if (full_log) IOT_LOGE(kSrc, "%s", full_log);
    return -2;
  }
  return index;
}

/* Sends the filled slot; frees it again when that fails. */
int start_request(cs_pending_request* slot) {
  int ret = send_request(slot);
  if (ret != 0) free_slot(slot);
  return ret;
}

}  // namespace

cs_signaling* cs_signaling_alloc(void) {
  auto* sig = new (std::nothrow) cs_signaling();
  if (!sig) {
    IOT_LOGE(kSrc, "alloc failed");
    return nullptr;
  }
  sig->serial = ++g_next_serial;
  if (sig->serial == 0) sig->serial = ++g_next_serial;
  sig->loop = zr_iot_core_get_message_loop();
  for (auto& slot : sig->slots) slot.owner = sig;
  try {
    live()[sig->serial] = sig;
  } catch (const std::bad_alloc&) {
    delete sig;
    IOT_LOGE(kSrc, "alloc failed");
    return nullptr;
  }
  /* Requests fail ("up_topic empty") until a login gives the topics. */
  char probe[kTopicSize];
  if (!zr_iot_core_format_topic(kDownTopicFormat, probe, sizeof probe)) IOT_LOGE(kSrc, "product_id/device_id not ready");
  /* The core subscribes the down topic for every login from now on, with
   * that login's product id and device name. */
  if (!g_down_id) g_down_id = zr_iot_core_add_down_topic(kDownTopicFormat, 1, _on_down_message, nullptr, nullptr);
  if (!g_down_id) IOT_LOGE(kSrc, "subscribe down_topic failed");
  return sig;
}

cs_signaling* cs_signaling_ref(cs_signaling* sig) {
  if (sig) sig->refs.fetch_add(1);
  return sig;
}

void cs_signaling_unref(cs_signaling* sig) {
  if (sig && sig->refs.fetch_sub(1) == 1) release(sig);
}

void cs_signaling_set_plan_changed_callback(cs_signaling* sig, cs_plan_changed_cb handler, void* user) {
  if (!sig) return;
  sig->plan_changed = handler;
  sig->plan_changed_user = user;
}

int cs_signaling_request_plans(cs_signaling* sig, cs_plans_cb cb, void* user) {
  if (sig && !cb) return -3;
  int index = open_request(sig, CS_REQ_PLANS, nullptr);
  if (index < 0) return index;
  cs_pending_request* slot = &sig->slots[index];
  slot->plans_cb = cb;
  slot->user = user;
  return start_request(slot);
}

int cs_signaling_request_bucket(cs_signaling* sig, uint8_t channel_id, int upload_option, cs_bucket_cb cb,
                                void* user) {
  if (sig && (!cb || upload_option == 0)) return -3;
  int index = open_request(sig, CS_REQ_BUCKET, "request_bucket: pending full");
  if (index < 0) return index;
  cs_pending_request* slot = &sig->slots[index];
  slot->bucket_cb = cb;
  slot->user = user;
  slot->channel_id = channel_id;
  slot->upload_option = upload_option;
  return start_request(slot);
}

int cs_signaling_report_event(cs_signaling* sig, const cs_event_report* r, cs_event_report_cb cb, void* user) {
  if (sig && (!cb || !r)) return -3;
  int index = open_request(sig, CS_REQ_EVENT, "report_event: pending full");
  if (index < 0) return index;
  cs_pending_request* slot = &sig->slots[index];
  slot->event_cb = cb;
  slot->user = user;
  slot->channel_id = r->channel_id;
  slot->event_id = r->event_id;
  std::snprintf(slot->event_id_text, sizeof(slot->event_id_text), "_sys_id%u_data", r->event_id);
  slot->start_s = r->start_s;
  slot->end_s = r->end_s;
  slot->picture_size = r->picture_size;
  slot->is_static = r->is_static;
  try {
    slot->has_thumbnail = r->thumbnail != nullptr;
    if (r->thumbnail) slot->thumbnail = r->thumbnail;
    slot->has_data = r->data != nullptr;
    if (r->data) slot->data = r->data;
  } catch (const std::bad_alloc&) {
    free_slot(slot);
    return -2;
  }
  return start_request(slot);
}

int cs_signaling_report_segment(cs_signaling* sig, const cs_segment_report* r, cs_segment_report_cb cb, void* user) {
  if (sig && (!cb || !r || !r->segment_name || !r->session_key)) return -3;
  int index = open_request(sig, CS_REQ_SEGMENT, "report_segment: pending full");
  if (index < 0) return index;
  cs_pending_request* slot = &sig->slots[index];
  slot->segment_cb = cb;
  slot->user = user;
  slot->channel_id = r->channel_id;
  slot->start_s = r->start_s;
  slot->end_s = r->end_s;
  slot->size = r->size;
  slot->duration_ms = r->duration_ms;
  slot->success = r->success;
  slot->is_final = r->is_final;
  try {
    slot->segment_name = r->segment_name;
    slot->session_key = r->session_key;
  } catch (const std::bad_alloc&) {
    free_slot(slot);
    return -2;
  }
  return start_request(slot);
}

int cs_signaling_pending_count(const cs_signaling* sig) {
  int n = 0;
  if (sig) {
    for (const auto& slot : sig->slots) n += slot.in_use;
  }
  return n;
}
