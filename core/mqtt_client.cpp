#include "mqtt_client.h"

#include <string.h>

#include <mutex>

#include "iot_logger.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

#define SRC "mqtt_client"

struct mqtt_client {
  volatile int32_t refs;
  bool inited;
  mqtt_connect_config config; /* own copy, handed to every new connection */
  mqtt_state_cb on_state;
  void* state_user_data;
  /* Set and cleared on the loop thread, read by any thread that posts a
   * request. Readers take their reference under the lock, so uninit cannot
   * drop the last one between a reader's load and its ref. */
  mutable std::mutex lock;
  mqtt_connection* connection;
  nb_message_loop* loop;
};

/* The connection with a reference for the caller, or null. Any thread. */
static mqtt_connection* hold_connection(const mqtt_client* c) {
  std::lock_guard<std::mutex> guard(c->lock);
  return mqtt_connection_ref(c->connection);
}

static void free_client(mqtt_client* c) {
  mqtt_connect_config_release(&c->config);
  c->~mqtt_client();
  HAL_Free(c);
}

mqtt_client* mqtt_client_alloc(const mqtt_connect_config* config, const mqtt_client_callbacks* callbacks,
                               void* user_data) {
  if (!mqtt_connect_config_check(config, SRC)) return nullptr;
  nb_message_loop* loop = nb_get_current_message_loop();
  if (!loop) {
    IOT_LOGE(SRC, "no message loop");
    return nullptr;
  }
  void* mem = HAL_Malloc(sizeof(mqtt_client));
  if (!mem) {
    IOT_LOGE(SRC, "out of memory");
    return nullptr;
  }
  memset(mem, 0, sizeof(mqtt_client));
  auto* c = new (mem) mqtt_client();
  c->refs = 1;
  if (!mqtt_connect_config_copy(&c->config, config)) {
    IOT_LOGE(SRC, "config copy failed");
    free_client(c);
    return nullptr;
  }
  c->on_state = callbacks ? callbacks->on_state : nullptr;
  c->state_user_data = user_data;
  c->loop = loop;
  return c;
}

mqtt_client* mqtt_client_ref(mqtt_client* c) {
  if (c) HAL_AtomicIncLong(&c->refs);
  return c;
}

void mqtt_client_unref(mqtt_client* c) {
  if (!c || HAL_AtomicDecLong(&c->refs) != 0) return;
  mqtt_client_uninit(c);
  free_client(c);
}

bool mqtt_client_init(mqtt_client* c) {
  if (!c) return false;
  if (c->inited) return true;
  mqtt_connection_callbacks cbs{c->on_state};
  mqtt_connection* conn = mqtt_connection_alloc(&c->config, &cbs, c->state_user_data);
  if (!conn) {
    IOT_LOGE(SRC, "connection alloc failed");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(c->lock);
    c->connection = conn;
  }
  c->inited = true;
  return true;
}

void mqtt_client_uninit(mqtt_client* c) {
  if (!c) return;
  mqtt_connection* conn;
  {
    std::lock_guard<std::mutex> guard(c->lock);
    conn = c->connection;
    c->connection = nullptr;
  }
  c->inited = false;
  if (!conn) return;
  mqtt_connection_uninit(conn);
  mqtt_connection_unref(conn);
}

int mqtt_client_get_state(const mqtt_client* c) {
  if (!c) return MQTT_STATE_DISCONNECTED;
  mqtt_connection* conn = hold_connection(c);
  int state = mqtt_connection_get_state(conn);
  mqtt_connection_unref(conn);  // uninit has run if this was the last: the record is only freed
  return state;
}

/* ---- requests ---- */

/* Holder of a posted request: the task takes the request out when it runs.
 * A request still in it when the holder is disposed of was never run (the
 * loop ended first). An accepted request promises exactly one callback, so
 * it is answered then as a run against a connection that is gone answers it.
 * That answer comes from the thread that disposes of the task: the loop's
 * own, or the one freeing the loop after the loop's thread has ended. */
struct posted_request {
  mqtt_request* request;
};

/* The holder this thread is posting right now. A refused post disposes of
 * its task inside the call, on the posting thread; that request stays
 * unanswered, since its call returns 0. */
static thread_local const posted_request* t_posting = nullptr;

/* The message a failed subscribe, unsubscribe or publish is answered with;
 * null for the other types. */
static const char* failure_message(unsigned type) {
  switch (type) {
    case MQTT_REQUEST_SUBSCRIBE: return "subscribe failed";
    case MQTT_REQUEST_UNSUBSCRIBE: return "unsubscribe failed";
    case MQTT_REQUEST_PUBLISH: return "publish failed";
    default: return nullptr;
  }
}

/* The result a request gets from run_request once its connection has been
 * torn down (a connect is answered by the connection itself). */
static void answer_connection_gone(const mqtt_request* r) {
  int error = -110;
  const char* message = failure_message(r->type);
  if (r->type == MQTT_REQUEST_CONNECT) {
    error = -4;
    message = "connection not inited";
  } else if (r->type == MQTT_REQUEST_DISCONNECT) {
    error = 0;
    message = "disconnected";
  }
  if (message) mqtt_notify_request_result(r->request_id, error, message, r->callback, r->user_data);
}

static void free_posted(void* user_data) {
  auto* p = static_cast<posted_request*>(user_data);
  if (p->request && p != t_posting) answer_connection_gone(p->request);
  mqtt_request_free(p->request);
  HAL_Free(p);
}

static void run_request(void* user_data) {
  auto* p = static_cast<posted_request*>(user_data);
  mqtt_request* r = p->request;
  p->request = nullptr;
  mqtt_connection* conn = r->connection;
  int ret = 0;
  switch (r->type) {
    case MQTT_REQUEST_CONNECT:
      mqtt_connection_connect(conn, r);  // the connection owns and answers it now
      return;
    case MQTT_REQUEST_DISCONNECT:
      mqtt_connection_disconnect(conn);
      mqtt_notify_request_result(r->request_id, 0, "disconnected", r->callback, r->user_data);
      break;
    case MQTT_REQUEST_SUBSCRIBE:
      ret = mqtt_connection_subscribe(conn, r);
      break;
    case MQTT_REQUEST_UNSUBSCRIBE:
      ret = mqtt_connection_unsubscribe(conn, r);
      break;
    case MQTT_REQUEST_PUBLISH:
      ret = mqtt_connection_publish(conn, r);
      break;
    default:
      break;
  }
  if (ret != 0) mqtt_notify_request_result(r->request_id, ret, failure_message(r->type), r->callback, r->user_data);
  mqtt_request_free(r);
}

/* Posts a filled request; returns its id or 0 (the request is freed). */
static uint32_t post_request(mqtt_client* c, mqtt_request* r) {
  auto* p = static_cast<posted_request*>(HAL_Malloc(sizeof(posted_request)));
  if (!p) {
    IOT_LOGE(SRC, "out of memory");
    mqtt_request_free(r);
    return 0;
  }
  p->request = r;
  uint32_t id = r->request_id;
  t_posting = p;
  uint32_t task = nb_message_loop_post_task(c->loop, run_request, p, free_posted);
  t_posting = nullptr;
  if (!task) {
    IOT_LOGE(SRC, "post task failed");  // the loop has freed the holder and the request
    return 0;
  }
  return id;
}

/* A request for the client's connection, loaded once; null when there is
 * none (logged as no_connection, the caller's text) or without memory. */
static mqtt_request* new_request(mqtt_client* c, unsigned type, mqtt_request_cb callback, void* user_data,
                                 const char* no_connection) {
  mqtt_connection* conn = c ? hold_connection(c) : nullptr;
  if (!conn) {
    IOT_LOGE(SRC, "%s", no_connection);
    return nullptr;
  }
  mqtt_request* r = mqtt_request_alloc(conn, type, callback, user_data);
  mqtt_connection_unref(conn);  // the request holds its own reference
  if (!r) IOT_LOGE(SRC, "out of memory");
  return r;
}

uint32_t mqtt_client_connect(mqtt_client* c, mqtt_request_cb callback, void* user_data) {
  mqtt_request* r = new_request(c, MQTT_REQUEST_CONNECT, callback, user_data, "invalid client");
  return r ? post_request(c, r) : 0;
}

uint32_t mqtt_client_disconnect(mqtt_client* c) {
  mqtt_request* r = new_request(c, MQTT_REQUEST_DISCONNECT, nullptr, nullptr, "invalid client");
  return r ? post_request(c, r) : 0;
}

/* A topic must fit the request whole: a cut one would act on another topic. */
static bool topic_fits(const char* topic) { return topic && strnlen(topic, MQTT_TOPIC_SIZE) < MQTT_TOPIC_SIZE; }

static void copy_topic(mqtt_request* r, const char* topic) { memcpy(r->topic, topic, strlen(topic) + 1); }

uint32_t mqtt_client_subscribe(mqtt_client* c, const char* topic, unsigned qos, mqtt_message_cb message_callback,
                               void* message_user_data, mqtt_request_cb callback, void* user_data) {
  if (!topic_fits(topic)) {
    IOT_LOGE(SRC, "invalid args");
    return 0;
  }
  mqtt_request* r = new_request(c, MQTT_REQUEST_SUBSCRIBE, callback, user_data, "invalid args");
  if (!r) return 0;
  copy_topic(r, topic);
  r->qos = qos;
  r->message_callback = message_callback;
  r->message_user_data = message_user_data;
  return post_request(c, r);
}

uint32_t mqtt_client_unsubscribe(mqtt_client* c, const char* topic, mqtt_request_cb callback, void* user_data) {
  if (!topic_fits(topic)) {
    IOT_LOGE(SRC, "invalid args");
    return 0;
  }
  mqtt_request* r = new_request(c, MQTT_REQUEST_UNSUBSCRIBE, callback, user_data, "invalid args");
  if (!r) return 0;
  copy_topic(r, topic);
  return post_request(c, r);
}

uint32_t mqtt_client_publish(mqtt_client* c, const char* topic, const void* payload, size_t length, unsigned qos,
                             unsigned retain, mqtt_request_cb callback, void* user_data) {
  if (!topic_fits(topic) || (!payload && length)) {
    IOT_LOGE(SRC, "invalid args");
    return 0;
  }
  mqtt_request* r = new_request(c, MQTT_REQUEST_PUBLISH, callback, user_data, "invalid args");
  if (!r) return 0;
  copy_topic(r, topic);
  r->qos = qos;
  r->retain = retain;
  r->payload = nb_buffer2_alloc(length);
  if (!r->payload || (length && !nb_buffer2_append(r->payload, payload, length))) {
    IOT_LOGE(SRC, "payload alloc failed");
    mqtt_request_free(r);
    return 0;
  }
  return post_request(c, r);
}
