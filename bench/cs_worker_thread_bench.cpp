// Recording end to end: a 60 s 720p25 H.264 clip (about 1.5 Mbit/s, a key
// frame every 4 s) pushed into an AV channel as fast as the recording worker
// takes it, packed into fMP4 and uploaded over HTTPS to the local object
// store (nginx), with the SDK logged in to a local broker and the cloud
// simulator for buckets and reports. Reports seconds of media recorded per
// second of process CPU (all SDK threads; nginx and the simulator are other
// processes) and per second of wall time.
//
// The clip is made once by ffmpeg into ZR_BENCH_CACHE (default
// ~/.cache/zr_iot_bench).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cloud_storage/cs_worker_thread.h"
#include "common/cloudsim_fixture.h"
#include "common/media_clips.h"
#include "common/mosquitto_fixture.h"
#include "common/object_store_fixture.h"
#include "common/run_on_loop.h"
#include "core/zr_iot.h"
#include "zr_iot.h"
#include "zr_iot_av_channel.h"
#include "zr_iot_login.h"

namespace {

using namespace std::chrono_literals;

constexpr double kClipSeconds = 60;

std::string CacheDir() {
  const char* env = getenv("ZR_BENCH_CACHE");
  if (env && *env) return env;
  const char* home = getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/zr_iot_bench";
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = 60s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::atomic<int> g_login{1};
void OnLogin(int code, const char*) { g_login = code; }

/* The local cloud, the logged-in SDK, a video channel and its worker. */
struct Recording {
  zr_test::MosquittoBroker broker;
  zr_test::TestCa ca;
  zr_test::Cloudsim sim;
  zr_test::ObjectStore store;
  std::vector<zr_test::AccessUnit> clip;
  zr_iot_av_channel_t* channel = nullptr;
  cs_signaling* sig = nullptr;
  cs_worker_channel info{0, CS_PLAN_FULLTIME};
  cs_worker* worker = nullptr;
  std::string error;

  Recording() {
    std::string path = CacheDir() + "/video_720p25_60s.h264";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 &&
        (system(("mkdir -p '" + CacheDir() + "'").c_str()) != 0 ||
         !zr_test::EncodeVideoClip(path, false, 1280, 720, 25, 100, kClipSeconds,
                                   "-preset ultrafast -b:v 1500k -maxrate 1500k -bufsize 1500k"))) {
      error = "ffmpeg could not make the clip";
      return;
    }
    clip = zr_test::SplitAccessUnits(zr_test::ReadBytes(path), false, 25);
    if (!broker.start(&error) || !ca.create(&error) || !sim.start(ca, &error) ||
        !store.start(ca, sim, &error, true)) {
      return;
    }
    const auto& o = broker.options();
    sim.control("POST", "/_test/mqtt/connect",
                "{\"port\": " + std::to_string(broker.plain_port()) + ", \"username\": \"" + o.tool_user +
                    "\", \"password\": \"" + o.tool_password + "\"}");
    setenv("ZR_IOT_MQTT_HOST", "127.0.0.1", 1);
    setenv("ZR_IOT_MQTT_PORT", std::to_string(broker.psk_port()).c_str(), 1);
    setenv("ZR_IOT_CA_FILE", ca.ca_file().c_str(), 1);
    zr_iot_init_params_t p{};
    p.storage_path = "/tmp";
    p.region = "";
    p.log_level = 4;
    if (zr_iot_init(&p) != 0) {
      error = "init failed";
      return;
    }
    const auto& d = broker.device();
    zr_iot_device_info_t device{d.product_id.c_str(), d.device_name.c_str(), d.device_secret.c_str()};
    if (zr_iot_login(&device, OnLogin) != 0 || !WaitFor([] { return g_login != 1; }, 20s) || g_login != 0) {
      error = "login failed";
      return;
    }
    channel = zr_iot_create_video_channel(0, 0);
    zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(), [&] {
      sig = cs_signaling_alloc();
      worker = cs_worker_thread_create(&info, sig);
    });
    if (!channel || !worker) error = "no channel or worker";
    std::this_thread::sleep_for(500ms);  // the signaling's subscription
  }
  ~Recording() {
    if (zr_iot_core_get_message_loop()) {
      zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(), [&] {
        cs_worker_thread_destroy(worker);
        cs_signaling_unref(sig);
      });
    }
    if (channel) zr_iot_destroy_video_channel(channel);
    zr_iot_deinit();
  }
};

Recording& GetRecording() {
  static Recording r;
  return r;
}

void OnStopped(int, void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

void BM_RecordClip(benchmark::State& state) {
  Recording& r = GetRecording();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  uint64_t offset_ms = 0;
  double cpu = 0, wall = 0, media = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::atomic<int> stopped{0};
    int started = -1;
    double cpu0 = CpuSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(),
                                  [&] { started = cs_worker_thread_start(r.worker, 0); });
    uint64_t read0 = cs_worker_thread_frames_read(r.worker);
    uint64_t pushed = 0;
    for (const auto& u : r.clip) {
      // Stay well inside the channel's ring: at most 50 frames ahead.
      if (!WaitFor([&] { return cs_worker_thread_frames_read(r.worker) - read0 + 50 > pushed; })) break;
      av_video_frame_t f{1, u.key ? 1 : 0, 0, 1280, 720, u.data.data(), static_cast<uint32_t>(u.data.size()),
                         u.ts_ms + offset_ms};
      zr_iot_push_video_frame(r.channel, &f);
      ++pushed;
      bytes += u.data.size();
    }
    bool all = WaitFor([&] { return cs_worker_thread_frames_read(r.worker) - read0 >= pushed; });
    int stop = -1;
    zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(),
                                  [&] { stop = cs_worker_thread_stop(r.worker, OnStopped, &stopped); });
    bool done = stop == 0 && WaitFor([&] { return stopped == 1; });
    cpu += CpuSeconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    media += kClipSeconds;
    offset_ms += static_cast<uint64_t>(kClipSeconds * 1000) + 1000;
    if (started != 0 || !all || !done) {
      state.SkipWithError("recording did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["media_s_per_cpu_s"] = media / cpu;
  state.counters["media_s_per_wall_s"] = media / wall;
}
BENCHMARK(BM_RecordClip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
