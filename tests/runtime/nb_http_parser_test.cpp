// Table tests of the pure HTTP pieces: URL splitting, request heads, the
// response parser (fed whole, byte by byte and through a pausing sink) and
// the small public helpers.
#include "runtime/nb_http_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nb_http::Phase;
using nb_http::ResponseParser;

struct UrlCase {
  const char* url;
  const char* error;  // null: valid
  bool https;
  const char* host;
  uint16_t port;
  const char* path;
  const char* query;
};

// Error rows only check the exact message and skip the other columns. The valid rows show the
// rules. The scheme is matched in any case, but the host keeps its case. The port defaults to 80
// or 443. A missing path becomes "/". The query is split at '?' even with no path. Port digits are
// capped in count, not only in value: seven digits of "0000080" give 80, while eight digits are
// rejected.
TEST(NbHttpUrl, SplitsAndRejects) {
  const UrlCase cases[] = {
      {"", "url is empty", false, "", 0, "", ""},
      {"example.com/x", "invalid url scheme", false, "", 0, "", ""},
      {"ftp://example.com/", "unsupported url scheme", false, "", 0, "", ""},
      {"http://:8080/", "empty host", false, "", 0, "", ""},
      {"http:///path", "empty host", false, "", 0, "", ""},
      {"http://h:0/", "invalid port", false, "", 0, "", ""},
      {"http://h:65536/", "invalid port", false, "", 0, "", ""},
      {"http://h:00000080/", "invalid port", false, "", 0, "", ""},  // 8 digits
      {"http://h:/", "invalid port", false, "", 0, "", ""},
      {"http://h:8a/", "invalid port", false, "", 0, "", ""},
      {"http://h:0000080", nullptr, false, "h", 80, "/", ""},  // 7 digits
      {"http://h:65535", nullptr, false, "h", 65535, "/", ""},
      {"https://example.com", nullptr, true, "example.com", 443, "/", ""},
      {"HTTP://Host:8080/a/b?x=1&y", nullptr, false, "Host", 8080, "/a/b", "x=1&y"},
      {"http://h?x=1", nullptr, false, "h", 80, "/", "x=1"},
      {"hTTps://10.0.0.1:1/p", nullptr, true, "10.0.0.1", 1, "/p", ""},
  };
  for (const auto& c : cases) {
    // Names the failing row's url in any assertion message.
    SCOPED_TRACE(c.url);
    nb_http::Url u = nb_http::parse_url(c.url);
    if (c.error) {
      ASSERT_NE(u.error, nullptr);
      EXPECT_STREQ(u.error, c.error);
      continue;
    }
    // This fails only when an error came back, so the streamed text is the parser's own message.
    ASSERT_EQ(u.error, nullptr) << u.error;
    EXPECT_EQ(u.https, c.https);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
  }
}

TEST(NbHttpRequestHead, FormatsLineHostFramingAndHeaders) {
  nb_http::HeaderMap none;
  EXPECT_EQ(nb_http::build_request_head("GET", nb_http::parse_url("https://h"), none, false, 0),
            "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(nb_http::build_request_head("HEAD", nb_http::parse_url("http://h:8080/a?q=1"), none,
                                        false, 0),
            "HEAD /a?q=1 HTTP/1.1\r\nHost: h:8080\r\n\r\n");
  // https on 80 is not the scheme default, so the port is named.
  EXPECT_EQ(nb_http::build_request_head("GET", nb_http::parse_url("https://h:80/"), none, false, 0),
            "GET / HTTP/1.1\r\nHost: h:80\r\n\r\n");

  // The client owns Host, Content-Length and (for chunked uploads)
  // Transfer-Encoding; a caller's Host value replaces the URL host.
  nb_http::HeaderMap headers = {{"Content-Type", "text/plain"},
                                {"content-length", "999"},
                                {"HOST", "override.example"},
                                {"Transfer-Encoding", "chunked"},
                                {"X-A", "1"}};
  // Not chunked with length 5: the client writes "Content-Length: 5" right after Host and drops
  // the caller's content-length of 999. The caller's Transfer-Encoding still passes through with
  // the other headers.
  EXPECT_EQ(nb_http::build_request_head("PUT", nb_http::parse_url("http://h/o"), headers, false, 5),
            "PUT /o HTTP/1.1\r\nHost: override.example\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n");
  // Chunked with length 0: the client writes its own "Transfer-Encoding: chunked" after Host and
  // no Content-Length. The caller's Transfer-Encoding is not repeated.
  EXPECT_EQ(nb_http::build_request_head("PUT", nb_http::parse_url("http://h/o"), headers, true, 0),
            "PUT /o HTTP/1.1\r\nHost: override.example\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: text/plain\r\nX-A: 1\r\n\r\n");
}

// Result of one parse, whichever way the bytes were fed.
struct Parsed {
  Phase phase;
  int status;
  // The parser's error_code. Only meaningful when phase is kError.
  int code;
  std::string message;
  std::string body;
  nb_http::HeaderMap headers;
  // Sum of what parser_feed accepted, so bytes after the end of the response are not counted.
  size_t consumed;
};

// Accepts every byte it is offered, so the parser never pauses on this sink.
size_t append_all(void* user, const char* data, size_t length) {
  static_cast<std::string*>(user)->append(data, length);
  return length;
}

// Feeds `raw` in slices of `step` bytes (0: all at once) and, when
// `close_at_end`, reports a closed connection afterwards.
Parsed run(const std::string& raw, size_t step, bool close_at_end, bool head = false,
           uint64_t max_body = kHttpMaxResponseBodySize) {
  ResponseParser p;
  p.head_request = head;
  p.max_body = max_body;
  std::string body;
  size_t consumed = 0;
  // Step 0 means one slice of the whole input. An empty input gets step 1 so the step is never
  // zero.
  if (step == 0) step = raw.size() ? raw.size() : 1;
  for (size_t at = 0; at < raw.size(); at += step) {
    // The last slice may be short: 20 bytes in steps of 7 are fed as 7, 7, 6.
    size_t n = std::min(step, raw.size() - at);
    size_t used = nb_http::parser_feed(p, raw.data() + at, n, append_all, &body);
    consumed += used;
    // Fewer bytes taken than offered means the parser stopped at done or error, so the rest is not
    // fed.
    if (used < n) break;
  }
  // Reports end of stream. Per the table, this completes until-close bodies and turns any
  // half-read part into an error.
  if (close_at_end) nb_http::parser_finish(p, true);
  // A null error message becomes "" so success rows compare equal to the table's empty text.
  return {p.phase, p.status, p.error_code, p.error_message ? p.error_message : "", body,
          p.headers, consumed};
}

// Success rows (code 0) check status and body; error rows check code and message. The remaining
// columns are not compared.
struct ResponseCase {
  const char* name;
  std::string raw;
  bool close_at_end;
  bool head;
  int status;          // expected status when complete
  int code;            // expected error code, 0 when complete
  const char* message; // expected error text
  std::string body;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Each row is fed whole, byte by byte and in 7-byte slices that split tokens at odd places, and
// all three must agree. The codes seen are -50 for malformed or oversized input, -152 for a status
// or header line that is too long or cut off, and -151 for a cut-off body, chunk or trailer.
TEST(NbHttpParser, ResponseTable) {
  // The prefix counts toward the line length: 8 + (8192 - 8) = 8192 bytes before CRLF is accepted,
  // and 8193 is rejected.
  const std::string long_name = "X-Long: ";
  const ResponseCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, 200, 0, "",
       "hello"},
      {"bare LF lines", "HTTP/1.0 201 Created\nContent-Length: 2\n\nok", false, false, 201, 0, "",
       "ok"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\nA \r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, false, 200, 0, "", "hello, world!!!"},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nstream until close", true,
       false, 200, 0, "", "stream until close"},
      {"bad content-length means until close", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc",
       true, false, 200, 0, "", "abc"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, false,
       204, 0, "", ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, false, 304, 0, "", ""},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, true, 200, 0,
       "", ""},
      {"interim 100 is skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false,
       200, 0, "", "x"},
      {"eight interim answers are skipped", [] {
         std::string s;
         // Exactly kMaxInterimResponses 1xx answers precede the final one; all are skipped.
         for (int i = 0; i < nb_http::kMaxInterimResponses; ++i) s += "HTTP/1.1 103 Early Hints\r\n\r\n";
         return s;
       }() + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, false, 200, 0, "", "x"},
      {"a ninth interim answer fails", [] {
         std::string s;
         // The loop runs up to and including the limit, so there is one interim answer more than
         // allowed, which fails with -50.
         for (int i = 0; i <= nb_http::kMaxInterimResponses; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }() + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, false, 0, -50, "too many interim responses", ""},
      {"status 999", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", false, false, 999, 0, "",
       ""},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", false, false, 0, -50, "invalid status line", ""},
      {"no status", "HTTP/1.1\r\n\r\n", false, false, 0, -50, "invalid status line", ""},
      {"status 99", "HTTP/1.1 99 Low\r\n\r\n", false, false, 0, -50, "invalid status line", ""},
      {"status 1000", "HTTP/1.1 1000 High\r\n\r\n", false, false, 0, -50, "invalid status line",
       ""},
      {"status line too long", "HTTP/1.1 200 " + repeat('a', 8200) + "\r\n\r\n", false, false, 0,
       -152, "read status line failed", ""},
      {"header line of 8192 bytes",
       "HTTP/1.1 200 OK\r\n" + long_name + repeat('a', 8192 - long_name.size()) +
           "\r\nContent-Length: 0\r\n\r\n",
       false, false, 200, 0, "", ""},
      {"header line of 8193 bytes",
       "HTTP/1.1 200 OK\r\n" + long_name + repeat('a', 8193 - long_name.size()) + "\r\n\r\n",
       false, false, 0, -152, "read response headers failed", ""},
      {"headers too large", "HTTP/1.1 200 OK\r\n" + [] {
         std::string s;
         // Each line of about 8000 bytes is under the 8192 line limit. Together they are about
         // 320000 bytes, so the total limit trips (-50), not the line limit (-152).
         for (int i = 0; i < 40; ++i) s += "X-" + std::to_string(i) + ": " + repeat('v', 8000) + "\r\n";
         return s;
       }() + "\r\n",
       false, false, 0, -50, "response headers too large", ""},
      {"invalid chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       false, 0, -50, "invalid chunk size", ""},
      {"invalid chunk delimiter",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false, false,
       0, -50, "invalid chunk delimiter", ""},
      {"trailers too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + [] {
         std::string s;
         // The same total bound applied to trailers after the last "0" chunk.
         for (int i = 0; i < 40; ++i) s += "T: " + repeat('v', 8000) + "\r\n";
         return s;
       }() + "\r\n",
       false, false, 0, -50, "response trailers too large", ""},
      {"closed in status line", "HTTP/1.1 20", true, false, 0, -152, "read status line failed",
       ""},
      {"closed in headers", "HTTP/1.1 200 OK\r\nContent-Le", true, false, 0, -152,
       "read response headers failed", ""},
      {"closed in length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false, 0,
       -151, "read response body failed", ""},
      {"closed in chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       false, 0, -151, "read chunk size failed", ""},
      {"closed in chunk data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab", true,
       false, 0, -151, "read chunk data failed", ""},
      {"closed in chunk delimiter",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r", true, false, 0, -151,
       "read chunk delimiter failed", ""},
      {"closed in trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n",
       true, false, 0, -151, "read response trailers failed", ""},
  };
  for (const auto& c : cases) {
    // Step 0 feeds all at once; 1 and 7 force resumption inside every token.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Parsed r = run(c.raw, step, c.close_at_end, c.head);
      if (c.code == 0) {
        // On failure, prints the parser's error text to explain the unexpected error.
        ASSERT_EQ(r.phase, Phase::kDone) << r.message;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
      } else {
        ASSERT_EQ(r.phase, Phase::kError);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
      }
    }
  }
}

// Names are stored lowercased. A repeated Set-Cookie is joined with "\n" in arrival order, while
// another repeated name keeps its last value. A line without a colon is dropped.
TEST(NbHttpParser, HeaderMapRules) {
  Parsed r = run(
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Dup: first\r\nno colon here\r\n"
      "SET-COOKIE: b=2\r\nX-Dup:   \t last \r\nContent-Length: 0\r\n\r\n",
      0, false);
  ASSERT_EQ(r.phase, Phase::kDone);
  EXPECT_EQ(r.headers["set-cookie"], "a=1\nb=2");
  EXPECT_EQ(r.headers["x-dup"], "last ");  // leading blanks go, trailing ones stay
  EXPECT_EQ(r.headers.count("no colon here"), 0u);
  // The three left are set-cookie, x-dup and content-length.
  EXPECT_EQ(r.headers.size(), 3u);
}

TEST(NbHttpParser, BodyLimits) {
  // Announced length above the accumulated limit fails before any body byte.
  Parsed r = run("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 0, false, false, 10);
  // A body over max_body yields code -1, unlike the framing errors in the table.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, "response body too large");
  // Until-close and chunked bodies are checked as they grow.
  r = run("HTTP/1.1 200 OK\r\n\r\n0123456789A", 0, true, false, 10);
  EXPECT_EQ(r.code, -1);
  // Chunks of 6 and 5 bytes total 11 > 10. Fed in 3-byte slices, the second chunk crosses the
  // limit mid-way.
  r = run("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n",
          3, false, false, 10);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, "response body too large");
  // Streamed bodies (limit 0) are not limited.
  r = run("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A", 0, false, false, 0);
  EXPECT_EQ(r.phase, Phase::kDone);
  EXPECT_EQ(r.body.size(), 11u);
}

TEST(NbHttpParser, StopsAtEndOfResponse) {
  const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA";
  Parsed r = run(raw, 0, false);
  EXPECT_EQ(r.phase, Phase::kDone);
  EXPECT_EQ(r.body, "ok");
  // The parser stops after the two announced body bytes, so the five bytes of "EXTRA" are left
  // untaken.
  EXPECT_EQ(r.consumed, raw.size() - 5);
}

// A sink that holds at most `room` bytes per piece, like the 16 KiB streamed
// pieces: the parser pauses and the caller resumes with what was left.
struct PieceSink {
  // Capacity of one piece.
  size_t room;
  // The piece being filled; the test flushes it into pieces.
  std::string piece;
  std::vector<std::string> pieces;
};

// Takes only what fits in the current piece. Taking fewer than offered, or none when full, makes
// parser_feed stop and return less than it was given.
size_t take_piece(void* user, const char* data, size_t length) {
  auto* s = static_cast<PieceSink*>(user);
  // With room 16384, a piece holding 16000 and 4096 offered, only 384 are taken.
  size_t n = std::min(length, s->room - s->piece.size());
  s->piece.append(data, n);
  return n;
}

// About 100000 bytes arrive in 4096-byte reads, as 3000-byte chunks and again with Content-Length,
// into 16384-byte pieces. The joined pieces must equal the body with nothing lost or doubled at
// any pause.
TEST(NbHttpParser, PausingSinkResumesWithoutLoss) {
  std::string body;
  // Grows the body "0,1,2,…" until it first reaches 100000 bytes.
  for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + ",";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 3000) {
    std::string part = body.substr(at, 3000);
    char size[16];
    // The chunk size line is in hex: 3000 bytes gives "bb8\r\n".
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string length =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  for (const std::string* raw : std::vector<const std::string*>{&chunked, &length}) {
    ResponseParser p;
    PieceSink sink{16384, {}, {}};
    std::string pending;
    // Keeps going while unread input remains or bytes from a pause are still pending.
    for (size_t at = 0; at < raw->size() || !pending.empty();) {
      if (pending.empty()) {  // "receive" up to 4096 bytes
        size_t n = std::min<size_t>(4096, raw->size() - at);
        pending.assign(*raw, at, n);
        at += n;
      }
      size_t used = nb_http::parser_feed(p, pending.data(), pending.size(), take_piece, &sink);
      // Untaken bytes stay pending and are offered again after the piece is flushed.
      pending.erase(0, used);
      // A full piece, or the end of the response, is moved out; this frees room so the next feed
      // can resume.
      if (sink.piece.size() == sink.room || p.phase == Phase::kDone) {
        sink.pieces.push_back(sink.piece);
        sink.piece.clear();
      }
      if (p.phase == Phase::kDone) break;
      ASSERT_NE(p.phase, Phase::kError);
    }
    ASSERT_EQ(p.phase, Phase::kDone);
    std::string joined;
    for (size_t i = 0; i < sink.pieces.size(); ++i) {
      if (i + 1 < sink.pieces.size()) {
        // Every piece but the last is full, because the parser fills a piece completely before it
        // pauses.
        EXPECT_EQ(sink.pieces[i].size(), 16384u);
      }
      joined += sink.pieces[i];
    }
    EXPECT_EQ(joined, body);
  }
}

// Chunk sizes are hex in any case. They may be followed by blanks and a ";" extension, and may
// have any number of leading zeros if the value fits 64 bits. 2^64, an empty size, a sign, inner
// blanks and a "0x" prefix are rejected.
TEST(NbHttpHelpers, ChunkSizeSchemeAndCrlf) {
  struct {
    const char* text;
    bool ok;
    uint64_t value;
  } sizes[] = {{"0", true, 0},
               {"1a", true, 26},
               {"FFfF", true, 65535},
               {"10;name=value", true, 16},
               {"10 \t; x", true, 16},
               {"ffffffffffffffff", true, UINT64_MAX},
               {"00000000000000000001", true, 1},
               {"10000000000000000", false, 0},  // 2^64: out of range
               {"", false, 0},
               {";x", false, 0},
               {"-1", false, 0},
               {"1 2", false, 0},
               {"0x10", false, 0}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    // Preset so that ok rows prove the value was written. Rejected rows leave it unchecked.
    uint64_t v = 12345;
    EXPECT_EQ(nb_http_parse_chunk_size(c.text, strlen(c.text), &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  uint64_t v;
  // A null text or null output pointer is rejected instead of read.
  EXPECT_FALSE(nb_http_parse_chunk_size(nullptr, 1, &v));
  EXPECT_FALSE(nb_http_parse_chunk_size("1", 1, nullptr));

  EXPECT_TRUE(nb_http_is_url_scheme_supported("http://a"));
  EXPECT_TRUE(nb_http_is_url_scheme_supported("HTTPS://a"));
  // The scheme is matched in any case but needs at least one character after "://".
  EXPECT_FALSE(nb_http_is_url_scheme_supported("http://"));
  EXPECT_FALSE(nb_http_is_url_scheme_supported("ftp://a"));
  EXPECT_FALSE(nb_http_is_url_scheme_supported("a"));
  EXPECT_FALSE(nb_http_is_url_scheme_supported(nullptr));

  // Either a lone CR or a lone LF counts.
  EXPECT_TRUE(nb_http_contains_crlf("a\rb", 3));
  EXPECT_TRUE(nb_http_contains_crlf("a\nb", 3));
  // Only the first length bytes are examined, so the LF at index 1 is outside the one-byte range.
  EXPECT_FALSE(nb_http_contains_crlf("a\nb", 1));
  EXPECT_FALSE(nb_http_contains_crlf(nullptr, 5));
}

}  // namespace
