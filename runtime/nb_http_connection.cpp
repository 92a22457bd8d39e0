/*
 * Connection I/O of the HTTP client's worker: non-blocking TCP connect, TLS
 * handshake with certificate verification, and sends and receives whose
 * readiness waits are bounded by the request time-out and cut into slices of
 * kHttpSelectTimeoutMs so that a cancellation is noticed quickly.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "nb_util.h"
#include "runtime/nb_http_client_internal.h"
#include "zr_hal.h"

namespace nb_http {

namespace {

/* The TLS library's codes for a transport that ended without close-notify
 * and for transport send/receive failures. */
constexpr int kTlsConnectionEof = -0x7280;
constexpr int kTlsSendFailed = -0x004E;
constexpr int kTlsReceiveFailed = -0x004C;

/* Waits until fd is readable (or writable) within the deadline, in slices
 * that re-check the cancel flag. 1 ready, 0 time-out, -4 cancelled, -1 error.
 * A wait for writing with `watch_read` also ends, with 2, once fd is
 * readable. */
int wait_ready(Request* r, int fd, bool for_write, uint64_t deadline, bool watch_read = false) {
  /* Sized for the descriptor: fd_set alone would stop at FD_SETSIZE. */
  const size_t bits = 8 * sizeof(unsigned long);
  std::vector<unsigned long> wanted(static_cast<size_t>(fd) / bits + 1);
  std::vector<unsigned long> readable(watch_read ? wanted.size() : 0);
  for (;;) {
    if (is_cancelled(r)) return -4;
    uint64_t now = HAL_GetTicksTimeMs();
    if (now >= deadline) return 0;
    uint64_t slice = deadline - now;
    if (slice > static_cast<uint64_t>(kHttpSelectTimeoutMs)) slice = kHttpSelectTimeoutMs;
    std::fill(wanted.begin(), wanted.end(), 0UL);
    fd_set* fds = reinterpret_cast<fd_set*>(wanted.data());
    HAL_fd_set(fd, fds);
    fd_set* read_fds = for_write ? nullptr : fds;
    if (watch_read) {
      std::fill(readable.begin(), readable.end(), 0UL);
      read_fds = reinterpret_cast<fd_set*>(readable.data());
      HAL_fd_set(fd, read_fds);
    }
    int rc = HAL_select(fd + 1, read_fds, for_write ? fds : nullptr, nullptr,
                        static_cast<uint32_t>(slice));
    if (rc > 0) return watch_read && HAL_fd_isset(fd, read_fds) ? 2 : 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

int tls_send(void* io, const unsigned char* data, size_t length) {
  int fd = static_cast<Connection*>(io)->fd;
  int rc = HAL_send(fd, data, length);
  if (rc >= 0) return rc;
  return HAL_is_io_pending(rc) ? HAL_TLS_ERR_WANT_WRITE : kTlsSendFailed;
}

int tls_receive(void* io, unsigned char* buffer, size_t size) {
  int fd = static_cast<Connection*>(io)->fd;
  int rc = HAL_recv(fd, buffer, size);
  if (rc >= 0) return rc;
  return HAL_is_io_pending(rc) ? HAL_TLS_ERR_WANT_READ : kTlsReceiveFailed;
}

uint64_t deadline_after(uint32_t ms) { return HAL_GetTicksTimeMs() + ms; }

/* One name lookup on a thread of its own. The platform resolver cannot be
 * interrupted and may take many seconds, so the worker waits for it in
 * slices and, when the request is cancelled (also by an uninit), stops
 * waiting and leaves the lookup behind. The record is shared by the two
 * threads; whichever lets go last frees it. */
struct Lookup {
  std::atomic<int> refs{2};
  nb_mutex* done = nullptr; /* guards the fields below; signalled at the end */
  std::string host;
  uint32_t addr = 0;
  bool finished = false;
};

void lookup_unref(Lookup* l) {
  if (l->refs.fetch_sub(1) != 1) return;
  nb_mutex_free(l->done);
  delete l;
}

int lookup_main(nb_thread*, void* user) {
  Lookup* l = static_cast<Lookup*>(user);
  uint32_t addr = nb_net_gethostbyname(l->host.c_str());
  nb_mutex_acquire(l->done);
  l->addr = addr;
  l->finished = true;
  nb_mutex_signal(l->done, true);
  nb_mutex_release(l->done);
  lookup_unref(l);
  return 0;
}

/* The host's IPv4 address: 0 when it cannot be resolved, -4 through *rc when
 * the request was cancelled while waiting. */
uint32_t resolve_host(Request* r, const std::string& host, int* rc) {
  *rc = 0;
  uint32_t literal = HAL_str2addr(host.c_str());
  if (literal != 0xFFFFFFFFu && literal != 0) return literal;
  Lookup* l = new (std::nothrow) Lookup;
  if (!l) return 0;
  try {
    l->host = host;
  } catch (const std::bad_alloc&) {
    delete l;
    return 0;
  }
  l->done = nb_mutex_new("nb_http_lookup");
  nb_thread* thread = l->done ? nb_thread_alloc(nb_thread_params{"nb_http_dns", 0, 0}, l) : nullptr;
  if (!thread || nb_thread_start(thread, lookup_main) != 0) {
    nb_thread_unref(thread);
    l->refs = 1; /* no lookup thread holds one */
    lookup_unref(l);
    return 0;
  }
  nb_thread_unref(thread); /* the running thread keeps its own reference */
  uint32_t addr = 0;
  for (;;) {
    if (is_cancelled(r)) {
      *rc = -4;
      break;
    }
    nb_mutex_acquire(l->done);
    if (!l->finished) nb_mutex_lock_wait(l->done, kHttpSelectTimeoutMs, true);
    bool finished = l->finished;
    addr = l->addr;
    nb_mutex_release(l->done);
    if (finished) break;
  }
  lookup_unref(l);
  return addr;
}

int open_tls(Request* r, const Url& url, const char** message) {
  Connection& conn = r->conn;
  conn.tls = HAL_TLS_SSL_Create();
  if (!conn.tls) {
    *message = "ssl create failed";
    return -157;
  }
  HAL_TLS_SSL_SetAuthMode(conn.tls, r->tls.verify ? HAL_TLS_AUTH_REQUIRED : HAL_TLS_AUTH_NONE);
  if (r->tls.verify) {
    /* Trust anchors: the client's CA, else the deployment's CA file, else
     * (inside the adapter) the system trust store. */
    const char* ca_file = getenv("ZR_IOT_CA_FILE");
    int rc = 0;
    if (!r->tls.ca_cert.empty()) {
      rc = HAL_TLS_SSL_SetCACert(conn.tls, reinterpret_cast<const uint8_t*>(r->tls.ca_cert.data()),
                                 r->tls.ca_cert.size());
    } else if (ca_file && *ca_file) {
      rc = HAL_TLS_SSL_SetCAFile(conn.tls, ca_file);
    }
    if (rc != 0) {
      *message = "ssl set ca cert failed";
      return -157;
    }
  }
  const std::string& name = r->tls.server_name.empty() ? url.host : r->tls.server_name;
  /* The name is also what the certificate is checked against: without it
   * any trusted certificate would pass, so a failure ends the request. */
  if (HAL_TLS_SSL_SetHostname(conn.tls, name.c_str()) != 0) {
    *message = "ssl set hostname failed";
    return -157;
  }
  HAL_TLS_SSL_SetBIO(conn.tls, &conn, tls_send, tls_receive);
  uint64_t deadline = deadline_after(r->timeout_ms);
  for (;;) {
    int rc = HAL_TLS_SSL_Handshake(conn.tls);
    if (rc == 0) return 0;
    if (rc != HAL_TLS_ERR_WANT_READ && rc != HAL_TLS_ERR_WANT_WRITE) break;
    int ready = wait_ready(r, conn.fd, rc == HAL_TLS_ERR_WANT_WRITE, deadline);
    if (ready == -4) {
      *message = "request canceled";
      return -4;
    }
    if (ready <= 0) break;
  }
  *message = "ssl handshake failed";
  return -157;
}

}  // namespace

bool is_cancelled(Request* r) {
  nb_mutex_acquire(r->mutex);
  bool cancelled = r->cancelled;
  nb_mutex_release(r->mutex);
  return cancelled;
}

int connection_open(Request* r, const Url& url, const char** message) {
  const int failure = url.https ? -157 : -152;
  Connection& conn = r->conn;
  if (is_cancelled(r)) {
    *message = "request canceled";
    return -4;
  }
  conn.fd = HAL_socket_create(0);
  if (conn.fd < 0 || HAL_set_block(conn.fd, 0) != 0) {
    *message = "socket create failed";
    return failure;
  }
  int cancelled = 0;
  uint32_t addr = resolve_host(r, url.host, &cancelled);
  if (cancelled != 0) {
    *message = "request canceled";
    return -4;
  }
  if (addr == 0) {
    *message = "resolve host failed";
    return failure;
  }
  int rc = HAL_connect(conn.fd, addr, htons(url.port));
  if (rc != 0) {
    if (!HAL_is_io_pending(rc)) {
      *message = "connect failed";
      return failure;
    }
    int ready = wait_ready(r, conn.fd, true, deadline_after(r->timeout_ms));
    if (ready == -4) {
      *message = "request canceled";
      return -4;
    }
    int error = 0;
    uint32_t length = sizeof error;
    if (ready <= 0 || HAL_getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      *message = "connect failed";
      return failure;
    }
  }
  if (r->timeout_ms > 0) {
    HAL_set_timeout(conn.fd, r->timeout_ms, 1);
    HAL_set_timeout(conn.fd, r->timeout_ms, 0);
  }
  /* Heads, pieces and chunk framing are written as soon as they are ready;
   * coalescing them would only add delayed-ACK stalls. */
  HAL_disable_nagle(conn.fd);
  return url.https ? open_tls(r, url, message) : 0;
}

int connection_send(Request* r, const void* data, size_t length) {
  Connection& conn = r->conn;
  const char* at = static_cast<const char*>(data);
  uint64_t deadline = deadline_after(r->timeout_ms);
  /* An upload's peer may answer (and stop reading) before the body is all
   * out, so its waits also watch for that answer. */
  bool watch_answer = r->upload;
  while (length > 0) {
    int rc;
    bool want_write = true;
    if (conn.tls) {
      rc = HAL_TLS_SSL_Write(conn.tls, at, length);
      if (rc == HAL_TLS_ERR_WANT_READ) want_write = false;
      if (rc < 0 && rc != HAL_TLS_ERR_WANT_READ && rc != HAL_TLS_ERR_WANT_WRITE) return -152;
    } else {
      rc = HAL_send(conn.fd, at, length);
      if (rc < 0 && !HAL_is_io_pending(rc)) return -152;
    }
    if (rc > 0) {
      at += rc;
      length -= static_cast<size_t>(rc);
      deadline = deadline_after(r->timeout_ms);
      continue;
    }
    int ready = wait_ready(r, conn.fd, want_write, deadline, watch_answer && want_write);
    if (ready == 2) {
      if (peer_answered(r)) return kAnswered;
      /* Something that is no answer yet (an interim 1xx, TLS records):
       * this send waits for writability alone from now on. */
      watch_answer = false;
      continue;
    }
    if (ready == -4) return -4;
    if (ready <= 0) return -152;
  }
  return 0;
}

int connection_receive_now(Request* r) {
  Connection& conn = r->conn;
  if (conn.rx_pos < conn.rx_len) return static_cast<int>(conn.rx_len - conn.rx_pos);
  conn.rx_pos = conn.rx_len = 0;
  int rc;
  if (conn.tls) {
    rc = HAL_TLS_SSL_Read(conn.tls, conn.rx, sizeof conn.rx);
    if (rc == HAL_TLS_ERR_WANT_READ || rc == HAL_TLS_ERR_WANT_WRITE) return 0;
    if (rc <= 0) return -1;
  } else {
    rc = HAL_recv(conn.fd, conn.rx, sizeof conn.rx);
    if (rc < 0 && HAL_is_io_pending(rc)) return 0;
    if (rc <= 0) return -1;
  }
  conn.rx_len = static_cast<size_t>(rc);
  return rc;
}

bool connection_readable(const Connection& conn) {
  if (conn.fd < 0) return false;
  const size_t bits = 8 * sizeof(unsigned long);
  std::vector<unsigned long> set(static_cast<size_t>(conn.fd) / bits + 1);
  fd_set* fds = reinterpret_cast<fd_set*>(set.data());
  HAL_fd_set(conn.fd, fds);
  return HAL_select(conn.fd + 1, fds, nullptr, nullptr, 0) > 0;
}

int connection_fill(Request* r) {
  Connection& conn = r->conn;
  if (conn.rx_pos < conn.rx_len) return static_cast<int>(conn.rx_len - conn.rx_pos);
  conn.rx_pos = conn.rx_len = 0;
  uint64_t deadline = deadline_after(r->timeout_ms);
  for (;;) {
    if (is_cancelled(r)) return -4;
    int rc;
    bool want_write = false;
    if (conn.tls) {
      rc = HAL_TLS_SSL_Read(conn.tls, conn.rx, sizeof conn.rx);
      if (rc == HAL_TLS_ERR_PEER_CLOSE_NOTIFY) return 0;
      /* The transport ended without close-notify: the peer may not have
       * finished, so this is no clean end of a close-delimited body. */
      if (rc == 0 || rc == kTlsConnectionEof) return kClosedWithoutNotify;
      if (rc == HAL_TLS_ERR_WANT_WRITE) want_write = true;
      if (rc < 0 && rc != HAL_TLS_ERR_WANT_READ && rc != HAL_TLS_ERR_WANT_WRITE) return -152;
    } else {
      rc = HAL_recv(conn.fd, conn.rx, sizeof conn.rx);
      if (rc == 0) return 0;
      if (rc < 0 && !HAL_is_io_pending(rc)) return -152;
    }
    if (rc > 0) {
      conn.rx_len = static_cast<size_t>(rc);
      return rc;
    }
    int ready = wait_ready(r, conn.fd, want_write, deadline);
    if (ready == -4) return -4;
    if (ready <= 0) return -152;
  }
}

void connection_close(Connection& conn) {
  if (conn.tls) {
    HAL_TLS_SSL_CloseNotify(conn.tls); /* one attempt; the socket closes anyway */
    HAL_TLS_SSL_Destroy(conn.tls);
    conn.tls = nullptr;
  }
  if (conn.fd >= 0) {
    HAL_close(conn.fd);
    conn.fd = -1;
  }
  conn.rx_pos = conn.rx_len = 0;
}

}  // namespace nb_http
