/*
 * Chunked-transfer uploads of the HTTP client: the application gives pieces
 * (at most four queued, so a fast producer waits for the piece-sent
 * callbacks), the worker writes each as one chunk and parks the request
 * while none is queued, and a request left without pieces for the client
 * time-out is reaped.
 */
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "nb_log.h"
#include "runtime/nb_http_client_internal.h"
#include "zr_hal.h"

#define CHUNKED_LOG(level, ...) \
  nb_log_write("nb_http_client_chunked", __LINE__, (level), false, __VA_ARGS__)

namespace nb_http {

namespace {

constexpr int kMaxQueuedPieces = 4;
constexpr int kLogWarning = 5;
constexpr int kLogError = 6;

/* Finds a registered request under the held client mutex and locks it. */
Request* find_locked(nb_http_client* c, uint32_t id) {
  auto it = c->requests.find(id);
  if (it == c->requests.end()) return nullptr;
  nb_mutex_acquire(it->second->mutex);
  return it->second;
}

/* True while an upload may take pieces or the finish request. */
bool accepting(const Request* r) {
  return r->upload && !r->cancelled && !r->finished &&
         (r->state == kRunning || r->state == kChunkedWaiting);
}

/* Hands a parked upload back to the worker once it has work, under both
 * mutexes. A failure is left for the reaper as a pending error. */
void wake_upload_locked(nb_http_client* c, Request* r) {
  if (r->state != kChunkedWaiting || r->queued) return;
  if (!enqueue_locked(c, r)) {
    CHUNKED_LOG(kLogError, "chunked pending enqueue failed|reason:%s|request_id:%u",
                "out of memory", r->id);
    r->pending_error = -1;
    /* A worker asleep without a tick must look at it. */
    nb_mutex_signal(c->mutex, true);
  }
}

}  // namespace

std::atomic<void (*)(Request*)> test_hook_last_chunk_sent{nullptr};

int run_chunked_step(nb_http_client* c, Request* r, const char** message, bool just_ready) {
  std::string frame;
  bool sent = false;
  for (;;) {
    /* A peer that refused the upload (auth failure, rejected object) does
     * not wait for the body: its answer ends the request now. */
    if (peer_answered(r)) return kAnswered;
    nb_mutex_acquire(r->mutex);
    if (r->cancelled) {
      nb_mutex_release(r->mutex);
      *message = "request canceled";
      return -4;
    }
    if (r->pieces.empty()) {
      if (!r->finish_requested) {
        /* Parked until a piece or finish arrives. The idle time-out counts
         * from here: connecting or writing a slow piece is not idleness.
         * A step woken by the peer that turned out to be no answer (an
         * interim 1xx) leaves the idle clock as it was. */
        r->state = kChunkedWaiting;
        if (just_ready || sent) r->last_activity = HAL_GetTicksTimeMs();
        nb_mutex_release(r->mutex);
        return kPending;
      }
      nb_mutex_release(r->mutex);
      int rc = connection_send(r, "0\r\n\r\n", 5);
      if (rc == kAnswered) return rc;
      if (rc != 0) {
        *message = rc == -4 ? "request canceled" : "send chunk failed";
        return rc;
      }
      if (auto hook = test_hook_last_chunk_sent.load()) hook(r);
      /* A canceller that found the request running waits for this step to
       * end, so a cancel that came in since the last check ends it here
       * instead of parking it where nobody would acknowledge it. A failed
       * enqueue leaves it running, for this worker to finish. */
      nb_mutex_acquire(c->mutex);
      nb_mutex_acquire(r->mutex);
      const bool cancelled = r->cancelled;
      const bool queued = !cancelled && enqueue_locked(c, r);
      if (queued) r->state = kChunkedFinished;
      nb_mutex_release(r->mutex);
      nb_mutex_release(c->mutex);
      if (cancelled) {
        *message = "request canceled";
        return -4;
      }
      if (!queued) {
        CHUNKED_LOG(kLogError, "chunked: enqueue for response read failed|request_id:%u", r->id);
        *message = "chunked enqueue for response failed";
        return -1;
      }
      return kPending;
    }
    /* The piece stays queued (and counted) until it has been written. */
    Piece piece = r->pieces.front();
    nb_mutex_release(r->mutex);

    int rc = 0;
    try {
      char size_line[24];
      int n = snprintf(size_line, sizeof size_line, "%zx\r\n", piece.length);
      frame.assign(size_line, static_cast<size_t>(n));
      frame.append(static_cast<const char*>(piece.data), piece.length);
      frame.append("\r\n");
    } catch (const std::bad_alloc&) {
      rc = -1;
    }
    if (rc == 0) rc = connection_send(r, frame.data(), frame.size());
    /* The piece stays queued: finishing the request reports it unsent. */
    if (rc == kAnswered) return rc;

    nb_mutex_acquire(r->mutex);
    if (!r->pieces.empty()) r->pieces.pop_front();
    nb_mutex_release(r->mutex);
    post_piece_sent(r, piece, rc);
    if (rc != 0) {
      *message = rc == -4 ? "request canceled" : "send chunk failed";
      return rc;
    }
    sent = true;
    r->bytes_sent += piece.length;
    report_progress(r, r->bytes_sent, 0);
  }
}

void reap_chunked(nb_http_client* c) {
  std::vector<std::pair<Request*, int>> reaped;
  nb_mutex_acquire(c->mutex);
  const uint64_t now = HAL_GetTicksTimeMs();
  try {
    for (auto& entry : c->requests) {
      Request* r = entry.second;
      nb_mutex_acquire(r->mutex);
      if (!r->finished && !r->cancelled) {
        if (r->pending_error != 0) {
          reaped.emplace_back(request_ref(r), r->pending_error);
        } else if (r->upload && r->state == kChunkedWaiting && !r->queued) {
          if (now - r->last_activity >= c->timeout_ms) {
            reaped.emplace_back(request_ref(r), -107);
          } else if (connection_readable(r->conn)) {
            /* The peer has answered (or closed) while the upload waits for
             * pieces: the worker reads that answer on its next step. */
            wake_upload_locked(c, r);
          }
        }
      }
      nb_mutex_release(r->mutex);
    }
  } catch (const std::bad_alloc&) {
    /* Whatever was collected is reaped now, the rest on the next cycle. */
  }
  nb_mutex_release(c->mutex);
  for (auto& item : reaped) {
    const char* text = item.second == -107 ? "chunked request idle timeout" : "pending error reaped";
    CHUNKED_LOG(kLogWarning, "chunked request|request_id:%u|err:%d|%s", item.first->id, item.second,
                text);
    request_complete(item.first, item.second, text);
    request_unref(item.first);
  }
}

}  // namespace nb_http

using nb_http::Request;

extern "C" {

int nb_http_client_send_chunk(nb_http_client* c, uint32_t request_id, const void* data,
                              size_t length, nb_http_chunk_sent_cb on_sent) {
  if (!c || !data || length == 0 || !on_sent) return -104;
  nb_mutex_acquire(c->mutex);
  Request* r = nb_http::find_locked(c, request_id);
  if (!r) {
    nb_mutex_release(c->mutex);
    return -106;
  }
  int rc = 0;
  if (!nb_http::accepting(r) || r->finish_requested) {
    rc = -3;
  } else if (r->pieces.size() >= static_cast<size_t>(nb_http::kMaxQueuedPieces)) {
    rc = -2;
  } else {
    try {
      r->pieces.push_back({data, length, on_sent});
      r->last_activity = HAL_GetTicksTimeMs();
      nb_http::wake_upload_locked(c, r);
    } catch (const std::bad_alloc&) {
      rc = -113;
    }
  }
  nb_mutex_release(r->mutex);
  nb_mutex_release(c->mutex);
  return rc;
}

int nb_http_client_finish_chunk(nb_http_client* c, uint32_t request_id) {
  if (!c) return -104;
  nb_mutex_acquire(c->mutex);
  Request* r = nb_http::find_locked(c, request_id);
  if (!r) {
    nb_mutex_release(c->mutex);
    return -106;
  }
  int rc = -3;
  if (nb_http::accepting(r)) {
    r->finish_requested = true;
    r->last_activity = HAL_GetTicksTimeMs();
    nb_http::wake_upload_locked(c, r);
    rc = 0;
  }
  nb_mutex_release(r->mutex);
  nb_mutex_release(c->mutex);
  return rc;
}

}  // extern "C"
