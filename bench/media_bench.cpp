// Media channels. Side by side: pushing 1080p-sized video (a 200 KB key frame
// every 2 s, 40 KB otherwise, 25 fps) into a stream with 0 or 8 readers
// against a plain memcpy of the same bytes into a ring of the same size; what
// one reader pays per frame; and PCM through the audio channel to AAC, Opus
// and G.722 ("x_realtime" = seconds of audio per second of processing).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "av/av_channel.h"
#include "av/media_reader.h"
#include "core/iot_config.h"

namespace {

constexpr size_t kGop = 50;
constexpr media_stream_params_t kMainStream{MEDIA_KIND_VIDEO_MAIN, 2048, 25, 8, 0};

size_t FrameSize(size_t n) { return n % kGop == 0 ? 200000 : 40000; }

const std::vector<uint8_t>& FrameBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(200000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return v;
  }();
  return bytes;
}

void BM_MemcpyIntoRing(benchmark::State& state) {
  const auto& src = FrameBytes();
  std::vector<uint8_t> ring(2u << 20);
  size_t pos = 0, n = 0, bytes = 0;
  for (auto _ : state) {
    const size_t size = FrameSize(n++);
    const size_t first = std::min(size, ring.size() - pos);
    memcpy(ring.data() + pos, src.data(), first);
    memcpy(ring.data(), src.data() + first, size - first);
    pos = (pos + size) & (ring.size() - 1);
    bytes += size;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpyIntoRing);

// Readers poll like a recording worker on a timer: take everything there is,
// then wait 2 ms.
void BM_PushVideo(benchmark::State& state) {
  const auto& src = FrameBytes();
  media_stream_t* stream = media_stream_alloc(&kMainStream);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> readers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    readers.emplace_back([&] {
      media_reader_t* r = media_reader_open(stream);
      std::vector<uint8_t> buf(256 * 1024);
      media_frame_info_t info;
      while (!stop) {
        int rc = media_reader_get_frame_info(r, &info);
        if (rc == MEDIA_READER_OK) {
          if (media_reader_copy_frame_payload(r, &info, buf.data(), static_cast<uint32_t>(buf.size())) == 0) ++taken;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      media_reader_close(r);
    });
  }
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    av_video_frame_t f{AV_VIDEO_CODEC_H264, n % kGop == 0, 0, 1920, 1080, src.data(),
                       static_cast<uint32_t>(FrameSize(n)), n * 40};
    media_stream_push_video(stream, &f);
    bytes += f.size;
    ++n;
  }
  stop = true;
  for (auto& t : readers) t.join();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["taken_per_push"] = static_cast<double>(taken) / static_cast<double>(n);
  media_stream_free(stream);
}
// CPU time of the pushing thread: the producer's cost, readers running beside it.
BENCHMARK(BM_PushVideo)->Arg(0)->Arg(8);

// One reader describing and copying frames out of a stream of 40 frames (a
// key frame and 39 others, all in the ring), moving back to the key frame
// when it reaches the end.
void BM_ReadVideoFrame(benchmark::State& state) {
  const auto& src = FrameBytes();
  media_stream_t* stream = media_stream_alloc(&kMainStream);
  for (size_t n = 0; n < 40; ++n) {
    av_video_frame_t f{AV_VIDEO_CODEC_H264, n % kGop == 0, 0, 1920, 1080, src.data(),
                       static_cast<uint32_t>(FrameSize(n)), n * 40};
    media_stream_push_video(stream, &f);
  }
  media_reader_t* r = media_reader_open(stream);
  std::vector<uint8_t> buf(256 * 1024);
  media_frame_info_t info;
  size_t bytes = 0;
  for (auto _ : state) {
    if (media_reader_get_frame_info(r, &info) != MEDIA_READER_OK &&
        (media_reader_seek_to_recent_idr(r, UINT64_MAX) != 0 || media_reader_get_frame_info(r, &info) != 0)) {
      state.SkipWithError("no frame");
      break;
    }
    if (media_reader_copy_frame_payload(r, &info, buf.data(), static_cast<uint32_t>(buf.size())) != 0) {
      state.SkipWithError("copy failed");
      break;
    }
    bytes += info.size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  media_reader_close(r);
  media_stream_free(stream);
}
BENCHMARK(BM_ReadVideoFrame);

// One second of 16 kHz mono PCM per iteration, pushed in 20 ms frames.
void BM_AudioChannel(benchmark::State& state, const char* codec) {
  std::vector<int16_t> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) {
    double t = static_cast<double>(i) / 16000;
    pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1870 * t));
  }
  iot_config_init();
  const std::string json = std::string("{\"expected_audio_codec\":\"") + codec +
                           "\",\"expected_video_codec\":\"H264\",\"expected_video_rotation\":0,"
                           "\"max_fps\":15,\"max_video_width\":1280,\"max_video_height\":720}";
  iot_config_set_expected_av_params(json.c_str());
  av_channel_init();
  zr_iot_av_channel_t* ch = zr_iot_create_audio_channel();
  uint64_t ts = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < pcm.size(); pos += 320) {
      av_audio_frame_t f{AV_AUDIO_FORMAT_PCM, 16000, 1, 20, reinterpret_cast<const uint8_t*>(&pcm[pos]), 640, ts};
      ts += 20;
      if (zr_iot_push_audio_frame(ch, &f) != 0) state.SkipWithError("push failed");
    }
  }
  const double seconds = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  zr_iot_destroy_audio_channel(ch);
  av_channel_uninit();
  iot_config_uninit();
}
BENCHMARK_CAPTURE(BM_AudioChannel, aac, "AAC");
BENCHMARK_CAPTURE(BM_AudioChannel, opus, "OPUS");
BENCHMARK_CAPTURE(BM_AudioChannel, g722, "G722");

}  // namespace

BENCHMARK_MAIN();
