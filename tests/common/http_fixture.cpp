/*
 * Starts real HTTP peers as child processes and waits until each one answers. HttpTestCa runs a
 * shell script that makes TLS material in its temporary directory. NginxPeer copies that CA's
 * server key pair, fills the placeholders of an nginx config template with its directory and two
 * freshly picked ports, and polls both ports. UntrustedTlsPeer picks a port the same way for
 * `openssl s_server`, while ScriptedPeer learns its port from the first line the Python script
 * prints. Each peer reports through ok() whether it came up.
 */
#include "common/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace zr_test {

namespace {

const std::string kPeers = std::string(ZR_SOURCE_DIR) + "/tests/runtime/http_peers";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not substituted again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool WaitForListener(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A new socket for every attempt, closed at once whatever the result: the connection is only a
    // probe.
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    // Polling a peer that is starting up; nothing to wait on but time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached when the deadline passes; with timeout_ms of zero or less, no attempt is made at all.
  return false;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened yields no characters, so the result is ""; binary mode keeps the
  // bytes unaltered.
  s << in.rdbuf();
  return s.str();
}

HttpTestCa::HttpTestCa() {
  // ok_ only when the temporary directory exists and the script exits with status 0.
  ok_ = !dir_.path().empty() &&
        RunCommand("sh '" + kPeers + "/make_test_ca.sh' '" + dir_.path() + "'") == 0;
}

std::string HttpTestCa::ca_pem() const { return ReadText(file("ca.pem")); }

NginxPeer::NginxPeer(const HttpTestCa& ca) {
  const std::string dir = dir_.path();
  // mkdir results are ignored, and parents come before children so that www/dav can be created.
  for (const char* sub : {"/www", "/www/dav", "/tmp"}) mkdir((dir + sub).c_str(), 0755);
  for (const char* name : {"server.pem", "server.key"}) {
    std::string text = ReadText(ca.file(name));
    WriteFile(dir_.file(name), text.data(), text.size());
  }
  // Two attempts: a port found free can be taken by someone else before nginx binds it.
  for (int attempt = 0; attempt < 2 && !ok_; ++attempt) {
    http_port_ = FreeLoopbackPort();
    https_port_ = FreeLoopbackPort();
    std::string conf = ReadText(kPeers + "/nginx.conf.in");
    replace_all(conf, "@DIR@", dir);
    replace_all(conf, "@HTTP_PORT@", std::to_string(http_port_));
    replace_all(conf, "@HTTPS_PORT@", std::to_string(https_port_));
    WriteFile(dir_.file("nginx.conf"), conf.data(), conf.size());
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "nginx", "-p", dir, "-c", dir_.file("nginx.conf"), "-e", dir_.file("error.log")});
    // On failure the next attempt picks new ports and replaces process_, dropping the previous
    // PeerProcess.
    ok_ = process_->started() && WaitForListener(http_port_, 5000) &&
          WaitForListener(https_port_, 5000);
  }
}

std::string NginxPeer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string NginxPeer::https_url(const std::string& path, const std::string& host) const {
  // The host is a parameter, so a test can reach the same HTTPS port under a name other than
  // "localhost".
  return "https://" + host + ":" + std::to_string(https_port_) + path;
}

ScriptedPeer::ScriptedPeer(const HttpTestCa* ca) : tls_(ca != nullptr) {
  std::vector<std::string> argv = {"/usr/bin/python3", kPeers + "/scripted_server.py"};
  if (ca) {
    argv.insert(argv.end(), {"--cert", ca->file("server.pem"), "--key", ca->file("server.key")});
  }
  process_ = std::make_unique<PeerProcess>(argv);
  // Waits up to 5 s for the first newline; without one, port_ stays -1 and ok() is false.
  if (!process_->started() || !process_->WaitForOutput("\n", 5000)) return;
  const std::string& out = process_->output();
  // "PORT 41234\n" gives 41234; any other first line leaves port_ at -1.
  if (out.compare(0, 5, "PORT ") == 0) port_ = std::stoi(out.substr(5));
}

std::string ScriptedPeer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

UntrustedTlsPeer::UntrustedTlsPeer(const HttpTestCa& ca) {
  for (int attempt = 0; attempt < 2 && !ok_; ++attempt) {
    port_ = FreeLoopbackPort();
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
        ca.file("untrusted.pem"), "-key", ca.file("untrusted.key"), "-www", "-quiet"});
    ok_ = process_->started() && WaitForListener(port_, 5000);
  }
}

}  // namespace zr_test
