// Throughput of the base library's encodings, string growth and buffer queueing.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "nb_buffer.h"
#include "nb_string.h"
#include "nb_util.h"
#include "zr_hal.h"

namespace {

// Deterministic filler: each byte is the low eight bits of i*131+7, so bytes 0, 1 and 2 are 7, 138
// and 13 (269 wraps past 256), and every run feeds the same input.
std::vector<uint8_t> sample(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void BM_Base64Encode(benchmark::State& state) {
  auto data = sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The text is allocated in every iteration and freed with HAL_Free inside the loop, so the
    // timed cost includes allocation and release.
    char* text = nb_base64_encode(data.data(), data.size());
    benchmark::DoNotOptimize(text);
    HAL_Free(text);
  }
  // Counts raw input bytes, not the longer text, so the encode and decode rates share one scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 << 10);

void BM_Base64Decode(benchmark::State& state) {
  auto data = sample(static_cast<size_t>(state.range(0)));
  // The text is encoded and measured with strlen once, outside the timed loop, so only the
  // decoding is timed.
  char* text = nb_base64_encode(data.data(), data.size());
  size_t len = strlen(text);
  for (auto _ : state) {
    size_t n = 0;
    uint8_t* out = nb_base64_decode(text, len, &n);
    benchmark::DoNotOptimize(out);
    HAL_Free(out);
  }
  HAL_Free(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(64 << 10);

void BM_HexRoundTrip(benchmark::State& state) {
  auto data = sample(static_cast<size_t>(state.range(0)));
  // Two characters per byte and one more, e.g. 33 for the 16-byte case; back is exactly the input
  // size.
  std::vector<char> text(2 * data.size() + 1);
  std::vector<uint8_t> back(data.size());
  for (auto _ : state) {
    nb_bytes2hex(data.data(), data.size(), text.data(), text.size());
    // The decode result goes to DoNotOptimize, and its input is the hex just written, so neither
    // call can be dropped.
    benchmark::DoNotOptimize(nb_hex2bytes(text.data(), back.data(), back.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HexRoundTrip)->Arg(16)->Arg(4096);

// Building a text character by character, as JSON and header builders do.
void BM_StringAppendChar(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh string every iteration, so growth from empty to the full length, with every
    // reallocation on the way, is inside the timing.
    nb_string_t* s = nb_string_new(nullptr);
    for (int64_t i = 0; i < state.range(0); ++i) nb_string_append_c(s, 'x');
    benchmark::DoNotOptimize(nb_string_cstr(s));
    nb_string_unref(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StringAppendChar)->Arg(1024);

// A send queue: append a packet, consume it from the head.
void BM_BufferQueue(benchmark::State& state) {
  auto packet = sample(static_cast<size_t>(state.range(0)));
  // One buffer serves the whole run: each iteration appends two packets and cuts both from the
  // head, leaving it empty, so at most 2 × 4096 = 8192 bytes are held, the size given here.
  nb_buffer_t* b = nb_buffer_alloc(8192);
  for (auto _ : state) {
    nb_buffer_append(b, packet.data(), packet.size());
    nb_buffer_append(b, packet.data(), packet.size());
    nb_buffer_cut_head(b, packet.size());
    nb_buffer_cut_head(b, packet.size());
  }
  nb_buffer_free(b);
  // Both appended packets are counted, hence the factor 2.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
}
BENCHMARK(BM_BufferQueue)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
