// HTTP client against real peers: nginx (plain, HTTPS with a test CA, WebDAV
// PUT, static files), the scripted Python server for malformed and slow
// replies, and openssl s_server with an untrusted certificate. Requests are
// submitted on a message loop; every callback must arrive on that loop.
#include "nb_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/getaddrinfo_gate.h"
#include "common/http_fixture.h"
#include "nb_message_loop.h"
#include "runtime/nb_http_client_internal.h"
#include "zr_hal.h"

ZR_TEST_GATE_GETADDRINFO()

namespace {

using namespace std::chrono_literals;
using zr_test::ReadText;

// A message loop on its own thread; `Run` executes a function on it and waits.
class Loop {
 public:
  Loop() : loop_(nb_message_loop_alloc(nb_thread_params{"http_test", 0, 0})) {}
  ~Loop() {
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }
  void Run(std::function<void()> fn) {
    std::promise<void> done;
    struct Job {
      std::function<void()> fn;
      std::promise<void>* done;
    } job{std::move(fn), &done};
    nb_message_loop_post_task(
        loop_,
        [](void* p) {
          auto* j = static_cast<Job*>(p);
          j->fn();
          j->done->set_value();
        },
        &job, nullptr);
    // The job lives on this stack, so a loop that never runs it cannot be
    // waited out and left behind: stop the whole run with a clear message.
    if (done.get_future().wait_for(30s) != std::future_status::ready) {
      fprintf(stderr, "http_test loop did not run a task within 30 s\n");
      abort();
    }
  }
  hal_thread_t thread() { return nb_message_loop_thread_id(loop_); }
  nb_message_loop* get() { return loop_; }

 private:
  nb_message_loop* loop_;
};

using Progress = std::pair<uint64_t, uint64_t>;

// Everything one request reported, filled on the loop thread.
struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  hal_thread_t loop_thread = 0;
  bool off_loop_callback = false;
  int completions = 0;
  int code = 0;
  std::string message;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string streamed;
  std::vector<size_t> piece_sizes;
  std::vector<Progress> progress;
  int frees = 0;
  bool ready = false;
  std::vector<int> sent_results;

  void Check() {
    if (loop_thread && HAL_GetCurrentThreadHandle() != loop_thread) off_loop_callback = true;
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
  bool WaitDone(std::chrono::milliseconds limit = 10s) {
    return WaitFor([](Outcome& o) { return o.completions > 0 || o.frees > 0; }, limit);
  }
};

std::map<std::string, std::string> ToMap(nb_btree_t* tree) {
  std::map<std::string, std::string> out;
  for (nb_btree_node_t* n = nb_btree_first_node(tree); n; n = nb_btree_next_node(tree, n)) {
    out[static_cast<const char*>(nb_btree_node_key(n))] =
        static_cast<const char*>(nb_btree_node_value(n));
  }
  return out;
}

void OnComplete(uint32_t, int code, const char* message, nb_btree_t* headers, nb_buffer_t* body,
                void* user) {
  auto* o = static_cast<Outcome*>(user);
  std::lock_guard<std::mutex> lock(o->m);
  o->Check();
  o->completions++;
  o->code = code;
  o->message = message ? message : "(null)";
  o->headers = ToMap(headers);
  o->body.assign(reinterpret_cast<const char*>(nb_buffer_data(body)), nb_buffer_size(body));
  o->cv.notify_all();
}

void OnPiece(uint32_t, int status, const char* message, nb_btree_t* headers, nb_buffer_t* piece,
             void* user) {
  auto* o = static_cast<Outcome*>(user);
  std::lock_guard<std::mutex> lock(o->m);
  o->Check();
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(ToMap(headers).empty());
  o->streamed.append(reinterpret_cast<const char*>(nb_buffer_data(piece)), nb_buffer_size(piece));
  o->piece_sizes.push_back(nb_buffer_size(piece));
}

void OnProgress(uint32_t, uint64_t done, uint64_t total, void* user) {
  auto* o = static_cast<Outcome*>(user);
  std::lock_guard<std::mutex> lock(o->m);
  o->Check();
  o->progress.emplace_back(done, total);
  o->cv.notify_all();
}

void OnFree(void* user) {
  auto* o = static_cast<Outcome*>(user);
  std::lock_guard<std::mutex> lock(o->m);
  o->frees++;
  o->cv.notify_all();
}

nb_buffer_t* Buffer(const std::string& text) {
  nb_buffer_t* b = nb_buffer_alloc(text.size());
  nb_buffer_append(b, text.data(), text.size());
  return b;
}

int CompareText(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

char* Copy(const std::string& s) {
  char* p = static_cast<char*>(HAL_Malloc(s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A header map as callers build it: C strings owned by the map.
struct Headers {
  nb_btree_t* tree = nb_btree_new(CompareText, HAL_Free, HAL_Free);
  Headers(std::initializer_list<std::pair<std::string, std::string>> items) {
    for (const auto& i : items) nb_btree_insert(tree, Copy(i.first), Copy(i.second));
  }
  ~Headers() { nb_btree_free(tree); }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xff);
  return s;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Posted progress reports that reach the loop after the completion are
// dropped, so a fast request may show none; those that arrive must count up
// to the known total.
void ExpectProgressWithin(const Outcome& o, uint64_t total) {
  uint64_t last = 0;
  for (const Progress& p : o.progress) {
    EXPECT_EQ(p.second, total);
    EXPECT_GT(p.first, last);
    EXPECT_LE(p.first, total);
    last = p.first;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = nb_http_client_alloc();
    ASSERT_TRUE(nb_http_client_init(client_));
  }
  void TearDown() override {
    nb_http_client_free(client_);
    client_ = nullptr;
    loop_.Run([] {});  // posted completions of uninit are delivered before the outcomes die
  }

  // Submits on the loop; returns the request id.
  uint32_t Submit(Outcome& o, int method, const std::string& url, nb_btree_t* headers = nullptr,
                  nb_buffer_t* body = nullptr, bool stream = false, bool with_free = false) {
    o.loop_thread = loop_.thread();
    uint32_t id = 0;
    loop_.Run([&] {
      id = nb_http_client_request(client_, method, url.c_str(), headers, body,
                                  stream ? OnPiece : nullptr, OnProgress, OnComplete, &o,
                                  with_free ? OnFree : nullptr);
    });
    return id;
  }

  void Fetch(Outcome& o, int method, const std::string& url, nb_btree_t* headers = nullptr,
             nb_buffer_t* body = nullptr, bool stream = false) {
    ASSERT_NE(Submit(o, method, url, headers, body, stream), 0u) << url;
    ASSERT_TRUE(o.WaitDone()) << url;
    EXPECT_EQ(o.completions, 1);
    EXPECT_FALSE(o.off_loop_callback);
  }

  void SetTls(bool verify, const std::string& ca, const char* server_name = nullptr) {
    nb_http_tls_config config{reinterpret_cast<const uint8_t*>(ca.c_str()),
                              ca.empty() ? 0 : ca.size() + 1, verify, server_name};
    ASSERT_EQ(nb_http_client_set_tls_config(client_, &config), 0);
  }

  Loop loop_;
  nb_http_client* client_ = nullptr;
};

// ---- nginx: plain requests, streamed and accumulated bodies, uploads ----

class HttpNginxTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    ca_ = new zr_test::HttpTestCa;
    ASSERT_TRUE(ca_->ok());
    nginx_ = new zr_test::NginxPeer(*ca_);
    ASSERT_TRUE(nginx_->ok()) << ReadText(nginx_->www() + "/../error.log");
    large_ = RandomBytes(1000 * 1000 + 123, 7);
    zr_test::WriteFile(nginx_->www() + "/large.bin", large_.data(), large_.size());
    zr_test::WriteFile(nginx_->www() + "/small.txt", "hello nginx\n", 12);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete ca_;
  }
  static zr_test::HttpTestCa* ca_;
  static zr_test::NginxPeer* nginx_;
  static std::string large_;
};
zr_test::HttpTestCa* HttpNginxTest::ca_;
zr_test::NginxPeer* HttpNginxTest::nginx_;
std::string HttpNginxTest::large_;

TEST_F(HttpNginxTest, GetHeadAndNoContent) {
  Outcome get;
  Fetch(get, NB_HTTP_GET, nginx_->http_url("/small.txt"));
  EXPECT_EQ(get.code, 200);
  EXPECT_EQ(get.message, "200");
  EXPECT_EQ(get.body, "hello nginx\n");
  EXPECT_EQ(get.headers["content-length"], "12");
  EXPECT_EQ(get.headers.count("Content-Length"), 0u);  // names arrive in lower case

  Outcome head;
  Fetch(head, NB_HTTP_HEAD, nginx_->http_url("/small.txt"));
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");

  Outcome none;
  Fetch(none, NB_HTTP_GET, nginx_->http_url("/no-content"));
  EXPECT_EQ(none.code, 204);

  Outcome missing;
  Fetch(missing, NB_HTTP_GET, nginx_->http_url("/missing"));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.message, "404");
}

TEST_F(HttpNginxTest, StreamedBodyArrivesIn16KiBPieces) {
  Outcome o;
  Fetch(o, NB_HTTP_GET, nginx_->http_url("/large.bin"), nullptr, nullptr, true);
  EXPECT_EQ(o.code, 200);
  EXPECT_TRUE(o.body.empty());
  ASSERT_EQ(o.streamed.size(), large_.size());
  EXPECT_TRUE(o.streamed == large_);
  for (size_t i = 0; i + 1 < o.piece_sizes.size(); ++i) {
    ASSERT_EQ(o.piece_sizes[i], 16384u);
  }
  EXPECT_EQ(o.piece_sizes.size(), (large_.size() + 16383) / 16384);
  ASSERT_FALSE(o.progress.empty());
  EXPECT_EQ(o.progress.back(), (Progress{large_.size(), large_.size()}));
}

// A streamed download stopped while its first piece is with the
// application: by cancelling from the piece callback, or by tearing the
// client down from another thread while the callback holds the loop.
struct StreamStop {
  nb_http_client* client = nullptr;
  uint32_t id = 0;
  bool cancel_in_callback = false;
  std::promise<void> in_callback;
  std::promise<void> release;
  Outcome o;

  static void OnPiece(uint32_t id, int status, const char* message, nb_btree_t* headers,
                      nb_buffer_t* piece, void* user) {
    auto* s = static_cast<StreamStop*>(user);
    ::OnPiece(id, status, message, headers, piece, &s->o);
    if (s->o.piece_sizes.size() != 1) return;
    if (s->cancel_in_callback) {
      nb_http_client_cancel_request(s->client, s->id);
    } else {
      s->in_callback.set_value();
      s->release.get_future().wait();
    }
  }
  static void OnDone(uint32_t id, int code, const char* message, nb_btree_t* headers,
                     nb_buffer_t* body, void* user) {
    OnComplete(id, code, message, headers, body, &static_cast<StreamStop*>(user)->o);
  }
};

TEST_F(HttpNginxTest, StreamStoppedWhilePieceIsWithTheApplication) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel from the piece callback" : "uninit while the piece is out");
    StreamStop s;
    s.client = client_;
    s.cancel_in_callback = cancel;
    s.o.loop_thread = loop_.thread();
    loop_.Run([&] {
      s.id = nb_http_client_request(client_, NB_HTTP_GET, nginx_->http_url("/large.bin").c_str(),
                                    nullptr, nullptr, StreamStop::OnPiece, nullptr,
                                    StreamStop::OnDone, &s, nullptr);
    });
    ASSERT_NE(s.id, 0u);
    if (!cancel) {
      ASSERT_EQ(s.in_callback.get_future().wait_for(10s), std::future_status::ready);
      nb_http_client_uninit(client_);
      s.release.set_value();
    }
    ASSERT_TRUE(s.o.WaitDone());
    loop_.Run([] {});
    EXPECT_EQ(s.o.completions, 1);
    EXPECT_EQ(s.o.code, -4);
    EXPECT_EQ(s.o.message, cancel ? "request canceled" : "http client destroy");
    EXPECT_EQ(s.o.piece_sizes.size(), 1u);
    EXPECT_FALSE(s.o.off_loop_callback);
  }
}

TEST_F(HttpNginxTest, AccumulatedBodyWithProgressOverHttps) {
  SetTls(true, ca_->ca_pem());
  Outcome o;
  Fetch(o, NB_HTTP_GET, nginx_->https_url("/large.bin"));
  EXPECT_EQ(o.code, 200) << o.message;
  EXPECT_TRUE(o.body == large_);
  ExpectProgressWithin(o, large_.size());
}

TEST_F(HttpNginxTest, PutWithBodyIsStoredExactly) {
  const std::string data = RandomBytes(300 * 1000, 3);
  Outcome o;
  Fetch(o, NB_HTTP_PUT, nginx_->http_url("/dav/put/object.bin"), nullptr, Buffer(data));
  EXPECT_EQ(o.code, 201);
  EXPECT_TRUE(ReadText(nginx_->www() + "/dav/put/object.bin") == data);
  ExpectProgressWithin(o, data.size());
}

// Feeds a chunked upload from the loop: keeps up to four pieces queued,
// gives the next one on each piece-sent callback, then finishes.
struct Upload {
  nb_http_client* client = nullptr;
  uint32_t id = 0;
  std::string data;
  size_t piece = 16384;
  size_t given = 0;
  Outcome outcome;

  /* Starts the chunked PUT for client c on the loop; returns its id. */
  template <typename Loop>
  uint32_t Start(Loop& loop, nb_http_client* c, const std::string& url, nb_btree_t* headers = nullptr,
                 bool progress = false) {
    client = c;
    outcome.loop_thread = loop.thread();
    loop.Run([&] {
      id = nb_http_client_request_chunked(c, NB_HTTP_PUT, url.c_str(), headers, OnReady,
                                          progress ? OnUploadProgress : nullptr, OnDone, this);
    });
    return id;
  }

  static void OnReady(uint32_t id, void* user) {
    auto* u = static_cast<Upload*>(user);
    {
      std::lock_guard<std::mutex> lock(u->outcome.m);
      u->outcome.ready = true;
      u->outcome.cv.notify_all();
    }
    for (int i = 0; i < 4; ++i) u->GiveNext();
  }
  static void OnDone(uint32_t id, int code, const char* message, nb_btree_t* headers,
                     nb_buffer_t* body, void* user) {
    OnComplete(id, code, message, headers, body, &static_cast<Upload*>(user)->outcome);
  }
  static void OnUploadProgress(uint32_t id, uint64_t done, uint64_t total, void* user) {
    OnProgress(id, done, total, &static_cast<Upload*>(user)->outcome);
  }
  static void OnSent(uint32_t, const void* data, size_t length, int result, void* user) {
    auto* u = static_cast<Upload*>(user);
    {
      std::lock_guard<std::mutex> lock(u->outcome.m);
      u->outcome.Check();
      u->outcome.sent_results.push_back(result);
    }
    if (result == 0) u->GiveNext();
  }
  void GiveNext() {
    if (given >= data.size()) return;
    size_t n = std::min(piece, data.size() - given);
    int rc = nb_http_client_send_chunk(client, id, data.data() + given, n, OnSent);
    if (rc == -2) return;  // four queued: the next sent callback gives it
    ASSERT_EQ(rc, 0);
    given += n;
    if (given == data.size()) {
      ASSERT_EQ(nb_http_client_finish_chunk(client, id), 0);
    }
  }
};

TEST_F(HttpNginxTest, ChunkedUploadToWebDavOverHttpAndHttps) {
  SetTls(true, ca_->ca_pem());
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    Upload up;
    up.data = RandomBytes(700 * 1000 + 5, https ? 11 : 12);
    const std::string path = https ? "/dav/up/tls.bin" : "/dav/up/plain.bin";
    Headers headers{{"Content-Type", "application/octet-stream"}};
    up.Start(loop_, client_, https ? nginx_->https_url(path) : nginx_->http_url(path), headers.tree, true);
    ASSERT_NE(up.id, 0u);
    ASSERT_TRUE(up.outcome.WaitDone(20s));
    EXPECT_EQ(up.outcome.code, 201) << up.outcome.message;
    EXPECT_TRUE(up.outcome.ready);
    EXPECT_FALSE(up.outcome.off_loop_callback);
    EXPECT_EQ(up.outcome.sent_results, std::vector<int>((up.data.size() + 16383) / 16384, 0));
    std::string stored = ReadText(nginx_->www() + path);
    EXPECT_EQ(stored.size(), up.data.size());
    EXPECT_TRUE(stored == up.data);
  }
}

TEST_F(HttpNginxTest, CertificateVerification) {
  // Longer than a TLS server name may be: the name cannot be set, and a
  // handshake without it would accept the certificate for any name.
  const std::string unsettable_name = "a" + std::string(300, 'b') + ".localhost";
  struct Case {
    const char* name;
    bool verify;
    bool with_ca;
    const char* server_name;
    const char* host;
    int code;
    const char* message;
  } cases[] = {
      {"test CA", true, true, nullptr, "localhost", 200, "200"},
      {"test CA, address host", true, true, nullptr, "127.0.0.1", 200, "200"},
      {"system store only", true, false, nullptr, "localhost", -157, "ssl handshake failed"},
      {"name mismatch", true, true, "other.example", "localhost", -157, "ssl handshake failed"},
      {"name cannot be set", true, true, unsettable_name.c_str(), "localhost", -157,
       "ssl set hostname failed"},
      {"verification off", false, false, nullptr, "localhost", 200, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTls(c.verify, c.with_ca ? ca_->ca_pem() : "", c.server_name);
    Outcome o;
    Fetch(o, NB_HTTP_GET, nginx_->https_url("/small.txt", c.host));
    EXPECT_EQ(o.code, c.code) << o.message;
    EXPECT_EQ(o.message, c.message);
  }

  // The deployment's CA file applies when the client has no CA of its own.
  SetTls(true, "");
  setenv("ZR_IOT_CA_FILE", ca_->file("ca.pem").c_str(), 1);
  Outcome o;
  Fetch(o, NB_HTTP_GET, nginx_->https_url("/small.txt"));
  unsetenv("ZR_IOT_CA_FILE");
  EXPECT_EQ(o.code, 200) << o.message;
}

TEST_F(HttpNginxTest, UntrustedServerFailsUnlessVerificationIsOff) {
  zr_test::UntrustedTlsPeer peer(*ca_);
  ASSERT_TRUE(peer.ok());
  const std::string url = "https://localhost:" + std::to_string(peer.port()) + "/";
  SetTls(true, ca_->ca_pem());
  Outcome strict;
  Fetch(strict, NB_HTTP_GET, url);
  EXPECT_EQ(strict.code, -157);
  EXPECT_EQ(strict.message, "ssl handshake failed");

  SetTls(false, "");
  Outcome lax;
  Fetch(lax, NB_HTTP_GET, url);
  EXPECT_EQ(lax.code, 200) << lax.message;
}

// ---- scripted peer: replies nginx will not produce ----

class HttpScriptedTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    peer_ = new zr_test::ScriptedPeer;
    ASSERT_TRUE(peer_->ok());
  }
  static void TearDownTestSuite() { delete peer_; }
  static zr_test::ScriptedPeer* peer_;
};
zr_test::ScriptedPeer* HttpScriptedTest::peer_;

TEST_F(HttpScriptedTest, RepliesAndFailures) {
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    char line[16];
    snprintf(line, sizeof line, "line %03d\n", i);
    lines += line;
  }
  const int closed_port = zr_test::FreeLoopbackPort();
  struct Case {
    std::string url;
    int code;
    std::string message;
    std::string body;  // checked when non-empty
  } cases[] = {
      {peer_->url("/long-header/8192"), 200, "200", "ok"},
      {peer_->url("/long-header/8193"), -152, "read response headers failed", ""},
      {peer_->url("/until-close"), 200, "200", lines},
      {peer_->url("/chunked-bytes/50000"), 200, "200", Pattern(50000)},
      {peer_->url("/bad-chunk"), -50, "invalid chunk delimiter", ""},
      {peer_->url("/early-close"), -151, "read response body failed", ""},
      {peer_->url("/status/503"), 503, "503", ""},
      {peer_->url("/interim-flood"), -50, "too many interim responses", ""},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", -152, "connect failed", ""},
      {"https://127.0.0.1:" + std::to_string(closed_port) + "/", -157, "connect failed", ""},
      {"http://127.0.0.1:0/", -104, "invalid port", ""},
      {"http://127.0.0.1:65536/", -104, "invalid port", ""},
      {"http://127.0.0.1:00000080/", -104, "invalid port", ""},
      {"http://:80/", -104, "empty host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome o;
    Fetch(o, NB_HTTP_GET, c.url);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    if (!c.body.empty()) {
      EXPECT_TRUE(o.body == c.body) << o.body.size();
    }
  }
}

TEST_F(HttpScriptedTest, RepeatedSetCookieValuesAreJoined) {
  Outcome o;
  Fetch(o, NB_HTTP_GET, peer_->url("/cookies"));
  EXPECT_EQ(o.code, 200);
  EXPECT_EQ(o.headers["set-cookie"], "a=1; Path=/\nb=2");
  EXPECT_EQ(o.headers["content-type"], "text/plain");
}

TEST_F(HttpScriptedTest, RequestHeadOnTheWire) {
  Headers headers{{"X-A", "1"}, {"content-length", "99"}, {"Content-Type", "text/plain"}};
  Outcome o;
  Fetch(o, NB_HTTP_POST, peer_->url("/echo?x=1"), headers.tree, Buffer("hello"));
  EXPECT_EQ(o.code, 200);
  EXPECT_EQ(o.body, "POST /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer_->port()) +
                        "\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\nhello");

  zr_test::HttpTestCa ca;
  ASSERT_TRUE(ca.ok());
  zr_test::ScriptedPeer tls_peer(&ca);
  ASSERT_TRUE(tls_peer.ok());
  SetTls(true, ca.ca_pem());
  Outcome root;
  Fetch(root, NB_HTTP_GET, "https://localhost:" + std::to_string(tls_peer.port()));
  EXPECT_EQ(root.code, 200) << root.message;
  EXPECT_EQ(root.body, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(tls_peer.port()) +
                           "\r\n\r\n");
}

// The platform resolver cannot be interrupted: neither a cancel nor an
// uninit may wait for a lookup in progress.
TEST_F(HttpScriptedTest, CancelAndUninitDoNotWaitForANameLookup) {
  zr_test::set_gate_open(false);
  const std::string url = std::string("http://") + zr_test::kGatedHost + "/";
  auto returns_soon = [](std::function<void()> fn) {
    auto call = std::async(std::launch::async, std::move(fn));
    bool returned = call.wait_for(5s) == std::future_status::ready;
    if (!returned) zr_test::set_gate_open(true);
    call.wait();
    return returned;
  };
  Outcome cancelled;
  uint32_t id = Submit(cancelled, NB_HTTP_GET, url);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(zr_test::wait_gate_waiting(1));
  EXPECT_TRUE(returns_soon([&] { loop_.Run([&] { nb_http_client_cancel_request(client_, id); }); }))
      << "cancel waited for the lookup";
  ASSERT_TRUE(cancelled.WaitDone());
  EXPECT_EQ(cancelled.code, -4);
  EXPECT_EQ(cancelled.message, "request canceled");

  Outcome dropped;
  ASSERT_NE(Submit(dropped, NB_HTTP_GET, url, nullptr, nullptr, false, true), 0u);
  ASSERT_TRUE(zr_test::wait_gate_waiting(2));
  EXPECT_TRUE(returns_soon([&] { nb_http_client_free(client_); })) << "uninit waited for the lookup";
  client_ = nullptr;
  ASSERT_TRUE(dropped.WaitDone());
  EXPECT_EQ(dropped.frees, 1);
  EXPECT_EQ(dropped.completions, 0);
  zr_test::set_gate_open(true);
  EXPECT_TRUE(zr_test::wait_gate_waiting(0));
}

// A completion is a result the application waits for: a loop whose queue is
// full when the request ends still gets it, once, with the user released
// after it on the loop.
TEST_F(HttpScriptedTest, CompletionReachesALoopWithAFullQueue) {
  Outcome first;
  Fetch(first, NB_HTTP_GET, peer_->url("/bytes/10"));  // fixes the callback loop
  // The loop thread is held inside a task, so that nothing leaves the queue.
  struct Hold {
    std::promise<void> entered;
    std::promise<void> release;
  } hold;
  nb_message_loop_post_task(
      loop_.get(),
      [](void* p) {
        auto* h = static_cast<Hold*>(p);
        h->entered.set_value();
        h->release.get_future().wait();
      },
      &hold, nullptr);
  ASSERT_EQ(hold.entered.get_future().wait_for(10s), std::future_status::ready);
  auto noop = [](void*) {};
  while (nb_message_loop_post_task(loop_.get(), noop, nullptr, nullptr) != 0) {
  }
  Outcome o;
  std::atomic<bool> freed_off_loop{false};
  hal_thread_t loop_thread = loop_.thread();
  struct User {
    Outcome* o;
    std::atomic<bool>* freed_off_loop;
    hal_thread_t loop_thread;
  } user{&o, &freed_off_loop, loop_thread};
  o.loop_thread = loop_thread;
  ASSERT_NE(nb_http_client_request(
                client_, NB_HTTP_GET, peer_->url("/bytes/10").c_str(), nullptr, nullptr, nullptr,
                nullptr,
                [](uint32_t id, int code, const char* m, nb_btree_t* h, nb_buffer_t* b, void* u) {
                  OnComplete(id, code, m, h, b, static_cast<User*>(u)->o);
                },
                &user,
                [](void* u) {
                  auto* user = static_cast<User*>(u);
                  if (HAL_GetCurrentThreadHandle() != user->loop_thread) *user->freed_off_loop = true;
                  OnFree(user->o);
                }),
            0u);
  // The worker has finished once the completion is queued beyond the bound
  // (or, where it was refused, once the user was released on the worker).
  auto worker_done = [&] {
    return nb_message_loop_total_task_count(loop_.get()) > NB_MESSAGE_LOOP_MAX_TASKS || freed_off_loop;
  };
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (!worker_done() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(worker_done());
  hold.release.set_value();
  ASSERT_TRUE(o.WaitFor([](Outcome& x) { return x.frees > 0; }));
  limit = std::chrono::steady_clock::now() + 10s;
  while (nb_message_loop_total_task_count(loop_.get()) > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  loop_.Run([] {});
  EXPECT_EQ(o.completions, 1);
  EXPECT_EQ(o.code, 200);
  EXPECT_EQ(o.frees, 1);
  EXPECT_FALSE(freed_off_loop);
  EXPECT_FALSE(o.off_loop_callback);
}

// Over TLS only a close-notify tells the end of a close-delimited body from a
// connection cut short by the network or an attacker.
TEST_F(HttpScriptedTest, CloseDelimitedBodyOverTlsNeedsCloseNotify) {
  zr_test::HttpTestCa ca;
  ASSERT_TRUE(ca.ok());
  zr_test::ScriptedPeer tls_peer(&ca);
  ASSERT_TRUE(tls_peer.ok());
  SetTls(true, ca.ca_pem());
  const std::string base = "https://localhost:" + std::to_string(tls_peer.port());
  Outcome notified;
  Fetch(notified, NB_HTTP_GET, base + "/until-close-notify");
  EXPECT_EQ(notified.code, 200) << notified.message;
  EXPECT_EQ(notified.body.size(), 900u);
  Outcome cut;
  Fetch(cut, NB_HTTP_GET, base + "/until-close");
  EXPECT_EQ(cut.code, -151);
  EXPECT_EQ(cut.message, "read response body failed");
}

TEST_F(HttpScriptedTest, RejectedSubmissionsReleaseUserAtOnce) {
  Headers bad_value{{"X-A", "1\r\nX-Injected: 1"}};
  Headers bad_name{{"X-A\n", "1"}};
  struct Case {
    const char* name;
    nb_http_client* client;
    std::string url;
    nb_btree_t* headers;
  } cases[] = {
      {"null client", nullptr, peer_->url("/echo"), nullptr},
      {"unsupported scheme", client_, "ftp://127.0.0.1/", nullptr},
      {"nothing after scheme", client_, "http://", nullptr},
      {"CR LF in url", client_, peer_->url("/echo HTTP/1.1\r\nX: 1"), nullptr},
      {"CR LF in header value", client_, peer_->url("/echo"), bad_value.tree},
      {"LF in header name", client_, peer_->url("/echo"), bad_name.tree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    uint32_t id = 1;
    loop_.Run([&] {
      id = nb_http_client_request(c.client, NB_HTTP_POST, c.url.c_str(), c.headers,
                                  Buffer("body"), nullptr, nullptr, OnComplete, &o, OnFree);
      EXPECT_EQ(o.frees, 1);  // at once, inside the call
    });
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(nb_http_client_request_chunked(c.client, NB_HTTP_PUT, c.url.c_str(), c.headers,
                                             Upload::OnReady, nullptr, OnComplete, &o),
              0u);
  }

  // A client that was never started, and a thread without a message loop.
  nb_http_client* idle = nb_http_client_alloc();
  Outcome o;
  EXPECT_EQ(nb_http_client_request(idle, NB_HTTP_GET, peer_->url("/").c_str(), nullptr, nullptr,
                                   nullptr, nullptr, OnComplete, &o, OnFree),
            0u);
  nb_http_client_free(idle);
  EXPECT_EQ(nb_http_client_request(client_, NB_HTTP_GET, peer_->url("/").c_str(), nullptr,
                                   Buffer("x"), nullptr, nullptr, OnComplete, &o, OnFree),
            0u);
  EXPECT_EQ(o.frees, 2);
  EXPECT_EQ(o.completions, 0);

  // Piece and finish calls check their arguments.
  EXPECT_EQ(nb_http_client_send_chunk(nullptr, 1, "x", 1, Upload::OnSent), -104);
  EXPECT_EQ(nb_http_client_send_chunk(client_, 1, nullptr, 1, Upload::OnSent), -104);
  EXPECT_EQ(nb_http_client_send_chunk(client_, 1, "x", 0, Upload::OnSent), -104);
  EXPECT_EQ(nb_http_client_send_chunk(client_, 12345678, "x", 1, Upload::OnSent), -106);
  EXPECT_EQ(nb_http_client_finish_chunk(nullptr, 1), -104);
  EXPECT_EQ(nb_http_client_finish_chunk(client_, 12345678), -106);
  nb_http_client_cancel_request(client_, 12345678);  // unknown: nothing happens
  nb_http_client_cancel_request(nullptr, 1);
}

// Moves virtual time forward in steps until the outcome is complete, so that
// deadlines computed before or after each step all pass.
bool AdvanceUntilDone(Outcome& o, int64_t step_ms, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (o.WaitDone(100ms)) return true;
    HAL_TestAdvanceTicksMs(step_ms);
  }
  return false;
}

TEST_F(HttpScriptedTest, ReadTimeoutInVirtualTime) {
  Outcome o;
  ASSERT_NE(Submit(o, NB_HTTP_GET, peer_->url("/stall-body")), 0u);
  // Half of the body has arrived (first progress report) before time moves.
  ASSERT_TRUE(o.WaitFor([](Outcome& x) { return !x.progress.empty(); }));
  EXPECT_EQ(o.progress.front(), (Progress{5, 10}));
  ASSERT_TRUE(AdvanceUntilDone(o, 3000));
  EXPECT_EQ(o.code, -152);
  EXPECT_EQ(o.message, "read response body failed");
}

TEST_F(HttpScriptedTest, ChunkedUploadIdleTimeout) {
  Upload up;  // no data: the upload never gets a piece
  up.Start(loop_, client_, peer_->url("/stall"));
  ASSERT_NE(up.id, 0u);
  ASSERT_TRUE(up.outcome.WaitFor([](Outcome& o) { return o.ready; }));
  ASSERT_TRUE(AdvanceUntilDone(up.outcome, 5000));
  EXPECT_EQ(up.outcome.code, -107);
  EXPECT_EQ(up.outcome.message, "chunked request idle timeout");
  EXPECT_EQ(nb_http_client_send_chunk(client_, up.id, "x", 1, Upload::OnSent), -106);
}

// A server that refuses an upload (an auth check, an object store rejecting
// the object) answers before the body is complete and stops reading. Time
// stands still here, so only that answer can end the request: the idle and
// send time-outs never pass.
TEST_F(HttpScriptedTest, EarlyAnswerEndsAParkedUpload) {
  Upload up;
  up.Start(loop_, client_, peer_->url("/refuse/403/1"));
  ASSERT_NE(up.id, 0u);
  ASSERT_TRUE(up.outcome.WaitFor([](Outcome& o) { return o.ready; }));
  // Sent whole; the upload then waits for more, which never comes.
  ASSERT_EQ(nb_http_client_send_chunk(client_, up.id, "0123456789", 10, Upload::OnSent), 0);
  ASSERT_TRUE(up.outcome.WaitDone());
  EXPECT_EQ(up.outcome.code, 403);
  EXPECT_EQ(up.outcome.message, "403");
  EXPECT_EQ(up.outcome.body, "refused");
  loop_.Run([] {});
  std::lock_guard<std::mutex> lock(up.outcome.m);
  EXPECT_EQ(up.outcome.sent_results, std::vector<int>{0});
  EXPECT_EQ(nb_http_client_send_chunk(client_, up.id, "x", 1, Upload::OnSent), -106);
}

TEST_F(HttpScriptedTest, EarlyAnswerEndsAnUploadWhileSending) {
  // The first piece is far larger than the socket buffers: its send is
  // still waiting for room when the answer comes.
  const std::string big(32 << 20, 'x');
  Upload up;
  up.Start(loop_, client_, peer_->url("/refuse/500/65536"));
  ASSERT_NE(up.id, 0u);
  ASSERT_TRUE(up.outcome.WaitFor([](Outcome& o) { return o.ready; }));
  ASSERT_EQ(nb_http_client_send_chunk(client_, up.id, big.data(), big.size(), Upload::OnSent), 0);
  EXPECT_EQ(nb_http_client_send_chunk(client_, up.id, "abc", 3, Upload::OnSent), 0);
  ASSERT_TRUE(up.outcome.WaitDone());
  EXPECT_EQ(up.outcome.code, 500);
  EXPECT_EQ(up.outcome.message, "500");
  EXPECT_EQ(up.outcome.body, "refused");
  loop_.Run([] {});
  std::lock_guard<std::mutex> lock(up.outcome.m);
  // Neither piece went out whole: both are reported unsent.
  EXPECT_EQ(up.outcome.sent_results, (std::vector<int>{-152, -152}));
}

TEST_F(HttpScriptedTest, FifthPieceIsRefusedAndCancelReleasesQueuedPieces) {
  // The peer never reads, so the first (large) piece cannot be written and
  // stays queued with the three after it.
  static const std::string big = RandomBytes(32 << 20, 5);
  Upload up;
  up.Start(loop_, client_, peer_->url("/no-read"));
  ASSERT_NE(up.id, 0u);
  ASSERT_TRUE(up.outcome.WaitFor([](Outcome& o) { return o.ready; }));
  ASSERT_EQ(nb_http_client_send_chunk(client_, up.id, big.data(), big.size(), Upload::OnSent), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nb_http_client_send_chunk(client_, up.id, "abc", 3, Upload::OnSent), 0);
  }
  EXPECT_EQ(nb_http_client_send_chunk(client_, up.id, "abc", 3, Upload::OnSent), -2);

  loop_.Run([&] { nb_http_client_cancel_request(client_, up.id); });
  ASSERT_TRUE(up.outcome.WaitFor([](Outcome& o) { return o.completions == 1; }));
  EXPECT_EQ(up.outcome.code, -4);
  EXPECT_EQ(up.outcome.message, "request canceled");
  loop_.Run([] {});
  std::lock_guard<std::mutex> lock(up.outcome.m);
  EXPECT_EQ(up.outcome.sent_results.size(), 4u);
  for (int r : up.outcome.sent_results) EXPECT_EQ(r, -4);
  EXPECT_EQ(nb_http_client_send_chunk(client_, up.id, "abc", 3, Upload::OnSent), -106);
}

TEST_F(HttpScriptedTest, CancelQueuedAndRunningRequests) {
  Outcome before;  // the peer counts connections across tests
  Fetch(before, NB_HTTP_GET, peer_->url("/connections"));
  const int base = std::stoi(before.body) + 1;
  Outcome running, queued;
  uint32_t running_id = Submit(running, NB_HTTP_GET, peer_->url("/stall-body"), nullptr, nullptr,
                               false, true /* user free: no completion callback on cancel */);
  ASSERT_NE(running_id, 0u);
  // Half of its body has arrived: the worker is now blocked reading it.
  ASSERT_TRUE(running.WaitFor([](Outcome& x) { return !x.progress.empty(); }));
  uint32_t queued_id = Submit(queued, NB_HTTP_GET, peer_->url("/connections"));
  ASSERT_NE(queued_id, 0u);

  loop_.Run([&] { nb_http_client_cancel_request(client_, queued_id); });
  ASSERT_TRUE(queued.WaitDone());
  EXPECT_EQ(queued.code, -4);
  EXPECT_EQ(queued.message, "request canceled");

  loop_.Run([&] { nb_http_client_cancel_request(client_, running_id); });
  ASSERT_TRUE(running.WaitDone());
  loop_.Run([] {});
  EXPECT_EQ(running.frees, 1);
  EXPECT_EQ(running.completions, 0);

  // Cancelling again is a no-op; the cancelled queued request never connected.
  loop_.Run([&] { nb_http_client_cancel_request(client_, running_id); });
  Outcome count;
  Fetch(count, NB_HTTP_GET, peer_->url("/connections"));
  EXPECT_EQ(count.code, 200);
  EXPECT_EQ(std::stoi(count.body), base + 1);  // only the stalled one connected
  EXPECT_EQ(queued.completions, 1);
}

// Runs a test's action on the worker in the window between an upload's
// terminating chunk and the request being queued to read the response. The
// action must have returned before the guard goes out of scope.
class LastChunkHook {
 public:
  explicit LastChunkHook(std::function<void(nb_http::Request*)> action) {
    Action() = std::move(action);
    nb_http::test_hook_last_chunk_sent = Call;
  }
  ~LastChunkHook() {
    nb_http::test_hook_last_chunk_sent = nullptr;
    Action() = nullptr;
  }

 private:
  static std::function<void(nb_http::Request*)>& Action() {
    static std::function<void(nb_http::Request*)> action;
    return action;
  }
  static void Call(nb_http::Request* r) { Action()(r); }
};

// Waits, polling, until `done` holds; false when `limit` passed first.
template <typename Pred>
bool PollUntil(Pred done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool ClientInitialized(nb_http_client* c) {
  nb_mutex_acquire(c->mutex);
  bool initialized = c->initialized;
  nb_mutex_release(c->mutex);
  return initialized;
}

TEST_F(HttpScriptedTest, CancelJustAfterTheTerminatingChunkReturns) {
  Upload up;
  up.data = "abc";  // one piece, then finish at once
  std::future<void> canceller;
  std::promise<void> hook_done;
  LastChunkHook hook([&](nb_http::Request* r) {
    // The request is still running: a canceller on another thread waits
    // for this worker step to acknowledge.
    const uint32_t id = r->id;
    canceller = std::async(std::launch::async, [this, id] { nb_http_client_cancel_request(client_, id); });
    EXPECT_TRUE(PollUntil([r] { return nb_http::is_cancelled(r); }));
    hook_done.set_value();
  });
  up.Start(loop_, client_, peer_->url("/stall"));
  ASSERT_NE(up.id, 0u);
  ASSERT_EQ(hook_done.get_future().wait_for(10s), std::future_status::ready);
  const bool returned = canceller.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the canceller still waits for the worker";
  if (!returned) nb_http_client_uninit(client_);  // finishes the request, freeing the canceller
  canceller.get();
  ASSERT_TRUE(up.outcome.WaitDone());
  loop_.Run([] {});
  EXPECT_EQ(up.outcome.completions, 1);
  EXPECT_EQ(up.outcome.code, -4);
  EXPECT_EQ(up.outcome.message, "request canceled");
  EXPECT_EQ(up.outcome.sent_results, std::vector<int>{0});
}

TEST_F(HttpScriptedTest, IdleTimeoutCountsFromWhenTheUploadIsReady) {
  // A stalled download holds the worker while the upload waits in the queue
  // for most of the time-out (15 s by default).
  Outcome stalled;
  const uint32_t stalled_id = Submit(stalled, NB_HTTP_GET, peer_->url("/stall-body"), nullptr,
                                     nullptr, false, true);
  ASSERT_NE(stalled_id, 0u);
  ASSERT_TRUE(stalled.WaitFor([](Outcome& x) { return !x.progress.empty(); }));
  Upload up;
  up.Start(loop_, client_, peer_->url("/echo"));
  ASSERT_NE(up.id, 0u);
  HAL_TestAdvanceTicksMs(12000);
  loop_.Run([&] { nb_http_client_cancel_request(client_, stalled_id); });
  ASSERT_TRUE(up.outcome.WaitFor([](Outcome& o) { return o.ready; }));

  // 18 s after submission, 6 s after it became ready: not idle yet. Two
  // requests in a row make the worker run a reaping pass after this point
  // (the second is taken only after one), and a reaped upload's completion
  // would reach the loop before theirs.
  HAL_TestAdvanceTicksMs(6000);
  for (int i = 0; i < 2; ++i) {
    Outcome pass;
    Fetch(pass, NB_HTTP_GET, peer_->url("/status/204"));
    EXPECT_EQ(pass.code, 204);
  }
  EXPECT_EQ(up.outcome.completions, 0) << up.outcome.message;

  ASSERT_EQ(nb_http_client_send_chunk(client_, up.id, "abc", 3, Upload::OnSent), 0);
  ASSERT_EQ(nb_http_client_finish_chunk(client_, up.id), 0);
  ASSERT_TRUE(up.outcome.WaitDone());
  EXPECT_EQ(up.outcome.code, 200) << up.outcome.message;
  const std::string tail = "3\r\nabc\r\n0\r\n\r\n";
  ASSERT_GE(up.outcome.body.size(), tail.size());
  EXPECT_EQ(up.outcome.body.substr(up.outcome.body.size() - tail.size()), tail);
}

// A streamed download whose first piece is with the application while
// another thread uninitialises the client. The hook holds the worker in an
// upload's step, so uninit has marked the client down but is still waiting
// for the worker when the piece callback returns.
struct StreamDuringUninit {
  nb_http_client* client = nullptr;
  uint32_t upload_id = 0;
  std::promise<void> worker_held;
  std::promise<void> release_worker;
  std::thread uninit;
  Outcome o;

  static void OnPiece(uint32_t id, int status, const char* message, nb_btree_t* headers,
                      nb_buffer_t* piece, void* user) {
    auto* s = static_cast<StreamDuringUninit*>(user);
    ::OnPiece(id, status, message, headers, piece, &s->o);
    if (s->o.piece_sizes.size() != 1) return;
    ASSERT_EQ(nb_http_client_finish_chunk(s->client, s->upload_id), 0);
    ASSERT_EQ(s->worker_held.get_future().wait_for(10s), std::future_status::ready);
    s->uninit = std::thread([c = s->client] { nb_http_client_uninit(c); });
    EXPECT_TRUE(PollUntil([c = s->client] { return !ClientInitialized(c); }));
    // Runs after this piece's loop task has finished with the request.
    nb_message_loop_post_task(
        nb_get_current_message_loop(),
        [](void* p) { static_cast<StreamDuringUninit*>(p)->release_worker.set_value(); }, s,
        nullptr);
  }
  static void OnDone(uint32_t id, int code, const char* message, nb_btree_t* headers,
                     nb_buffer_t* body, void* user) {
    OnComplete(id, code, message, headers, body, &static_cast<StreamDuringUninit*>(user)->o);
  }
  static void OnFree(void* user) { ::OnFree(&static_cast<StreamDuringUninit*>(user)->o); }
};

TEST_F(HttpScriptedTest, UninitWhileAStreamedPieceIsOutLeavesTheRequestToUninit) {
  Upload held;
  held.Start(loop_, client_, peer_->url("/stall"));
  ASSERT_NE(held.id, 0u);
  ASSERT_TRUE(held.outcome.WaitFor([](Outcome& o) { return o.ready; }));

  StreamDuringUninit s;
  s.client = client_;
  s.upload_id = held.id;
  s.o.loop_thread = loop_.thread();
  std::future<void> released = s.release_worker.get_future();
  LastChunkHook hook([&](nb_http::Request*) {
    s.worker_held.set_value();
    EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
  });
  uint32_t id = 0;
  loop_.Run([&] {
    id = nb_http_client_request(client_, NB_HTTP_GET, peer_->url("/bytes/100000").c_str(),
                                nullptr, nullptr, StreamDuringUninit::OnPiece, nullptr,
                                StreamDuringUninit::OnDone, &s, StreamDuringUninit::OnFree);
  });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(s.o.WaitDone());
  ASSERT_TRUE(s.uninit.joinable());
  s.uninit.join();
  loop_.Run([] {});
  // Ended by uninit with -4: a request with a free procedure gets only that.
  EXPECT_EQ(s.o.completions, 0) << s.o.code << " " << s.o.message;
  EXPECT_EQ(s.o.frees, 1);
  EXPECT_EQ(s.o.piece_sizes.size(), 1u);
  EXPECT_EQ(held.outcome.completions, 1);
  EXPECT_EQ(held.outcome.code, -4);
  EXPECT_EQ(held.outcome.message, "http client destroy");
}

TEST_F(HttpScriptedTest, PendingLimitAndUninitFinishEveryRequest) {
  std::vector<Outcome> outcomes(kHttpMaxPendingRequests);
  for (auto& o : outcomes) ASSERT_NE(Submit(o, NB_HTTP_GET, peer_->url("/stall")), 0u);
  Outcome rejected;
  EXPECT_EQ(Submit(rejected, NB_HTTP_GET, peer_->url("/stall"), nullptr, Buffer("x"), false, true),
            0u);
  EXPECT_EQ(rejected.frees, 1);

  nb_http_client_uninit(client_);
  loop_.Run([] {});
  for (auto& o : outcomes) {
    EXPECT_EQ(o.completions, 1);
    EXPECT_EQ(o.code, -4);
    EXPECT_EQ(o.message, "http client destroy");
  }
  EXPECT_EQ(rejected.completions, 0);
  // A second uninit and a restart both work.
  nb_http_client_uninit(client_);
  EXPECT_TRUE(nb_http_client_init(client_));
  EXPECT_TRUE(nb_http_client_init(client_));
}

TEST(NbHttpClientApi, MethodNamesAndSettings) {
  EXPECT_STREQ(nb_http_method_to_string(NB_HTTP_GET), "GET");
  EXPECT_STREQ(nb_http_method_to_string(NB_HTTP_POST), "POST");
  EXPECT_STREQ(nb_http_method_to_string(NB_HTTP_PUT), "PUT");
  EXPECT_STREQ(nb_http_method_to_string(NB_HTTP_DELETE), "DELETE");
  EXPECT_STREQ(nb_http_method_to_string(NB_HTTP_HEAD), "HEAD");
  EXPECT_STREQ(nb_http_method_to_string(99), "GET");
  EXPECT_EQ(nb_http_client_set_timeout(nullptr, 5), -104);
  EXPECT_EQ(nb_http_client_set_tls_config(nullptr, nullptr), -104);
  EXPECT_FALSE(nb_http_client_init(nullptr));
  nb_http_client_uninit(nullptr);
  nb_http_client_free(nullptr);
}

}  // namespace
