/*
 * MQTT 3.1.1 codec: turns the control packets the device sends into byte
 * buffers and splits the bytes the broker sends into decoded packets.
 *
 * Pure: no sockets, no clock, no state between calls. Buffers come from
 * HAL_Malloc so that tests can fail allocations. Any thread may call any
 * function; a packet record must not be shared between threads.
 *
 * The device sends CONNECT, PUBLISH (QoS 0 or 1), PUBACK, SUBSCRIBE (one
 * filter), UNSUBSCRIBE (one filter), PINGREQ and DISCONNECT, and decodes
 * CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK, UNSUBACK and
 * PINGRESP. Anything else a peer sends is malformed.
 */
#ifndef CORE_MQTT_CODEC_H
#define CORE_MQTT_CODEC_H

#include <stddef.h>
#include <stdint.h>

/* Result codes. */
#define MQTT_CODEC_OK 0
#define MQTT_CODEC_ERR_FAILED (-1)        /* size, serialization or malformed input */
#define MQTT_CODEC_NEED_MORE (-100)       /* decode: the packet is not complete yet */
#define MQTT_CODEC_ERR_INVALID_ARGS (-104)
#define MQTT_CODEC_ERR_NO_MEMORY (-113)

/* First bytes of packets as they are queued or received. */
#define MQTT_PACKET_CONNECT 0x10
#define MQTT_PACKET_CONNACK 0x20
#define MQTT_PACKET_PUBLISH 0x30
#define MQTT_PACKET_PUBACK 0x40
#define MQTT_PACKET_PUBREC 0x50
#define MQTT_PACKET_PUBREL 0x62
#define MQTT_PACKET_PUBCOMP 0x70
#define MQTT_PACKET_SUBSCRIBE 0x82
#define MQTT_PACKET_SUBACK 0x90
#define MQTT_PACKET_UNSUBSCRIBE 0xA2
#define MQTT_PACKET_UNSUBACK 0xB0
#define MQTT_PACKET_PINGREQ 0xC0
#define MQTT_PACKET_PINGRESP 0xD0
#define MQTT_PACKET_DISCONNECT 0xE0

/* Largest remaining length a fixed header can carry (four length bytes). */
#define MQTT_MAX_REMAINING_LENGTH 268435455u

/* One encoded outgoing packet. The encoders fill data, size and sent; the
 * caller sets type and packet_id. data is owned by the record (HAL_Free). */
typedef struct mqtt_encoded_packet_s {
  uint8_t* data;
  size_t size;       /* bytes in data: the whole packet */
  size_t sent;       /* bytes already written to the peer */
  uint8_t type;      /* first byte as queued, for logging */
  uint16_t packet_id; /* PUBLISH, PUBACK, SUBSCRIBE, UNSUBSCRIBE; else 0 */
} mqtt_encoded_packet_t;

/* CONNECT: always clean session, no will, user name and password present.
 * The three strings are NUL-terminated. */
typedef struct mqtt_connect_info_s {
  uint16_t keep_alive_s;
  const char* client_id;
  const char* user_name;
  const char* password;
} mqtt_connect_info_t;

/* SUBSCRIBE with exactly one filter. */
typedef struct mqtt_subscribe_info_s {
  const char* topic_filter;
  int qos; /* 0 or 1 */
  uint16_t packet_id;
} mqtt_subscribe_info_t;

/* UNSUBSCRIBE with exactly one filter. */
typedef struct mqtt_unsubscribe_info_s {
  const char* topic_filter;
  uint16_t packet_id;
} mqtt_unsubscribe_info_t;

/* PUBLISH; DUP is always clear. packet_id is written only for QoS 1. */
typedef struct mqtt_publish_info_s {
  const char* topic;
  const void* payload; /* may be null when payload_length is 0 */
  size_t payload_length;
  int qos; /* 0 or 1 */
  uint8_t retain;
  uint16_t packet_id;
} mqtt_publish_info_t;

/* A decoded incoming packet. Pointers point into the decoded buffer. */
typedef struct mqtt_decoded_packet_s {
  size_t total_length; /* fixed header plus remaining length */
  int qos;             /* PUBLISH only */
  uint8_t retain;      /* PUBLISH only */
  const uint8_t* topic; /* PUBLISH only, not NUL-terminated */
  uint16_t topic_length;
  const uint8_t* payload; /* PUBLISH only; null when the payload is empty */
  size_t payload_length;
  int ack_status; /* 0, or -1 for a CONNACK refusal (codes 1-5) or a SUBACK 0x80 */
  uint8_t type;   /* first byte of the packet */
  uint16_t packet_id;
  uint8_t connack_return_code;
} mqtt_decoded_packet_t;

/* Encoders. Each sizes the packet, reuses packet->data when it is large
 * enough (else replaces it with a zero-filled buffer of exactly the packet
 * size), serializes into it and sets size to the packet size and sent to 0.
 * Returns 0; -104 for null arguments (also a null string field, or a null
 * payload with a non-zero length); -113 when the buffer cannot be allocated;
 * -1 when the packet cannot be sized (string above 65535 bytes, empty topic,
 * QoS other than 0 or 1, remaining length above 268435455) or serialized
 * (packet id 0 where one is required). On failure the record keeps its old
 * buffer, size and sent. */
int mqtt_codec_encode_connect_packet(const mqtt_connect_info_t* info, mqtt_encoded_packet_t* packet);
int mqtt_codec_encode_subscribe_packet(const mqtt_subscribe_info_t* info, mqtt_encoded_packet_t* packet);
int mqtt_codec_encode_unsubscribe_packet(const mqtt_unsubscribe_info_t* info, mqtt_encoded_packet_t* packet);
int mqtt_codec_encode_publish_packet(const mqtt_publish_info_t* info, mqtt_encoded_packet_t* packet);
int mqtt_codec_encode_puback_packet(uint16_t packet_id, mqtt_encoded_packet_t* packet);
/* placeholder must be non-null and is not read. */
int mqtt_codec_encode_pingreq_packet(const void* placeholder, mqtt_encoded_packet_t* packet);
int mqtt_codec_encode_disconnect_packet(const void* placeholder, mqtt_encoded_packet_t* packet);

/* Reads the fixed header at the start of data[0..len): its length in bytes
 * and the remaining length it announces. 0, -100 when the header is not
 * complete, -1 for a type the device never receives or a malformed length,
 * -104 for null arguments or len 0. */
int mqtt_codec_decode_fixed_header(const uint8_t* data, size_t len, size_t* header_length, size_t* remaining_length);
/* Decodes the packet at the start of data[0..len). Returns 0 with out filled
 * (zeroed first), -100 when more bytes are needed, -1 for a malformed packet,
 * -104 for null arguments or len 0. */
int mqtt_codec_decode_packet(const uint8_t* data, size_t len, mqtt_decoded_packet_t* out);

#endif /* CORE_MQTT_CODEC_H */
