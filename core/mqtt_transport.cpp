#include "core/mqtt_transport.h"

#include <string.h>

#include "core/iot_logger.h"
#include "core/tls_client.h"
#include "nb_message_loop.h"
#include "nb_ring_buffer.h"
#include "zr_hal.h"

namespace {
const char kSrc[] = "mqtt_transport";
}  // namespace

struct mqtt_transport {
  bool initialised;
  mqtt_transport_callbacks callbacks;
  void* user_data;
  tls_client* tls;
  bool tls_connected;
  nb_ring_buffer_t* send_queue; /* of mqtt_encoded_packet_t* */
  uint8_t recv_buffer[MQTT_TRANSPORT_RECV_BUFFER_SIZE];
  size_t recv_length;
  /* Bytes of a packet too large for the buffer still to be read and dropped. */
  size_t skip_length;
  volatile int32_t refs;
  /* Bumped by connect and disconnect, so a framing loop notices when a
   * callback has reset the connection under it and stops touching the
   * buffer. */
  uint32_t generation;
};

namespace {

void free_packet(mqtt_encoded_packet_t* packet) {
  if (packet == nullptr) return;
  HAL_Free(packet->data);
  HAL_Free(packet);
}

void queue_element_dtor(void* element) { free_packet(*static_cast<mqtt_encoded_packet_t**>(element)); }

void report_error(mqtt_transport* t, int code, const char* message) {
  if (t->callbacks.on_error) t->callbacks.on_error(code, message, t->user_data);
}

/* Writes queued packets in order until the queue is empty or the TLS layer
 * has to wait; a partly written head packet resumes at its sent offset. */
void _mqtt_send_packets(mqtt_transport* t) {
  while (!nb_ring_buffer_empty(t->send_queue)) {
    if (!tls_client_is_connected(t->tls)) {
      IOT_LOGW(kSrc, "send_packets: TLS not connected, packets queued");
      return;
    }
    auto* packet = *static_cast<mqtt_encoded_packet_t**>(nb_ring_buffer_peek_front(t->send_queue));
    if (packet->sent >= packet->size) {
      nb_ring_buffer_pop_front(t->send_queue, nullptr);
      continue;
    }
    size_t written = 0;
    const int rc = tls_client_send(t->tls, packet->data + packet->sent, packet->size - packet->sent, &written);
    if (rc == -100) return;
    if (rc != 0) {
      IOT_LOGE(kSrc, "send failed (%d)", rc);
      t->tls_connected = false;
      report_error(t, rc, "send failed");
      return;
    }
    if (written == 0) return;
    packet->sent += written;
  }
}

/* Hands one decoded packet to the owner. */
void dispatch(mqtt_transport* t, const mqtt_decoded_packet_t& d) {
  const mqtt_transport_callbacks& cb = t->callbacks;
  if ((d.type & 0xF0) == MQTT_PACKET_PUBLISH) {
    if (d.qos == 2) {
      /* The device never subscribes with QoS 2; such a message is not
       * acknowledged and not delivered. */
      IOT_LOGW(kSrc, "qos2 publish ignored");
      return;
    }
    /* The topic goes on whole: cut short it could name another
     * subscription. Topics of the usual length are copied on the stack. */
    char stack_topic[MQTT_TRANSPORT_STACK_TOPIC + 1];
    char* topic = d.topic_length < sizeof stack_topic ? stack_topic
                                                      : static_cast<char*>(HAL_Malloc(d.topic_length + 1));
    if (!topic) {
      IOT_LOGE(kSrc, "publish dropped: out of memory for a topic of %u bytes", static_cast<unsigned>(d.topic_length));
      return;
    }
    if (d.topic_length > 0) memcpy(topic, d.topic, d.topic_length);
    topic[d.topic_length] = '\0';
    const mqtt_publish_message_t message{topic, d.payload, d.payload_length, d.qos, d.retain, d.packet_id};
    if (cb.on_publish) cb.on_publish(&message, t->user_data);
    if (topic != stack_topic) HAL_Free(topic);
    return;
  }
  switch (d.type) {
    case MQTT_PACKET_CONNACK: {
      const mqtt_connack_info_t info{d.ack_status, d.connack_return_code};
      if (cb.on_connack) cb.on_connack(&info, t->user_data);
      break;
    }
    case MQTT_PACKET_PUBACK: {
      const mqtt_puback_info_t info{d.packet_id};
      if (cb.on_puback) cb.on_puback(&info, t->user_data);
      break;
    }
    case MQTT_PACKET_SUBACK: {
      const mqtt_suback_info_t info{d.packet_id, d.ack_status};
      if (cb.on_suback) cb.on_suback(&info, t->user_data);
      break;
    }
    case MQTT_PACKET_UNSUBACK: {
      const mqtt_unsuback_info_t info{d.packet_id};
      if (cb.on_unsuback) cb.on_unsuback(&info, t->user_data);
      break;
    }
    case MQTT_PACKET_PINGRESP: {
      const mqtt_pingresp_info_t info{0};
      if (cb.on_pingresp) cb.on_pingresp(&info, t->user_data);
      break;
    }
    default:
      /* PUBREC, PUBREL, PUBCOMP: no QoS 2 flow exists on this device. */
      break;
  }
}

/* Decodes and dispatches every complete packet at the front of the receive
 * buffer, keeping an incomplete tail for the next read. Returns false when it
 * stopped because of a malformed packet or because a callback reset the
 * connection. The caller holds a reference, so callbacks may drop theirs. */
bool _mqtt_receive_packets(mqtt_transport* t) {
  const uint32_t generation = t->generation;
  size_t offset = 0;
  while (offset < t->recv_length) {
    mqtt_decoded_packet_t d;
    const int rc = mqtt_codec_decode_packet(t->recv_buffer + offset, t->recv_length - offset, &d);
    if (rc == MQTT_CODEC_NEED_MORE) break;
    if (rc != MQTT_CODEC_OK) {
      IOT_LOGE(kSrc, "parse failed (%d)", rc);
      /* The stream cannot be resynchronised; drop it so a later event does
       * not parse the same garbage again. */
      t->recv_length = 0;
      report_error(t, rc, "packet parse failed");
      return false;
    }
    dispatch(t, d);
    if (t->generation != generation) return false; /* reset by the owner; buffer already cleared */
    offset += d.total_length;
  }
  if (offset > 0) {
    memmove(t->recv_buffer, t->recv_buffer + offset, t->recv_length - offset);
    t->recv_length -= offset;
  }
  return true;
}

/* Called with a full receive buffer, which framing has left holding the
 * start of one packet: that packet is larger than the buffer and can never be
 * framed. A peer may legitimately send one (a retained message arrives again
 * after every subscribe), so it is skipped, its bytes dropped as they arrive,
 * and the session goes on; a QoS 1 PUBLISH is acknowledged, as every message
 * is, so the broker does not hold it in flight. Returns the free room, 0 when
 * the bytes are no packet (reported) or the acknowledgement's write failed. */
size_t _mqtt_skip_oversized_packet(mqtt_transport* t) {
  size_t header = 0, remaining = 0;
  if (mqtt_codec_decode_fixed_header(t->recv_buffer, t->recv_length, &header, &remaining) != MQTT_CODEC_OK ||
      header + remaining <= t->recv_length) {
    IOT_LOGE(kSrc, "receive buffer full (%zu bytes), packet too large", t->recv_length);
    report_error(t, -112, "receive buffer full");
    return 0;
  }
  const uint8_t type = t->recv_buffer[0];
  IOT_LOGW(kSrc, "packet too large, skipped|type=0x%02x|size=%zu", type, header + remaining);
  uint16_t packet_id = 0;
  const size_t topic_at = header + 2;
  if ((type & 0xF0) == MQTT_PACKET_PUBLISH && ((type >> 1) & 0x03) == 1 && topic_at <= t->recv_length) {
    const size_t id_at = topic_at + (t->recv_buffer[header] << 8 | t->recv_buffer[header + 1]);
    if (id_at + 2 <= t->recv_length) packet_id = static_cast<uint16_t>(t->recv_buffer[id_at] << 8 | t->recv_buffer[id_at + 1]);
  }
  t->skip_length = header + remaining - t->recv_length;
  t->recv_length = 0;
  const uint32_t generation = t->generation;
  if (packet_id != 0) mqtt_transport_send_puback_packet(t, packet_id);
  return t->generation == generation ? sizeof t->recv_buffer : 0;
}

/* Takes n bytes just written behind the buffered ones, drops those that
 * belong to a skipped packet, and frames the rest. False as for
 * _mqtt_receive_packets. */
bool _mqtt_take_received(mqtt_transport* t, size_t n) {
  if (t->skip_length > 0) {
    const size_t drop = n < t->skip_length ? n : t->skip_length;
    uint8_t* fresh = t->recv_buffer + t->recv_length;
    memmove(fresh, fresh + drop, n - drop);
    t->skip_length -= drop;
    n -= drop;
  }
  t->recv_length += n;
  return _mqtt_receive_packets(t);
}

/* Reads from TLS into the free part of the receive buffer and frames what
 * arrived. A read that fills all the free space may have left decrypted bytes
 * inside the TLS layer that no socket event would announce, so the read is
 * repeated after framing has made room. */
void _mqtt_on_tls_receivable(mqtt_transport* t) {
  for (;;) {
    size_t room = sizeof t->recv_buffer - t->recv_length;
    if (room == 0 && (room = _mqtt_skip_oversized_packet(t)) == 0) return;
    size_t received = 0;
    const int rc = tls_client_receive(t->tls, t->recv_buffer + t->recv_length, room, &received);
    if (rc == -100) return;
    if (rc != 0) {
      IOT_LOGE(kSrc, "TLS receive failed (%d)", rc);
      t->tls_connected = false;
      report_error(t, rc, "receive failed");
      return;
    }
    if (!_mqtt_take_received(t, received) || received < room) return;
  }
}

void on_tls_connected(void* user) {
  auto* t = static_cast<mqtt_transport*>(user);
  mqtt_transport_ref(t);
  IOT_LOGI(kSrc, "TLS connected");
  t->tls_connected = true;
  if (t->callbacks.on_connected) t->callbacks.on_connected(t->user_data);
  /* Packets kept from before the connect go out now, not at some later
   * writable event that an idle socket would never raise. */
  if (t->tls_connected) _mqtt_send_packets(t);
  mqtt_transport_unref(t);
}

void on_tls_writable(void* user) {
  auto* t = static_cast<mqtt_transport*>(user);
  mqtt_transport_ref(t);
  _mqtt_send_packets(t);
  mqtt_transport_unref(t);
}

void on_tls_readable(void* user) {
  auto* t = static_cast<mqtt_transport*>(user);
  mqtt_transport_ref(t);
  _mqtt_on_tls_receivable(t);
  mqtt_transport_unref(t);
}

void on_tls_error(int code, const char* message, void* user) {
  auto* t = static_cast<mqtt_transport*>(user);
  mqtt_transport_ref(t);
  IOT_LOGE(kSrc, "TLS error: code=%d msg=%s was_connected=%d", code, message ? message : "",
           t->tls_connected ? 1 : 0);
  t->tls_connected = false;
  report_error(t, code, message);
  mqtt_transport_unref(t);
}

/* A TLS connection that completed inside tls_client_connect gets its
 * on_connected from a task, so the owner never sees it re-entrantly. */
void connected_task(void* user) {
  auto* t = static_cast<mqtt_transport*>(user);
  if (t->tls_connected && tls_client_is_connected(t->tls) && t->callbacks.on_connected) {
    t->callbacks.on_connected(t->user_data);
  }
}

void connected_task_free(void* user) { mqtt_transport_unref(static_cast<mqtt_transport*>(user)); }

mqtt_encoded_packet_t* _mqtt_encoded_packet_alloc() {
  auto* packet = static_cast<mqtt_encoded_packet_t*>(HAL_Malloc(sizeof(mqtt_encoded_packet_t)));
  if (packet == nullptr) {
    IOT_LOGE(kSrc, "out of memory");
    return nullptr;
  }
  memset(packet, 0, sizeof *packet);
  return packet;
}

/* Queues an encoded packet (ownership passes to the queue) and writes what
 * the socket accepts. */
int _mqtt_encoded_packet_send(mqtt_transport* t, mqtt_encoded_packet_t* packet) {
  if (!nb_ring_buffer_write_one(t->send_queue, &packet)) {
    IOT_LOGE(kSrc, "enqueue failed");
    free_packet(packet);
    return -112;
  }
  if (t->tls_connected && tls_client_is_connected(t->tls)) {
    _mqtt_send_packets(t);
  } else {
    IOT_LOGW(kSrc, "packet queued but transport not connected, type=0x%02x", packet->type);
  }
  return 0;
}

/* Allocates a record, lets encode fill it, tags it and queues it. */
template <typename Encode>
int encode_and_send(mqtt_transport* t, uint8_t type, uint16_t packet_id, Encode encode) {
  if (t == nullptr || !t->initialised) {
    IOT_LOGE(kSrc, "invalid args");
    return -104;
  }
  mqtt_encoded_packet_t* packet = _mqtt_encoded_packet_alloc();
  if (packet == nullptr) return -113;
  const int rc = encode(packet);
  if (rc != 0) {
    free_packet(packet);
    return rc;
  }
  packet->type = type;
  packet->packet_id = packet_id;
  return _mqtt_encoded_packet_send(t, packet);
}

}  // namespace

mqtt_transport* mqtt_transport_alloc(const mqtt_transport_callbacks* callbacks, void* user_data) {
  auto* t = static_cast<mqtt_transport*>(HAL_Malloc(sizeof(mqtt_transport)));
  if (t == nullptr) {
    IOT_LOGE(kSrc, "out of memory");
    return nullptr;
  }
  memset(t, 0, sizeof *t);
  if (callbacks != nullptr) t->callbacks = *callbacks;
  t->user_data = user_data;
  t->refs = 1;
  return t;
}

mqtt_transport* mqtt_transport_ref(mqtt_transport* t) {
  if (t != nullptr) HAL_AtomicIncLong(&t->refs);
  return t;
}

void mqtt_transport_unref(mqtt_transport* t) {
  if (t == nullptr || HAL_AtomicDecLong(&t->refs) != 0) return;
  mqtt_transport_uninit(t);
  HAL_Free(t);
}

bool mqtt_transport_init(mqtt_transport* t) {
  if (t == nullptr) return false;
  if (t->initialised) return true;
  t->send_queue = nb_ring_buffer_alloc(sizeof(mqtt_encoded_packet_t*), MQTT_TRANSPORT_QUEUE_CAPACITY);
  if (t->send_queue == nullptr) {
    IOT_LOGE(kSrc, "send queue alloc failed");
    return false;
  }
  nb_ring_buffer_set_dtor(t->send_queue, queue_element_dtor);
  const tls_client_callbacks tls_callbacks{on_tls_connected, on_tls_writable, on_tls_readable, on_tls_error};
  t->tls = tls_client_alloc(&tls_callbacks, t);
  if (t->tls == nullptr || !tls_client_init(t->tls)) {
    IOT_LOGE(kSrc, "tls client alloc failed");
    tls_client_unref(t->tls);
    t->tls = nullptr;
    nb_ring_buffer_unref(t->send_queue);
    t->send_queue = nullptr;
    return false;
  }
  t->initialised = true;
  return true;
}

void mqtt_transport_uninit(mqtt_transport* t) {
  if (t == nullptr || !t->initialised) return;
  t->initialised = false;
  t->tls_connected = false;
  t->generation++;
  tls_client_uninit(t->tls);
  tls_client_unref(t->tls);
  t->tls = nullptr;
  nb_ring_buffer_unref(t->send_queue);
  t->send_queue = nullptr;
  t->recv_length = 0;
  t->skip_length = 0;
}

int mqtt_transport_connect(mqtt_transport* t, const mqtt_transport_connect_params* params) {
  if (t == nullptr || !t->initialised || params == nullptr || params->host == nullptr || params->host[0] == '\0') {
    IOT_LOGE(kSrc, "invalid args");
    return -104;
  }
  t->tls_connected = false;
  t->recv_length = 0;
  t->skip_length = 0;
  t->generation++;
  const tls_connect_params tls_params{params->host,         params->port,         params->psk, params->psk_length,
                                      params->psk_identity, params->identity_length, 0};
  const int rc = tls_client_connect(t->tls, &tls_params);
  if (rc == 0) {
    t->tls_connected = true;
    nb_message_loop_post_task(nb_get_current_message_loop(), connected_task, mqtt_transport_ref(t),
                              connected_task_free);
    return 0;
  }
  if (rc != -100) IOT_LOGE(kSrc, "tls connect failed (%d)", rc);
  return rc;
}

void mqtt_transport_disconnect(mqtt_transport* t) {
  if (t == nullptr) return;
  t->tls_connected = false;
  t->generation++;
  t->recv_length = 0;
  t->skip_length = 0;
  if (t->tls != nullptr) tls_client_disconnect(t->tls);
}

bool mqtt_transport_is_connected(mqtt_transport* t) {
  return t != nullptr && t->initialised && t->tls_connected && tls_client_is_connected(t->tls);
}

int mqtt_transport_send_connect_packet(mqtt_transport* t, const mqtt_connect_info_t* info) {
  return encode_and_send(t, MQTT_PACKET_CONNECT, 0,
                         [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_connect_packet(info, p); });
}

int mqtt_transport_send_publish_packet(mqtt_transport* t, const mqtt_publish_info_t* info) {
  return encode_and_send(t, MQTT_PACKET_PUBLISH, info ? info->packet_id : 0,
                         [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_publish_packet(info, p); });
}

int mqtt_transport_send_puback_packet(mqtt_transport* t, uint16_t packet_id) {
  return encode_and_send(t, MQTT_PACKET_PUBACK, packet_id,
                         [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_puback_packet(packet_id, p); });
}

int mqtt_transport_send_subscribe_packet(mqtt_transport* t, const mqtt_subscribe_info_t* info) {
  return encode_and_send(t, MQTT_PACKET_SUBSCRIBE, info ? info->packet_id : 0,
                         [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_subscribe_packet(info, p); });
}

int mqtt_transport_send_unsubscribe_packet(mqtt_transport* t, const mqtt_unsubscribe_info_t* info) {
  return encode_and_send(t, MQTT_PACKET_UNSUBSCRIBE, info ? info->packet_id : 0,
                         [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_unsubscribe_packet(info, p); });
}

int mqtt_transport_send_pingreq_packet(mqtt_transport* t) {
  return encode_and_send(t, MQTT_PACKET_PINGREQ, 0,
                         [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_pingreq_packet(t, p); });
}

int mqtt_transport_send_disconnect_packet(mqtt_transport* t) {
  return encode_and_send(t, MQTT_PACKET_DISCONNECT, 0,
                         [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_disconnect_packet(t, p); });
}

void mqtt_transport_clear_sending_queue(mqtt_transport* t) {
  if (t != nullptr) nb_ring_buffer_clear(t->send_queue);
}

size_t mqtt_transport_feed(mqtt_transport* t, const uint8_t* data, size_t len) {
  if (t == nullptr || data == nullptr) return 0;
  mqtt_transport_ref(t);
  size_t taken = 0;
  while (taken < len) {
    size_t room = sizeof t->recv_buffer - t->recv_length;
    if (room == 0 && (room = _mqtt_skip_oversized_packet(t)) == 0) break;
    const size_t n = len - taken < room ? len - taken : room;
    memcpy(t->recv_buffer + t->recv_length, data + taken, n);
    taken += n;
    if (!_mqtt_take_received(t, n)) break;
  }
  mqtt_transport_unref(t);
  return taken;
}

size_t mqtt_transport_queued_count(mqtt_transport* t) { return t ? nb_ring_buffer_size(t->send_queue) : 0; }
