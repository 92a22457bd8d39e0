// fMP4 packing of a 5-minute 1080p30 H.264 stream (about 8 Mbit/s, a key
// frame every 2 s) with 16 kHz mono AAC, held in memory (the mapped files)
// and packed one fragment per frame, beside a memcpy of the same frames into
// one buffer.
// Counters: heap allocations per fragment after the first GOP (expected 0)
// and the peak heap held beyond the loaded input while packing.
//
// The clip is made once by ffmpeg into ZR_BENCH_CACHE (default
// ~/.cache/zr_iot_bench). `cs_fmp4_packer_bench --pack-once` loads and packs
// the clip once and exits, for a whole-process comparison under
// /usr/bin/time -v with ffmpeg's own fragmenting muxer; see
// bench/cs_fmp4_packer_compare.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cloud_storage/cs_fmp4_packer.h"
#include "cloud_storage/cs_fmp4_nal.h"

// ---- heap accounting: every malloc-family call of the process ----

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<long> g_allocs{0};
std::atomic<long> g_heap{0};
std::atomic<long> g_heap_peak{0};

void* counted(void* p) {
  if (p == nullptr) return p;
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  long now = g_heap.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed) +
             static_cast<long>(malloc_usable_size(p));
  long peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void uncount(void* p) {
  if (p) g_heap.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t m) { return counted(__libc_calloc(n, m)); }
void* realloc(void* p, size_t n) {
  uncount(p);
  return counted(__libc_realloc(p, n));
}
void* memalign(size_t a, size_t n) { return counted(__libc_memalign(a, n)); }
void* aligned_alloc(size_t a, size_t n) { return counted(__libc_memalign(a, n)); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = counted(__libc_memalign(a, n));
  if (p == nullptr) return 12; /* ENOMEM */
  *out = p;
  return 0;
}
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
}

namespace {

/* One frame: bytes inside the mapped clip files. */
struct Frame {
  const uint8_t* data;
  uint32_t size;
  bool key;
  uint64_t ts_ms;
};

struct Clip {
  std::vector<Frame> video, audio;
  size_t bytes = 0;
};

std::string CacheDir() {
  const char* env = getenv("ZR_BENCH_CACHE");
  if (env && *env) return env;
  const char* home = getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/zr_iot_bench";
}

/* The whole file mapped read-only (kept for the life of the process). */
const uint8_t* MapFile(const std::string& path, size_t* size) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  *size = static_cast<size_t>(st.st_size);
  return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
}

/* Access units of an H.264 stream with a delimiter (type 9) before each. */
void SplitVideo(const uint8_t* es, size_t size, double fps, std::vector<Frame>* out) {
  size_t pos = 0;
  cs_nal_span nal;
  const uint8_t* begin = nullptr;
  bool key = false;
  auto flush = [&](const uint8_t* end) {
    if (begin == nullptr) return;
    uint64_t ts = static_cast<uint64_t>(static_cast<double>(out->size()) * 1000.0 / fps + 0.5);
    out->push_back(Frame{begin, static_cast<uint32_t>(end - begin), key, ts});
  };
  while (cs_annexb_next_nal(es, size, &pos, &nal)) {
    int type = cs_h264_nal_type(&nal);
    if (type == 9) {
      const uint8_t* start = nal.data - 3; /* "00 00 01", and its zero_byte */
      if (start > es && start[-1] == 0) --start;
      flush(start);
      begin = start;
      key = false;
    } else if (type == 5) {
      key = true;
    }
  }
  flush(es + size);
}

/* Raw AAC frames of an ADTS stream (1024 samples each). */
void SplitAdts(const uint8_t* p, size_t size, uint32_t rate, std::vector<Frame>* out) {
  size_t pos = 0;
  while (pos + 7 <= size && p[pos] == 0xff && (p[pos + 1] & 0xf0) == 0xf0) {
    size_t header = (p[pos + 1] & 1) ? 7 : 9;
    size_t length = (static_cast<size_t>(p[pos + 3] & 3) << 11) | (static_cast<size_t>(p[pos + 4]) << 3) |
                    (p[pos + 5] >> 5);
    if (length <= header || pos + length > size) break;
    uint64_t ts = out->size() * 1024ull * 1000 / rate;
    out->push_back(Frame{p + pos + header, static_cast<uint32_t>(length - header), false, ts});
    pos += length;
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Makes (once) and loads the clip; exits when ffmpeg cannot make it.
const Clip& LoadClip() {
  static Clip clip;
  if (!clip.video.empty()) return clip;
  std::string dir = CacheDir();
  std::string video = dir + "/video_1080p30.h264", audio = dir + "/audio_16k.aac";
  if (!Exists(video) || !Exists(audio)) {
    fprintf(stderr, "making the 5-minute clip in %s (once)...\n", dir.c_str());
    std::string cmd =
        "mkdir -p '" + dir + "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 300 "
        "-vf noise=alls=8:allf=t -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 8M "
        "-bf 0 -x264-params keyint=60:min-keyint=60:scenecut=0:aud=1 -f h264 '" + video + "' && "
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 300 -ac 1 -c:a aac "
        "-b:a 32k -f adts '" + audio + "'";
    if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "ffmpeg could not make the clip\n");
      exit(1);
    }
  }
  size_t video_size = 0, audio_size = 0;
  const uint8_t* v = MapFile(video, &video_size);
  const uint8_t* a = MapFile(audio, &audio_size);
  if (v == nullptr || a == nullptr) {
    fprintf(stderr, "cannot read the clip in %s\n", dir.c_str());
    exit(1);
  }
  SplitVideo(v, video_size, 30, &clip.video);
  SplitAdts(a, audio_size, 16000, &clip.audio);
  for (const auto& f : clip.video) clip.bytes += f.size;
  for (const auto& f : clip.audio) clip.bytes += f.size;
  return clip;
}

void OnInit(uint8_t, const uint8_t*, uint32_t, void* user) { ++*static_cast<int*>(user); }

// Packs the whole clip in timestamp order. Calls mark() after the first GOP
// (60 video frames). Returns the bytes of all fragments, 0 on any error.
template <typename Mark>
size_t PackClip(const Clip& clip, Mark mark, size_t* fragments) {
  int inits = 0;
  cs_fmp4_packer_config config{0, CS_FMP4_MODE_VIDEO_AUDIO, OnInit, &inits};
  cs_fmp4_packer* packer = cs_fmp4_packer_create(&config);
  if (packer == nullptr || cs_fmp4_packer_start(packer) != 0) return 0;
  size_t out = 0, v = 0, a = 0;
  *fragments = 0;
  while (v < clip.video.size() || a < clip.audio.size()) {
    const uint8_t* fragment = nullptr;
    uint32_t size = 0;
    int ret;
    if (a == clip.audio.size() || (v < clip.video.size() && clip.video[v].ts_ms <= clip.audio[a].ts_ms)) {
      const auto& u = clip.video[v++];
      cs_fmp4_video_frame f{CS_FMP4_CODEC_H264, u.key, 0, 1920, 1080, u.data, u.size, u.ts_ms};
      ret = cs_fmp4_packer_append_video_frame(packer, &f, &fragment, &size);
      if (v == 60) mark();
    } else {
      const auto& fr = clip.audio[a++];
      cs_fmp4_audio_frame f{CS_FMP4_CODEC_AAC, 16000, 1, 64, fr.data, fr.size, fr.ts_ms};
      ret = cs_fmp4_packer_append_audio_frame(packer, &f, &fragment, &size);
    }
    if (ret != 0) {
      cs_fmp4_packer_destroy(packer);
      return 0;
    }
    benchmark::DoNotOptimize(fragment);
    out += size;
    ++*fragments;
  }
  cs_fmp4_packer_destroy(packer);
  return inits == 1 ? out : 0;
}

void BM_PackClip(benchmark::State& state) {
  const Clip& clip = LoadClip();
  size_t fragments = 0;
  long allocs_after_warmup = 0, allocs_at_mark = 0;
  long heap_before = 0, peak_beyond_input = 0;
  for (auto _ : state) {
    allocs_at_mark = 0;
    heap_before = g_heap.load();
    g_heap_peak.store(heap_before);
    size_t out = PackClip(clip, [&] { allocs_at_mark = g_allocs.load(); }, &fragments);
    allocs_after_warmup = g_allocs.load() - allocs_at_mark;
    peak_beyond_input = g_heap_peak.load() - heap_before;
    if (out == 0) state.SkipWithError("packing failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clip.bytes));
  state.counters["fragments"] = static_cast<double>(fragments);
  state.counters["allocs_per_fragment_after_warmup"] =
      static_cast<double>(allocs_after_warmup) / static_cast<double>(fragments);
  state.counters["peak_heap_beyond_input_KiB"] = static_cast<double>(peak_beyond_input) / 1024.0;
  state.counters["media_s_per_s"] =
      benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackClip)->Unit(benchmark::kMillisecond);

// The floor: copying each frame's bytes once into a buffer of the packer's
// largest fragment size.
void BM_MemcpyClip(benchmark::State& state) {
  const Clip& clip = LoadClip();
  std::vector<uint8_t> buffer(CS_FMP4_PACKER_MAX_FRAGMENT);
  for (auto _ : state) {
    for (const auto& u : clip.video) {
      memcpy(buffer.data(), u.data, u.size);
      benchmark::ClobberMemory();
    }
    for (const auto& f : clip.audio) {
      memcpy(buffer.data(), f.data, f.size);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clip.bytes));
}
BENCHMARK(BM_MemcpyClip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--pack-once") == 0) {
    size_t fragments = 0;
    clock_t c0 = clock();
    const Clip& clip = LoadClip();
    clock_t c1 = clock();
    size_t out = PackClip(clip, [] {}, &fragments);
    clock_t c2 = clock();
    printf("packed %zu fragments, %zu bytes; CPU: load %.3f s, pack %.3f s\n", fragments, out,
           static_cast<double>(c1 - c0) / CLOCKS_PER_SEC, static_cast<double>(c2 - c1) / CLOCKS_PER_SEC);
    return out == 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
