// Real-time factor of the AAC and G.722 encoders on 16 kHz mono speech-band
// audio. Counters: "x_realtime" = seconds of audio encoded per second of
// processing time, "rtf" = its inverse (processing time per second of audio).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "zr_hal_codec.h"

namespace {

constexpr int kRate = 16000;

// One second of a two-tone signal with a little noise, so that the encoders
// do realistic work rather than coding silence.
std::vector<int16_t> TestSignal() {
  std::vector<int16_t> pcm(kRate);
  uint32_t noise = 12345;
  for (int i = 0; i < kRate; ++i) {
    noise = noise * 1664525u + 1013904223u;
    double t = static_cast<double>(i) / kRate;
    double v = 6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1870 * t) +
               static_cast<double>(static_cast<int>(noise >> 20) - 2048);
    pcm[static_cast<size_t>(i)] = static_cast<int16_t>(v);
  }
  return pcm;
}

void SetCounters(benchmark::State& state) {
  const double audio_seconds = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  state.counters["rtf"] = benchmark::Counter(
      audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AacEncode16kMono(benchmark::State& state) {
  const auto pcm = TestSignal();
  int in_bytes = 0, max_out = 0;
  hal_aac_encoder_t* enc =
      HAL_CreateAacEncoder(kRate, 1, static_cast<int>(state.range(0)), &in_bytes, &max_out);
  if (enc == nullptr) {
    state.SkipWithError("encoder creation failed");
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(max_out));
  const size_t block = static_cast<size_t>(in_bytes / 2);
  int64_t bytes = 0;
  for (auto _ : state) {  // one second of audio per iteration
    for (size_t pos = 0; pos + block <= pcm.size(); pos += block) {
      int n = HAL_AacEncode(enc, pcm.data() + pos, in_bytes, out.data(), max_out);
      benchmark::DoNotOptimize(n);
      bytes += n > 0 ? n : 0;
    }
  }
  SetCounters(state);
  state.counters["kbit_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations()));
  HAL_DestroyAacEncoder(enc);
}
BENCHMARK(BM_AacEncode16kMono)->Arg(32000)->Arg(64000)->Unit(benchmark::kMillisecond);

void BM_G722Encode16kMono(benchmark::State& state) {
  const auto pcm = TestSignal();
  hal_g722_encoder_t* enc = HAL_CreateG722Encoder(kRate, 1, 64000);
  if (enc == nullptr) {
    state.SkipWithError("encoder creation failed");
    return;
  }
  constexpr int kBlock = 320;  // 20 ms
  uint8_t out[kBlock / 2];
  for (auto _ : state) {
    for (size_t pos = 0; pos + kBlock <= pcm.size(); pos += kBlock) {
      int n = HAL_G722Encode(enc, pcm.data() + pos, kBlock, out, sizeof out);
      benchmark::DoNotOptimize(n);
    }
  }
  SetCounters(state);
  HAL_DestroyG722Encoder(enc);
}
BENCHMARK(BM_G722Encode16kMono)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
