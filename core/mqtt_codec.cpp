/*
 * Encodes the MQTT 3.1.1 packets the device sends into HAL_Malloc buffers and decodes the packets
 * the broker sends. Each encoder checks its info, computes the remaining length and hands a
 * filling lambda to encode. encode sizes the packet, reuses or replaces the record's buffer,
 * writes the fixed header and lets the lambda write the rest. Decoding runs parse_header for the
 * type and the variable-length remaining length, then decode_publish or decode_ack fills a zeroed
 * record whose pointers point into the caller's bytes. No state survives between calls.
 */
#include "core/mqtt_codec.h"

#include <string.h>

#include "core/iot_logger.h"
#include "zr_hal.h"

namespace {

const char kSrc[] = "mqtt_codec";

/* Largest length of a UTF-8 string field: its length prefix is 16 bits. */
constexpr size_t kMaxStringLength = 0xFFFF;

// Counts the 7-bit groups the remaining length needs. For example, 127 takes one byte, 200 takes
// two (0xC8 0x01) and 16384 takes three. Both the encoder's sizing and the decoder's
// shortest-encoding check rely on it.
size_t remaining_length_bytes(size_t remaining) {
  if (remaining < 128) return 1;
  if (remaining < 16384) return 2;
  if (remaining < 2097152) return 3;
  return 4;
}

/* Sequential writer over a buffer that was sized exactly for the packet. */
struct Writer {
  // Write cursor that never checks an end, so every byte written must have been counted by
  // packet_size.
  uint8_t* p;
  void byte(uint8_t b) { *p++ = b; }
  void u16(uint16_t v) {
    byte(static_cast<uint8_t>(v >> 8));
    byte(static_cast<uint8_t>(v & 0xFF));
  }
  void bytes(const void* data, size_t length) {
    // memcpy is skipped for an empty run, so an empty payload given as a null pointer never
    // reaches it.
    if (length > 0) memcpy(p, data, length);
    p += length;
  }
  void string(const char* s, size_t length) {
    // The cast keeps only 16 bits. Every caller rejects strings above kMaxStringLength first, so
    // the prefix is exact.
    u16(static_cast<uint16_t>(length));
    bytes(s, length);
  }
  // Writes the low 7 bits first and sets bit 7 while more bytes follow. For example, 321 becomes
  // 0xC1 (65 with the continuation bit) and then 0x02.
  void remaining_length(size_t remaining) {
    do {
      uint8_t b = static_cast<uint8_t>(remaining % 128);
      remaining /= 128;
      if (remaining > 0) b |= 0x80;
      byte(b);
    } while (remaining > 0);
  }
};

/* Total packet size for a remaining length, or 0 when it cannot be encoded. */
size_t packet_size(size_t remaining) {
  // Four length bytes top out at MQTT_MAX_REMAINING_LENGTH. 0 can signal failure because a real
  // packet is at least 2 bytes.
  if (remaining > MQTT_MAX_REMAINING_LENGTH) return 0;
  // The total is one type byte, the length bytes and the body. A PUBACK with remaining 2 needs 1 +
  // 1 + 2 = 4 bytes.
  return 1 + remaining_length_bytes(remaining) + remaining;
}

/* Makes packet->data hold at least size zero-filled bytes. The old buffer is
 * kept when it is large enough; otherwise it is replaced only once the new
 * one exists, so a failure leaves the record as it was. */
int _mqtt_prepare_buffer(mqtt_encoded_packet_t* packet, size_t size, size_t* capacity) {
  // Reuse clears only the packet's own bytes; any tail beyond size keeps its old contents.
  if (packet->data != nullptr && packet->size >= size) {
    memset(packet->data, 0, size);
    *capacity = packet->size;
    return MQTT_CODEC_OK;
  }
  // The new buffer is allocated before the old one is released, which is what leaves the record
  // intact on failure.
  auto* data = static_cast<uint8_t*>(HAL_Malloc(size));
  if (data == nullptr) {
    IOT_LOGE(kSrc, "out of memory");
    return MQTT_CODEC_ERR_NO_MEMORY;
  }
  memset(data, 0, size);
  HAL_Free(packet->data);
  packet->data = data;
  *capacity = size;
  return MQTT_CODEC_OK;
}

/* Sizes the packet, prepares the buffer, and lets fill serialize the
 * variable header and payload after the fixed header. */
template <typename Fill>
int encode(mqtt_encoded_packet_t* packet, uint8_t first_byte, size_t remaining, Fill fill) {
  size_t size = packet_size(remaining);
  if (size == 0) {
    IOT_LOGE(kSrc, "packet size failed");
    return MQTT_CODEC_ERR_FAILED;
  }
  size_t capacity = 0;
  int rc = _mqtt_prepare_buffer(packet, size, &capacity);
  if (rc != MQTT_CODEC_OK) return rc;
  // The fixed header goes first. fill then writes exactly the remaining bytes, because each
  // encoder computed remaining from the same lengths that fill writes.
  Writer w{packet->data};
  w.byte(first_byte);
  w.remaining_length(remaining);
  fill(w);
  /* A reused buffer may be larger than this packet; only the packet's own
   * bytes may be written to the peer. */
  packet->size = size;
  // None of a freshly encoded packet has reached the peer yet.
  packet->sent = 0;
  return MQTT_CODEC_OK;
}

int size_failed() {
  IOT_LOGE(kSrc, "packet size failed");
  return MQTT_CODEC_ERR_FAILED;
}

int serialize_failed() {
  IOT_LOGE(kSrc, "serialize failed");
  return MQTT_CODEC_ERR_FAILED;
}

int invalid_args() {
  IOT_LOGE(kSrc, "invalid args");
  return MQTT_CODEC_ERR_INVALID_ARGS;
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// For client id "dev1", user "u" and password "pw", the remaining length is 10 + 2+4 + 2+1 + 2+2 =
// 23, so the packet is 25 bytes.
int mqtt_codec_encode_connect_packet(const mqtt_connect_info_t* info, mqtt_encoded_packet_t* packet) {
  if (info == nullptr || packet == nullptr || info->client_id == nullptr || info->user_name == nullptr ||
      info->password == nullptr) {
    return invalid_args();
  }
  const size_t id_len = strlen(info->client_id);
  const size_t user_len = strlen(info->user_name);
  const size_t pass_len = strlen(info->password);
  if (id_len > kMaxStringLength || user_len > kMaxStringLength || pass_len > kMaxStringLength) {
    return size_failed();
  }
  /* Protocol name (6), level (1), flags (1), keep-alive (2), three strings. */
  const size_t remaining = 10 + 2 + id_len + 2 + user_len + 2 + pass_len;
  return encode(packet, MQTT_PACKET_CONNECT, remaining, [&](Writer& w) {
    w.string("MQTT", 4);
    w.byte(4);    /* protocol level of MQTT 3.1.1 */
    w.byte(0xC2); /* user name, password, clean session */
    // The keep-alive is in seconds, big-endian; 0 turns the broker's keep-alive off.
    w.u16(info->keep_alive_s);
    w.string(info->client_id, id_len);
    w.string(info->user_name, user_len);
    w.string(info->password, pass_len);
  });
}

// The body is the packet id (2), the filter's length prefix (2), the filter and the requested QoS
// (1). For example, "a/b" gives 2 + 2 + 3 + 1 = 8.
int mqtt_codec_encode_subscribe_packet(const mqtt_subscribe_info_t* info, mqtt_encoded_packet_t* packet) {
  if (info == nullptr || packet == nullptr || info->topic_filter == nullptr) return invalid_args();
  const size_t len = strlen(info->topic_filter);
  // An empty filter and a QoS outside 0..1 both fail with -1, like an unencodable size.
  if (len == 0 || len > kMaxStringLength || info->qos < 0 || info->qos > 1) return size_failed();
  if (info->packet_id == 0) return serialize_failed();
  return encode(packet, MQTT_PACKET_SUBSCRIBE, 2 + 2 + len + 1, [&](Writer& w) {
    w.u16(info->packet_id);
    w.string(info->topic_filter, len);
    w.byte(static_cast<uint8_t>(info->qos));
  });
}

// The body is the same as SUBSCRIBE's without the QoS byte. For example, "a/b" gives 2 + 2 + 3 =
// 7.
int mqtt_codec_encode_unsubscribe_packet(const mqtt_unsubscribe_info_t* info, mqtt_encoded_packet_t* packet) {
  if (info == nullptr || packet == nullptr || info->topic_filter == nullptr) return invalid_args();
  const size_t len = strlen(info->topic_filter);
  if (len == 0 || len > kMaxStringLength) return size_failed();
  if (info->packet_id == 0) return serialize_failed();
  return encode(packet, MQTT_PACKET_UNSUBSCRIBE, 2 + 2 + len, [&](Writer& w) {
    w.u16(info->packet_id);
    w.string(info->topic_filter, len);
  });
}

int mqtt_codec_encode_publish_packet(const mqtt_publish_info_t* info, mqtt_encoded_packet_t* packet) {
  if (info == nullptr || packet == nullptr || info->topic == nullptr ||
      (info->payload == nullptr && info->payload_length > 0)) {
    return invalid_args();
  }
  const size_t len = strlen(info->topic);
  // Capping the payload on its own keeps the sum below from wrapping. packet_size then rejects a
  // total above the four-byte limit.
  if (len == 0 || len > kMaxStringLength || info->qos < 0 || info->qos > 1 ||
      info->payload_length > MQTT_MAX_REMAINING_LENGTH) {
    return size_failed();
  }
  // A QoS 0 packet carries no id, so its packet_id is ignored.
  if (info->qos > 0 && info->packet_id == 0) return serialize_failed();
  // For example, topic "t", QoS 1 and a 5-byte payload give 2 + 1 + 2 + 5 = 10.
  const size_t remaining = 2 + len + (info->qos > 0 ? 2 : 0) + info->payload_length;
  // QoS goes to bits 1-2 and retain to bit 0. For example, QoS 1 with retain gives 0x30 | 0x02 |
  // 0x01 = 0x33.
  const uint8_t first = static_cast<uint8_t>(MQTT_PACKET_PUBLISH | (info->qos << 1) | (info->retain ? 1 : 0));
  return encode(packet, first, remaining, [&](Writer& w) {
    w.string(info->topic, len);
    if (info->qos > 0) w.u16(info->packet_id);
    w.bytes(info->payload, info->payload_length);
  });
}

int mqtt_codec_encode_puback_packet(uint16_t packet_id, mqtt_encoded_packet_t* packet) {
  if (packet == nullptr) return invalid_args();
  if (packet_id == 0) return serialize_failed();
  return encode(packet, MQTT_PACKET_PUBACK, 2, [&](Writer& w) { w.u16(packet_id); });
}

int mqtt_codec_encode_pingreq_packet(const void* placeholder, mqtt_encoded_packet_t* packet) {
  if (placeholder == nullptr || packet == nullptr) return invalid_args();
  // PINGREQ and DISCONNECT have empty bodies, so each is two bytes: the type and a zero length.
  return encode(packet, MQTT_PACKET_PINGREQ, 0, [](Writer&) {});
}

int mqtt_codec_encode_disconnect_packet(const void* placeholder, mqtt_encoded_packet_t* packet) {
  if (placeholder == nullptr || packet == nullptr) return invalid_args();
  return encode(packet, MQTT_PACKET_DISCONNECT, 0, [](Writer&) {});
}

namespace {

/* Fixed header: type byte and variable-length remaining length. */
int parse_header(const uint8_t* data, size_t len, size_t* header_length, size_t* remaining) {
  // The switch sees only the high nibble, so most types' flag bits pass here; decode_ack compares
  // the whole byte later.
  const uint8_t type = data[0];
  bool valid = false;
  switch (type & 0xF0) {
    case MQTT_PACKET_CONNACK:
    case MQTT_PACKET_PUBLISH:
    case MQTT_PACKET_PUBACK:
    case MQTT_PACKET_PUBREC:
    case MQTT_PACKET_PUBCOMP:
    case MQTT_PACKET_SUBACK:
    case MQTT_PACKET_UNSUBACK:
    case MQTT_PACKET_PINGRESP:
      valid = true;
      break;
    // Only the 0x02 flag is tested here; decode_ack's exact match on 0x62 rejects other flag
    // combinations.
    case MQTT_PACKET_PUBREL & 0xF0:
      valid = (type & 0x02) != 0;
      break;
    default:
      break;
  }
  if (!valid) return MQTT_CODEC_ERR_FAILED;

  size_t value = 0;
  size_t multiplier = 1;
  size_t i = 1;
  for (;;) {
    // Running out of bytes mid-length is not an error. For example, [0x30, 0x80] with len 2 asks
    // for more.
    if (i >= len) return MQTT_CODEC_NEED_MORE;
    // This is reached only after four bytes that all carried the continuation bit.
    if (i > 4) return MQTT_CODEC_ERR_FAILED; /* a fifth length byte */
    const uint8_t b = data[i++];
    value += static_cast<size_t>(b & 0x7F) * multiplier;
    multiplier *= 128;
    if ((b & 0x80) == 0) break;
  }
  /* The standard requires the shortest encoding; "0x80 0x00" for 0 is not it. */
  if (i - 1 != remaining_length_bytes(value)) return MQTT_CODEC_ERR_FAILED;
  *header_length = i;
  *remaining = value;
  return MQTT_CODEC_OK;
}

bool decode_publish(const uint8_t* body, size_t remaining, mqtt_decoded_packet_t* out) {
  const int qos = (out->type >> 1) & 0x03;
  if (qos == 3) return false;
  const size_t id_bytes = qos > 0 ? 2 : 0;
  // The topic length prefix, plus the packet id for QoS 1 or 2, must fit in the body.
  if (remaining < 2 + id_bytes) return false;
  const uint16_t topic_length = get_u16(body);
  if (remaining < 2u + topic_length + id_bytes) return false;
  /* MQTT forbids U+0000 in topic names; one would be routed as if it ended there. */
  if (memchr(body + 2, 0, topic_length) != nullptr) return false;
  out->qos = qos;
  out->retain = out->type & 0x01;
  out->topic = body + 2;
  out->topic_length = topic_length;
  size_t offset = 2u + topic_length;
  if (qos > 0) {
    out->packet_id = get_u16(body + offset);
    // QoS 1 or 2 requires a non-zero packet id.
    if (out->packet_id == 0) return false;
    offset += 2;
  }
  // The payload is whatever follows. For example, remaining 10 with topic "t" and QoS 1 leaves 10
  // - (2 + 1 + 2) = 5 bytes.
  out->payload_length = remaining - offset;
  out->payload = out->payload_length > 0 ? body + offset : nullptr;
  return true;
}

// Switches on the whole first byte, so an acknowledgement with non-standard flag bits falls to
// default.
bool decode_ack(const uint8_t* body, size_t remaining, mqtt_decoded_packet_t* out) {
  switch (out->type) {
    case MQTT_PACKET_CONNACK: {
      if (remaining != 2) return false;
      const uint8_t session_present = body[0];
      const uint8_t rc = body[1];
      // Session present must be 0 or 1, and 0 on a refusal. Return codes above 5 are undefined in
      // MQTT 3.1.1.
      if (session_present > 1 || (session_present == 1 && rc != 0) || rc > 5) return false;
      out->connack_return_code = rc;
      out->ack_status = rc == 0 ? 0 : -1;
      return true;
    }
    case MQTT_PACKET_PUBACK:
    case MQTT_PACKET_PUBREC:
    case MQTT_PACKET_PUBREL:
    case MQTT_PACKET_PUBCOMP:
    case MQTT_PACKET_UNSUBACK:
      if (remaining != 2) return false;
      out->packet_id = get_u16(body);
      return out->packet_id != 0;
    case MQTT_PACKET_SUBACK:
      if (remaining <= 2) return false;
      out->packet_id = get_u16(body);
      if (out->packet_id == 0) return false;
      // Codes 0-2 grant a QoS, and 0x80 marks a failure that sets ack_status to -1. Any other code
      // makes the packet malformed, and every code present is checked.
      for (size_t i = 2; i < remaining; ++i) {
        const uint8_t code = body[i];
        if (code == 0x80) {
          out->ack_status = -1;
        } else if (code > 2) {
          return false;
        }
      }
      return true;
    case MQTT_PACKET_PINGRESP:
      return remaining == 0;
    default:
      /* Reserved flag bits set on an acknowledgement type. */
      return false;
  }
}

}  // namespace

int mqtt_codec_decode_fixed_header(const uint8_t* data, size_t len, size_t* header_length, size_t* remaining_length) {
  if (data == nullptr || len == 0 || header_length == nullptr || remaining_length == nullptr) return invalid_args();
  return parse_header(data, len, header_length, remaining_length);
}

int mqtt_codec_decode_packet(const uint8_t* data, size_t len, mqtt_decoded_packet_t* out) {
  if (data == nullptr || len == 0 || out == nullptr) return invalid_args();
  // Zeroed first so that fields which do not apply to this type read as 0.
  memset(out, 0, sizeof(*out));
  size_t header_length = 0;
  size_t remaining = 0;
  int rc = parse_header(data, len, &header_length, &remaining);
  // An incomplete header is routine while bytes arrive, so it is not logged.
  if (rc == MQTT_CODEC_NEED_MORE) return rc;
  if (rc != MQTT_CODEC_OK) {
    IOT_LOGE(kSrc, "parse header failed");
    return rc;
  }
  // parse_header never reports a header longer than len, so the subtraction cannot wrap. For
  // example, header 2, remaining 10 and len 8 leave 6 < 10, so more bytes are needed.
  if (len - header_length < remaining) return MQTT_CODEC_NEED_MORE;

  out->type = data[0];
  // The caller consumes total_length bytes; anything after them belongs to the next packet.
  out->total_length = header_length + remaining;
  const uint8_t* body = data + header_length;
  if ((out->type & 0xF0) == MQTT_PACKET_PUBLISH) {
    if (!decode_publish(body, remaining, out)) {
      IOT_LOGE(kSrc, "publish decode failed");
      // Cleared again so that a half-filled record with pointers into the buffer never leaves a
      // failed decode.
      memset(out, 0, sizeof(*out));
      return MQTT_CODEC_ERR_FAILED;
    }
    return MQTT_CODEC_OK;
  }
  if (!decode_ack(body, remaining, out)) {
    IOT_LOGE(kSrc, "ack decode failed");
    memset(out, 0, sizeof(*out));
    return MQTT_CODEC_ERR_FAILED;
  }
  return MQTT_CODEC_OK;
}
