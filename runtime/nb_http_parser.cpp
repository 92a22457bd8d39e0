/*
 * Pure HTTP/1.1 helpers: URL splitting, request heads and the incremental
 * response parser. Bytes in, records out; no I/O, no clock.
 */
#include "runtime/nb_http_parser.h"

#include <cstring>

namespace nb_http {

namespace {

// ASCII-only lowercasing that ignores the locale; every case-insensitive comparison in this file
// goes through it, so non-ASCII bytes are only ever matched exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Gives the value 0 to 15 of one hex digit in either case, or -1 for anything else; for example
// 'B' gives 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* Decimal digits only, surrounding blanks allowed; false on overflow. */
bool parse_decimal(const std::string& text, uint64_t* value) {
  // Blanks are trimmed at both ends before the digits are read: "  42 " gives 42, while "", " "
  // and "4 2" give false and leave *value untouched.
  size_t i = 0, end = text.size();
  while (i < end && is_blank(text[i])) ++i;
  while (end > i && is_blank(text[end - 1])) --end;
  if (i == end) return false;
  uint64_t v = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Rejects exactly when v * 10 + digit would pass UINT64_MAX. For example, with v =
    // 1844674407370955161, digit 6 exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160 and fails,
    // while digit 5 gives exactly UINT64_MAX.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Once the phase is kError, parser_feed stops consuming and parser_finish returns false, so every
// later input is ignored.
void fail(ResponseParser& p, int code, const char* message) {
  p.phase = Phase::kError;
  p.error_code = code;
  p.error_message = message;
}

/* Collects one line from `data`. Returns the bytes consumed and sets
 * *complete when the line feed was seen; the line is then in p.line without
 * its CR LF. A line longer than kHttpMaxLineLength is a read failure. */
size_t take_line(ResponseParser& p, const char* data, size_t length, bool* complete) {
  const char* lf = static_cast<const char*>(memchr(data, '\n', length));
  // take includes the line feed and content excludes it: for "OK\r\nX", take is 4 and content is 3
  // ("OK\r"), leaving the X for the next phase.
  size_t take = lf ? static_cast<size_t>(lf - data) + 1 : length;
  size_t content = lf ? take - 1 : take;
  /* Check before appending so that a hostile peer cannot grow the buffer. */
  if (p.line.size() + content > static_cast<size_t>(kHttpMaxLineLength) + 1) {
    *complete = false;
    int code;
    const char* message;
    parser_read_failure(p, false, &code, &message);
    fail(p, code, message);
    // The bytes are still reported as consumed so the caller moves past them; the kError phase
    // then ends the feed loop.
    return take;
  }
  p.line.append(data, content);
  *complete = lf != nullptr;
  if (!*complete) return take;
  // raw counts the line with its CR (if any) and its LF; only completed lines add to header_bytes,
  // which the headers and trailers phases compare against kHttpMaxTotalHeaderSize.
  size_t raw = p.line.size() + 1;
  if (!p.line.empty() && p.line.back() == '\r') p.line.pop_back();
  // The first check allows one extra byte for a CR that is stripped here; a line ending in a bare
  // LF with kHttpMaxLineLength + 1 content bytes passes that check and is caught now.
  if (p.line.size() > static_cast<size_t>(kHttpMaxLineLength)) {
    int code;
    const char* message;
    parser_read_failure(p, false, &code, &message);
    fail(p, code, message);
    return take;
  }
  p.header_bytes += raw;
  return take;
}

// Needs the "HTTP/" prefix and reads up to four digits after the first space, rejecting values
// outside 100 to 999. For example, "HTTP/1.1 2000 X" fails, but "HTTP/1.1 200OK" gives 200 because
// nothing after the digits is checked.
bool parse_status_line(ResponseParser& p) {
  const std::string& l = p.line;
  if (l.compare(0, 5, "HTTP/") != 0) return false;
  size_t sp = l.find(' ');
  if (sp == std::string::npos) return false;
  size_t i = sp + 1, digits = 0;
  int status = 0;
  while (i < l.size() && l[i] >= '0' && l[i] <= '9' && digits < 4) {
    status = status * 10 + (l[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || status < 100 || status > 999) return false;
  p.status = status;
  return true;
}

// Names are lowercased, and the value loses leading blanks but keeps trailing ones. A repeated
// set-cookie is joined with "\n", while any other repeated name keeps its last value.
void add_header_line(ResponseParser& p) {
  size_t colon = p.line.find(':');
  if (colon == std::string::npos) return; /* not a header: ignored */
  std::string name = p.line.substr(0, colon);
  for (char& c : name) c = lower(c);
  size_t v = colon + 1;
  while (v < p.line.size() && is_blank(p.line[v])) ++v;
  std::string value = p.line.substr(v);
  auto it = p.headers.find(name);
  if (it != p.headers.end() && name == "set-cookie") {
    it->second.append("\n").append(value);
  } else {
    p.headers[name] = std::move(value);
  }
}

/* Decides the body framing once the blank line after the headers is seen. */
void start_body(ResponseParser& p) {
  // Precedence: no body for a HEAD request, a 1xx, 204 or 304; then a chunked transfer-encoding
  // wins over content-length; then a valid content-length. An absent or unparseable one falls back
  // to reading until close.
  p.body_mode = kBodyNone;
  if (p.head_request || p.status < 200 || p.status == 204 || p.status == 304) {
    p.phase = Phase::kDone;
    return;
  }
  auto te = p.headers.find("transfer-encoding");
  if (te != p.headers.end() && contains_ignore_case(te->second, "chunked")) {
    p.body_mode = kBodyChunked;
    p.phase = Phase::kChunkSize;
    return;
  }
  auto cl = p.headers.find("content-length");
  uint64_t length = 0;
  if (cl != p.headers.end() && parse_decimal(cl->second, &length)) {
    // max_body of 0 means no limit. Over the limit, the code fails before any body byte is read.
    if (p.max_body != 0 && length > p.max_body) {
      fail(p, -1, "response body too large");
      return;
    }
    p.body_mode = kBodyLength;
    p.content_length = length;
    p.phase = length == 0 ? Phase::kDone : Phase::kBody;
    return;
  }
  p.body_mode = kBodyUntilClose;
  p.phase = Phase::kBody;
}

/* Hands up to `length` body bytes to the sink; returns the bytes taken and
 * sets *paused when the sink took fewer. */
size_t deliver(ResponseParser& p, const char* data, size_t length, BodySink sink, void* user,
               bool* paused) {
  // The whole offer is checked against the limit before the sink sees any of it. With no sink, the
  // bytes are counted and dropped.
  if (p.max_body != 0 && p.body_received + length > p.max_body) {
    fail(p, -1, "response body too large");
    return 0;
  }
  size_t taken = sink ? sink(user, data, length) : length;
  // The clamp stops a sink that reports more than it was given from pushing body_received past the
  // bytes that actually arrived.
  if (taken > length) taken = length;
  p.body_received += taken;
  *paused = taken < length;
  return taken;
}

}  // namespace

// b must be NUL-terminated; strings of different lengths never match.
bool equals_ignore_case(const std::string& a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool contains_ignore_case(const std::string& text, const char* needle) {
  size_t n = strlen(needle);
  // An empty needle matches any text, including an empty one.
  if (n == 0) return true;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    size_t j = 0;
    while (j < n && lower(text[i + j]) == lower(needle[j])) ++j;
    if (j == n) return true;
  }
  return false;
}

Url parse_url(const std::string& url) {
  Url u;
  if (url.empty()) {
    u.error = "url is empty";
    return u;
  }
  size_t sep = url.find("://");
  if (sep == std::string::npos) {
    u.error = "invalid url scheme";
    return u;
  }
  std::string scheme = url.substr(0, sep);
  if (equals_ignore_case(scheme, "https")) {
    u.https = true;
  } else if (!equals_ignore_case(scheme, "http")) {
    u.error = "unsupported url scheme";
    return u;
  }
  size_t host_start = sep + 3;
  // The authority ends at the first '/' or '?' after the scheme; anything else, such as '@' or
  // '#', stays part of it.
  size_t host_end = url.find_first_of("/?", host_start);
  if (host_end == std::string::npos) host_end = url.size();
  std::string authority = url.substr(host_start, host_end - host_start);
  u.port = u.https ? 443 : 80;
  size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    std::string digits = authority.substr(colon + 1);
    uint64_t port = 0;
    bool numeric = !digits.empty() && digits.size() <= 7 &&
                   digits.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) parse_decimal(digits, &port);
    if (!numeric || port < 1 || port > 65535) {
      u.error = "invalid port";
      return u;
    }
    u.port = static_cast<uint16_t>(port);
    authority.resize(colon);
  }
  if (authority.empty()) {
    u.error = "empty host";
    return u;
  }
  u.host = authority;
  if (host_end < url.size()) {
    size_t q = url.find('?', host_end);
    if (url[host_end] == '/') {
      u.path = url.substr(host_end, q == std::string::npos ? std::string::npos : q - host_end);
    }
    if (q != std::string::npos) {
      u.has_query = true;
      u.query = url.substr(q + 1);
    }
  }
  return u;
}

// Host comes from a caller header named host in any case (the last match wins), else from the URL
// with the port added only when it is not the scheme default.
std::string build_request_head(const char* method, const Url& url, const HeaderMap& headers,
                               bool chunked, uint64_t body_length) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(url.path);
  if (url.has_query && !url.query.empty()) head.append("?").append(url.query);
  head.append(" HTTP/1.1\r\nHost: ");
  const std::string* host_value = nullptr;
  for (const auto& h : headers) {
    if (equals_ignore_case(h.first, "host")) host_value = &h.second;
  }
  if (host_value) {
    head.append(*host_value);
  } else {
    head.append(url.host);
    // For example, https on port 8443 gives "Host: h:8443", while port 443 gives "Host: h".
    if (url.port != (url.https ? 443 : 80)) head.append(":").append(std::to_string(url.port));
  }
  head.append("\r\n");
  // Chunked sends Transfer-Encoding without Content-Length; a non-chunked body of length 0 sends
  // neither.
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (body_length > 0) {
    head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  }
  // The caller's host and content-length headers, and its transfer-encoding when chunked, are
  // always dropped, so framing comes only from the arguments.
  for (const auto& h : headers) {
    if (equals_ignore_case(h.first, "host") || equals_ignore_case(h.first, "content-length") ||
        (chunked && equals_ignore_case(h.first, "transfer-encoding"))) {
      continue;
    }
    head.append(h.first).append(": ").append(h.second).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// Returns the bytes consumed. The loop ends when input runs out, the message is done or it fails.
// When a sink takes less, it returns at once at the first unconsumed byte, and the caller must
// feed again from there.
size_t parser_feed(ResponseParser& p, const char* data, size_t length, BodySink sink, void* user) {
  size_t pos = 0;
  while (pos < length && p.phase != Phase::kDone && p.phase != Phase::kError) {
    const char* at = data + pos;
    size_t left = length - pos;
    bool complete = false, paused = false;
    switch (p.phase) {
      case Phase::kStatusLine:
        pos += take_line(p, at, left, &complete);
        if (!complete) break;
        if (!parse_status_line(p)) {
          fail(p, -50, "invalid status line");
          break;
        }
        // header_bytes restarts so the status line does not count against the header budget.
        p.line.clear();
        p.header_bytes = 0;
        p.phase = Phase::kHeaders;
        break;
      case Phase::kHeaders:
        pos += take_line(p, at, left, &complete);
        if (!complete) break;
        if (p.header_bytes > static_cast<size_t>(kHttpMaxTotalHeaderSize)) {
          fail(p, -50, "response headers too large");
          break;
        }
        if (!p.line.empty()) {
          add_header_line(p);
          p.line.clear();
          break;
        }
        /* An interim 1xx answer (100 Continue, 102, 103) is followed by the
         * real one; only 101 ends the exchange. */
        if (p.status >= 100 && p.status < 200 && p.status != 101) {
          if (++p.interim_responses > kMaxInterimResponses) {
            fail(p, -50, "too many interim responses");
            break;
          }
          // The interim answer's headers are dropped so they cannot leak into the final response,
          // which is then read from a fresh status line.
          p.headers.clear();
          p.status = 0;
          p.phase = Phase::kStatusLine;
          break;
        }
        start_body(p);
        break;
      case Phase::kBody: {
        size_t offer = left;
        // Offers at most what is still owed, so bytes past the body stay unconsumed. For example,
        // with length 10, 6 received and 100 bytes arrived, it offers 4.
        if (p.body_mode == kBodyLength && p.content_length - p.body_received < offer) {
          offer = static_cast<size_t>(p.content_length - p.body_received);
        }
        pos += deliver(p, at, offer, sink, user, &paused);
        if (p.phase == Phase::kError) break;
        if (p.body_mode == kBodyLength && p.body_received == p.content_length) {
          p.phase = Phase::kDone;
        }
        if (paused) return pos;
        break;
      }
      case Phase::kChunkSize: {
        pos += take_line(p, at, left, &complete);
        if (!complete) break;
        uint64_t size = 0;
        // The size line may carry an extension after ';', which is skipped.
        if (!nb_http_parse_chunk_size(p.line.data(), p.line.size(), &size)) {
          fail(p, -50, "invalid chunk size");
          break;
        }
        p.line.clear();
        if (size == 0) {
          // The trailers get their own byte budget, counted from zero.
          p.header_bytes = 0;
          p.phase = Phase::kTrailers;
        } else {
          p.chunk_left = size;
          p.phase = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkData: {
        // A chunk split across feeds keeps chunk_left, so the next call offers only the remainder.
        size_t offer = p.chunk_left < left ? static_cast<size_t>(p.chunk_left) : left;
        size_t taken = deliver(p, at, offer, sink, user, &paused);
        pos += taken;
        p.chunk_left -= taken;
        if (p.phase == Phase::kError) break;
        if (p.chunk_left == 0) {
          // delimiter_seen keeps the CR LF position across calls, so a delimiter split between two
          // feeds is still checked byte by byte.
          p.delimiter_seen = 0;
          p.phase = Phase::kChunkDelimiter;
        }
        if (paused) return pos;
        break;
      }
      case Phase::kChunkDelimiter: {
        char expected = p.delimiter_seen == 0 ? '\r' : '\n';
        // Only an exact CR then LF is accepted; a bare LF after chunk data fails.
        if (*at != expected) {
          fail(p, -50, "invalid chunk delimiter");
          break;
        }
        ++pos;
        if (++p.delimiter_seen == 2) p.phase = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailers:
        pos += take_line(p, at, left, &complete);
        if (!complete) break;
        if (p.header_bytes > static_cast<size_t>(kHttpMaxTotalHeaderSize)) {
          fail(p, -50, "response trailers too large");
          break;
        }
        // Trailer lines are read and discarded; the empty line ends the message.
        if (p.line.empty()) p.phase = Phase::kDone;
        p.line.clear();
        break;
      case Phase::kDone:
      case Phase::kError:
        break;
    }
  }
  return pos;
}

// Called when input ends; closed tells whether the peer closed. Only a body read until close
// treats a close as a clean end; any other unfinished phase becomes a read failure via
// parser_read_failure.
bool parser_finish(ResponseParser& p, bool closed) {
  if (p.phase == Phase::kDone) return true;
  if (p.phase == Phase::kError) return false;
  if (closed && p.phase == Phase::kBody && p.body_mode == kBodyUntilClose) {
    p.phase = Phase::kDone;
    return true;
  }
  int code;
  const char* message;
  parser_read_failure(p, closed, &code, &message);
  fail(p, code, message);
  return false;
}

// A close inside the body gives -151 and any other failure gives -152; before the body, both give
// -152.
void parser_read_failure(const ResponseParser& p, bool closed, int* code, const char** message) {
  /* Before the body any failure is a network error; inside it a clean close
   * is told apart from a receive failure. */
  int body_code = closed ? -151 : -152;
  switch (p.phase) {
    case Phase::kStatusLine:
      *code = -152;
      *message = "read status line failed";
      return;
    case Phase::kHeaders:
      *code = -152;
      *message = "read response headers failed";
      return;
    case Phase::kChunkSize:
      *code = body_code;
      *message = "read chunk size failed";
      return;
    case Phase::kChunkData:
      *code = body_code;
      *message = "read chunk data failed";
      return;
    case Phase::kChunkDelimiter:
      *code = body_code;
      *message = "read chunk delimiter failed";
      return;
    case Phase::kTrailers:
      *code = body_code;
      *message = "read response trailers failed";
      return;
    default:
      *code = body_code;
      *message = "read response body failed";
      return;
  }
}

}  // namespace nb_http

extern "C" {

bool nb_http_is_url_scheme_supported(const char* url) {
  if (!url) return false;
  std::string u(url);
  size_t sep = u.find("://");
  if (sep == std::string::npos || u.size() <= sep + 3) return false;
  std::string scheme = u.substr(0, sep);
  return nb_http::equals_ignore_case(scheme, "http") || nb_http::equals_ignore_case(scheme, "https");
}

// Scans exactly length bytes, so an embedded NUL does not stop the search.
bool nb_http_contains_crlf(const char* text, size_t length) {
  if (!text) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\r' || text[i] == '\n') return true;
  }
  return false;
}

// Reads hex digits, then optional blanks, then either the end or a ';' extension. For example, "1a
// ;x" gives 26, while "" or "x" give false. Trailing blanks without ';' are accepted.
bool nb_http_parse_chunk_size(const char* text, size_t length, uint64_t* value) {
  if (!text || !value) return false;
  size_t i = 0;
  uint64_t v = 0;
  for (; i < length; ++i) {
    int d = nb_http::hex_value(text[i]);
    if (d < 0) break;
    // Checked before shifting: a seventeenth significant hex digit would lose high bits, so it
    // fails instead.
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (i == 0) return false;
  while (i < length && nb_http::is_blank(text[i])) ++i;
  if (i < length && text[i] != ';') return false;
  *value = v;
  return true;
}

}  // extern "C"
