/*
 * Pure HTTP/1.1 pieces of the HTTP client: URL splitting, request-head
 * formatting and an incremental response parser. Nothing here touches a
 * socket, a clock or a global, so every function can be driven with plain
 * bytes (table tests, fuzzing). The I/O driver lives in nb_http_client.cpp.
 */
#ifndef NB_HTTP_PARSER_H
#define NB_HTTP_PARSER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "nb_http_client.h"

namespace nb_http {

/* Result of splitting a URL; `error` is null on success, else the fixed text
 * reported with -104. */
struct Url {
  bool https = false;
  std::string host;
  uint16_t port = 0;
  std::string path = "/";
  std::string query;
  bool has_query = false;
  const char* error = nullptr;
};

Url parse_url(const std::string& url);

/* Request headers as given by the caller: name -> value, in map order. */
using HeaderMap = std::map<std::string, std::string>;

/* Builds the request head (request line, Host, framing header, the caller's
 * headers minus the ones the client owns, blank line). `body_length` is used
 * only when `chunked` is false; an empty body sends no Content-Length. */
std::string build_request_head(const char* method, const Url& url, const HeaderMap& headers,
                               bool chunked, uint64_t body_length);

/* Response parser phases; the driver uses them to name a read failure. */
enum class Phase {
  kStatusLine,
  kHeaders,
  kBody,          /* length-delimited or until close */
  kChunkSize,
  kChunkData,
  kChunkDelimiter,
  kTrailers,
  kDone,
  kError,
};

/* Response body framing. */
enum BodyMode { kBodyNone = 0, kBodyLength = 1, kBodyChunked = 2, kBodyUntilClose = 3 };

/* Receives body bytes; returns how many it took. Taking fewer than offered
 * pauses the parser right after them (a full streamed piece), so that the
 * caller can hand the piece over and resume later with the remaining input. */
using BodySink = size_t (*)(void* user, const char* data, size_t length);

struct ResponseParser {
  /* Configuration, set before the first feed. */
  bool head_request = false;   /* a HEAD response never has a body */
  uint64_t max_body = 0;       /* 0: unlimited (streamed), else accumulated limit */

  /* Results. */
  Phase phase = Phase::kStatusLine;
  int status = 0;
  HeaderMap headers;           /* names in lower case */
  BodyMode body_mode = kBodyNone;
  uint64_t content_length = 0; /* length mode only */
  uint64_t body_received = 0;
  int error_code = 0;
  const char* error_message = nullptr;

  /* Internal state. */
  std::string line;            /* partial line */
  bool line_cr = false;        /* previous byte of the line was CR */
  size_t header_bytes = 0;     /* total of header (or trailer) lines */
  uint64_t chunk_left = 0;     /* bytes of data left in the current chunk */
  int delimiter_seen = 0;      /* bytes of the CR LF after chunk data seen */
  int interim_responses = 0;   /* 1xx answers skipped so far */
};

/* Most interim 1xx answers accepted before the final one; a peer that keeps
 * sending them would otherwise hold the client's single worker for ever. */
constexpr int kMaxInterimResponses = 8;

/* Feeds received bytes. Body bytes go to `sink`. Returns the number of bytes
 * consumed: all of them unless the response completed (phase kDone; extra
 * bytes are not part of it), an error occurred (phase kError with error_code
 * and error_message set) or the sink paused the parser. */
size_t parser_feed(ResponseParser& p, const char* data, size_t length, BodySink sink, void* user);

/* Tells the parser the connection ended (`closed`) or failed. A body read
 * until close completes; anything else becomes an error named after the
 * phase. Returns true when the response is complete. */
bool parser_finish(ResponseParser& p, bool closed);

/* The read-failure code and text for the current phase, used when the peer
 * closes early, a receive fails or the time-out passes. */
void parser_read_failure(const ResponseParser& p, bool closed, int* code, const char** message);

/* Case-insensitive ASCII comparison and search helpers shared with the driver. */
bool equals_ignore_case(const std::string& a, const char* b);
bool contains_ignore_case(const std::string& text, const char* needle);

}  // namespace nb_http

#endif /* NB_HTTP_PARSER_H */
