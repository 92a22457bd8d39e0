// The TLS client context against openssl s_server on loopback: pre-shared
// keys over non-blocking pluggable I/O, the TLS 1.2 floor, and certificate
// verification with a test CA, server names and the system trust store.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/hal_tls.h"
#include "platform/peer_util.h"
#include "zr_hal_tls.h"

namespace {

constexpr int kTimeoutMs = 10000;
const char kPskHex[] = "5a52746573742d70736b2d31323334";  // 15 bytes
const char kPskIdentity[] = "device-1";

// Transport callbacks over a non-blocking socket, counting the would-block results.
struct Socket {
  int fd = -1;
  int want_reads = 0;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

int SocketSend(void* ctx, const unsigned char* data, size_t length) {
  auto* s = static_cast<Socket*>(ctx);
  ssize_t n = send(s->fd, data, length, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? HAL_TLS_ERR_WANT_WRITE : -0x4E;
}

int SocketRecv(void* ctx, unsigned char* buffer, size_t size) {
  auto* s = static_cast<Socket*>(ctx);
  ssize_t n = recv(s->fd, buffer, size, 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ++s->want_reads;
    return HAL_TLS_ERR_WANT_READ;
  }
  return -0x4C;
}

bool ConnectLoopback(Socket* s, int port) {
  s->fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Repeats one TLS step while it asks for socket readiness, waiting for that
// readiness with a bound. Returns the step's final result.
template <typename Step>
int Drive(const Socket& s, Step step) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  for (;;) {
    int rc = step();
    if (rc != HAL_TLS_ERR_WANT_READ && rc != HAL_TLS_ERR_WANT_WRITE) return rc;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return rc;
    pollfd p{s.fd, static_cast<short>(rc == HAL_TLS_ERR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, static_cast<int>(left));
  }
}

struct SslDeleter {
  void operator()(hal_tls_ssl_t* s) const { HAL_TLS_SSL_Destroy(s); }
};
using Ssl = std::unique_ptr<hal_tls_ssl_t, SslDeleter>;

// An openssl s_server on a free loopback port, ready to accept.
std::unique_ptr<zr_test::PeerProcess> StartServer(std::vector<std::string> args, int* port) {
  *port = zr_test::FreeLoopbackPort();
  args.insert(args.begin(), {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(*port)});
  auto server = std::make_unique<zr_test::PeerProcess>(args);
  if (!server->WaitForOutput("ACCEPT", kTimeoutMs)) return nullptr;
  return server;
}

// Handshakes s over a fresh connection to port; returns the handshake result.
int Handshake(hal_tls_ssl_t* s, Socket* sock, int port) {
  if (!ConnectLoopback(sock, port)) return -1000;
  if (HAL_TLS_SSL_SetBIO(s, sock, SocketSend, SocketRecv) != 0) return -1001;
  return Drive(*sock, [&] { return HAL_TLS_SSL_Handshake(s); });
}

// Sends one line to the reversing server and returns its answer.
std::string EchoReversed(hal_tls_ssl_t* s, const Socket& sock, const std::string& line) {
  std::string text = line + "\n";
  int rc = Drive(sock, [&] { return HAL_TLS_SSL_Write(s, text.data(), text.size()); });
  if (rc != static_cast<int>(text.size())) return "write failed: " + std::to_string(rc);
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    char buf[256];
    rc = Drive(sock, [&] { return HAL_TLS_SSL_Read(s, buf, sizeof buf); });
    if (rc <= 0) return "read failed: " + std::to_string(rc);
    reply.append(buf, static_cast<size_t>(rc));
  }
  return reply.substr(0, reply.find('\n'));
}

Ssl PskClient(const std::string& key_hex) {
  Ssl s(HAL_TLS_SSL_Create());
  auto key = zr_test::Unhex(key_hex);
  EXPECT_EQ(0, HAL_TLS_SSL_SetPSK(s.get(), key.data(), key.size(), kPskIdentity, sizeof kPskIdentity - 1));
  return s;
}

TEST(HalTlsPskTest, HandshakesAndExchangesDataOverNonBlockingIo) {
  int port = 0;
  auto server =
      StartServer({"-psk", kPskHex, "-psk_identity", kPskIdentity, "-nocert", "-rev", "-trace"}, &port);
  ASSERT_NE(nullptr, server);
  Ssl s = PskClient(kPskHex);
  Socket sock;
  ASSERT_EQ(0, Handshake(s.get(), &sock, port));
  // The would-block result of the transport reached the caller unchanged.
  EXPECT_GT(sock.want_reads, 0);
  EXPECT_EQ("olleh", EchoReversed(s.get(), sock, "hello"));
  EXPECT_EQ("ynam", EchoReversed(s.get(), sock, "many"));
  EXPECT_EQ(0u, HAL_TLS_SSL_GetBytesAvail(s.get()));
  EXPECT_EQ(0, Drive(sock, [&] { return HAL_TLS_SSL_CloseNotify(s.get()); }));
  // The server's trace of our ClientHello lists the suites in our order of preference.
  ASSERT_TRUE(server->WaitForOutput("compression_methods", kTimeoutMs));
  const std::string& trace = server->output();
  const size_t begin = trace.find("cipher_suites"), end = trace.find("compression_methods");
  ASSERT_LT(begin, end);
  std::vector<std::string> offered;
  for (size_t p = trace.find("{0x", begin); p < end; p = trace.find("{0x", p + 1))
    offered.push_back(trace.substr(p + 3, 2) + trace.substr(p + 9, 2));
  const std::vector<std::string> expected = {"008C", "008D", "002F", "003C", "009C", "0035", "003D", "009D",
                                             "C013", "C027", "C02F", "C014", "C028", "C030", "00FF"};
  EXPECT_EQ(expected, offered);
}

TEST(HalTlsPskTest, WrongKeyAndTls11OnlyServerFail) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    int expect;
  };
  const Case cases[] = {
      // The server rejects our Finished message with a fatal alert.
      {"wrong key", {"-psk", "00112233445566778899", "-psk_identity", kPskIdentity, "-nocert", "-rev"}, -0x7780},
      // The server allows only TLS 1.1 (with its legacy ciphers enabled); we
      // refuse its version.
      {"tls 1.1 only",
       {"-psk", kPskHex, "-psk_identity", kPskIdentity, "-nocert", "-rev", "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"},
       -0x6E80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    auto server = StartServer(c.server_args, &port);
    ASSERT_NE(nullptr, server);
    Ssl s = PskClient(kPskHex);
    Socket sock;
    EXPECT_EQ(c.expect, Handshake(s.get(), &sock, port));
  }
}

// A server that answers a PSK client with a certificate suite (it has no
// PSK, only a self-signed RSA certificate for "localhost") is verified: it
// cannot stand in for a PSK broker unless the client trusts its certificate.
TEST(HalTlsPskTest, AServerPickingACertificateSuiteMustVerify) {
  zr_test::TempDir dir;
  const std::string cert = dir.file("rsa.pem"), key = dir.file("rsa.key");
  ASSERT_EQ(0, zr_test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                                   " -addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert));
  struct Case {
    const char* name;
    bool ca_file;        // the certificate given as the client's anchor
    const char* env_ca;  // ZR_IOT_CA_FILE
    const char* host;
    int expect;
    uint32_t expect_flags;
  };
  const Case cases[] = {
      // Neither anchors nor ZR_IOT_CA_FILE: the system store does not know it.
      {"no anchors", false, nullptr, "localhost", HAL_TLS_ERR_CERT_VERIFY_FAILED, 0x08},
      {"anchor, wrong name", true, nullptr, "broker.example", HAL_TLS_ERR_CERT_VERIFY_FAILED, 0x04},
      {"anchor", true, nullptr, "localhost", 0, 0},
      {"ZR_IOT_CA_FILE", false, cert.c_str(), "localhost", 0, 0},
      {"caller's anchor wins", true, "/nonexistent/ca.pem", "localhost", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env_ca != nullptr) {
      setenv("ZR_IOT_CA_FILE", c.env_ca, 1);
    } else {
      unsetenv("ZR_IOT_CA_FILE");
    }
    int port = 0;
    auto server = StartServer({"-cert", cert, "-key", key, "-rev"}, &port);
    ASSERT_NE(nullptr, server);
    Ssl s = PskClient(kPskHex);
    if (c.ca_file) {
      ASSERT_EQ(0, HAL_TLS_SSL_SetCAFile(s.get(), cert.c_str()));
    }
    ASSERT_EQ(0, HAL_TLS_SSL_SetHostname(s.get(), c.host));
    Socket sock;
    EXPECT_EQ(c.expect, Handshake(s.get(), &sock, port));
    EXPECT_EQ(c.expect_flags, HAL_TLS_SSL_GetVerifyResult(s.get()) & c.expect_flags);
    if (c.expect == 0) {
      EXPECT_EQ(0u, HAL_TLS_SSL_GetVerifyResult(s.get()));
      EXPECT_EQ("ksp", EchoReversed(s.get(), sock, "psk"));
    }
  }
  unsetenv("ZR_IOT_CA_FILE");
}

// A test CA and two server certificates it signs, made once with openssl.
// The server presents "other.example" by default and "localhost" only to a
// client that asks for localhost by SNI.
class HalTlsCertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zr_test::TempDir();
    const std::string d = dir_->path();
    ok_ = zr_test::RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                              " -subj /CN=zr-test-ca -keyout " + d + "/ca.key -out " + d + "/ca.pem") == 0;
    for (const char* name : {"localhost", "other.example"}) {
      std::string base = d + "/" + name;
      ok_ = ok_ &&
            zr_test::RunCommand("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
                                std::string(name) + " -keyout " + base + ".key -out " + base + ".csr") == 0 &&
            WriteText(base + ".ext", "subjectAltName=DNS:" + std::string(name) + "\n") &&
            zr_test::RunCommand("openssl x509 -req -days 2 -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " +
                                d + "/ca.key -CAcreateserial -extfile " + base + ".ext -out " + base + ".pem") == 0;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_) << "creating the test certificates failed";
    const std::string d = dir_->path();
    server_ = StartServer({"-cert", d + "/other.example.pem", "-key", d + "/other.example.key",
                           "-servername", "localhost", "-cert2", d + "/localhost.pem", "-key2",
                           d + "/localhost.key", "-rev"},
                          &port_);
    ASSERT_NE(nullptr, server_);
  }

  static bool WriteText(const std::string& path, const std::string& text) {
    return zr_test::WriteFile(path, text.data(), text.size());
  }
  static std::string CaPath() { return dir_->file("ca.pem"); }

  static zr_test::TempDir* dir_;
  static bool ok_;
  std::unique_ptr<zr_test::PeerProcess> server_;
  int port_ = 0;
};

zr_test::TempDir* HalTlsCertTest::dir_ = nullptr;
bool HalTlsCertTest::ok_ = false;

TEST_F(HalTlsCertTest, VerifiesAgainstTheConfiguredCaAndSendsSni) {
  auto pem = zr_test::ReadFile(CaPath());
  pem.push_back('\0');
  struct Case {
    const char* name;
    bool from_file;
  };
  for (const Case& c : {Case{"pem bytes", false}, Case{"ca file", true}}) {
    SCOPED_TRACE(c.name);
    Ssl s(HAL_TLS_SSL_Create());
    ASSERT_EQ(0, HAL_TLS_SSL_SetAuthMode(s.get(), HAL_TLS_AUTH_REQUIRED));
    ASSERT_EQ(0, c.from_file ? HAL_TLS_SSL_SetCAFile(s.get(), CaPath().c_str())
                             : HAL_TLS_SSL_SetCACert(s.get(), pem.data(), pem.size()));
    ASSERT_EQ(0, HAL_TLS_SSL_SetHostname(s.get(), "localhost"));
    Socket sock;
    // Only a client that sent "localhost" by SNI gets the certificate naming it.
    ASSERT_EQ(0, Handshake(s.get(), &sock, port_));
    EXPECT_EQ(0u, HAL_TLS_SSL_GetVerifyResult(s.get()));
    EXPECT_EQ("sls", EchoReversed(s.get(), sock, "sls"));
  }
}

TEST_F(HalTlsCertTest, RejectsUntrustedOrMisnamedServersUnlessVerificationIsOff) {
  struct Case {
    const char* name;
    int mode;
    bool with_ca;
    const char* host;
    int expect;              // handshake result
    uint32_t expect_flags;   // verify flags that must be set
  };
  const Case cases[] = {
      // Without a CA of its own the client trusts only the system store.
      {"system store", HAL_TLS_AUTH_REQUIRED, false, "localhost", HAL_TLS_ERR_CERT_VERIFY_FAILED, 0x08},
      {"name mismatch", HAL_TLS_AUTH_REQUIRED, true, "wrong.example", HAL_TLS_ERR_CERT_VERIFY_FAILED, 0x04},
      {"verification off", HAL_TLS_AUTH_NONE, false, "localhost", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ssl s(HAL_TLS_SSL_Create());
    ASSERT_EQ(0, HAL_TLS_SSL_SetAuthMode(s.get(), c.mode));
    if (c.with_ca) {
      ASSERT_EQ(0, HAL_TLS_SSL_SetCAFile(s.get(), CaPath().c_str()));
    }
    ASSERT_EQ(0, HAL_TLS_SSL_SetHostname(s.get(), c.host));
    Socket sock;
    EXPECT_EQ(c.expect, Handshake(s.get(), &sock, port_));
    EXPECT_EQ(c.expect_flags, HAL_TLS_SSL_GetVerifyResult(s.get()) & c.expect_flags);
    if (c.expect == 0) {
      EXPECT_EQ("ffo", EchoReversed(s.get(), sock, "off"));
    }
  }
}

TEST_F(HalTlsCertTest, AFailedCaUpdateKeepsThePreviousAnchors) {
  Ssl s(HAL_TLS_SSL_Create());
  ASSERT_EQ(0, HAL_TLS_SSL_SetAuthMode(s.get(), HAL_TLS_AUTH_REQUIRED));
  // PEM text without its terminating NUL is accepted too.
  auto pem = zr_test::ReadFile(CaPath());
  ASSERT_EQ(0, HAL_TLS_SSL_SetCACert(s.get(), pem.data(), pem.size()));
  const char garbage[] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_LT(HAL_TLS_SSL_SetCACert(s.get(), reinterpret_cast<const uint8_t*>(garbage), sizeof garbage), -1);
  EXPECT_LT(HAL_TLS_SSL_SetCAFile(s.get(), "/nonexistent/ca.pem"), -1);
  ASSERT_EQ(0, HAL_TLS_SSL_SetHostname(s.get(), "localhost"));
  Socket sock;
  EXPECT_EQ(0, Handshake(s.get(), &sock, port_));
}

// Without a CA of its own the client trusts the platform's store, wherever
// the platform keeps it: here a directory with one anchor per file, as
// Android keeps them (the certificate's text after the PEM block), behind a
// bundle path that does not exist. The deployment's CA setting may name
// such a directory too.
TEST_F(HalTlsCertTest, TrustsAPlatformStoreKeptAsADirectoryOfAnchors) {
  zr_test::TempDir anchors;
  const std::vector<uint8_t> ca = zr_test::ReadFile(CaPath());
  const std::string pem(ca.begin(), ca.end());
  ASSERT_TRUE(WriteText(anchors.file("5ed36f99.0"), pem + "Certificate:\n    Data:\n        Version: 3\n"));
  ASSERT_TRUE(WriteText(anchors.file("README"), "not a certificate\n"));
  const char* const stores[] = {"/nonexistent/ca-bundle.crt", anchors.path().c_str(), nullptr};
  struct Case {
    const char* name;
    const char* const* stores;
    const char* ca_setting;
    bool trusted;
  } cases[] = {
      {"platform directory", stores, nullptr, true},
      {"no platform store found", stores + 2, nullptr, false},  // fails closed
      {"setting names a directory", stores + 2, anchors.path().c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hal_tls_test_set_trust_stores(c.stores);
    if (c.ca_setting) setenv("ZR_IOT_CA_FILE", c.ca_setting, 1);
    Ssl s(HAL_TLS_SSL_Create());
    ASSERT_EQ(0, HAL_TLS_SSL_SetAuthMode(s.get(), HAL_TLS_AUTH_REQUIRED));
    ASSERT_EQ(0, HAL_TLS_SSL_SetHostname(s.get(), "localhost"));
    Socket sock;
    int rc = Handshake(s.get(), &sock, port_);
    EXPECT_EQ(c.trusted, rc == 0) << rc;
    unsetenv("ZR_IOT_CA_FILE");
  }
  hal_tls_test_set_trust_stores(nullptr);
}

TEST(HalTlsContextTest, ArgumentChecksAndTeardownWithoutHandshake) {
  uint8_t key[4] = {1, 2, 3, 4};
  char buf[8];
  EXPECT_EQ(-1, HAL_TLS_SSL_SetPSK(nullptr, key, 4, "id", 2));
  EXPECT_EQ(-1, HAL_TLS_SSL_SetHostname(nullptr, "h"));
  EXPECT_EQ(-1, HAL_TLS_SSL_SetCACert(nullptr, key, 4));
  EXPECT_EQ(-1, HAL_TLS_SSL_SetCAFile(nullptr, "/x"));
  EXPECT_EQ(-1, HAL_TLS_SSL_SetAuthMode(nullptr, 0));
  EXPECT_EQ(-1, HAL_TLS_SSL_SetBIO(nullptr, nullptr, SocketSend, SocketRecv));
  EXPECT_EQ(-1, HAL_TLS_SSL_Handshake(nullptr));
  EXPECT_EQ(-1, HAL_TLS_SSL_Read(nullptr, buf, sizeof buf));
  EXPECT_EQ(-1, HAL_TLS_SSL_Write(nullptr, buf, sizeof buf));
  EXPECT_EQ(-1, HAL_TLS_SSL_CloseNotify(nullptr));
  EXPECT_EQ(0xFFFFFFFFu, HAL_TLS_SSL_GetVerifyResult(nullptr));
  HAL_TLS_SSL_Destroy(nullptr);

  // Everything a context can own is set, then released without a handshake
  // (the leak checker of the sanitizer build watches this).
  Ssl s(HAL_TLS_SSL_Create());
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(-1, HAL_TLS_SSL_SetAuthMode(s.get(), 3));
  EXPECT_EQ(-1, HAL_TLS_SSL_SetPSK(s.get(), key, 0, "id", 2));
  // The TLS library takes pre-shared keys of at most 32 bytes.
  uint8_t key33[33] = {};
  EXPECT_EQ(-0x7100, HAL_TLS_SSL_SetPSK(s.get(), key33, 33, "id", 2));
  EXPECT_EQ(0, HAL_TLS_SSL_SetPSK(s.get(), key33, 32, "id", 2));
  EXPECT_EQ(0, HAL_TLS_SSL_SetPSK(s.get(), key, 4, "id", 2));
  EXPECT_EQ(0, HAL_TLS_SSL_SetHostname(s.get(), "example.com"));
  EXPECT_EQ(0, HAL_TLS_SSL_SetCAFile(s.get(), HAL_TLS_DEFAULT_CA_FILE));
  EXPECT_EQ(0, HAL_TLS_SSL_SetCAFile(s.get(), HAL_TLS_DEFAULT_CA_FILE));  // replaces the first
  Socket unused;
  EXPECT_EQ(0, HAL_TLS_SSL_SetBIO(s.get(), &unused, SocketSend, SocketRecv));
}

}  // namespace
