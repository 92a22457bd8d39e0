/*
 * Test fixtures for the cloud simulator, built on child processes started with posix_spawnp:
 * openssl makes a CA and a server certificate, and python3 runs the simulator itself.
 * Cloudsim::start polls a ready file that the simulator writes and reads its ports from it; stop
 * sends SIGTERM, escalates to SIGKILL, and reaps the child. control opens a new loopback TCP
 * connection for each call, sends one HTTP/1.1 request with Connection: close, reads until the
 * peer closes, then parses the status and body. The ports stay 0 until start has read them, so
 * https_url, room_server and control depend on a successful start.
 */
#include "common/cloudsim_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace zr_test {

namespace {

/* Spawns argv with standard output and error sent to /dev/null (or to
 * log_path when given); returns the pid or -1. */
pid_t spawn(const char* const* argv, const char* log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* out = log_path ? log_path : "/dev/null";
  // fd 1 is opened on the target file, truncating it on every spawn; fd 2 is then made a copy of
  // fd 1, so both streams land in the same file.
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0], and the child inherits this process's environment. The
  // const_cast only fits the POSIX signature, which takes char* const*.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports failure as an error number rather than -1, so it is mapped to -1 here.
  return rc == 0 ? pid : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/* Value of "key": <number> in a flat JSON text, or 0. */
int json_int(const std::string& text, const std::string& key) {
  // The value is read with atoi just after the colon that follows the quoted key, so
  // {"https_port": 8443} gives 8443 and a missing key gives 0.
  auto pos = text.find("\"" + key + "\"");
  if (pos == std::string::npos) return 0;
  pos = text.find(':', pos);
  return pos == std::string::npos ? 0 : std::atoi(text.c_str() + pos + 1);
}

}  // namespace

int run_command(const char* const* argv) {
  pid_t pid = spawn(argv, nullptr);
  if (pid < 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TestCa::create(std::string* error) {
  const std::string dir = dir_.path();
  // An empty path is taken to mean the temporary directory is not available.
  if (dir.empty()) {
    *error = "cannot create a temporary directory";
    return false;
  }
  ca_file_ = dir_.file("ca.pem");
  server_cert_ = dir_.file("server.pem");
  server_key_ = dir_.file("server.key");
  const std::string ca_key = dir_.file("ca.key"), csr = dir_.file("server.csr"), ext = dir_.file("ext.cnf");
  {
    std::ofstream f(ext);
    /* mbedtls 2.x matches host names against DNS entries only, so the
     * address is listed as a DNS name as well as an IP address. */
    f << "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n"
         "basicConstraints=CA:FALSE\n"
         "keyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n";
  }
  // The self-signed CA key is P-256 and valid for 2 days, with critical CA and certificate-signing
  // usages. -nodes leaves the keys unencrypted, so later steps need no passphrase.
  const char* make_ca[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", ca_key.c_str(), "-out", ca_file_.c_str(), "-days", "2", "-subj",
                           "/CN=zr test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign", nullptr};
  const char* make_csr[] = {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", server_key_.c_str(), "-out", csr.c_str(), "-subj", "/CN=127.0.0.1", nullptr};
  // Signs the CSR with the CA key. -extfile applies the SAN and usage lines written above, and
  // -CAcreateserial writes a serial file next to the CA.
  const char* sign[] = {"openssl", "x509", "-req", "-in", csr.c_str(), "-CA", ca_file_.c_str(), "-CAkey",
                        ca_key.c_str(), "-CAcreateserial", "-out", server_cert_.c_str(), "-days", "2", "-extfile",
                        ext.c_str(), nullptr};
  // The order matters because sign reads the files the first two commands write. The first failure
  // stops the loop and names the subcommand, e.g. "openssl failed: req -x509".
  for (const char* const* cmd : {make_ca, make_csr, sign}) {
    if (run_command(cmd) != 0) {
      *error = std::string("openssl failed: ") + cmd[1] + " " + cmd[2];
      return false;
    }
  }
  return true;
}

bool Cloudsim::start(const TestCa& ca, std::string* error) {
  // Stopping first keeps a second start from leaving the earlier child running.
  stop();
  const std::string script = std::string(ZR_SOURCE_DIR) + "/tools/cloudsim/cloudsim.py";
  const std::string ready = dir_.file("ready.json"), log = dir_.file("cloudsim.log");
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--cert", ca.server_cert().c_str(), "--key",
                        ca.server_key().c_str(), "--ready-file", ready.c_str(), nullptr};
  // Simulator output goes to cloudsim.log so that error messages can quote it.
  pid_ = spawn(argv, log.c_str());
  if (pid_ < 0) {
    *error = "cannot start " + script;
    return false;
  }
  /* The ready file appears (atomically) once both listeners are bound. */
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, waitpid returns pid_ only once the child has exited. Clearing pid_ after that
    // reap keeps stop from signalling a pid that is gone.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "cloudsim exited early: " + read_file(log);
      return false;
    }
    std::string text = read_file(ready);
    if (!text.empty()) {
      https_port_ = json_int(text, "https_port");
      control_port_ = json_int(text, "control_port");
      room_port_ = json_int(text, "room_port");
      // room_port is not required and stays 0 when absent. A ready file without positive https and
      // control ports is simply polled again.
      if (https_port_ > 0 && control_port_ > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "cloudsim not ready within 10 s: " + read_file(log);
  stop();
  return false;
}

void Cloudsim::stop() {
  if (pid_ <= 0) return;
  // SIGTERM is sent first, then the child is polled every 10 ms for up to 5 s. After that comes
  // SIGKILL and a blocking wait, so no zombie is left behind.
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string Cloudsim::https_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

int Cloudsim::control(const std::string& method, const std::string& path, const std::string& body,
                      std::string* response) const {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  // Five-second send and receive timeouts make a stalled simulator end the call with -1 or a short
  // reply instead of blocking.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(s);
    return -1;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(s);
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(s, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(s);
  // A reply shorter than 9 bytes also fails these comparisons and returns -1. The status comes
  // from the text after "HTTP/1.x ", e.g. "HTTP/1.1 404 Not Found" gives 404.
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return -1;
  auto head_end = reply.find("\r\n\r\n");
  // The body is everything after the first blank line, taken as is.
  if (response) *response = head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
  return std::atoi(reply.c_str() + 9);
}

}  // namespace zr_test
