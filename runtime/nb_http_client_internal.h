/*
 * Records shared by the HTTP client's files: nb_http_client.cpp (client,
 * submission, worker, completion, cancellation), nb_http_client_chunked.cpp
 * (chunked uploads and their reaping) and nb_http_connection.cpp (socket and
 * TLS I/O with deadlines).
 *
 * Locking: the client mutex guards the queue, the map and the client fields;
 * each request's mutex guards its state fields. When both are needed the
 * client mutex is taken first. The I/O fields of a request (connection,
 * parser, bodies) belong to the worker while the request is in state 2 and
 * are only touched elsewhere once the worker has let go of it (parked in
 * state 3, 4, 5 or 6, or finished).
 *
 * The connection is opened by the worker and closed only by
 * request_complete, the single finisher of a request: whoever finishes it
 * (worker, loop, canceller, reaper or uninit) closes it exactly once.
 */
#ifndef NB_HTTP_CLIENT_INTERNAL_H
#define NB_HTTP_CLIENT_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "nb_http_client.h"
#include "nb_message_loop.h"
#include "runtime/nb_http_parser.h"
#include "zr_hal_tls.h"

namespace nb_http {

enum State {
  kQueued = 1,
  kRunning = 2,
  kChunkedWaiting = 3,
  kChunkedFinished = 4,
  kStreamContinue = 5,
  kStreamHandedOver = 6,
  kFinished = 7,
};

/* Code of a step that parked its request instead of finishing it. */
constexpr int kPending = -100;

/* Code of an upload step that stopped because the peer answered before the
 * body was complete; the request ends by reading that answer. */
constexpr int kAnswered = -101;

struct TlsSettings {
  bool verify = true;
  std::string ca_cert;      /* raw PEM or DER bytes; empty: CA file or system store */
  std::string server_name;  /* empty: the URL host */
};

/* One open connection; used by one thread at a time (see above). */
struct Connection {
  int fd = -1;
  hal_tls_ssl_t* tls = nullptr;
  char rx[4096];
  size_t rx_pos = 0;  /* unparsed received bytes are rx[rx_pos, rx_len) */
  size_t rx_len = 0;
};

struct Piece {
  const void* data;
  size_t length;
  nb_http_chunk_sent_cb on_sent;
};

struct Request;

}  // namespace nb_http

struct nb_http_client {
  std::atomic<int> refs{1};
  nb_mutex* mutex = nullptr; /* "nb_http_client": lock and worker wake-up event */
  bool initialized = false;
  std::deque<nb_http::Request*> queue; /* each entry holds a reference */
  std::map<uint32_t, nb_http::Request*> requests; /* registered; each holds a reference */
  nb_thread* worker = nullptr;
  nb_message_loop* callback_loop = nullptr;
  uint32_t timeout_ms = kHttpDefaultTimeoutMs;
  nb_http::TlsSettings tls;
};

namespace nb_http {

struct Request {
  std::atomic<int> refs{1};
  uint32_t id = 0;
  nb_http_client* client = nullptr; /* holds a client reference */
  std::string url;
  int method = NB_HTTP_GET;
  HeaderMap headers;
  nb_buffer_t* body = nullptr;
  uint32_t timeout_ms = kHttpDefaultTimeoutMs;
  TlsSettings tls;
  nb_message_loop* loop = nullptr;

  nb_http_response_cb on_body_piece = nullptr;
  nb_http_progress_cb on_progress = nullptr;
  nb_http_response_cb on_complete = nullptr;
  nb_http_chunked_ready_cb on_ready = nullptr;
  void* user = nullptr;
  nb_http_user_free_fn user_free = nullptr;

  /* Worker-owned I/O state (see the locking note above). */
  Connection conn;
  ResponseParser parser;
  HeaderMap response_headers;      /* copied from the parser once the head is read */
  nb_buffer_t* response_body = nullptr;
  nb_buffer_t* piece = nullptr;    /* streamed piece being filled or handed over */
  bool piece_is_last = false;
  uint64_t stream_done = 0;        /* progress figures of the piece handed over */
  uint64_t stream_total = 0;
  bool headers_captured = false;
  bool out_of_memory = false;      /* a body sink could not grow its buffer */
  uint64_t bytes_sent = 0;         /* chunked upload progress */
  nb_btree_t* header_tree = nullptr; /* built on the loop for callbacks */

  /* State, under `mutex` ("nb_http_request"; also the canceller's event). */
  nb_mutex* mutex = nullptr;
  int state = kQueued;
  bool finished = false;
  bool cancelled = false;
  bool destroyed = false;
  bool cancel_ack = false;
  int result_code = 0;
  std::string result_message;
  uint64_t last_activity = 0;
  uint64_t last_progress = 0;
  bool progress_reported = false;
  bool upload = false;
  std::deque<Piece> pieces;
  bool finish_requested = false;
  bool queued = false;
  int pending_error = 0;
};

/* Reference counting of requests and clients; unref accepts null. */
Request* request_ref(Request* r);
void request_unref(Request* r);
void client_ref(nb_http_client* c);
void client_unref(nb_http_client* c);

/* Finishes a request once: records the result, unregisters it, posts the
 * sent callbacks of queued pieces and the completion, and closes the
 * connection (the only place that does). Must be called without the client
 * or request mutex held, and only when no other thread works on the
 * request's I/O. False when it had already finished. */
bool request_complete(Request* r, int code, const char* message);

/* Appends the request to the worker queue under the already-held client
 * mutex and wakes the worker; false when out of memory. */
bool enqueue_locked(nb_http_client* c, Request* r);

/* Posts the piece-sent callback of one piece with its result. */
void post_piece_sent(Request* r, const Piece& piece, int result);

/* Posts a progress report when due (see kHttpProgressIntervalMs). */
void report_progress(Request* r, uint64_t done, uint64_t total);

/* Chunked uploads (nb_http_client_chunked.cpp). `run_chunked_step` sends the
 * queued pieces and the terminating chunk; returns kPending when the
 * request was parked or queued again, kAnswered when the peer has answered
 * already, else the failure code with *message. `just_ready` is set for the
 * step right after the head: its park starts the idle time-out. */
int run_chunked_step(nb_http_client* c, Request* r, const char** message, bool just_ready);
void reap_chunked(nb_http_client* c);

/* Looks, without waiting, at what an upload's peer has sent so far (worker,
 * request running). True when its final answer has begun, or it closed,
 * failed or sent something that is no HTTP: the request should then read
 * its response. Interim 1xx answers are consumed and give false. */
bool peer_answered(Request* r);

/* Test-only: when set, called on the worker right after an upload's
 * terminating chunk was written and before the request is queued to read
 * the response, so that a test can land a cancellation or an uninit in that
 * window. Null in normal use. */
extern std::atomic<void (*)(Request*)> test_hook_last_chunk_sent;

/* Connection I/O (nb_http_connection.cpp). Each returns 0 or a negative
 * code with *message set to the fixed failure text. */
int connection_open(Request* r, const Url& url, const char** message);
/* Sends all bytes, waiting for the socket within the request time-out and
 * giving up when the request is cancelled (-4). Other failures give -152. */
int connection_send(Request* r, const void* data, size_t length);
/* Result of connection_fill for a TLS peer that cut the connection without
 * a close-notify. */
constexpr int kClosedWithoutNotify = -151;

/* Receives into the connection's buffer when it is empty: > 0 bytes
 * available, 0 the peer closed (over TLS: with a close-notify), -4 cancelled,
 * kClosedWithoutNotify, -152 receive error or time-out. */
int connection_fill(Request* r);
/* connection_fill without waiting: > 0 bytes available, 0 nothing yet, -1
 * the peer closed or the receive failed. */
int connection_receive_now(Request* r);
/* True when the socket has something to read, or is closed or failed. For
 * the reaper, under the request mutex of an unfinished parked request. */
bool connection_readable(const Connection& conn);
void connection_close(Connection& conn);

/* True once the request's cancel flag is set. */
bool is_cancelled(Request* r);

}  // namespace nb_http

#endif /* NB_HTTP_CLIENT_INTERNAL_H */
