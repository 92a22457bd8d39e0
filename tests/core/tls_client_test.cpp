// The TLS client against real peers on loopback: openssl s_server with a
// pre-shared key (echo, wrong key, peer going away, a stalled reader), the
// mosquitto broker's PSK listener, a port nobody listens on and a listener
// that never answers the handshake. Connect time-outs run in virtual time.
// A gate in front of getaddrinfo counts lookups and can hold the resolver.
#include "core/tls_client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/getaddrinfo_gate.h"
#include "common/mosquitto_fixture.h"
#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "core/iot_logger.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

extern char** environ;

ZR_TEST_GATE_GETADDRINFO()

namespace {

using namespace std::chrono_literals;
using zr_test::kGatedHost;

const char* const kPskHex = "0102030405060708090a0b0c0d0e0f10";
const uint8_t kPsk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char* const kIdentity = "PTEST01cam01";

// ---- openssl s_server in the background, always killed at the end

class SslServer {
 public:
  explicit SslServer(const std::string& psk_hex) {
    for (int attempt = 0; attempt < 3 && port_ <= 0; ++attempt) {
      int port = FreePort();
      if (Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-psk", psk_hex,
                 "-psk_identity", kIdentity, "-nocert", "-rev"}) &&
          WaitForOutput("ACCEPT"))
        port_ = port;
      else
        Kill(SIGKILL);
    }
  }
  ~SslServer() { Kill(SIGKILL); }
  int port() const { return port_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void Kill(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

 private:
  bool Spawn(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    bool ok = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (!ok) pid_ = -1;
    return ok;
  }
  bool WaitForOutput(const std::string& text) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(text) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = -1;
};

// What one client saw; touched on the loop thread only.
struct Seen {
  int connected = 0;
  int readable = 0;
  int writable = 0;
  std::vector<std::pair<int, std::string>> errors;
  std::string received;
  std::vector<int> receive_results;  // non-zero results of receives in on_readable
  tls_client* client = nullptr;
};

void OnConnected(void* u) { ++static_cast<Seen*>(u)->connected; }
void OnWritable(void* u) { ++static_cast<Seen*>(u)->writable; }
void OnError(int code, const char* message, void* u) { static_cast<Seen*>(u)->errors.emplace_back(code, message); }
// Drains what the TLS layer has, as the transport does.
void OnReadable(void* u) {
  auto* s = static_cast<Seen*>(u);
  ++s->readable;
  for (;;) {
    char buf[4096];
    size_t n = 0;
    int rc = tls_client_receive(s->client, buf, sizeof buf, &n);
    if (rc != 0) {
      if (rc != -100) s->receive_results.push_back(rc);
      return;
    }
    s->received.append(buf, n);
  }
}

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nb_thread_params tp{"tls_test", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
    ASSERT_NE(loop_, nullptr);
    Run([] { ASSERT_TRUE(zr_test::start_sdk_log_capture()); });
    tls_client_callbacks cb{OnConnected, OnWritable, OnReadable, OnError};
    seen_.client = client_ = tls_client_alloc(&cb, &seen_);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(tls_client_init(client_));
  }

  void TearDown() override {
    zr_test::set_gate_open(true);
    Run([&] { tls_client_unref(client_); });
    Run([] { iot_logger_uninit(); });
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }

  void Run(std::function<void()> fn) {
    zr_test::run_on_loop_and_wait(loop_, std::move(fn), 20s);
  }

  // Polls a condition on the loop thread, within 20 s.
  bool WaitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      bool ok = false;
      Run([&] { ok = done(); });
      if (ok) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  int Connect(const std::string& host, int port, const uint8_t* psk = kPsk, size_t psk_length = sizeof kPsk,
              const char* identity = kIdentity, uint32_t timeout_ms = 0) {
    int rc = 1;
    Run([&] {
      tls_connect_params p{host.c_str(),
                           static_cast<uint16_t>(port),
                           psk,
                           psk_length,
                           identity,
                           identity ? strlen(identity) : 0,
                           timeout_ms};
      rc = tls_client_connect(client_, &p);
    });
    return rc;
  }

  // Connects and waits until the handshake is done.
  bool ConnectAndWait(const std::string& host, int port, const uint8_t* psk = kPsk, size_t psk_length = sizeof kPsk,
                      const char* identity = kIdentity) {
    int rc = Connect(host, port, psk, psk_length, identity);
    if (rc == 0) return true;
    return rc == -100 && WaitFor([&] { return seen_.connected > 0 || !seen_.errors.empty(); }) &&
           seen_.connected == 1;
  }

  int Send(const std::string& data, size_t* sent) {
    int rc = 1;
    Run([&] { rc = tls_client_send(client_, data.data(), data.size(), sent); });
    return rc;
  }

  int State() {
    int s = -2;
    Run([&] { s = tls_client_get_state(client_); });
    return s;
  }

  nb_message_loop* loop_ = nullptr;
  tls_client* client_ = nullptr;
  Seen seen_;
};

TEST_F(TlsClientTest, PskHandshakeAndEchoByAddressAndByName) {
  SslServer server(kPskHex);
  ASSERT_GT(server.port(), 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    seen_ = Seen{};
    seen_.client = client_;
    int lookups = zr_test::gate_lookups();
    ASSERT_TRUE(ConnectAndWait(host, server.port())) << (seen_.errors.empty() ? "" : seen_.errors[0].second);
    // A literal address is used as it is; a name goes through the resolver.
    EXPECT_EQ(zr_test::gate_lookups() - lookups, std::string(host) == "localhost" ? 1 : 0);
    EXPECT_EQ(State(), TLS_CLIENT_CONNECTED);
    size_t sent = 0;
    EXPECT_EQ(Send("hello tls\n", &sent), 0);
    EXPECT_EQ(sent, 10u);
    ASSERT_TRUE(WaitFor([&] { return seen_.received.find("slt olleh") != std::string::npos; })) << seen_.received;
    EXPECT_TRUE(seen_.errors.empty());
    Run([&] { tls_client_disconnect(client_); });
    EXPECT_EQ(State(), TLS_CLIENT_IDLE);
    EXPECT_EQ(Send("x", &sent), -151);
  }
}

TEST_F(TlsClientTest, ConnectFailuresEndIdleWithTheirCode) {
  SslServer wrong_key("00112233445566778899aabbccddeeff");
  ASSERT_GT(wrong_key.port(), 0);
  struct Case {
    const char* name;
    std::string host;
    int port;
    int code;
    const char* message;
  } cases[] = {
      {"wrong pre-shared key", "127.0.0.1", wrong_key.port(), -157, "tls handshake failed"},
      {"nobody listening", "127.0.0.1", SslServer::FreePort(), -152, "tcp connect failed"},
      {"unknown name", "nonexistent.invalid", 443, -155, "dns resolve failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen{};
    seen_.client = client_;
    int rc = Connect(c.host, c.port);
    if (rc == -100) {
      ASSERT_TRUE(WaitFor([&] { return !seen_.errors.empty(); }));
      ASSERT_EQ(seen_.errors.size(), 1u);
      EXPECT_EQ(seen_.errors[0].first, c.code);
      EXPECT_EQ(seen_.errors[0].second, c.message);
      EXPECT_EQ(zr_test::count_sdk_log_lines("tls error, core: " + std::to_string(c.code) + ", message: " + c.message), 1u);
    } else {
      EXPECT_EQ(rc, c.code);  // failed within the call
    }
    EXPECT_EQ(seen_.connected, 0);
    EXPECT_EQ(State(), TLS_CLIENT_IDLE);
  }
  EXPECT_GE(zr_test::count_sdk_log_lines("tls handshake failed, tls_ret="), 1u);
}

TEST_F(TlsClientTest, RefusesInvalidArgumentsAndSecondConnect) {
  const uint8_t key[] = {1};
  struct Case {
    const char* name;
    const char* host;
    int port;
    const uint8_t* psk;
    size_t psk_length;
    const char* identity;
  } cases[] = {
      {"empty host", "", 1, nullptr, 0, nullptr},
      {"port 0", "127.0.0.1", 0, nullptr, 0, nullptr},
      {"psk without length", "127.0.0.1", 1, key, 0, kIdentity},
      {"psk without identity", "127.0.0.1", 1, key, 1, nullptr},
      {"identity without psk", "127.0.0.1", 1, nullptr, 0, kIdentity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Connect(c.host, c.port, c.psk, c.psk_length, c.identity), -104);
  }
  char buf[4];
  size_t n = 0;
  Run([&] {
    EXPECT_EQ(tls_client_send(client_, nullptr, 1, &n), -104);
    EXPECT_EQ(tls_client_send(client_, buf, 0, &n), -104);
    EXPECT_EQ(tls_client_receive(client_, buf, sizeof buf, nullptr), -104);
    EXPECT_EQ(tls_client_receive(client_, buf, sizeof buf, &n), -151);
    EXPECT_FALSE(tls_client_is_connected(client_));
    tls_client* bare = tls_client_alloc(nullptr, nullptr);  // never initialised
    tls_connect_params p{"127.0.0.1", 1, nullptr, 0, nullptr, 0, 0};
    EXPECT_EQ(tls_client_connect(bare, &p), -104);
    tls_client_unref(bare);
    tls_client_unref(nullptr);
  });
  // Not on a loop thread: no pump to watch the socket with.
  tls_connect_params p{"127.0.0.1", 1, nullptr, 0, nullptr, 0, 0};
  EXPECT_EQ(tls_client_connect(client_, &p), -1);

  // A listener that never answers the handshake keeps the first attempt busy.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(Connect("127.0.0.1", ntohs(a.sin_port)), -100);
  EXPECT_EQ(Connect("127.0.0.1", ntohs(a.sin_port)), -101);
  EXPECT_EQ(zr_test::count_sdk_log_lines("already connection"), 1u);
  close(fd);
}

TEST_F(TlsClientTest, ConnectTimesOutInVirtualTime) {
  // The kernel completes TCP connections into the backlog of a listener that
  // never accepts, so the client sits in the handshake.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  ASSERT_EQ(Connect("127.0.0.1", ntohs(a.sin_port), kPsk, sizeof kPsk, kIdentity, 5000), -100);
  ASSERT_TRUE(WaitFor([&] { return tls_client_get_state(client_) == TLS_CLIENT_HANDSHAKING; }));
  // The real clock runs on as well (far more than 10 ms on a loaded machine
  // or under a sanitizer), so "not yet" is checked with a wide margin.
  HAL_TestAdvanceTicksMs(4000);
  Run([] {});
  Run([] {});
  EXPECT_TRUE(seen_.errors.empty());
  HAL_TestAdvanceTicksMs(1000);
  ASSERT_TRUE(WaitFor([&] { return !seen_.errors.empty(); }));
  EXPECT_EQ(seen_.errors[0].first, -162);
  EXPECT_EQ(seen_.errors[0].second, "tls connect timeout");
  EXPECT_EQ(State(), TLS_CLIENT_IDLE);
  close(fd);
}

TEST_F(TlsClientTest, TimeoutWhileResolvingIgnoresTheLateAnswer) {
  zr_test::set_gate_open(false);
  ASSERT_EQ(Connect(kGatedHost, 8883, kPsk, sizeof kPsk, kIdentity, 3000), -100);
  ASSERT_TRUE(zr_test::wait_gate_waiting(1));
  EXPECT_EQ(State(), TLS_CLIENT_RESOLVING);
  HAL_TestAdvanceTicksMs(3001);
  ASSERT_TRUE(WaitFor([&] { return !seen_.errors.empty(); }));
  EXPECT_EQ(seen_.errors[0].first, -162);
  EXPECT_EQ(State(), TLS_CLIENT_IDLE);

  // The lookup ends after the attempt was given up: its (failed) answer must
  // not reach the owner as a second error.
  zr_test::set_gate_open(true);
  ASSERT_TRUE(zr_test::wait_gate_waiting(0));
  auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) Run([] {});
  EXPECT_EQ(seen_.errors.size(), 1u);
  EXPECT_EQ(State(), TLS_CLIENT_IDLE);
}

// A slow name lookup must not hold the loop when the owner gives up (logout,
// deinit, a retry after a time-out): uninit leaves the lookup behind, and the
// client connects again at once.
TEST_F(TlsClientTest, UninitDoesNotWaitForALookupInProgress) {
  zr_test::set_gate_open(false);
  ASSERT_EQ(Connect(kGatedHost, 8883), -100);
  ASSERT_TRUE(zr_test::wait_gate_waiting(1));
  auto uninit = std::async(std::launch::async, [&] { Run([&] { tls_client_uninit(client_); }); });
  bool returned = uninit.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "uninit waited for the lookup in progress";
  if (!returned) zr_test::set_gate_open(true);
  uninit.wait();

  SslServer server(kPskHex);
  ASSERT_GT(server.port(), 0);
  Run([&] { ASSERT_TRUE(tls_client_init(client_)); });
  ASSERT_TRUE(ConnectAndWait("localhost", server.port()));
  Run([&] { tls_client_disconnect(client_); });
  // The abandoned lookup ends without reaching the client.
  zr_test::set_gate_open(true);
  ASSERT_TRUE(zr_test::wait_gate_waiting(0));
  Run([] {});
  EXPECT_TRUE(seen_.errors.empty());
  EXPECT_EQ(State(), TLS_CLIENT_IDLE);
}

TEST_F(TlsClientTest, PeerGoingAwayMakesReceiveReturn151) {
  SslServer server(kPskHex);
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(ConnectAndWait("127.0.0.1", server.port()));
  server.Kill(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return !seen_.receive_results.empty(); }));
  EXPECT_EQ(seen_.receive_results[0], -151);
  EXPECT_EQ(State(), TLS_CLIENT_IDLE);
  EXPECT_TRUE(seen_.errors.empty());  // a failed receive reports through its result only
}

TEST_F(TlsClientTest, SendThatWouldBlockLeadsToWritable) {
  SslServer server(kPskHex);
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(ConnectAndWait("127.0.0.1", server.port()));
  server.Signal(SIGSTOP);  // the peer stops reading

  std::string chunk;
  while (chunk.size() < 16000) chunk += std::string(99, 'a' + chunk.size() % 26) + "\n";
  int rc = 0;
  size_t total = 0;
  for (int i = 0; i < 20000 && rc == 0; ++i) {
    size_t sent = 0;
    rc = Send(chunk, &sent);
    total += sent;
    if (rc == -100) {
      EXPECT_EQ(sent, 0u);
    }
  }
  ASSERT_EQ(rc, -100) << "sent " << total << " bytes without blocking";
  EXPECT_EQ(State(), TLS_CLIENT_CONNECTED);
  int writable = 0;
  Run([&] { writable = seen_.writable; });

  server.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return seen_.writable > writable; }));
  EXPECT_EQ(State(), TLS_CLIENT_CONNECTED);
  // The same record goes out once the socket takes it again.
  size_t sent = 0;
  for (int i = 0; i < 1000 && (rc = Send(chunk, &sent)) == -100; ++i) {
    ASSERT_TRUE(WaitFor([&] { return seen_.writable > writable; }));
    Run([&] { writable = seen_.writable; });
  }
  EXPECT_EQ(rc, 0);
  EXPECT_GT(sent, 0u);
}

// One MQTT CONNECT (protocol 3.1.1, clean session, user name and password).
std::string MqttConnect(const std::string& client_id, const std::string& user, const std::string& password) {
  auto field = [](const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
  };
  std::string body = field("MQTT") + std::string{4, static_cast<char>(0xC2), 0, 60} + field(client_id) +
                     field(user) + field(password);
  std::string packet{0x10};
  for (size_t n = body.size();;) {  // remaining length, 7 bits per byte
    char byte = static_cast<char>(n & 0x7F);
    n >>= 7;
    packet += static_cast<char>(byte | (n ? 0x80 : 0));
    if (!n) break;
  }
  return packet + body;
}

TEST_F(TlsClientTest, BrokerPskListenerAnswersConnect) {
  zr_test::MosquittoBroker broker;
  std::string error;
  ASSERT_TRUE(broker.start(&error)) << error;
  const auto& dev = broker.device();
  std::vector<uint8_t> key = dev.key();
  std::string identity = dev.client_id();
  std::string user = zr_test::MqttTestUserName(dev);
  struct Case {
    const char* name;
    std::string password;
    char return_code;
  } cases[] = {
      {"right password", zr_test::MqttTestPassword(dev, user), 0},
      {"wrong password", std::string(64, '0') + ";hmacsha256", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen{};
    seen_.client = client_;
    ASSERT_TRUE(ConnectAndWait("127.0.0.1", broker.psk_port(), key.data(), key.size(), identity.c_str()))
        << broker.log_text();
    size_t sent = 0;
    std::string connect = MqttConnect(dev.client_id(), user, c.password);
    ASSERT_EQ(Send(connect, &sent), 0);
    EXPECT_EQ(sent, connect.size());
    ASSERT_TRUE(WaitFor([&] { return seen_.received.size() >= 4; })) << broker.log_text();
    EXPECT_EQ(seen_.received.substr(0, 4), (std::string{0x20, 0x02, 0x00, c.return_code}));
    Run([&] { tls_client_disconnect(client_); });
  }
}

}  // namespace
