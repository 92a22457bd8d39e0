/*
 * A scripted MQTT peer for what a real broker will not do on demand: it
 * accepts one TLS-PSK connection at a time on a free loopback port (mbedtls
 * server side) and lets the test read the client's packets and write any
 * bytes back: refusing CONNACKs, withheld PUBACKs and PINGRESPs, SUBACK
 * failures, unsolicited PUBLISHes. Driven from the test thread with bounded
 * waits; the device side runs on its own loop thread.
 */
#ifndef TESTS_COMMON_FAKE_BROKER_H
#define TESTS_COMMON_FAKE_BROKER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zr_test {

/* One packet as the client sent it. */
struct MqttPacket {
  uint8_t type = 0;           /* first byte */
  std::vector<uint8_t> body;  /* bytes after the fixed header */
  /* Packet id of PUBLISH QoS 1, SUBSCRIBE, UNSUBSCRIBE, PUBACK (0 otherwise). */
  uint16_t packet_id() const;
  /* Topic of PUBLISH, or the first filter of SUBSCRIBE/UNSUBSCRIBE. */
  std::string topic() const;
  /* PUBLISH payload. */
  std::string payload() const;
};

class FakeBroker {
 public:
  FakeBroker(std::vector<uint8_t> psk, std::string identity);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  /* Listens on 127.0.0.1 at a free port (or the port of an earlier listen). */
  bool listen();
  /* Stops listening: later connects are refused. */
  void stop_listening();
  int port() const { return port_; }

  /* Accepts one client and completes the TLS handshake within timeout_ms. */
  bool accept(int timeout_ms = 10000);
  /* Reads one complete packet within timeout_ms. */
  bool read(MqttPacket* out, int timeout_ms = 10000);
  /* Reads packets until one of the given type arrives (others are dropped). */
  bool read_until(uint8_t type, MqttPacket* out, int timeout_ms = 10000);
  /* True when no byte of a packet is waiting right now. */
  bool idle();
  bool write(const std::vector<uint8_t>& bytes);
  /* Closes the client connection (TLS close_notify, then the socket). */
  void close_client();

  /* Encoders for the server's packets. */
  static std::vector<uint8_t> connack(uint8_t return_code);
  static std::vector<uint8_t> suback(uint16_t packet_id, uint8_t code);
  static std::vector<uint8_t> unsuback(uint16_t packet_id);
  static std::vector<uint8_t> puback(uint16_t packet_id);
  static std::vector<uint8_t> pingresp();
  static std::vector<uint8_t> publish(const std::string& topic, const std::string& payload, int qos,
                                      uint16_t packet_id);

 private:
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::vector<uint8_t> psk_;
  std::string identity_;
  int port_ = 0;
  std::vector<uint8_t> pending_;  /* bytes read but not yet framed */
  bool read_some(int timeout_ms);
};

}  // namespace zr_test

#endif /* TESTS_COMMON_FAKE_BROKER_H */
