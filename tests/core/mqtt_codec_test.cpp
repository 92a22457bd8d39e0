// Encoders are checked against hand-assembled MQTT 3.1.1 bytes and against
// our own decoder where the packet is one the broker could send back; the
// decoder is checked with a table of well-formed and malformed packets.
#include "core/mqtt_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zr_hal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one encoded packet for the length of a test: the destructor hands p.data to HAL_Free, so
// buffers are released even when an ASSERT returns early, and bytes() copies exactly p.size bytes
// starting at p.data for comparison.
struct Packet {
  mqtt_encoded_packet_t p{};
  ~Packet() { HAL_Free(p.data); }
  Bytes bytes() const { return Bytes(p.data, p.data + p.size); }
};

// Copies the characters of s without a terminator, so it can be spliced into a packet as raw
// bytes.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given, which lets a packet be written out as fixed header, length,
// id, strings and payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Standard variable-length encoding, written independently of the codec.
Bytes varint(size_t v) {
  // Seven bits per byte, low group first, with the high bit set while more bytes follow: 128 gives
  // 0x80 0x01 and 16383 gives 0xFF 0x7F. The do-while writes a single 0x00 for zero.
  Bytes out;
  do {
    uint8_t b = v % 128;
    v /= 128;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

// Big-endian, as MQTT puts 16-bit fields on the wire: 0x1234 becomes 0x12 0x34.
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// An MQTT string is a 16-bit length followed by the bytes, so "a/b" becomes 00 03 'a' '/' 'b'.
Bytes mstr(const std::string& s) { return cat({u16(static_cast<uint16_t>(s.size())), str(s)}); }

TEST(MqttCodecEncode, ConnectCarriesCleanSessionUserAndPassword) {
  Packet pk;
  mqtt_connect_info_t info{60, "PTEST01cam01", "user;1;x;4294967295", "ABCD;hmacsha256"};
  ASSERT_EQ(0, mqtt_codec_encode_connect_packet(&info, &pk.p));
  // Protocol name, level 4, flags 0xC2 (user name 0x80, password 0x40, clean session 0x02),
  // keep-alive 60, then client id, user name and password. The expected bytes show the info fields
  // in that order after the keep-alive.
  Bytes body = cat({mstr("MQTT"), {4, 0xC2}, u16(60), mstr("PTEST01cam01"), mstr("user;1;x;4294967295"),
                    mstr("ABCD;hmacsha256")});
  // 0x10 is CONNECT with no flags; the remaining length counts only the body, so the varint is
  // taken from body.size().
  EXPECT_EQ(cat({{0x10}, varint(body.size()), body}), pk.bytes());
  // A fresh packet starts with nothing sent, so the transport writes it from its first byte.
  EXPECT_EQ(0u, pk.p.sent);
}

TEST(MqttCodecEncode, SubscribeUnsubscribePubackPingDisconnect) {
  Packet sub, unsub, ack, ping, disc;
  mqtt_subscribe_info_t si{"$thing/down/property/P/d", 1, 0x1234};
  ASSERT_EQ(0, mqtt_codec_encode_subscribe_packet(&si, &sub.p));
  // 0x82 is SUBSCRIBE with the required 0010 flags. The length 29 is 2 (packet id) + 2 (topic
  // length) + 24 (topic) + 1 (requested QoS).
  EXPECT_EQ(cat({{0x82, 29}, u16(0x1234), mstr("$thing/down/property/P/d"), {1}}), sub.bytes());

  mqtt_unsubscribe_info_t ui{"a/b", 7};
  ASSERT_EQ(0, mqtt_codec_encode_unsubscribe_packet(&ui, &unsub.p));
  // 0xA2 is UNSUBSCRIBE with the 0010 flags. The length 7 is 2 (id) + 2 (length) + 3 ("a/b").
  EXPECT_EQ(cat({{0xA2, 7}, u16(7), mstr("a/b")}), unsub.bytes());

  ASSERT_EQ(0, mqtt_codec_encode_puback_packet(0xBEEF, &ack.p));
  EXPECT_EQ((Bytes{0x40, 2, 0xBE, 0xEF}), ack.bytes());

  // PINGREQ and DISCONNECT carry no fields, but a null first argument is refused with -104 (see
  // RefusesWhatCannotBeEncoded), so any non-null pointer is passed.
  int placeholder = 0;
  ASSERT_EQ(0, mqtt_codec_encode_pingreq_packet(&placeholder, &ping.p));
  EXPECT_EQ((Bytes{0xC0, 0}), ping.bytes());
  ASSERT_EQ(0, mqtt_codec_encode_disconnect_packet(&placeholder, &disc.p));
  EXPECT_EQ((Bytes{0xE0, 0}), disc.bytes());
}

// PUBLISH is the one packet both sides send: encode, then decode it back.
TEST(MqttCodecEncode, PublishRoundTripsThroughDecoder) {
  // The cases cover a QoS 0 empty payload, retain alone, QoS 1, and the largest packet id with a
  // 20000-byte payload whose remaining length needs three varint bytes.
  struct Case {
    int qos;
    uint8_t retain;
    uint16_t id;
    size_t payload;
  } cases[] = {{0, 0, 0, 0}, {0, 1, 0, 5}, {1, 0, 9, 100}, {1, 1, 65535, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string payload(c.payload, 'x');
    // Since 7 is odd, i * 7 cycles through all 256 byte values, NUL included, so the round trip
    // shows the payload is carried as bytes and not as a string.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    Packet pk;
    mqtt_publish_info_t info{"$thing/up/property/P/d", payload.data(), payload.size(), c.qos, c.retain, c.id};
    ASSERT_EQ(0, mqtt_codec_encode_publish_packet(&info, &pk.p));
    // The first byte is 0x30 | qos << 1 | retain, because << binds tighter than |. For example QoS
    // 1 with retain gives 0x33.
    EXPECT_EQ(0x30 | c.qos << 1 | c.retain, pk.p.data[0]);

    mqtt_decoded_packet_t d;
    ASSERT_EQ(0, mqtt_codec_decode_packet(pk.p.data, pk.p.size, &d));
    EXPECT_EQ(pk.p.size, d.total_length);
    EXPECT_EQ(c.qos, d.qos);
    EXPECT_EQ(c.retain, d.retain);
    // A QoS 0 PUBLISH has no packet id on the wire, so the decoder reports 0 for it.
    EXPECT_EQ(c.qos ? c.id : 0, d.packet_id);
    EXPECT_EQ("$thing/up/property/P/d", std::string(reinterpret_cast<const char*>(d.topic), d.topic_length));
    EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(d.payload), d.payload_length));
    // An empty payload decodes to a null pointer, not to a pointer just past the topic.
    if (c.payload == 0) {
      EXPECT_EQ(nullptr, d.payload);
    }
  }
}

TEST(MqttCodecEncode, RefusesWhatCannotBeEncoded) {
  Packet pk;
  // One more than the 65535 that a 16-bit string length can hold.
  const std::string long_topic(65536, 't');
  mqtt_publish_info_t ok{"t", "x", 1, 1, 0, 1};
  mqtt_publish_info_t no_topic = ok, empty_topic = ok, big_topic = ok, qos2 = ok, id0 = ok, null_payload = ok,
                      huge = ok;
  no_topic.topic = nullptr;
  empty_topic.topic = "";
  big_topic.topic = long_topic.c_str();
  qos2.qos = 2;
  id0.packet_id = 0;
  null_payload.payload = nullptr;
  huge.payload_length = MQTT_MAX_REMAINING_LENGTH;  // plus topic: one byte too many
  struct Case {
    const mqtt_publish_info_t* info;
    int rc;
  } cases[] = {{nullptr, -104}, {&no_topic, -104}, {&null_payload, -104}, {&empty_topic, -1},
               {&big_topic, -1}, {&qos2, -1},      {&id0, -1},           {&huge, -1}};
  for (const auto& c : cases) EXPECT_EQ(c.rc, mqtt_codec_encode_publish_packet(c.info, &pk.p));
  // pk.p started zeroed, so this shows that none of the failing calls stored an allocation in the
  // record.
  EXPECT_EQ(nullptr, pk.p.data);  // no failure left a buffer behind

  // The third field (the user name, by the order CONNECT is laid out in) is null, which counts as
  // a missing argument.
  mqtt_connect_info_t conn{0, "id", nullptr, "pw"};
  EXPECT_EQ(-104, mqtt_codec_encode_connect_packet(&conn, &pk.p));
  // A SUBSCRIBE always needs a packet id, so id 0 is refused, and so is QoS 2 on the next line.
  mqtt_subscribe_info_t sub{"a", 1, 0};
  EXPECT_EQ(-1, mqtt_codec_encode_subscribe_packet(&sub, &pk.p));
  sub = {"a", 2, 1};
  EXPECT_EQ(-1, mqtt_codec_encode_subscribe_packet(&sub, &pk.p));
  mqtt_unsubscribe_info_t unsub{"", 1};
  EXPECT_EQ(-1, mqtt_codec_encode_unsubscribe_packet(&unsub, &pk.p));
  // PUBACK answers a QoS 1 PUBLISH, which never has id 0, so 0 is refused.
  EXPECT_EQ(-1, mqtt_codec_encode_puback_packet(0, &pk.p));
  EXPECT_EQ(-104, mqtt_codec_encode_pingreq_packet(nullptr, &pk.p));
  EXPECT_EQ(-104, mqtt_codec_encode_disconnect_packet(&pk, nullptr));
}

// A record reused for a smaller packet must report the new packet's size, or
// the transport would write stale bytes after it.
TEST(MqttCodecEncode, ReusedBufferReportsPacketSizeAndResetsSent) {
  Packet pk;
  mqtt_publish_info_t info{"topic/long", "payload", 7, 1, 0, 3};
  ASSERT_EQ(0, mqtt_codec_encode_publish_packet(&info, &pk.p));
  // Remembered so the test can show that the smaller PUBACK is written into the same buffer.
  uint8_t* first = pk.p.data;
  // Simulates a transport that wrote part of the previous packet. The next encode must clear this,
  // or the PUBACK would start mid-buffer.
  pk.p.sent = 5;
  ASSERT_EQ(0, mqtt_codec_encode_puback_packet(3, &pk.p));
  EXPECT_EQ(first, pk.p.data);
  // pk.bytes() uses p.size, so a stale size from the publish would show up here as trailing bytes.
  EXPECT_EQ((Bytes{0x40, 2, 0, 3}), pk.bytes());
  EXPECT_EQ(0u, pk.p.sent);
}

TEST(MqttCodecEncode, AllocationFailureIsOutOfMemoryAndKeepsRecord) {
  Packet pk;
  mqtt_publish_info_t info{"t", "x", 1, 0, 0, 0};
  // Makes the first HAL allocation fail. -1 turns failing off again before any assertion runs.
  HAL_TestFailAllocAfter(0);
  int rc = mqtt_codec_encode_publish_packet(&info, &pk.p);
  HAL_TestFailAllocAfter(-1);
  // An allocation failure is reported as -113, separately from the -104 and -1 argument refusals.
  EXPECT_EQ(-113, rc);
  EXPECT_EQ(nullptr, pk.p.data);
  EXPECT_EQ(0u, pk.p.size);
}

TEST(MqttCodecEncode, FailedAllocationsKeepTheRecordAndLaterEncodesWork) {
  // Fails the i-th HAL allocation for every i until a run needs no failure.
  // Packets grow one after another in the same record, so each encoder must
  // allocate: it either succeeds with a fresh packet, or returns -113 with the
  // old buffer, size and sent untouched.
  const std::string topic(200, 't');
  // The sizes make each step's packet larger than the last (about 2, 40, 205, 406 and 507 bytes),
  // so every encoder must allocate and can therefore be made to fail.
  const std::string filter(400, 'f');
  const std::string payload(300, 'p');
  const mqtt_connect_info_t connect{60, "PTEST01cam01", "user", "secret"};
  const mqtt_subscribe_info_t subscribe{topic.c_str(), 1, 7};
  const mqtt_unsubscribe_info_t unsubscribe{filter.c_str(), 8};
  const mqtt_publish_info_t publish{topic.c_str(), payload.data(), payload.size(), 1, 0, 9};
  using Encode = std::function<int(mqtt_encoded_packet_t*)>;
  // Each step pairs the expected first byte with its encoder. 0x32 is a QoS 1 PUBLISH without
  // retain. PINGREQ gets p as its non-null first argument.
  const std::pair<uint8_t, Encode> steps[] = {
      {0xC0, [](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_pingreq_packet(p, p); }},
      {0x10, [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_connect_packet(&connect, p); }},
      {0x82, [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_subscribe_packet(&subscribe, p); }},
      {0xA2, [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_unsubscribe_packet(&unsubscribe, p); }},
      {0x32, [&](mqtt_encoded_packet_t* p) { return mqtt_codec_encode_publish_packet(&publish, p); }},
  };
  // i is the index of the allocation made to fail. Once i passes the number of allocations a full
  // run makes, the run completes; 100 bounds the search.
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 100);
    Packet pk;
    bool complete = true;
    for (const auto& [type, encode] : steps) {
      // Sent is set to 1 before each step, so a success must show it reset to 0 and a failure must
      // leave it at 1.
      pk.p.sent = 1;
      // Copied before the encode so a failure can be compared field by field with the record as it
      // was.
      const mqtt_encoded_packet_t before = pk.p;
      HAL_TestFailAllocAfter(i);
      const int rc = encode(&pk.p);
      HAL_TestFailAllocAfter(-1);
      if (rc == 0) {
        EXPECT_EQ(type, pk.p.data[0]) << i;
        EXPECT_EQ(0u, pk.p.sent) << i;
      } else {
        complete = false;
        EXPECT_EQ(-113, rc) << i;
        EXPECT_EQ(before.data, pk.p.data) << i;
        EXPECT_EQ(before.size, pk.p.size) << i;
        EXPECT_EQ(before.sent, pk.p.sent) << i;
      }
    }
    if (complete) {
      // The decoder reads back the last packet (the only kind it takes).
      mqtt_decoded_packet_t d;
      ASSERT_EQ(0, mqtt_codec_decode_packet(pk.p.data, pk.p.size, &d));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.payload), d.payload_length), payload);
      break;
    }
  }
}

// Remaining length boundaries: the 1/2/3/4-byte encodings and the maximum.
TEST(MqttCodecDecode, RemainingLengthBoundaries) {
  // Each pair sits on the border between varint widths: 127 and 128 (1→2 bytes), 16383 and 16384
  // (2→3), 2097151 and 2097152 (3→4).
  for (size_t remaining : {size_t{127}, size_t{128}, size_t{16383}, size_t{16384}, size_t{2097151},
                           size_t{2097152}}) {
    SCOPED_TRACE(remaining);
    // A QoS 0 PUBLISH with topic "t" takes 3 bytes of the body, so remaining - 3 payload bytes
    // make the body exactly remaining long.
    Bytes pkt = cat({{0x30}, varint(remaining), mstr("t"), Bytes(remaining - 3, 0xAB)});
    mqtt_decoded_packet_t d;
    // Every strict prefix needs more bytes, including a cut length field.
    for (size_t cut : {size_t{1}, size_t{2}, pkt.size() - 1}) {
      // -100 means more bytes are needed. A cut of 1 leaves only the type byte, and a cut of 2
      // splits any length field wider than one byte.
      EXPECT_EQ(-100, mqtt_codec_decode_packet(pkt.data(), cut, &d)) << cut;
    }
    ASSERT_EQ(0, mqtt_codec_decode_packet(pkt.data(), pkt.size(), &d));
    EXPECT_EQ(pkt.size(), d.total_length);
    EXPECT_EQ(remaining - 3, d.payload_length);
  }
  // 268435455 is the largest value: its header parses and asks for the body.
  Bytes max = {0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 't'};
  mqtt_decoded_packet_t d;
  EXPECT_EQ(-100, mqtt_codec_decode_packet(max.data(), max.size(), &d));
}

TEST(MqttCodecDecode, AcknowledgementTable) {
  // Fields after rc are checked only when rc is 0. Status -1 marks a CONNACK refusal or a SUBACK
  // failure code 0x80. CONNACK codes above 5, session present with a refusal, and CONNACK flag
  // bits other than bit 0 are all rejected. PUBREL alone needs its flag bit 1 set.
  struct Case {
    const char* name;
    Bytes in;
    int rc;
    uint8_t type = 0;
    uint16_t id = 0;
    int status = 0;
    uint8_t connack_rc = 0;
  } cases[] = {
      {"connack ok", {0x20, 2, 0, 0}, 0, 0x20, 0, 0, 0},
      {"connack session present", {0x20, 2, 1, 0}, 0, 0x20, 0, 0, 0},
      {"connack refused 5", {0x20, 2, 0, 5}, 0, 0x20, 0, -1, 5},
      {"connack refused 1", {0x20, 2, 0, 1}, 0, 0x20, 0, -1, 1},
      {"connack rc 6", {0x20, 2, 0, 6}, -1},
      {"connack session present with refusal", {0x20, 2, 1, 4}, -1},
      {"connack bad flags byte", {0x20, 2, 2, 0}, -1},
      {"connack long", {0x20, 3, 0, 0, 0}, -1},
      {"connack reserved bits", {0x21, 2, 0, 0}, -1},
      {"puback", {0x40, 2, 0x12, 0x34}, 0, 0x40, 0x1234, 0},
      {"puback id 0", {0x40, 2, 0, 0}, -1},
      {"puback short", {0x40, 1, 1}, -1},
      {"pubrec", {0x50, 2, 0, 9}, 0, 0x50, 9, 0},
      {"pubrel", {0x62, 2, 0, 9}, 0, 0x62, 9, 0},
      {"pubrel without bit 1", {0x60, 2, 0, 9}, -1},
      {"pubcomp", {0x70, 2, 0, 9}, 0, 0x70, 9, 0},
      {"unsuback", {0xB0, 2, 0, 3}, 0, 0xB0, 3, 0},
      {"unsuback id 0", {0xB0, 2, 0, 0}, -1},
      {"suback granted", {0x90, 3, 0, 4, 1}, 0, 0x90, 4, 0},
      {"suback all codes", {0x90, 5, 0, 4, 0, 1, 2}, 0, 0x90, 4, 0},
      {"suback failure", {0x90, 3, 0, 4, 0x80}, 0, 0x90, 4, -1},
      {"suback code 3", {0x90, 3, 0, 4, 3}, -1},
      {"suback no codes", {0x90, 2, 0, 4}, -1},
      {"suback id 0", {0x90, 3, 0, 0, 0}, -1},
      {"pingresp", {0xD0, 0}, 0, 0xD0, 0, 0},
      {"pingresp with body", {0xD0, 1, 0}, -1},
      {"connect from server", {0x10, 0}, -1},
      {"subscribe from server", {0x82, 0}, -1},
      {"pingreq from server", {0xC0, 0}, -1},
      {"type 0", {0x00, 0}, -1},
      {"type 15", {0xF0, 0}, -1},
      {"fifth length byte", {0x30, 0x80, 0x80, 0x80, 0x80, 0x01}, -1},
      {"non-minimal length", {0xD0, 0x80, 0x00}, -1},
      {"non-minimal two bytes", {0x40, 0x82, 0x00, 0, 1}, -1},
      {"cut ack", {0x40, 2, 0}, -100},
      {"cut length", {0x30, 0x80}, -100},
  };
  // Packets only a client sends, types 0 and 15, varints longer than four bytes and non-minimal
  // varints all give -1, while cut packets give -100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt_decoded_packet_t d;
    ASSERT_EQ(c.rc, mqtt_codec_decode_packet(c.in.data(), c.in.size(), &d));
    if (c.rc != 0) continue;
    EXPECT_EQ(c.type, d.type);
    // Each case holds exactly one whole packet, so total_length must equal the input size.
    EXPECT_EQ(c.in.size(), d.total_length);
    EXPECT_EQ(c.id, d.packet_id);
    EXPECT_EQ(c.status, d.ack_status);
    EXPECT_EQ(c.connack_rc, d.connack_return_code);
  }
}

TEST(MqttCodecDecode, PublishTable) {
  const std::string topic255(255, 'a');
  const std::string topic300(300, 'b');
  // QoS 2 decodes here although the encoder refuses it. A 300-byte topic is accepted. A NUL
  // anywhere in the topic is rejected. 0x3A sets DUP together with QoS 1. A topic length running
  // past the declared body gives -1 rather than -100, because the remaining length already says
  // the packet is complete.
  struct Case {
    const char* name;
    Bytes in;
    int rc;
    int qos = 0;
    uint16_t id = 0;
    std::string topic = {};
    std::string payload = {};
  } cases[] = {
      {"qos0", cat({{0x30, 8}, mstr("a/b"), str("xyz")}), 0, 0, 0, "a/b", "xyz"},
      {"qos1", cat({{0x32, 9}, mstr("a/b"), u16(5), str("xy")}), 0, 1, 5, "a/b", "xy"},
      {"qos2 decodes", cat({{0x34, 7}, mstr("a/b"), u16(5)}), 0, 2, 5, "a/b", ""},
      {"qos3", cat({{0x36, 7}, mstr("a/b"), u16(5)}), -1},
      {"qos1 id 0", cat({{0x32, 7}, mstr("a/b"), u16(0)}), -1},
      {"qos1 missing id", cat({{0x32, 5}, mstr("a/b")}), -1},
      {"topic longer than packet", cat({{0x30, 4}, u16(10), str("ab")}), -1},
      {"no topic length", {0x30, 1, 0}, -1},
      {"empty payload", cat({{0x30, 3}, mstr("t")}), 0, 0, 0, "t", ""},
      {"255-byte topic", cat({{0x30}, varint(259), mstr(topic255), str("pl")}), 0, 0, 0, topic255, "pl"},
      {"300-byte topic", cat({{0x30}, varint(302), mstr(topic300)}), 0, 0, 0, topic300, ""},
      {"dup flag", cat({{0x3A, 6}, mstr("t"), u16(1), str("p")}), 0, 1, 1, "t", "p"},
      {"NUL in topic", cat({{0x30, 7}, mstr(std::string("a\0b", 3)), str("xy")}), -1},
      {"NUL ends topic", cat({{0x32, 8}, mstr(std::string("ab\0", 3)), u16(1), str("p")}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt_decoded_packet_t d;
    ASSERT_EQ(c.rc, mqtt_codec_decode_packet(c.in.data(), c.in.size(), &d));
    if (c.rc != 0) continue;
    EXPECT_EQ(c.in.size(), d.total_length);
    EXPECT_EQ(c.qos, d.qos);
    EXPECT_EQ(c.id, d.packet_id);
    EXPECT_EQ(c.topic, std::string(reinterpret_cast<const char*>(d.topic), d.topic_length));
    EXPECT_EQ(c.payload, std::string(reinterpret_cast<const char*>(d.payload), d.payload_length));
    // An empty payload must decode to a null pointer, and a non-empty one to a non-null pointer.
    EXPECT_EQ(c.payload.empty(), d.payload == nullptr);
  }
}

// Decoding only looks at the first packet; the caller advances by total_length.
TEST(MqttCodecDecode, CoalescedPacketsDecodeOneAtATime) {
  // CONNACK, then a retained QoS 0 PUBLISH (0x31, length 4 = 2 + 1 + 1), then PINGRESP, back to
  // back in one buffer as they could arrive in one read.
  Bytes stream = cat({{0x20, 2, 0, 0}, {0x31, 4}, mstr("t"), str("p"), {0xD0, 0}});
  std::vector<uint8_t> types;
  size_t at = 0;
  while (at < stream.size()) {
    mqtt_decoded_packet_t d;
    ASSERT_EQ(0, mqtt_codec_decode_packet(stream.data() + at, stream.size() - at, &d));
    types.push_back(d.type);
    // The caller moves on by total_length. Here that is 4, then 6, then 2.
    at += d.total_length;
  }
  EXPECT_EQ((std::vector<uint8_t>{0x20, 0x31, 0xD0}), types);
}

TEST(MqttCodecDecode, NullOrEmptyInputIsInvalid) {
  uint8_t b = 0xD0;
  mqtt_decoded_packet_t d;
  // A null buffer, a zero length and a null output are all -104, not -100, so an empty read is
  // never taken as a partial packet.
  EXPECT_EQ(-104, mqtt_codec_decode_packet(nullptr, 1, &d));
  EXPECT_EQ(-104, mqtt_codec_decode_packet(&b, 0, &d));
  EXPECT_EQ(-104, mqtt_codec_decode_packet(&b, 1, nullptr));
}

}  // namespace
