// libFuzzer target for the MQTT decoder and the transport's framing.
//
// The input is a byte stream as the broker might send it. The decoder walks
// it packet by packet, checking that every decoded field stays inside the
// input and that a PUBLISH the device could have sent re-encodes to exactly
// the same bytes. Then the whole stream is fed to a transport in slices whose
// size the first byte picks; the callbacks must see the same packets as a
// feed in one piece, and every record they get must be well-formed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/mqtt_codec.h"
#include "core/mqtt_transport.h"
#include "zr_hal.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

bool inside(const uint8_t* p, size_t n, const uint8_t* data, size_t len) {
  return p >= data && n <= len && p - data <= static_cast<ptrdiff_t>(len - n);
}

void check_decoder(const uint8_t* data, size_t len) {
  size_t at = 0;
  while (at < len) {
    const uint8_t* p = data + at;
    const size_t left = len - at;
    mqtt_decoded_packet_t d;
    const int rc = mqtt_codec_decode_packet(p, left, &d);
    if (rc == MQTT_CODEC_NEED_MORE || rc == MQTT_CODEC_ERR_FAILED) return;
    if (rc != MQTT_CODEC_OK) fail();
    if (d.total_length < 2 || d.total_length > left) fail();
    // One byte less is never a complete packet.
    mqtt_decoded_packet_t shorter;
    if (mqtt_codec_decode_packet(p, d.total_length - 1, &shorter) != MQTT_CODEC_NEED_MORE) fail();

    if ((d.type & 0xF0) == MQTT_PACKET_PUBLISH) {
      if (!inside(d.topic, d.topic_length, p, d.total_length)) fail();
      if ((d.payload == nullptr) != (d.payload_length == 0)) fail();
      if (d.payload && !inside(d.payload, d.payload_length, p, d.total_length)) fail();
      if (d.qos > 2 || (d.qos > 0 && d.packet_id == 0)) fail();
      // Round trip for what the device itself can send: QoS 0/1, no DUP,
      // a topic that is a C string.
      const bool c_topic = d.topic_length > 0 && memchr(d.topic, 0, d.topic_length) == nullptr;
      if (d.qos <= 1 && (d.type & 0x08) == 0 && c_topic) {
        std::string topic(reinterpret_cast<const char*>(d.topic), d.topic_length);
        mqtt_publish_info_t info{topic.c_str(), d.payload, d.payload_length, d.qos, d.retain, d.packet_id};
        mqtt_encoded_packet_t e{};
        if (mqtt_codec_encode_publish_packet(&info, &e) != 0) fail();
        if (e.size != d.total_length || memcmp(e.data, p, e.size) != 0) fail();
        HAL_Free(e.data);
      }
    } else {
      if (d.ack_status != 0 && d.ack_status != -1) fail();
      if (d.type == MQTT_PACKET_CONNACK && d.connack_return_code > 5) fail();
    }
    at += d.total_length;
  }
}

struct Seen {
  std::vector<std::string> events;
  bool error = false;
};

mqtt_transport_callbacks recording_callbacks() {
  mqtt_transport_callbacks cb{};
  cb.on_connack = [](const mqtt_connack_info_t* i, void* u) {
    static_cast<Seen*>(u)->events.push_back("c" + std::to_string(i->status) + std::to_string(i->return_code));
  };
  cb.on_publish = [](const mqtt_publish_message_t* m, void* u) {
    if (strlen(m->topic) >= MQTT_TRANSPORT_RECV_BUFFER_SIZE) fail();
    if ((m->payload == nullptr) != (m->payload_length == 0)) fail();
    if (m->qos != 0 && m->qos != 1) fail();
    std::string e = "p" + std::string(m->topic) + "|" + std::to_string(m->packet_id) + "|";
    if (m->payload) e.append(reinterpret_cast<const char*>(m->payload), m->payload_length);
    static_cast<Seen*>(u)->events.push_back(e);
  };
  cb.on_puback = [](const mqtt_puback_info_t* i, void* u) {
    static_cast<Seen*>(u)->events.push_back("a" + std::to_string(i->packet_id));
  };
  cb.on_suback = [](const mqtt_suback_info_t* i, void* u) {
    static_cast<Seen*>(u)->events.push_back("s" + std::to_string(i->packet_id) + std::to_string(i->status));
  };
  cb.on_unsuback = [](const mqtt_unsuback_info_t* i, void* u) {
    static_cast<Seen*>(u)->events.push_back("u" + std::to_string(i->packet_id));
  };
  cb.on_pingresp = [](const mqtt_pingresp_info_t*, void* u) { static_cast<Seen*>(u)->events.push_back("r"); };
  cb.on_error = [](int, const char* message, void* u) {
    if (message == nullptr) fail();
    static_cast<Seen*>(u)->error = true;
  };
  return cb;
}

Seen feed(const uint8_t* data, size_t len, size_t slice) {
  Seen seen;
  const mqtt_transport_callbacks cb = recording_callbacks();
  mqtt_transport* t = mqtt_transport_alloc(&cb, &seen);
  if (t == nullptr) fail();
  for (size_t at = 0; at < len && !seen.error; at += slice) {
    const size_t n = len - at < slice ? len - at : slice;
    if (mqtt_transport_feed(t, data + at, n) > n) fail();
  }
  mqtt_transport_unref(t);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t slice = 1 + data[0] % 64;
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;
  check_decoder(stream, len);

  const Seen whole = feed(stream, len, len == 0 ? 1 : len);
  const Seen sliced = feed(stream, len, slice);
  // Framing does not depend on how the bytes were cut. A stream that ends in
  // an error may stop at different points, so only the common prefix counts.
  const size_t n = whole.events.size() < sliced.events.size() ? whole.events.size() : sliced.events.size();
  for (size_t i = 0; i < n; ++i)
    if (whole.events[i] != sliced.events[i]) fail();
  if (!whole.error && !sliced.error && whole.events.size() != sliced.events.size()) fail();
  return 0;
}
