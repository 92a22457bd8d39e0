/*
 * HTTP/1.1 client with one worker thread per client object.
 *
 * Requests are submitted from a message-loop thread; the worker resolves,
 * connects (plain TCP, or TLS with certificate verification), sends and reads
 * the response, and every callback is posted back as a task to the loop of
 * the first thread that submitted to the client. Besides whole requests the
 * client supports chunked-transfer uploads fed piece by piece, streamed
 * delivery of large response bodies, progress reports and cancellation.
 */
#ifndef NB_HTTP_CLIENT_H
#define NB_HTTP_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "nb_btree.h"
#include "nb_buffer.h"
#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Limits and timings. */
enum {
  kHttpDefaultTimeoutMs = 15000,          /* per-client time-out; also the chunked idle time-out */
  kHttpProgressIntervalMs = 50,           /* minimum spacing of progress reports */
  kHttpSendChunkSize = 4096,              /* largest request-body piece per send */
  kHttpBufferedReadChunkSize = 512,       /* append step of accumulated bodies */
  kHttpChunkedCallbackChunkSize = 16384,  /* piece size of a streamed response body */
  kHttpMaxResponseBodySize = 268435456,   /* largest accumulated response body */
  kHttpMaxTotalHeaderSize = 262144,       /* largest total of header lines, and of trailer lines */
  kHttpMaxPendingRequests = 64,           /* requests registered at one client */
  kHttpWorkerIdleTickMs = 1000,           /* idle worker wait while a parked upload is timed */
  kHttpMaxLineLength = 8192,              /* longest status, header, chunk-size or trailer line */
  kHttpSelectTimeoutMs = 200              /* longest readiness wait between cancellation checks */
};

/* Methods; any other value is sent as "GET". */
enum { NB_HTTP_GET = 0, NB_HTTP_POST = 1, NB_HTTP_PUT = 2, NB_HTTP_DELETE = 3, NB_HTTP_HEAD = 4 };

/* "GET", "POST", "PUT", "DELETE", "HEAD"; "GET" for any other value. */
ZR_API const char* nb_http_method_to_string(int method);

typedef struct nb_http_client nb_http_client;

/* TLS settings, copied by nb_http_client_set_tls_config. Verification is on
 * by default: the server certificate must chain to `ca_cert` when given,
 * else to the PEM file named by the environment variable ZR_IOT_CA_FILE when
 * set, else to the system trust store. `server_name` (null or "" for the URL
 * host) is sent as SNI and matched against the certificate. */
typedef struct nb_http_tls_config {
  const uint8_t* ca_cert;  /* PEM (length counts the terminating NUL) or DER; may be null */
  size_t ca_cert_length;
  bool verify;             /* false turns certificate verification off */
  const char* server_name;
} nb_http_tls_config;

/* Completion: `code` is the HTTP status (100..999) with `message` its
 * decimal text, or a negative error with a fixed error text. `headers`
 * (lower-case names -> values, C strings; repeated Set-Cookie values joined
 * by a line feed) and `body` belong to the client and are valid only during
 * the call; either may be empty. Also the type of the streamed body-piece
 * callback, which gets (request id, HTTP status, null, headers, piece, user). */
typedef void (*nb_http_response_cb)(uint32_t request_id, int code, const char* message,
                                    nb_btree_t* headers, nb_buffer_t* body, void* user);
/* Progress of the request body while sending, of the response body while
 * receiving; `total` is 0 when unknown. */
typedef void (*nb_http_progress_cb)(uint32_t request_id, uint64_t done, uint64_t total, void* user);
/* The head of a chunked upload has been sent: pieces may be given. */
typedef void (*nb_http_chunked_ready_cb)(uint32_t request_id, void* user);
/* One piece given to nb_http_client_send_chunk has been sent (result 0) or
 * dropped with the request's failure code; `data` may be released now. */
typedef void (*nb_http_chunk_sent_cb)(uint32_t request_id, const void* data, size_t length, int result,
                                      void* user);
/* Disposes of a request's user pointer after its last callback. */
typedef void (*nb_http_user_free_fn)(void* user);

/* New client, not started (null when out of memory). Any thread. */
ZR_API nb_http_client* nb_http_client_alloc(void);
/* Uninitialises (see nb_http_client_uninit) and frees. Null is ignored. Any
 * thread except the client's worker. */
ZR_API void nb_http_client_free(nb_http_client* c);
/* Starts the worker thread ("nb_http_workerN"). True when running or already
 * running. Any thread. */
ZR_API bool nb_http_client_init(nb_http_client* c);
/* Cancels every registered request, stops the worker and finishes what is
 * left with -4 "http client destroy" (posted to the callback loop, which must
 * still run for them to be delivered). Null is ignored. Any thread except
 * the worker; do not call it from inside a callback of this client unless
 * the callback loop is the calling thread's (completions are posted). */
ZR_API void nb_http_client_uninit(nb_http_client* c);
/* Time-out in ms for connecting and for each wait while sending or
 * receiving, and the idle time-out of chunked uploads; 0 restores 15000.
 * Applies to requests submitted later. 0, or -104 for a null client. */
ZR_API int nb_http_client_set_timeout(nb_http_client* c, uint32_t timeout_ms);
/* Copies the TLS settings for requests submitted later. 0, or -104 for a
 * null client or config. Any thread. */
ZR_API int nb_http_client_set_tls_config(nb_http_client* c, const nb_http_tls_config* config);

/* Submits a request. `headers` (C-string names -> C-string values, may be
 * null) is copied; ownership of `body` (may be null) passes to the client in
 * every case. `on_body_piece` (may be null) switches to streamed delivery in
 * pieces of up to 16 KiB; `on_progress` and `user_free` may be null. Returns
 * the request id, or 0 when the client is not initialised, the URL is not
 * "http://" or "https://" followed by at least one character, the URL or a
 * header name or value contains CR or LF, the calling thread has no message
 * loop (first submission), 64 requests are registered or memory runs out;
 * then `user_free(user)` has been called. Callbacks run on the loop of the
 * first thread that submitted to this client. Any loop thread. */
ZR_API uint32_t nb_http_client_request(nb_http_client* c, int method, const char* url,
                                       nb_btree_t* headers, nb_buffer_t* body,
                                       nb_http_response_cb on_body_piece,
                                       nb_http_progress_cb on_progress,
                                       nb_http_response_cb on_complete, void* user,
                                       nb_http_user_free_fn user_free);
/* Starts a chunked-transfer upload; `on_ready` and `on_complete` are
 * required. Pieces are given with nb_http_client_send_chunk once `on_ready`
 * has run (or earlier) and the body is ended with nb_http_client_finish_chunk.
 * An upload that waits for its next piece (or the finish) for the client's
 * time-out, counted from when all it was given so far has been written,
 * finishes with -107 "chunked request idle timeout". Returns the request id or 0, as
 * nb_http_client_request. Any loop thread. */
ZR_API uint32_t nb_http_client_request_chunked(nb_http_client* c, int method, const char* url,
                                               nb_btree_t* headers,
                                               nb_http_chunked_ready_cb on_ready,
                                               nb_http_progress_cb on_progress,
                                               nb_http_response_cb on_complete, void* user);
/* Queues one piece of a chunked upload; `data` must stay valid until
 * `on_sent` (required) has run. 0 queued; -104 missing argument or length 0;
 * -106 unknown request; -113 out of memory; -2 four pieces already queued;
 * -3 the request does not accept pieces (not started or parked, cancelled,
 * finished, or finish already requested). Any thread. */
ZR_API int nb_http_client_send_chunk(nb_http_client* c, uint32_t request_id, const void* data,
                                     size_t length, nb_http_chunk_sent_cb on_sent);
/* Asks for the terminating chunk once the queued pieces are sent; the
 * response then arrives through the completion callback. 0, -104 null
 * client, -106 unknown request, -3 not accepting (see above). Any thread. */
ZR_API int nb_http_client_finish_chunk(nb_http_client* c, uint32_t request_id);
/* Cancels a registered request (unknown ids are ignored): its completion
 * reports -4 "request canceled" (only `user_free` runs when it has one).
 * May block until the worker has stopped working on it (within ~200 ms).
 * Any thread except the worker. */
ZR_API void nb_http_client_cancel_request(nb_http_client* c, uint32_t request_id);

/* True when `url` starts with "http://" or "https://" (case-insensitive) and
 * has at least one more character. Null gives false. Any thread. */
ZR_API bool nb_http_is_url_scheme_supported(const char* url);

/* True when the first `length` bytes of `text` contain CR or LF. Null gives
 * false. Any thread. */
ZR_API bool nb_http_contains_crlf(const char* text, size_t length);

/* Parses a chunk-size line: hexadecimal digits, optional blanks, optional
 * extensions after ";". True with *value set on success; false for null
 * arguments, no digits, other characters or a value above 64 bits. Any thread. */
ZR_API bool nb_http_parse_chunk_size(const char* text, size_t length, uint64_t* value);

ZR_EXTERN_C_END

#endif /* NB_HTTP_CLIENT_H */
