/*
 * HTTP/1.1 client: client lifecycle, submission, the worker thread, reading
 * responses (accumulated or streamed), completion, progress and
 * cancellation. Chunked uploads live in nb_http_client_chunked.cpp, socket
 * and TLS I/O in nb_http_connection.cpp, the wire format in nb_http_parser.cpp.
 *
 * Every callback is posted as a task to the loop of the first thread that
 * submitted to the client; the worker never calls back itself.
 */
#include <cstring>
#include <new>

#include "nb_log.h"
#include "nb_util.h"
#include "runtime/nb_http_client_internal.h"
#include "runtime/nb_message_loop_internal.h"
#include "zr_hal.h"

#define HTTP_LOG(level, ...) nb_log_write("nb_http_client", __LINE__, (level), false, __VA_ARGS__)

namespace nb_http {

namespace {

constexpr int kLogError = 6;

std::atomic<int> g_worker_counter{0};

enum TaskKind { kTaskComplete, kTaskProgress, kTaskReady, kTaskPieceSent, kTaskStreamPiece };

/* One posted callback; owns a request reference. */
struct Task {
  TaskKind kind;
  Request* r;
  Piece piece;
  int result;
  uint64_t done;
  uint64_t total;
};

char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(HAL_Malloc(n + 1));
  if (copy) memcpy(copy, text, n + 1);
  return copy;
}

int compare_text(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

/* The response headers as a map for callbacks; built once, on the loop. */
nb_btree_t* header_tree(Request* r) {
  if (r->header_tree) return r->header_tree;
  r->header_tree = nb_btree_new(compare_text, HAL_Free, HAL_Free);
  for (const auto& h : r->response_headers) {
    char* name = copy_text(h.first.c_str());
    char* value = copy_text(h.second.c_str());
    if (!name || !value || !nb_btree_insert(r->header_tree, name, value)) {
      HAL_Free(name);
      HAL_Free(value);
    }
  }
  return r->header_tree;
}

/* Progress gate: at most one report per kHttpProgressIntervalMs, except that
 * done == total always passes; nothing once cancelled or finished. */
bool progress_due(Request* r, uint64_t done, uint64_t total) {
  if (!r->on_progress) return false;
  nb_mutex_acquire(r->mutex);
  bool due = false;
  if (!r->cancelled && !r->finished) {
    uint64_t now = HAL_GetTicksTimeMs();
    due = !r->progress_reported || done == total ||
          now - r->last_progress >= static_cast<uint64_t>(kHttpProgressIntervalMs);
    if (due) {
      r->progress_reported = true;
      r->last_progress = now;
    }
  }
  nb_mutex_release(r->mutex);
  return due;
}

bool has_finished(Request* r) {
  nb_mutex_acquire(r->mutex);
  bool finished = r->finished;
  nb_mutex_release(r->mutex);
  return finished;
}

void run_stream_piece(Request* r);

void run_task(void* data) {
  Task* t = static_cast<Task*>(data);
  Request* r = t->r;
  switch (t->kind) {
    case kTaskComplete:
      /* A cancelled or destroyed request whose user has a free procedure
       * only gets that procedure (in free_task). */
      if (r->on_complete && !(r->result_code == -4 && r->user_free)) {
        r->on_complete(r->id, r->result_code, r->result_message.c_str(), header_tree(r),
                       r->response_body, r->user);
      }
      break;
    case kTaskProgress:
      if (!has_finished(r)) r->on_progress(r->id, t->done, t->total, r->user);
      break;
    case kTaskReady:
      if (!has_finished(r)) r->on_ready(r->id, r->user);
      break;
    case kTaskPieceSent:
      t->piece.on_sent(r->id, t->piece.data, t->piece.length, t->result, r->user);
      break;
    case kTaskStreamPiece:
      run_stream_piece(r);
      break;
  }
}

void free_task(void* data) {
  Task* t = static_cast<Task*>(data);
  /* Runs after the task or when it was never run: either way the user
   * pointer is released exactly once, after the completion callback. */
  if (t->kind == kTaskComplete && t->r->user_free) t->r->user_free(t->r->user);
  request_unref(t->r);
  delete t;
}

/* Posts a callback task for r; false when it could not be posted (the task
 * has then been disposed of, which for a completion releases the user).
 * Everything but a progress report is a result the application waits for,
 * so a full loop queue does not refuse it; the request limit and the piece
 * limit bound how many can be outstanding. */
bool post(Request* r, TaskKind kind, Piece piece = {}, int result = 0, uint64_t done = 0,
          uint64_t total = 0) {
  Task* t = new (std::nothrow) Task{kind, r, piece, result, done, total};
  if (!t) {
    if (kind == kTaskComplete && r->user_free) r->user_free(r->user);
    return false;
  }
  request_ref(r);
  if (kind == kTaskProgress) return nb_message_loop_post_task(r->loop, run_task, t, free_task) != 0;
  return nb_message_loop_post_result_task(r->loop, run_task, t, free_task) != 0;
}

size_t accumulate_sink(void* user, const char* data, size_t length) {
  Request* r = static_cast<Request*>(user);
  const ResponseParser& p = r->parser;
  uint64_t total = p.body_mode == kBodyLength ? p.content_length : 0;
  for (size_t at = 0; at < length; at += kHttpBufferedReadChunkSize) {
    size_t n = std::min<size_t>(kHttpBufferedReadChunkSize, length - at);
    if (!nb_buffer_append(r->response_body, data + at, n)) {
      r->out_of_memory = true;
      return at; /* pauses the parser; the reader reports the failure */
    }
    uint64_t done = p.body_received + at + n;
    if (progress_due(r, done, total)) post(r, kTaskProgress, {}, 0, done, total);
  }
  return length;
}

size_t stream_sink(void* user, const char* data, size_t length) {
  Request* r = static_cast<Request*>(user);
  size_t room = kHttpChunkedCallbackChunkSize - nb_buffer_size(r->piece);
  size_t n = std::min(length, room);
  if (!nb_buffer_append(r->piece, data, n)) {
    r->out_of_memory = true;
    return 0;
  }
  return n;
}

/* Reads (or continues reading) the response. Returns the HTTP status, a
 * negative error with *message, or kPending when a streamed piece was handed
 * to the loop. */
int read_response(Request* r, const char** message) {
  ResponseParser& p = r->parser;
  const bool streaming = r->on_body_piece != nullptr;
  Connection& conn = r->conn;
  for (;;) {
    if (conn.rx_pos < conn.rx_len) {
      conn.rx_pos += parser_feed(p, conn.rx + conn.rx_pos, conn.rx_len - conn.rx_pos,
                                 streaming ? stream_sink : accumulate_sink, r);
    }
    if (r->out_of_memory) {
      *message = "out of memory";
      return -113;
    }
    if (p.phase == Phase::kError) {
      *message = p.error_message;
      return p.error_code;
    }
    if (p.phase != Phase::kStatusLine && p.phase != Phase::kHeaders && !r->headers_captured) {
      r->response_headers = p.headers;
      r->headers_captured = true;
    }
    const bool done = p.phase == Phase::kDone;
    if (streaming && (nb_buffer_size(r->piece) == kHttpChunkedCallbackChunkSize ||
                      (done && nb_buffer_size(r->piece) > 0))) {
      r->piece_is_last = done;
      r->stream_done = p.body_received;
      r->stream_total = p.body_mode == kBodyLength ? p.content_length : 0;
      nb_mutex_acquire(r->mutex);
      bool cancelled = r->cancelled;
      if (!cancelled) r->state = kStreamHandedOver;
      nb_mutex_release(r->mutex);
      if (cancelled) {
        *message = "request canceled";
        return -4;
      }
      if (!post(r, kTaskStreamPiece)) {
        *message = "post chunked body callback failed";
        return -1;
      }
      return kPending;
    }
    if (done) return p.status;
    int n = connection_fill(r);
    if (n > 0) continue;
    if (n == -4) {
      *message = "request canceled";
      return -4;
    }
    if (n == kClosedWithoutNotify) {
      /* Treated as an early close, even where a close would end the body. */
      int code;
      parser_read_failure(p, true, &code, message);
      return code;
    }
    if (!parser_finish(p, n == 0)) {
      *message = p.error_message;
      return p.error_code;
    }
  }
}

}  // namespace

bool peer_answered(Request* r) {
  ResponseParser& p = r->parser;
  Connection& conn = r->conn;
  for (;;) {
    if (conn.rx_pos < conn.rx_len) {
      conn.rx_pos += parser_feed(p, conn.rx + conn.rx_pos, conn.rx_len - conn.rx_pos,
                                 accumulate_sink, r);
    }
    const bool interim = p.phase == Phase::kHeaders && p.status >= 100 && p.status < 200 &&
                         p.status != 101;
    if (p.phase != Phase::kStatusLine && !interim) return true;
    /* Unconsumed input in these phases means the parser stopped on it. */
    if (conn.rx_pos < conn.rx_len || r->out_of_memory) return true;
    int n = connection_receive_now(r);
    if (n == 0) return false;
    if (n < 0) return true;
  }
}

namespace {

/* Loop side of a streamed piece: deliver it, report progress, then finish or
 * queue the request to read on. */
void run_stream_piece(Request* r) {
  if (has_finished(r)) return;
  r->on_body_piece(r->id, r->parser.status, nullptr, header_tree(r), r->piece, r->user);
  if (progress_due(r, r->stream_done, r->stream_total)) {
    r->on_progress(r->id, r->stream_done, r->stream_total, r->user);
  }
  nb_http_client* c = r->client;
  nb_mutex_acquire(c->mutex);
  nb_mutex_acquire(r->mutex);
  /* A cancel or an uninit (which cancels every request) that came in while
   * the piece was with the application finishes the request itself. */
  if (r->finished || r->cancelled || !c->initialized) {
    nb_mutex_release(r->mutex);
    nb_mutex_release(c->mutex);
    return;
  }
  nb_buffer_clear(r->piece);
  bool last = r->piece_is_last;
  bool resumed = false;
  if (!last) {
    r->state = kStreamContinue;
    resumed = enqueue_locked(c, r);
  }
  nb_mutex_release(r->mutex);
  nb_mutex_release(c->mutex);
  if (last) {
    request_complete(r, r->parser.status, nullptr);
  } else if (!resumed) {
    request_complete(r, -113, "resume response stream failed");
  }
}

/* A whole request from state 1: connect, send head and body, read. */
int run_new(Request* r, const char** message) {
  Url url = parse_url(r->url);
  if (url.error) {
    *message = url.error;
    return -104;
  }
  int rc = connection_open(r, url, message);
  if (rc != 0) return rc;
  const size_t body_size = r->body ? nb_buffer_size(r->body) : 0;
  std::string head = build_request_head(nb_http_method_to_string(r->method), url, r->headers,
                                        r->upload, body_size);
  rc = connection_send(r, head.data(), head.size());
  if (rc == kAnswered) return rc;
  if (rc != 0) {
    *message = rc == -4 ? "request canceled" : "send request headers failed";
    return rc;
  }
  if (r->upload) {
    post(r, kTaskReady);
    return run_chunked_step(r->client, r, message, true);
  }
  for (size_t at = 0; at < body_size; at += kHttpSendChunkSize) {
    size_t n = std::min<size_t>(kHttpSendChunkSize, body_size - at);
    rc = is_cancelled(r) ? -4 : connection_send(r, nb_buffer_data_at(r->body, at), n);
    if (rc != 0) {
      *message = "send request body failed";
      return rc == -4 ? -4 : -152;
    }
    if (progress_due(r, at + n, body_size)) post(r, kTaskProgress, {}, 0, at + n, body_size);
  }
  return read_response(r, message);
}

/* True when the reaper has something to watch: a parked chunked upload
 * whose idleness is timed, or a pending error. Under c->mutex. */
bool needs_reaper_locked(nb_http_client* c) {
  for (auto& entry : c->requests) {
    Request* r = entry.second;
    nb_mutex_acquire(r->mutex);
    bool watched = !r->finished && !r->cancelled &&
                   (r->pending_error != 0 || (r->upload && r->state == kChunkedWaiting && !r->queued));
    nb_mutex_release(r->mutex);
    if (watched) return true;
  }
  return false;
}

/* Takes the next runnable request off the queue; marks it running and
 * reports the state it was taken in. An empty queue waits one idle tick
 * while the reaper has something to watch, otherwise until signalled (a new
 * request, a woken upload or uninit): an idle client does not wake up. */
Request* take_next(nb_http_client* c, nb_thread* worker, int* previous) {
  nb_mutex_acquire(c->mutex);
  if (c->queue.empty() && !nb_thread_is_quit(worker)) {
    uint32_t wait_ms = needs_reaper_locked(c) ? static_cast<uint32_t>(kHttpWorkerIdleTickMs) : NB_MUTEX_WAIT_FOREVER;
    nb_mutex_lock_wait(c->mutex, wait_ms, true);
  }
  if (c->queue.empty() || nb_thread_is_quit(worker)) {
    nb_mutex_release(c->mutex);
    return nullptr;
  }
  Request* r = c->queue.front(); /* the queue's reference becomes ours */
  c->queue.pop_front();
  nb_mutex_acquire(r->mutex);
  r->queued = false;
  *previous = r->state;
  bool runnable = !r->finished && !r->cancelled &&
                  (r->state == kQueued || r->state == kChunkedWaiting ||
                   r->state == kChunkedFinished || r->state == kStreamContinue);
  if (runnable) r->state = kRunning;
  nb_mutex_release(r->mutex);
  nb_mutex_release(c->mutex);
  if (!runnable) {
    request_unref(r);
    return nullptr;
  }
  return r;
}

void run_step(nb_http_client* c, Request* r, int previous) {
  const char* message = nullptr;
  int code;
  try {
    switch (previous) {
      case kQueued: code = run_new(r, &message); break;
      case kChunkedWaiting: code = run_chunked_step(c, r, &message, false); break;
      default: code = read_response(r, &message); break; /* 4 and 5 */
    }
    /* The peer answered an upload early: its answer, as read to the end,
     * is the result, as for an upload that was complete. */
    if (code == kAnswered) code = read_response(r, &message);
  } catch (const std::bad_alloc&) {
    /* Parser lines, header maps and request heads grow on the heap. */
    code = -113;
    message = "out of memory";
  }
  if (code == kPending) return;
  /* The connection stays open here: request_complete closes it, whoever
   * finishes the request, so a canceller finishing at the same time cannot
   * close it a second time. */
  nb_mutex_acquire(r->mutex);
  bool cancelled = r->cancelled;
  if (cancelled) r->cancel_ack = true;
  nb_mutex_release(r->mutex);
  if (cancelled) {
    /* The canceller (or uninit) finishes it; wake a waiting canceller. */
    nb_mutex_signal(r->mutex, false);
    return;
  }
  request_complete(r, code, message);
}

int worker_main(nb_thread* worker, void* user) {
  nb_http_client* c = static_cast<nb_http_client*>(user);
  while (!nb_thread_is_quit(worker)) {
    reap_chunked(c);
    int previous = 0;
    Request* r = take_next(c, worker, &previous);
    if (!r) continue;
    run_step(c, r, previous);
    request_unref(r);
  }
  return 0;
}

/* Builds a request record; null when out of memory. */
Request* new_request(nb_http_client* c, int method, const char* url, nb_btree_t* headers) {
  Request* r = new (std::nothrow) Request;
  if (!r) return nullptr;
  r->client = c;
  client_ref(c);
  r->mutex = nb_mutex_new("nb_http_request");
  r->response_body = nb_buffer_alloc(0);
  if (!r->mutex || !r->response_body) {
    request_unref(r);
    return nullptr;
  }
  r->id = nb_generate_global_id();
  r->method = method;
  r->parser.head_request = method == NB_HTTP_HEAD;
  try {
    r->url = url;
    for (nb_btree_node_t* n = nb_btree_first_node(headers); n; n = nb_btree_next_node(headers, n)) {
      const char* name = static_cast<const char*>(nb_btree_node_key(n));
      const char* value = static_cast<const char*>(nb_btree_node_value(n));
      if (name) r->headers[name] = value ? value : "";
    }
  } catch (const std::bad_alloc&) {
    request_unref(r);
    return nullptr;
  }
  return r;
}

/* True when the URL and every header are acceptable on the wire. */
bool valid_target(const char* url, nb_btree_t* headers) {
  if (!nb_http_is_url_scheme_supported(url) || nb_http_contains_crlf(url, strlen(url))) {
    return false;
  }
  for (nb_btree_node_t* n = nb_btree_first_node(headers); n; n = nb_btree_next_node(headers, n)) {
    const char* name = static_cast<const char*>(nb_btree_node_key(n));
    const char* value = static_cast<const char*>(nb_btree_node_value(n));
    if ((name && nb_http_contains_crlf(name, strlen(name))) ||
        (value && nb_http_contains_crlf(value, strlen(value)))) {
      return false;
    }
  }
  return true;
}

/* Registers and queues a new request; takes over the caller's reference in
 * every case. Returns the id or 0. */
uint32_t submit(nb_http_client* c, Request* r) {
  uint32_t id = 0;
  nb_mutex_acquire(c->mutex);
  if (!c->initialized) {
    HTTP_LOG(kLogError, "http submit failed: client not initialized");
  } else {
    if (!c->callback_loop) c->callback_loop = nb_get_current_message_loop();
    if (!c->callback_loop) {
      HTTP_LOG(kLogError, "http submit failed: current thread has no message loop");
    } else if (c->requests.size() >= static_cast<size_t>(kHttpMaxPendingRequests)) {
      HTTP_LOG(kLogError, "http request rejected: pending requests limit (%zu) reached",
               static_cast<size_t>(kHttpMaxPendingRequests));
    } else {
      r->loop = c->callback_loop;
      r->timeout_ms = c->timeout_ms;
      r->state = kQueued;
      r->last_activity = HAL_GetTicksTimeMs();
      try {
        r->tls = c->tls;
        c->requests[r->id] = r;
        if (enqueue_locked(c, r)) {
          request_ref(r); /* the map's reference */
          id = r->id;
        } else {
          c->requests.erase(r->id);
        }
      } catch (const std::bad_alloc&) {
        c->requests.erase(r->id);
      }
    }
  }
  nb_mutex_release(c->mutex);
  request_unref(r);
  return id;
}

}  // namespace

Request* request_ref(Request* r) {
  r->refs.fetch_add(1);
  return r;
}

void request_unref(Request* r) {
  if (!r || r->refs.fetch_sub(1) != 1) return;
  nb_buffer_free(r->body);
  nb_buffer_free(r->response_body);
  nb_buffer_free(r->piece);
  nb_btree_free(r->header_tree);
  nb_mutex_free(r->mutex);
  nb_http_client* c = r->client;
  delete r;
  client_unref(c);
}

void client_ref(nb_http_client* c) { c->refs.fetch_add(1); }

void client_unref(nb_http_client* c) {
  if (!c || c->refs.fetch_sub(1) != 1) return;
  nb_mutex_free(c->mutex);
  delete c;
}

bool enqueue_locked(nb_http_client* c, Request* r) {
  try {
    c->queue.push_back(request_ref(r));
  } catch (const std::bad_alloc&) {
    request_unref(r);
    return false;
  }
  r->queued = true;
  nb_mutex_signal(c->mutex, true);
  return true;
}

void post_piece_sent(Request* r, const Piece& piece, int result) {
  post(r, kTaskPieceSent, piece, result);
}

void report_progress(Request* r, uint64_t done, uint64_t total) {
  if (progress_due(r, done, total)) post(r, kTaskProgress, {}, 0, done, total);
}

bool request_complete(Request* r, int code, const char* message) {
  std::deque<Piece> pieces;
  nb_mutex_acquire(r->mutex);
  if (r->finished) {
    nb_mutex_release(r->mutex);
    return false;
  }
  r->finished = true;
  r->state = kFinished;
  r->result_code = code;
  try {
    if (message) {
      r->result_message = message;
    } else {
      r->result_message = std::to_string(code); /* an HTTP status */
    }
  } catch (const std::bad_alloc&) {
    r->result_message.clear();
  }
  pieces.swap(r->pieces);
  nb_mutex_release(r->mutex);

  /* Unregistered before the callbacks are posted, so that a completion
   * callback already finds its id unknown to the client. */
  nb_http_client* c = r->client;
  nb_mutex_acquire(c->mutex);
  auto it = c->requests.find(r->id);
  Request* registered = nullptr;
  if (it != c->requests.end()) {
    registered = it->second;
    c->requests.erase(it);
  }
  nb_mutex_release(c->mutex);

  /* Pieces still queued were never sent. A request ended by an answer that
   * came before its body was complete reports them as a send failure: a
   * piece result is 0 or negative, never an HTTP status. */
  const int unsent = code >= 0 ? -152 : code;
  for (const Piece& p : pieces) post(r, kTaskPieceSent, p, unsent);
  if (!post(r, kTaskComplete)) HTTP_LOG(kLogError, "post response task failed|request_id:%u", r->id);
  connection_close(r->conn);
  nb_mutex_signal(r->mutex, false); /* wakes a canceller waiting for the worker */
  request_unref(registered);
  return true;
}

}  // namespace nb_http

using nb_http::Request;

extern "C" {

const char* nb_http_method_to_string(int method) {
  switch (method) {
    case NB_HTTP_POST: return "POST";
    case NB_HTTP_PUT: return "PUT";
    case NB_HTTP_DELETE: return "DELETE";
    case NB_HTTP_HEAD: return "HEAD";
    default: return "GET";
  }
}

nb_http_client* nb_http_client_alloc(void) {
  nb_http_client* c = new (std::nothrow) nb_http_client;
  if (!c) return nullptr;
  c->mutex = nb_mutex_new("nb_http_client");
  if (!c->mutex) {
    delete c;
    return nullptr;
  }
  return c;
}

void nb_http_client_free(nb_http_client* c) {
  if (!c) return;
  nb_http_client_uninit(c);
  nb_http::client_unref(c);
}

bool nb_http_client_init(nb_http_client* c) {
  if (!c) return false;
  nb_mutex_acquire(c->mutex);
  bool ok = c->initialized;
  if (!ok) {
    char name[32];
    HAL_Snprintf(name, sizeof name, "nb_http_worker%d", ++nb_http::g_worker_counter);
    nb_thread_params params{name, -1, 8192};
    c->worker = nb_thread_alloc(params, c);
    ok = c->worker && nb_thread_start(c->worker, nb_http::worker_main) == 0;
    if (!ok) {
      nb_thread_unref(c->worker);
      c->worker = nullptr;
    }
    c->initialized = ok;
  }
  nb_mutex_release(c->mutex);
  return ok;
}

void nb_http_client_uninit(nb_http_client* c) {
  if (!c) return;
  nb_mutex_acquire(c->mutex);
  if (!c->initialized) {
    nb_mutex_release(c->mutex);
    return;
  }
  c->initialized = false;
  for (auto& entry : c->requests) {
    nb_mutex_acquire(entry.second->mutex);
    entry.second->cancelled = true;
    entry.second->destroyed = true;
    nb_mutex_release(entry.second->mutex);
  }
  nb_thread* worker = c->worker;
  c->worker = nullptr;
  nb_thread_set_quit(worker);
  nb_mutex_signal(c->mutex, true);
  nb_mutex_release(c->mutex);
  nb_thread_stop(worker);
  nb_thread_unref(worker);

  /* The worker has stopped: nobody else touches the requests' I/O now.
   * Requests are finished one at a time (each unregisters itself), which
   * needs no memory. */
  std::deque<Request*> queue;
  nb_mutex_acquire(c->mutex);
  queue.swap(c->queue);
  nb_mutex_release(c->mutex);
  for (Request* r : queue) nb_http::request_unref(r);
  for (;;) {
    nb_mutex_acquire(c->mutex);
    Request* r = c->requests.empty() ? nullptr : nb_http::request_ref(c->requests.begin()->second);
    nb_mutex_release(c->mutex);
    if (!r) break;
    nb_http::request_complete(r, -4, "http client destroy");
    nb_http::request_unref(r);
  }
}

int nb_http_client_set_timeout(nb_http_client* c, uint32_t timeout_ms) {
  if (!c) return -104;
  nb_mutex_acquire(c->mutex);
  c->timeout_ms = timeout_ms == 0 ? static_cast<uint32_t>(kHttpDefaultTimeoutMs) : timeout_ms;
  nb_mutex_release(c->mutex);
  return 0;
}

int nb_http_client_set_tls_config(nb_http_client* c, const nb_http_tls_config* config) {
  if (!c || !config) return -104;
  int rc = 0;
  nb_mutex_acquire(c->mutex);
  try {
    c->tls.verify = config->verify;
    c->tls.ca_cert.assign(config->ca_cert ? reinterpret_cast<const char*>(config->ca_cert) : "",
                          config->ca_cert ? config->ca_cert_length : 0);
    c->tls.server_name = config->server_name ? config->server_name : "";
  } catch (const std::bad_alloc&) {
    rc = -113;
  }
  nb_mutex_release(c->mutex);
  return rc;
}

uint32_t nb_http_client_request(nb_http_client* c, int method, const char* url,
                                nb_btree_t* headers, nb_buffer_t* body,
                                nb_http_response_cb on_body_piece, nb_http_progress_cb on_progress,
                                nb_http_response_cb on_complete, void* user,
                                nb_http_user_free_fn user_free) {
  Request* r = nullptr;
  if (c && nb_http::valid_target(url, headers)) r = nb_http::new_request(c, method, url, headers);
  if (r && on_body_piece) {
    r->piece = nb_buffer_alloc(kHttpChunkedCallbackChunkSize);
    if (!r->piece) {
      nb_http::request_unref(r);
      r = nullptr;
    }
  }
  if (!r) {
    nb_buffer_free(body);
    if (user_free) user_free(user);
    return 0;
  }
  r->body = body;
  r->on_body_piece = on_body_piece;
  r->on_progress = on_progress;
  r->on_complete = on_complete;
  r->user = user;
  r->user_free = user_free;
  r->parser.max_body = on_body_piece ? 0 : kHttpMaxResponseBodySize;
  uint32_t id = nb_http::submit(c, r);
  if (id == 0 && user_free) user_free(user);
  return id;
}

uint32_t nb_http_client_request_chunked(nb_http_client* c, int method, const char* url,
                                        nb_btree_t* headers, nb_http_chunked_ready_cb on_ready,
                                        nb_http_progress_cb on_progress,
                                        nb_http_response_cb on_complete, void* user) {
  if (!c || !on_ready || !on_complete) return 0;
  Request* r = nullptr;
  if (nb_http::valid_target(url, headers)) r = nb_http::new_request(c, method, url, headers);
  if (!r) return 0;
  r->upload = true;
  r->on_ready = on_ready;
  r->on_progress = on_progress;
  r->on_complete = on_complete;
  r->user = user;
  r->parser.max_body = kHttpMaxResponseBodySize;
  return nb_http::submit(c, r);
}

void nb_http_client_cancel_request(nb_http_client* c, uint32_t request_id) {
  if (!c || request_id == 0) return;
  nb_mutex_acquire(c->mutex);
  auto it = c->requests.find(request_id);
  if (it == c->requests.end()) {
    nb_mutex_release(c->mutex);
    return;
  }
  Request* r = nb_http::request_ref(it->second);
  nb_mutex_acquire(r->mutex);
  r->cancelled = true;
  if (r->queued) {
    for (auto q = c->queue.begin(); q != c->queue.end(); ++q) {
      if (*q == r) {
        c->queue.erase(q);
        nb_http::request_unref(r); /* the queue's reference; ours is still held */
        break;
      }
    }
    r->queued = false;
  }
  bool running = r->state == nb_http::kRunning && !r->finished;
  nb_mutex_release(r->mutex);
  nb_mutex_release(c->mutex);
  if (running) {
    /* The worker notices the flag within one readiness slice. */
    nb_mutex_acquire(r->mutex);
    while (!r->cancel_ack && !r->finished) {
      nb_mutex_lock_wait(r->mutex, kHttpSelectTimeoutMs, true);
    }
    nb_mutex_release(r->mutex);
  }
  nb_http::request_complete(r, -4, "request canceled");
  nb_http::request_unref(r);
}

}  // extern "C"
