// TLS client: resolve -> TCP connect -> handshake -> connected, every step
// driven by socket events on the connecting thread's message pump.

#include "core/tls_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "core/dns_resolver.h"
#include "core/iot_logger.h"
#include "nb_message_loop.h"
#include "zr_hal.h"
#include "zr_hal_tls.h"

#define SRC "tls_client"

// Socket results the TLS library understands (its net-layer codes).
#define TLS_NET_INVALID_CONTEXT (-0x45)
#define TLS_NET_RECV_FAILED (-0x4C)
#define TLS_NET_SEND_FAILED (-0x4E)
#define TLS_NET_CONN_RESET (-0x50)

#define EV_READ NB_WATCH_READ
#define EV_WRITE NB_WATCH_WRITE
#define EV_ERROR NB_WATCH_ERROR

struct tls_client {
  uint8_t initialised;
  int fd;
  hal_tls_ssl_t* ssl;
  int state;
  nb_message_pump* pump;
  nb_message_loop* loop;
  int watch_id;  // 0 when not watching
  uint32_t connect_timeout_task;
  dns_resolver* resolver;
  uint32_t dns_request_id;
  char* host;
  uint16_t port;
  uint16_t send_blocked_events;
  uint16_t recv_blocked_events;
  tls_client_callbacks callbacks;
  void* user_data;
  volatile int32_t refs;
};

namespace {

void unref_fn(void* p) { tls_client_unref(static_cast<tls_client*>(p)); }

char* copy_text(const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(HAL_Malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

bool wants(int rc) { return rc == HAL_TLS_ERR_WANT_READ || rc == HAL_TLS_ERR_WANT_WRITE; }

// ---- transport functions handed to the TLS adapter; the context is the
// address of the client's descriptor, so they always use the current socket.

int _tls_socket_send(void* ctx, const unsigned char* data, size_t length) {
  int fd = *static_cast<int*>(ctx);
  if (fd < 0) return TLS_NET_INVALID_CONTEXT;
  int n = HAL_send(fd, data, length);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return HAL_TLS_ERR_WANT_WRITE;
  return TLS_NET_SEND_FAILED;
}

int _tls_socket_recv(void* ctx, unsigned char* buffer, size_t size) {
  int fd = *static_cast<int*>(ctx);
  if (fd < 0) return TLS_NET_INVALID_CONTEXT;
  int n = HAL_recv(fd, buffer, size);
  if (n > 0) return n;
  if (n == 0) return TLS_NET_CONN_RESET;  // the peer closed the stream
  if (errno == EAGAIN || errno == EWOULDBLOCK) return HAL_TLS_ERR_WANT_READ;
  return TLS_NET_RECV_FAILED;
}

void _tls_on_socket_event(int fd, int events, void* user);

// Replaces the socket watch; a request without read or write leaves the
// socket unwatched (the error bit is always watched with either).
bool _tls_watch_socket_events(tls_client* c, int events) {
  if (c->watch_id != 0) {
    nb_message_pump_detach(c->pump, c->watch_id);
    c->watch_id = 0;
  }
  if ((events & (EV_READ | EV_WRITE)) == 0) return true;
  if (c->fd < 0) {
    IOT_LOGE(SRC, "invalid socket");
    return false;
  }
  c->watch_id = nb_message_pump_attach(c->pump, c->fd, events & (EV_READ | EV_WRITE), _tls_on_socket_event, c);
  if (c->watch_id == 0) {
    IOT_LOGE(SRC, "attach failed");
    return false;
  }
  return true;
}

void cancel_connect_timeout(tls_client* c) {
  if (c->connect_timeout_task == 0) return;
  // The task holds a reference; cancelling runs its free function (unref).
  nb_message_loop_cancel_task(c->loop, c->connect_timeout_task);
  c->connect_timeout_task = 0;
}

void cancel_dns_request(tls_client* c) {
  if (c->dns_request_id == 0) return;
  uint32_t id = c->dns_request_id;
  c->dns_request_id = 0;
  dns_resolver_cancel(c->resolver, id);
}

// Back to idle: no timeout, no lookup, no watch, no socket, no TLS context.
// A pending lookup is cancelled too, so that a late answer cannot restart a
// connection that has already failed or been closed.
void _tls_disconnect(tls_client* c) {
  cancel_connect_timeout(c);
  cancel_dns_request(c);
  if (c->state == TLS_CLIENT_CONNECTED && c->ssl != nullptr) {
    int rc = HAL_TLS_SSL_CloseNotify(c->ssl);
    if (wants(rc)) rc = HAL_TLS_SSL_CloseNotify(c->ssl);
    if (rc != 0 && !wants(rc)) IOT_LOGW(SRC, "ssl close_notify failed (%d)", rc);
  }
  _tls_watch_socket_events(c, 0);
  if (c->fd >= 0) {
    HAL_close(c->fd);
    c->fd = -1;
  }
  c->state = TLS_CLIENT_IDLE;
  c->send_blocked_events = 0;
  c->recv_blocked_events = 0;
  HAL_TLS_SSL_Destroy(c->ssl);
  c->ssl = nullptr;
}

// An asynchronous failure: the client goes idle, then the owner hears of it.
// The caller holds a reference, so the owner may drop its own in on_error.
void _tls_handle_tls_error(tls_client* c, int code, const char* message) {
  IOT_LOGE(SRC, "tls error, core: %d, message: %s", code, message);
  _tls_disconnect(c);
  if (c->callbacks.on_error) c->callbacks.on_error(code, message, c->user_data);
}

// Failure of a step: reported through on_error when the step runs from an
// event, returned to the caller when it runs inside tls_client_connect.
int fail(tls_client* c, bool async, int code, const char* message) {
  if (async) {
    _tls_handle_tls_error(c, code, message);
  } else {
    _tls_disconnect(c);
  }
  return code;
}

int _tls_handshake(tls_client* c, bool async) {
  int rc = HAL_TLS_SSL_Handshake(c->ssl);
  if (rc == 0) {
    cancel_connect_timeout(c);
    c->state = TLS_CLIENT_CONNECTED;
    int events = EV_ERROR | EV_READ;
    if ((c->send_blocked_events | c->recv_blocked_events) & EV_WRITE) events |= EV_WRITE;
    if (!_tls_watch_socket_events(c, events)) return fail(c, async, -1, "message pump attach failed");
    if (async && c->callbacks.on_connected) c->callbacks.on_connected(c->user_data);
    return 0;
  }
  if (wants(rc)) {
    int events = EV_ERROR | (rc == HAL_TLS_ERR_WANT_READ ? EV_READ : EV_WRITE);
    if (!_tls_watch_socket_events(c, events)) return fail(c, async, -1, "message pump attach failed");
    return -100;
  }
  IOT_LOGE(SRC, "tls handshake failed, tls_ret=%d", rc);
  return fail(c, async, -157, "tls handshake failed");
}

// Opens the TCP connection to addr (platform byte order) and the stored port.
int _tls_connect(tls_client* c, uint32_t addr, bool async) {
  int fd = HAL_socket_create(0);
  if (fd < 0) {
    IOT_LOGE(SRC, "socket create failed");
    return fail(c, async, -152, "tcp connect failed");
  }
  c->fd = fd;
  // MQTT packets and TLS records are small and latency-bound: without
  // no-delay a handshake or publish can wait out the peer's delayed ACK.
  HAL_disable_nagle(fd);
  int rc = HAL_set_block(fd, 0);
  if (rc == 0) rc = HAL_connect(fd, addr, htons(c->port));
  if (rc == 0) {
    c->state = TLS_CLIENT_HANDSHAKING;
    return _tls_handshake(c, async);
  }
  if (errno == EINPROGRESS) {
    c->state = TLS_CLIENT_TCP_CONNECTING;
    if (!_tls_watch_socket_events(c, EV_ERROR | EV_WRITE)) return fail(c, async, -1, "message pump attach failed");
    return -100;
  }
  IOT_LOGE(SRC, "tcp connect failed");
  return fail(c, async, -152, "tcp connect failed");
}

void _tls_on_socket_event(int fd, int events, void* user) {
  auto* c = tls_client_ref(static_cast<tls_client*>(user));
  if (events & EV_ERROR) {
    _tls_handle_tls_error(c, -151, "socket error");
  } else if (c->state == TLS_CLIENT_CONNECTED) {
    // A read or write the TLS layer left half-done waits for the other
    // direction's readiness; hand each event to whichever side waits for it.
    if (events & EV_READ) {
      if (c->callbacks.on_readable) c->callbacks.on_readable(c->user_data);
      if (c->state == TLS_CLIENT_CONNECTED && (c->send_blocked_events & EV_READ) && c->callbacks.on_writable)
        c->callbacks.on_writable(c->user_data);
    }
    if ((events & EV_WRITE) && c->state == TLS_CLIENT_CONNECTED) {
      if ((c->recv_blocked_events & EV_WRITE) && c->callbacks.on_readable) c->callbacks.on_readable(c->user_data);
      if (c->state == TLS_CLIENT_CONNECTED && c->callbacks.on_writable) c->callbacks.on_writable(c->user_data);
    }
  } else if (c->state == TLS_CLIENT_HANDSHAKING) {
    _tls_handshake(c, true);
  } else if (c->state == TLS_CLIENT_TCP_CONNECTING && (events & EV_WRITE)) {
    int error = 0;
    uint32_t length = sizeof error;
    if (c->fd < 0 || HAL_getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      _tls_handle_tls_error(c, -152, "tcp connect failed");
    } else {
      c->state = TLS_CLIENT_HANDSHAKING;
      _tls_handshake(c, true);
    }
  }
  tls_client_unref(c);
}

void _tls_on_dns_result(uint32_t request_id, int error, const char* message, const uint32_t* addrs, uint32_t count,
                        void* user) {
  auto* c = static_cast<tls_client*>(user);
  if (request_id != c->dns_request_id) return;
  c->dns_request_id = 0;
  if (error == 0 && count > 0) {
    c->state = TLS_CLIENT_TCP_CONNECTING;
    _tls_connect(c, addrs[0], true);
  } else {
    _tls_handle_tls_error(c, error != 0 ? error : -155, message);
  }
}

void _tls_on_connect_timeout(void* user) {
  auto* c = static_cast<tls_client*>(user);
  c->connect_timeout_task = 0;  // running now; its free function drops the reference
  if (c->state >= TLS_CLIENT_RESOLVING && c->state <= TLS_CLIENT_HANDSHAKING)
    _tls_handle_tls_error(c, -162, "tls connect timeout");
}

int _tls_prepare_tls_context(tls_client* c, const tls_connect_params* p) {
  _tls_disconnect(c);
  c->ssl = HAL_TLS_SSL_Create();
  if (c->ssl == nullptr) {
    IOT_LOGE(SRC, "ssl create failed");
    return -1;
  }
  int code = 0;
  char* host = copy_text(p->host);
  if (host == nullptr) {
    IOT_LOGE(SRC, "host copy failed");
    code = -113;
  } else {
    HAL_Free(c->host);
    c->host = host;
  }
  int rc = 0;
  if (code == 0 && p->psk != nullptr &&
      (rc = HAL_TLS_SSL_SetPSK(c->ssl, p->psk, p->psk_length, p->psk_identity, p->identity_length)) != 0) {
    IOT_LOGE(SRC, "ssl conf psk failed (%d)", rc);
    code = -104;
  }
  if (code == 0 && (rc = HAL_TLS_SSL_SetHostname(c->ssl, c->host)) != 0) {
    IOT_LOGE(SRC, "ssl set hostname failed (%d)", rc);
    code = -1;
  }
  if (code == 0 && (rc = HAL_TLS_SSL_SetBIO(c->ssl, &c->fd, _tls_socket_send, _tls_socket_recv)) != 0) {
    IOT_LOGE(SRC, "ssl set bio failed (%d)", rc);
    code = -1;
  }
  if (code != 0) _tls_disconnect(c);
  return code;
}

// Name lookup for a host that is not a literal address; the request holds a
// reference on the client until its answer has run.
int start_resolving(tls_client* c) {
  c->state = TLS_CLIENT_RESOLVING;
  if (!dns_resolver_init(c->resolver)) {
    IOT_LOGE(SRC, "dns resolver init failed");
    return -1;
  }
  nb_dlist_t* hosts = nb_dlist_alloc(HAL_Free);
  char* host = copy_text(c->host);
  if (hosts == nullptr || host == nullptr || !nb_dlist_push_back(hosts, host)) {
    IOT_LOGE(SRC, "out of memory");
    HAL_Free(host);  // not in the list: still ours
    nb_dlist_unref(hosts);
    return -113;
  }
  uint32_t id = dns_resolver_request(c->resolver, hosts, _tls_on_dns_result, tls_client_ref(c), unref_fn);
  nb_dlist_unref(hosts);
  if (id == 0) {
    IOT_LOGE(SRC, "dns resolve failed");
    return -155;
  }
  c->dns_request_id = id;
  return -100;
}

}  // namespace

tls_client* tls_client_alloc(const tls_client_callbacks* callbacks, void* user_data) {
  auto* c = static_cast<tls_client*>(HAL_Malloc(sizeof(tls_client)));
  if (c == nullptr) {
    IOT_LOGE(SRC, "out of memory");
    return nullptr;
  }
  memset(c, 0, sizeof *c);
  c->fd = -1;
  if (callbacks) c->callbacks = *callbacks;
  c->user_data = user_data;
  c->refs = 1;
  return c;
}

tls_client* tls_client_ref(tls_client* c) {
  if (c) HAL_AtomicIncLong(&c->refs);
  return c;
}

void tls_client_unref(tls_client* c) {
  if (c == nullptr || HAL_AtomicDecLong(&c->refs) != 0) return;
  tls_client_uninit(c);
  HAL_Free(c);
}

bool tls_client_init(tls_client* c) {
  if (c == nullptr) return false;
  if (c->initialised) return true;
  c->resolver = dns_resolver_alloc();
  if (c->resolver == nullptr) {
    IOT_LOGE(SRC, "dns resolver alloc failed");
    return false;
  }
  c->fd = -1;
  c->state = TLS_CLIENT_IDLE;
  c->initialised = 1;
  return true;
}

void tls_client_uninit(tls_client* c) {
  if (c == nullptr || !c->initialised) return;
  cancel_dns_request(c);
  _tls_disconnect(c);
  dns_resolver_free(c->resolver);
  c->resolver = nullptr;
  HAL_Free(c->host);
  c->host = nullptr;
  c->initialised = 0;
}

int tls_client_connect(tls_client* c, const tls_connect_params* p) {
  bool valid = c != nullptr && p != nullptr && c->initialised && p->host != nullptr && p->host[0] != '\0' &&
               p->port != 0;
  if (valid && p->psk != nullptr) {
    valid = p->psk_length != 0 && p->psk_identity != nullptr && p->identity_length != 0;
  } else if (valid) {
    valid = p->psk_identity == nullptr && p->identity_length == 0;
  }
  if (!valid) {
    IOT_LOGE(SRC, "invalid args");
    return -104;
  }
  if (c->state != TLS_CLIENT_IDLE) {
    IOT_LOGW(SRC, "already connection");
    return -101;
  }
  c->pump = nb_get_current_message_pump();
  c->loop = nb_get_current_message_loop();
  if (c->pump == nullptr || c->loop == nullptr) {
    IOT_LOGE(SRC, "message pump not available");
    return -1;
  }
  int rc = _tls_prepare_tls_context(c, p);
  if (rc != 0) return rc;

  c->port = p->port;
  if (p->connect_timeout_ms != 0) {
    c->connect_timeout_task = nb_message_loop_post_delayed_task(c->loop, _tls_on_connect_timeout, tls_client_ref(c),
                                                                unref_fn, p->connect_timeout_ms);
    if (c->connect_timeout_task == 0) {
      IOT_LOGE(SRC, "connect timeout task start failed");
      _tls_disconnect(c);
      return -1;
    }
  }

  uint32_t addr = HAL_str2addr(c->host);
  if (addr == 0 || addr == 0xFFFFFFFFu) {
    rc = start_resolving(c);
    if (rc != -100) _tls_disconnect(c);
    return rc;
  }
  c->state = TLS_CLIENT_TCP_CONNECTING;
  rc = _tls_connect(c, addr, false);
  if (rc != 0 && rc != -100) _tls_disconnect(c);
  return rc;
}

void tls_client_disconnect(tls_client* c) {
  if (c == nullptr || !c->initialised) return;
  cancel_dns_request(c);
  _tls_disconnect(c);
}

bool tls_client_is_connected(const tls_client* c) { return c != nullptr && c->state == TLS_CLIENT_CONNECTED; }

int tls_client_get_state(const tls_client* c) { return c ? c->state : -1; }

int tls_client_send(tls_client* c, const void* data, size_t len, size_t* sent) {
  if (c == nullptr || data == nullptr || len == 0 || sent == nullptr) {
    IOT_LOGE(SRC, "invalid args");
    return -104;
  }
  if (c->state != TLS_CLIENT_CONNECTED) {
    IOT_LOGW(SRC, "not connected");
    return -151;
  }
  int n = HAL_TLS_SSL_Write(c->ssl, data, len);
  int events;
  int result;
  if (n > 0) {
    *sent = static_cast<size_t>(n);
    c->send_blocked_events = 0;
    events = EV_ERROR | EV_READ | (c->recv_blocked_events & EV_WRITE);
    result = 0;
  } else if (wants(n)) {
    *sent = 0;
    c->send_blocked_events = n == HAL_TLS_ERR_WANT_READ ? (EV_ERROR | EV_READ) : (EV_ERROR | EV_WRITE);
    events = EV_ERROR | EV_READ;
    if (n == HAL_TLS_ERR_WANT_WRITE || (c->recv_blocked_events & EV_WRITE)) events |= EV_WRITE;
    result = -100;
  } else {
    _tls_disconnect(c);
    return n == 0 ? -151 : -157;
  }
  if (!_tls_watch_socket_events(c, events)) {
    _tls_disconnect(c);
    return -1;
  }
  return result;
}

int tls_client_receive(tls_client* c, void* buf, size_t cap, size_t* received) {
  if (c == nullptr || buf == nullptr || cap == 0 || received == nullptr) {
    IOT_LOGE(SRC, "invalid args");
    return -104;
  }
  if (c->state != TLS_CLIENT_CONNECTED) {
    IOT_LOGW(SRC, "not connected");
    return -151;
  }
  int n = HAL_TLS_SSL_Read(c->ssl, buf, cap);
  int events;
  int result;
  if (n > 0) {
    *received = static_cast<size_t>(n);
    c->recv_blocked_events = 0;
    events = EV_ERROR | EV_READ | (c->send_blocked_events & EV_WRITE);
    result = 0;
  } else if (wants(n)) {
    *received = 0;
    c->recv_blocked_events = n == HAL_TLS_ERR_WANT_READ ? (EV_ERROR | EV_READ) : (EV_ERROR | EV_WRITE);
    events = EV_ERROR | EV_READ;
    if (n == HAL_TLS_ERR_WANT_WRITE || (c->send_blocked_events & EV_WRITE)) events |= EV_WRITE;
    result = -100;
  } else {
    // The peer ending the stream (close-notify, or the socket closing under
    // the TLS layer) is a disconnection, not a TLS failure.
    bool closed = n == 0 || n == HAL_TLS_ERR_PEER_CLOSE_NOTIFY || n == TLS_NET_CONN_RESET;
    _tls_disconnect(c);
    return closed ? -151 : -157;
  }
  if (!_tls_watch_socket_events(c, events)) {
    _tls_disconnect(c);
    return -1;
  }
  return result;
}
