#include "fake_broker.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace zr_test {

// listening and connected record which of the two net contexts currently holds a live socket.
struct FakeBroker::Tls {
  mbedtls_net_context listen_fd;
  mbedtls_net_context client_fd;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  bool listening = false;
  bool connected = false;
  // Every context is initialised, so the destructor can free all of them whatever setup later
  // succeeded.
  Tls() {
    mbedtls_net_init(&listen_fd);
    mbedtls_net_init(&client_fd);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
  }
  ~Tls() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_net_free(&client_fd);
    mbedtls_net_free(&listen_fd);
  }
};

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// The MQTT remaining length uses 7 bits per byte, low group first, with the high bit marking that
// more bytes follow: 200 encodes as 0xC8 0x01.
std::vector<uint8_t> with_header(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out{type};
  size_t len = body.size();
  do {
    uint8_t b = len % 128;
    len /= 128;
    out.push_back(static_cast<uint8_t>(len ? b | 0x80 : b));
  } while (len);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

}  // namespace

uint16_t MqttPacket::packet_id() const {
  size_t at = 0;
  switch (type & 0xF0) {
    case 0x30:
      // PUBLISH carries a packet id after the topic only when its QoS bits (bits 1-2) are
      // non-zero. For example, QoS 1 with topic "a/b" puts the id at offset 5.
      if (((type >> 1) & 3) == 0 || body.size() < 2) return 0;
      at = 2 + (body[0] << 8 | body[1]);
      break;
    // PUBACK, SUBSCRIBE and UNSUBSCRIBE bodies start with the packet id. Every other type, and any
    // body too short for the id, gives 0.
    case 0x40:
    case 0x80:
    case 0xA0:
      break;
    default:
      return 0;
  }
  return body.size() >= at + 2 ? static_cast<uint16_t>(body[at] << 8 | body[at + 1]) : 0;
}

std::string MqttPacket::topic() const {
  // For PUBLISH the topic starts the body; for other types the first topic string follows the
  // 2-byte packet id. A truncated body gives an empty string.
  size_t at = (type & 0xF0) == 0x30 ? 0 : 2;
  if (body.size() < at + 2) return {};
  size_t n = body[at] << 8 | body[at + 1];
  if (body.size() < at + 2 + n) return {};
  return std::string(body.begin() + at + 2, body.begin() + at + 2 + n);
}

std::string MqttPacket::payload() const {
  if ((type & 0xF0) != 0x30 || body.size() < 2) return {};
  // The offset skips the topic length, the topic, and the packet id when QoS > 0. For example, QoS
  // 0 with topic "t" puts the payload at offset 3.
  size_t at = 2 + (body[0] << 8 | body[1]) + (((type >> 1) & 3) ? 2 : 0);
  return at <= body.size() ? std::string(body.begin() + at, body.end()) : std::string();
}

FakeBroker::FakeBroker(std::vector<uint8_t> psk, std::string identity)
    : tls_(new Tls), psk_(std::move(psk)), identity_(std::move(identity)) {
  mbedtls_ctr_drbg_seed(&tls_->drbg, mbedtls_entropy_func, &tls_->entropy, nullptr, 0);
  mbedtls_ssl_config_defaults(&tls_->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                              MBEDTLS_SSL_PRESET_DEFAULT);
  mbedtls_ssl_conf_rng(&tls_->conf, mbedtls_ctr_drbg_random, &tls_->drbg);
  mbedtls_ssl_conf_psk(&tls_->conf, psk_.data(), psk_.size(), reinterpret_cast<const uint8_t*>(identity_.data()),
                       identity_.size());
}

FakeBroker::~FakeBroker() { close_client(); }

bool FakeBroker::listen() {
  if (tls_->listening) return true;
  std::string port = std::to_string(port_);
  if (mbedtls_net_bind(&tls_->listen_fd, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP) != 0) return false;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // port_ is replaced by the port the socket actually received, which matters when the system
  // picked it.
  getsockname(tls_->listen_fd.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  tls_->listening = true;
  return true;
}

void FakeBroker::stop_listening() {
  // Freeing the listening context closes that socket, so accept returns false until listen is
  // called again. A connected client is not touched.
  mbedtls_net_free(&tls_->listen_fd);
  tls_->listening = false;
}

bool FakeBroker::accept(int timeout_ms) {
  close_client();
  // The timeout applies to the listening socket, and close_client runs first so bytes from an
  // earlier client cannot mix with the new one's.
  if (!tls_->listening || !wait_readable(tls_->listen_fd.fd, timeout_ms)) return false;
  if (mbedtls_net_accept(&tls_->listen_fd, &tls_->client_fd, nullptr, 0, nullptr) != 0) return false;
  // The ssl context is initialised again because close_client freed it.
  mbedtls_ssl_init(&tls_->ssl);
  if (mbedtls_ssl_setup(&tls_->ssl, &tls_->conf) != 0) return false;
  mbedtls_ssl_set_bio(&tls_->ssl, &tls_->client_fd, mbedtls_net_send, mbedtls_net_recv, nullptr);
  tls_->connected = true;
  // The whole handshake shares one deadline, with the loop waiting for the socket to be readable
  // between steps.
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int ret = mbedtls_ssl_handshake(&tls_->ssl);
    if (ret == 0) return true;
    if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) break;
    int64_t left = deadline - now_ms();
    if (left <= 0 || !wait_readable(tls_->client_fd.fd, static_cast<int>(left))) break;
  }
  close_client();
  return false;
}

bool FakeBroker::read_some(int timeout_ms) {
  if (!tls_->connected) return false;
  // Bytes that mbedtls has already decrypted are not visible to poll, so they are checked before
  // waiting on the socket.
  if (mbedtls_ssl_get_bytes_avail(&tls_->ssl) == 0 && !wait_readable(tls_->client_fd.fd, timeout_ms)) return false;
  uint8_t buf[4096];
  int n = mbedtls_ssl_read(&tls_->ssl, buf, sizeof buf);
  if (n == MBEDTLS_ERR_SSL_WANT_READ) return true;  // a record without application data
  // 0 means the peer closed and a negative value is an error; both end the read.
  if (n <= 0) return false;
  pending_.insert(pending_.end(), buf, buf + n);
  return true;
}

bool FakeBroker::read(MqttPacket* out, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    // Frame: type byte, variable-length remaining length, body.
    if (pending_.size() >= 2) {
      size_t len = 0, mult = 1, i = 1;
      bool complete = false;
      // At most four length bytes are examined. If every available byte has the continuation bit
      // set, the frame is incomplete and more data is read. For example, 0x30 0x05 needs 7 bytes
      // in total.
      while (i < pending_.size() && i <= 4) {
        len += (pending_[i] & 0x7F) * mult;
        mult *= 128;
        if (!(pending_[i++] & 0x80)) {
          complete = true;
          break;
        }
      }
      if (complete && pending_.size() >= i + len) {
        out->type = pending_[0];
        out->body.assign(pending_.begin() + i, pending_.begin() + i + len);
        // Only the packet is removed, so bytes of the next packet stay buffered for the following
        // call.
        pending_.erase(pending_.begin(), pending_.begin() + i + len);
        return true;
      }
    }
    int64_t left = deadline - now_ms();
    if (left <= 0 || !read_some(static_cast<int>(left))) return false;
  }
}

bool FakeBroker::read_until(uint8_t type, MqttPacket* out, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  // Packets of other types are read and discarded. Each read gets the time that remains, clamped
  // at 0 because a negative poll timeout would wait forever.
  while (read(out, static_cast<int>(std::max<int64_t>(0, deadline - now_ms())))) {
    if (out->type == type) return true;
  }
  return false;
}

bool FakeBroker::idle() {
  if (!pending_.empty()) return false;
  if (!tls_->connected) return true;
  // True only when nothing is buffered, nothing is decrypted, and the socket is not readable right
  // now; a poll timeout of 0 does not wait.
  return mbedtls_ssl_get_bytes_avail(&tls_->ssl) == 0 && !wait_readable(tls_->client_fd.fd, 0);
}

bool FakeBroker::write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (tls_->connected && done < bytes.size()) {
    int n = mbedtls_ssl_write(&tls_->ssl, bytes.data() + done, bytes.size() - done);
    // WANT_WRITE is retried at once, without waiting on the socket.
    if (n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

void FakeBroker::close_client() {
  if (tls_->connected) {
    mbedtls_ssl_close_notify(&tls_->ssl);
    mbedtls_ssl_free(&tls_->ssl);
    mbedtls_net_free(&tls_->client_fd);
    tls_->connected = false;
  }
  // pending_ is cleared even when no client is connected.
  pending_.clear();
}

// CONNACK body: a session-present byte of 0, then the return code.
std::vector<uint8_t> FakeBroker::connack(uint8_t return_code) { return {0x20, 0x02, 0x00, return_code}; }

std::vector<uint8_t> FakeBroker::suback(uint16_t packet_id, uint8_t code) {
  std::vector<uint8_t> body;
  put16(body, packet_id);
  body.push_back(code);
  return with_header(0x90, body);
}

std::vector<uint8_t> FakeBroker::unsuback(uint16_t packet_id) {
  std::vector<uint8_t> body;
  put16(body, packet_id);
  return with_header(0xB0, body);
}

std::vector<uint8_t> FakeBroker::puback(uint16_t packet_id) {
  std::vector<uint8_t> body;
  put16(body, packet_id);
  return with_header(0x40, body);
}

std::vector<uint8_t> FakeBroker::pingresp() { return {0xD0, 0x00}; }

std::vector<uint8_t> FakeBroker::publish(const std::string& topic, const std::string& payload, int qos,
                                         uint16_t packet_id) {
  std::vector<uint8_t> body;
  put16(body, static_cast<uint16_t>(topic.size()));
  body.insert(body.end(), topic.begin(), topic.end());
  if (qos > 0) put16(body, packet_id);
  body.insert(body.end(), payload.begin(), payload.end());
  // QoS goes in bits 1-2 of the type byte, and the packet id is added only for QoS > 0, matching
  // what payload() expects.
  return with_header(static_cast<uint8_t>(0x30 | (qos << 1)), body);
}

}  // namespace zr_test
