// libFuzzer target for the pure HTTP pieces. The first input byte picks the
// feed slice size and whether the body sink pauses, the rest is the response;
// the same bytes also go through the URL splitter and chunk-size parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/nb_http_parser.h"

namespace {

struct Sink {
  size_t room;
  size_t held;
  uint64_t total;
};

size_t take(void* user, const char* data, size_t length) {
  auto* s = static_cast<Sink*>(user);
  size_t n = length < s->room - s->held ? length : s->room - s->held;
  s->held += n;
  s->total += n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + (data[0] & 0x3f) * 37;
  const bool pausing = (data[0] & 0x40) != 0;
  const char* raw = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  nb_http::ResponseParser p;
  p.head_request = (data[0] & 0x80) != 0;
  p.max_body = pausing ? 0 : 1 << 20;
  Sink sink{pausing ? 7u : SIZE_MAX, 0, 0};
  size_t at = 0;
  while (at < length && p.phase != nb_http::Phase::kDone && p.phase != nb_http::Phase::kError) {
    size_t n = length - at < step ? length - at : step;
    size_t used = nb_http::parser_feed(p, raw + at, n, take, &sink);
    if (used > n) __builtin_trap();
    if (sink.held == sink.room) sink.held = 0;  // piece handed over
    else if (used < n && p.phase != nb_http::Phase::kDone && p.phase != nb_http::Phase::kError)
      __builtin_trap();  // paused without a full piece
    at += used;
  }
  nb_http::parser_finish(p, true);
  if (sink.total != p.body_received) __builtin_trap();
  if (p.phase == nb_http::Phase::kError && !p.error_message) __builtin_trap();

  std::string text(raw, length);
  nb_http::Url url = nb_http::parse_url(text);
  if (!url.error) {
    if (url.host.empty() || url.port == 0) __builtin_trap();
    nb_http::HeaderMap headers{{"X", "1"}};
    (void)nb_http::build_request_head("GET", url, headers, false, 0);
  }
  uint64_t value = 0;
  (void)nb_http_parse_chunk_size(raw, length, &value);
  (void)nb_http_is_url_scheme_supported(text.c_str());
  return 0;
}
