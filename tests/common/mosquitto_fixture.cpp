/*
 * Runs a real mosquitto broker as a child process and derives the credentials that test devices
 * present to it. A device's base64 secret, once decoded, is both its TLS-PSK key (written as hex
 * to the psk file) and the HMAC-SHA256 key behind MqttTestPassword. MosquittoBroker owns a
 * temporary directory: start picks two loopback ports, write_files puts the config and psk file
 * there, and launch spawns mosquitto and watches its log for the ready line. stop sends SIGTERM,
 * then SIGKILL if needed, and reaps; restart reuses the ports chosen by the first start.
 */
#include "common/mosquitto_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <mbedtls/base64.h>
#include <mbedtls/md.h>

extern char** environ;

namespace zr_test {

const char* const kMqttTestAppId = "12010126";

namespace {

const char* const kPlugin = ZR_BINARY_DIR "/tests/peers/zr_mosquitto_auth.so";

// Two digits per byte, high nibble first: 0x3a gives "3a", or "3A" when upper.
std::string to_hex(const uint8_t* data, size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// A loopback TCP port that was free a moment ago.
int free_port() {
  // Binding port 0 lets the kernel choose; the port is read back with getsockname and the socket
  // closed. Returns 0 when any step fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Waits up to timeout_ms for the child to exit; true when it has been reaped.
bool reap(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // r < 0 (for instance when the child was already reaped) also counts as done.
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing to wait on but the child's exit; poll it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<uint8_t> MqttTestDevice::key() const {
  // Base64 output is never longer than its input, so this buffer is large enough; on a decode
  // error n is 0 and the key comes back empty.
  std::vector<uint8_t> out(device_secret.size());
  size_t n = 0;
  if (mbedtls_base64_decode(out.data(), out.size(), &n, reinterpret_cast<const unsigned char*>(device_secret.data()),
                            device_secret.size()) != 0)
    n = 0;
  out.resize(n);
  return out;
}

std::string MqttTestDevice::key_hex() const {
  std::vector<uint8_t> k = key();
  return to_hex(k.data(), k.size(), false);
}

std::string MqttTestUserName(const MqttTestDevice& device, const std::string& connection_id,
                             const std::string& app_id) {
  // Four fields joined with ';': client id, app id, connection id and a fixed last field.
  return device.client_id() + ";" + app_id + ";" + connection_id + ";4294967295";
}

std::string MqttTestPassword(const MqttTestDevice& device, const std::string& user_name) {
  std::vector<uint8_t> k = device.key();
  uint8_t mac[32];
  // HMAC-SHA256 over the whole user name; the 32-byte MAC becomes 64 uppercase hex digits followed
  // by ";hmacsha256", or "" if the MAC fails.
  if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), k.data(), k.size(),
                      reinterpret_cast<const unsigned char*>(user_name.data()), user_name.size(), mac) != 0)
    return "";
  return to_hex(mac, sizeof mac, true) + ";hmacsha256";
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

MosquittoBroker::MosquittoBroker(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/zr_mosquitto_XXXXXX";
  // mkdtemp fills the XXXXXX in place; on failure dir_ stays empty and start refuses to run.
  if (const char* p = mkdtemp(tmpl)) dir_ = p;
  log_file_ = dir_ + "/mosquitto.log";
}

MosquittoBroker::~MosquittoBroker() {
  // The broker is stopped before its directory is removed; the error_code overload keeps the
  // destructor from throwing.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool MosquittoBroker::write_files() const {
  std::string psk, conf;
  // mosquitto refuses to read its files as root unless told to stay root.
  const passwd* pw = getpwuid(getuid());
  conf += std::string("user ") + (pw ? pw->pw_name : "root") + "\n";
  conf += "per_listener_settings false\n";
  conf += "persistence false\n";
  // A file, not stdout: stdout is buffered until the broker exits.
  conf += "log_dest file " + log_file_ + "\n";
  conf += "log_type all\n";
  conf += "connection_messages true\n";
  // With credential checks, the plugin receives every device's secret and anonymous clients are
  // refused.
  if (options_.check_credentials) {
    conf += "allow_anonymous false\n";
    conf += std::string("plugin ") + kPlugin + "\n";
    conf += "plugin_opt_tool_user " + options_.tool_user + "\n";
    conf += "plugin_opt_tool_password " + options_.tool_password + "\n";
    for (const auto& d : options_.devices)
      conf += "plugin_opt_device." + d.client_id() + " " + d.device_secret + "\n";
  } else {
    conf += "allow_anonymous true\n";
  }
  // One "client_id:hexkey" line per device, written in both modes.
  for (const auto& d : options_.devices) psk += d.client_id() + ":" + d.key_hex() + "\n";
  // Two loopback listeners: psk_port_ with TLS-PSK and plain_port_ without TLS;
  // per_listener_settings false applies the same settings to both.
  conf += "listener " + std::to_string(psk_port_) + " 127.0.0.1\n";
  conf += std::string("psk_hint ") + psk_hint() + "\n";
  conf += "psk_file " + dir_ + "/psk\n";
  conf += "listener " + std::to_string(plain_port_) + " 127.0.0.1\n";
  return write_text(dir_ + "/psk", psk) && write_text(dir_ + "/mosquitto.conf", conf);
}

bool MosquittoBroker::launch(std::string* error) {
  // A restart appends to the same log, so the ready search and the error text look only past this
  // offset; an earlier run's " running" does not count.
  size_t log_start = read_text(log_file_).size();
  if (!write_files()) {
    if (error) *error = "cannot write the broker's files in " + dir_;
    return false;
  }
  std::string conf = dir_ + "/mosquitto.conf";
  std::string err = dir_ + "/stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null; stdout is appended to stderr.log and stderr is duplicated onto it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = "cannot run mosquitto";
    return false;
  }
  pid_ = pid;
  // The broker logs this line once every listener is open.
  std::string ready = " running";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_text(log_file_).find(ready, log_start) != std::string::npos) return true;
    // The child exited before becoming ready; it is already reaped here, so pid_ is cleared.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error) {
    std::string log = read_text(log_file_).substr(log_start) + read_text(err);
    *error = "mosquitto did not start: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
  // Does nothing when the child already exited above.
  kill();
  return false;
}

bool MosquittoBroker::start(std::string* error) {
  if (running()) return true;
  if (dir_.empty()) {
    if (error) *error = "no temporary directory";
    return false;
  }
  // Ports were already chosen (as on a restart), so the broker relaunches on them without
  // retrying, letting clients reconnect to the same addresses.
  if (psk_port_ != 0) return launch(error);
  // Ports found free can be taken by someone else before the broker binds them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    psk_port_ = free_port();
    plain_port_ = free_port();
    // The same port picked twice is rejected without launching; after three failures, the error
    // from the last launch stays in *error.
    if (psk_port_ != plain_port_ && launch(error)) return true;
  }
  return false;
}

void MosquittoBroker::stop() {
  // The scoped ::kill calls the system function, not the member kill.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets 5 s before SIGKILL.
  if (!reap(pid_, 5000)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5000);
  }
  pid_ = -1;
}

void MosquittoBroker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, 5000);
  pid_ = -1;
}

bool MosquittoBroker::restart(std::string* error) {
  stop();
  return start(error);
}

std::string MosquittoBroker::log_text() const { return read_text(log_file_); }

// `from` lets a caller skip earlier text, such as a log_text().size() taken before an action; the
// whole file is re-read on each 10 ms poll.
bool MosquittoBroker::wait_for_log(const std::string& text, int timeout_ms, size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (read_text(log_file_).find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zr_test
