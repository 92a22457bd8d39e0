/*
 * A real mosquitto broker for the MQTT tests, started on free loopback ports
 * and always stopped at the end:
 *   - a TLS-PSK listener for devices: every test device is in the broker's
 *     PSK file (identity = product id + device name, key = the decoded device
 *     secret), and the broker plugin tests/peers/mosquitto_auth checks the
 *     MQTT user name and HMAC password the way the cloud does (a refusal is
 *     CONNACK 5);
 *   - a plain listener for Python tools and mosquitto_sub/pub, with its own
 *     user name and password.
 * Tests can stop, kill and restart the broker mid-session (restart keeps the
 * ports). The broker's log file stays available for debugging and for
 * waiting on what the broker saw.
 */
#ifndef TESTS_COMMON_MOSQUITTO_FIXTURE_H
#define TESTS_COMMON_MOSQUITTO_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zr_test {

/* A device as the cloud knows it. */
struct MqttTestDevice {
  std::string product_id = "PTEST01";
  std::string device_name = "cam01";
  /* Standard Base64 of the device key (here 16 bytes). */
  std::string device_secret = "enItdGVzdC1zZWNyZXQtMQ==";

  /* Product id followed by the device name: the MQTT client id and the PSK identity. */
  std::string client_id() const { return product_id + device_name; }
  /* The decoded device secret (empty when it is not valid Base64). */
  std::vector<uint8_t> key() const;
  /* key() as lower-case hex, the form mosquitto's PSK file and --psk take. */
  std::string key_hex() const;
};

/* The app id the SDK puts into its MQTT user names. */
extern const char* const kMqttTestAppId;

/* "<client id>;<app id>;<connection id>;4294967295". */
std::string MqttTestUserName(const MqttTestDevice& device, const std::string& connection_id = "Ab3dE6",
                             const std::string& app_id = kMqttTestAppId);
/* Upper-case hex HMAC-SHA256 of the user name under the device key,
 * followed by ";hmacsha256". Computed with mbedtls directly. */
std::string MqttTestPassword(const MqttTestDevice& device, const std::string& user_name);

class MosquittoBroker {
 public:
  struct Options {
    std::vector<MqttTestDevice> devices{MqttTestDevice{}};
    /* Login of the plain listener. */
    std::string tool_user = "zr_tool";
    std::string tool_password = "zr-tool-password";
    /* False: no credential plugin, anonymous logins allowed on both listeners. */
    bool check_credentials = true;
  };

  MosquittoBroker();
  explicit MosquittoBroker(Options options);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  /* Starts the broker and waits (at most 10 s) until it runs. The first
   * start picks free ports; later starts reuse them. False with *error set
   * (including the log's tail) on failure. */
  bool start(std::string* error = nullptr);
  /* SIGTERM, then SIGKILL after 5 s. Idempotent. */
  void stop();
  /* SIGKILL at once: the broker vanishes without closing its sessions cleanly. */
  void kill();
  /* stop() then start() on the same ports. */
  bool restart(std::string* error = nullptr);
  bool running() const { return pid_ > 0; }

  int psk_port() const { return psk_port_; }
  int plain_port() const { return plain_port_; }
  const Options& options() const { return options_; }
  const MqttTestDevice& device() const { return options_.devices.front(); }
  /* The PSK hint the listener announces. */
  static const char* psk_hint() { return "zr_test_broker"; }

  /* The broker's log (all restarts, appended). */
  const std::string& log_file() const { return log_file_; }
  std::string log_text() const;
  /* Waits (at most timeout_ms) until the log holds text at or after byte
   * offset from. */
  bool wait_for_log(const std::string& text, int timeout_ms, size_t from = 0) const;

 private:
  bool launch(std::string* error);
  bool write_files() const;

  Options options_;
  std::string dir_;
  std::string log_file_;
  pid_t pid_ = -1;
  int psk_port_ = 0;
  int plain_port_ = 0;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_MOSQUITTO_FIXTURE_H */
