/*
 * Outstanding acknowledgements live in one heap block holding a fixed array per request kind,
 * searched linearly by packet id. Add claims the first free slot and stamps it with the tick
 * clock; find and remove serve the acknowledgement path, while check_timeout and abort_all end
 * entries through settle, which clears the slot before calling back. next_timeout_ms gives the
 * loop an upper bound for its wait. A slot is free exactly when in_use is 0, and free slots are
 * all-zero because alloc, remove and settle release them with memset.
 */
#include "mqtt_pending_request.h"

#include <string.h>

#include "iot_logger.h"
#include "zr_hal.h"

#define SRC "mqtt_pending_request"

namespace {

// One slot; created_ms is the tick time at add and is compared against the now passed to the
// time-out functions.
struct pending_entry {
  uint16_t packet_id;
  uint32_t request_id;
  char topic[MQTT_TOPIC_SIZE];
  mqtt_request_cb callback;
  void* user_data;
  uint8_t in_use;
  uint64_t created_ms;
};

constexpr int kKinds = 3;

}  // namespace

struct mqtt_pending_request_table_s {
  /* Index 0 subscribe, 1 unsubscribe, 2 publish: the scan order of time-outs. */
  pending_entry lists[kKinds][MQTT_PENDING_REQUEST_CAPACITY];
};

// Maps the kind to its row: type 2 gives lists[0], 4 gives lists[2], anything else null. The
// const_cast lets const lookups hand back a slot that remove and settle may clear.
static pending_entry* list_of(const mqtt_pending_request_table* t, int type) {
  if (!t || type < MQTT_PENDING_SUBSCRIBE || type > MQTT_PENDING_PUBLISH) return nullptr;
  return const_cast<pending_entry*>(t->lists[type - MQTT_PENDING_SUBSCRIBE]);
}

// Add does not check for an existing packet id, so with duplicates in one list the lowest index
// wins.
static pending_entry* find_entry(const mqtt_pending_request_table* t, int type, uint16_t packet_id) {
  pending_entry* list = list_of(t, type);
  if (!list) return nullptr;
  for (int i = 0; i < MQTT_PENDING_REQUEST_CAPACITY; ++i) {
    if (list[i].in_use && list[i].packet_id == packet_id) return &list[i];
  }
  return nullptr;
}

/* Clears the entry before its callback runs, so a callback that adds a new
 * request (or frees the connection's next request) never sees it again:
 * every request is settled exactly once. */
static void settle(pending_entry* e, int error, const char* message) {
  // The copy keeps callback, request id and user data alive after the slot is zeroed, since the
  // callback may claim the same slot again.
  pending_entry copy = *e;
  memset(e, 0, sizeof(*e));
  if (copy.callback) copy.callback(copy.request_id, error, message ? message : "", copy.user_data);
}

mqtt_pending_request_table* mqtt_pending_request_alloc(void) {
  void* p = HAL_Malloc(sizeof(mqtt_pending_request_table));
  if (p) memset(p, 0, sizeof(mqtt_pending_request_table));
  return static_cast<mqtt_pending_request_table*>(p);
}

void mqtt_pending_request_free(mqtt_pending_request_table* t) { HAL_Free(t); }

bool mqtt_pending_request_add(mqtt_pending_request_table* t, int type, uint16_t packet_id, uint32_t request_id,
                              const char* topic, mqtt_request_cb callback, void* user_data) {
  pending_entry* list = list_of(t, type);
  if (!list) {
    IOT_LOGE(SRC, "invalid type");
    return false;
  }
  for (int i = 0; i < MQTT_PENDING_REQUEST_CAPACITY; ++i) {
    pending_entry& e = list[i];
    if (e.in_use) continue;
    e.packet_id = packet_id;
    e.request_id = request_id;
    // A longer topic is cut to fit the 256-byte field; a null topic is stored as "".
    HAL_Snprintf(e.topic, sizeof(e.topic), "%s", topic ? topic : "");
    e.callback = callback;
    e.user_data = user_data;
    e.in_use = 1;
    e.created_ms = HAL_GetTicksTimeMs();
    return true;
  }
  IOT_LOGW(SRC, "queue full");
  return false;
}

bool mqtt_pending_request_find(const mqtt_pending_request_table* t, int type, uint16_t packet_id,
                               mqtt_pending_request_info* out) {
  const pending_entry* e = find_entry(t, type, packet_id);
  if (!e || !out) return false;
  out->packet_id = e->packet_id;
  out->request_id = e->request_id;
  out->topic = e->topic;
  out->callback = e->callback;
  out->user_data = e->user_data;
  return true;
}

bool mqtt_pending_request_remove(mqtt_pending_request_table* t, int type, uint16_t packet_id) {
  pending_entry* e = find_entry(t, type, packet_id);
  if (!e) return false;
  memset(e, 0, sizeof(*e));
  return true;
}

bool mqtt_pending_request_has_packet_id(const mqtt_pending_request_table* t, uint16_t packet_id) {
  for (int type = MQTT_PENDING_SUBSCRIBE; type <= MQTT_PENDING_PUBLISH; ++type) {
    if (find_entry(t, type, packet_id)) return true;
  }
  return false;
}

int mqtt_pending_request_check_timeout(mqtt_pending_request_table* t, uint64_t now, uint32_t timeout_ms) {
  if (!t) return 0;
  int settled = 0;
  for (auto& list : t->lists) {
    for (pending_entry& e : list) {
      // A stamp later than now counts as not yet due, so the unsigned subtraction never wraps into
      // a huge age. Example: created 1000, timeout 500, now 1500 gives age 500, which is not below
      // 500, so it is settled.
      if (!e.in_use || now < e.created_ms || now - e.created_ms < timeout_ms) continue;
      IOT_LOGW(SRC, "pending request timeout: packet_id=%u topic=%s", e.packet_id, e.topic);
      settle(&e, -107, "ack timeout");
      ++settled;
    }
  }
  return settled;
}

uint32_t mqtt_pending_request_next_timeout_ms(const mqtt_pending_request_table* t, uint64_t now,
                                              uint32_t timeout_ms) {
  // Example: created 1000, timeout 500, now 1200 gives due 1500 and left 300; an entry already
  // past due yields 0.
  uint32_t next = 0xFFFFFFFFu;
  if (!t || timeout_ms == 0) return next;
  for (const auto& list : t->lists) {
    for (const pending_entry& e : list) {
      if (!e.in_use) continue;
      uint64_t due = e.created_ms + timeout_ms;
      uint32_t left = due > now ? static_cast<uint32_t>(due - now) : 0;
      if (left < next) next = left;
    }
  }
  return next;
}

void mqtt_pending_request_abort_all(mqtt_pending_request_table* t, int error, const char* message) {
  if (!t) return;
  for (auto& list : t->lists) {
    for (pending_entry& e : list) {
      // settle replaces a null message with "", so callbacks here also never receive null.
      if (e.in_use) settle(&e, error, message);
    }
  }
}
