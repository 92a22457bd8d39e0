// Login and publish cost of the SDK, side by side with mosquitto_pub using
// the same TLS-PSK key against the same local mosquitto broker:
//   - SdkInitLoginToConnack: zr_iot_init + zr_iot_login until the login
//     callback reports "connected" (then logout + deinit, untimed);
//   - MosquittoPubConnectPublish: a whole mosquitto_pub process (start,
//     TLS-PSK handshake, CONNECT/CONNACK, one QoS 1 publish, exit);
//   - SdkPublishQos1RoundTrip: one QoS 1 publish until its PUBACK result,
//     on a logged-in device;
//   - MosquittoPubQos1Repeat100: one mosquitto_pub process publishing 100
//     QoS 1 messages (per-message figure = (this - one publish) / 99);
//   - IdleFootprint: VmRSS and thread count of this process while logged in
//     and idle, next to an idle mosquitto_sub connected with the same PSK.
// The benchmark starts its own broker on a free loopback port.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/zr_iot.h"
#include "core/zr_iot_impl.h"
#include "nb_message_loop.h"

extern char** environ;

namespace {

const char* const kProduct = "PTEST01";
const char* const kDevice = "cam01";
const char* const kSecret = "enItdGVzdC1zZWNyZXQtMQ==";   /* Base64 of "zr-test-secret-1" */
const char* const kKeyHex = "7a722d746573742d7365637265742d31";

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CanConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

/* A mosquitto with one TLS-PSK listener that knows the bench device. */
class Broker {
 public:
  Broker() {
    char tmpl[] = "/tmp/zr_login_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = FreePort();
    std::ofstream(dir_ + "/psk") << kProduct << kDevice << ":" << kKeyHex << "\n";
    std::ofstream conf(dir_ + "/mosquitto.conf");
    if (geteuid() == 0) conf << "user root\n";
    conf << "log_dest none\nallow_anonymous true\nlistener " << port_ << " 127.0.0.1\npsk_hint bench\n"
         << "psk_file " << dir_ << "/psk\n";
    conf.close();
    pid_ = Spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"});
    for (int i = 0; i < 500 && !CanConnect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Broker() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitExit(pid_);
    }
    unlink((dir_ + "/psk").c_str());
    unlink((dir_ + "/mosquitto.conf").c_str());
    rmdir(dir_.c_str());
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

Broker* g_broker = nullptr;

/* Waits for SDK callbacks (they run on the loop thread). */
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int code = 0;
  void fire(int c) {
    std::lock_guard<std::mutex> g(mu);
    code = c;
    ++count;
    cv.notify_all();
  }
  bool wait(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

Signal g_login;
void OnLogin(int code, const char*) { g_login.fire(code); }

bool SdkUp() {
  zr_iot_init_params_t p{};
  p.log_level = 1; /* errors only: keep console output out of the figures */
  if (zr_iot_init(&p) != 0) return false;
  zr_iot_device_info_t info{kProduct, kDevice, kSecret};
  int before = g_login.count;
  return zr_iot_login(&info, OnLogin) == 0 && g_login.wait(before + 1) && g_login.code == 0;
}

void SdkDown() {
  zr_iot_logout();
  zr_iot_deinit();
}

std::vector<std::string> PubArgs() {
  return {"mosquitto_pub", "-h",     "127.0.0.1", "-p",   std::to_string(g_broker->port()),
          "--psk",         kKeyHex,  "--psk-identity", std::string(kProduct) + kDevice,
          "-i",            "pubbench", "-q", "1", "-t", "bench/up", "-m", "x"};
}

void SdkInitLoginToConnack(benchmark::State& state) {
  for (auto _ : state) {
    if (!SdkUp()) {
      state.SkipWithError("login failed");
      break;
    }
    state.PauseTiming();
    SdkDown();
    state.ResumeTiming();
  }
}

void MosquittoPubConnectPublish(benchmark::State& state) {
  for (auto _ : state) {
    if (WaitExit(Spawn(PubArgs())) != 0) {
      state.SkipWithError("mosquitto_pub failed");
      break;
    }
  }
}

void MosquittoPubQos1Repeat100(benchmark::State& state) {
  auto args = PubArgs();
  args.insert(args.end(), {"--repeat", "100"});
  for (auto _ : state) {
    if (WaitExit(Spawn(args)) != 0) {
      state.SkipWithError("mosquitto_pub failed");
      break;
    }
  }
}

Signal g_puback;
void OnPuback(uint32_t, int error, const char*, void*) { g_puback.fire(error); }

void SdkPublishQos1RoundTrip(benchmark::State& state) {
  if (!SdkUp()) {
    state.SkipWithError("login failed");
    return;
  }
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  for (auto _ : state) {
    int before = g_puback.count;
    nb_message_loop_post_task(
        loop, [](void*) { zr_iot_core_publish("bench/up", "x", 1, 1, OnPuback, nullptr); }, nullptr, nullptr);
    if (!g_puback.wait(before + 1) || g_puback.code != 0) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  SdkDown();
}

/* VmRSS in KiB and thread count from /proc/<pid>/status. */
void ReadStatus(const std::string& pid, double* rss_kib, double* threads) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") f >> *rss_kib;
    if (key == "Threads:") f >> *threads;
    f.ignore(1 << 16, '\n');
  }
}

void IdleFootprint(benchmark::State& state) {
  double rss_before = 0, threads_before = 0;
  ReadStatus("self", &rss_before, &threads_before);
  if (!SdkUp()) {
    state.SkipWithError("login failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1)); /* idle on purpose: this is what is measured */
  double rss = 0, threads = 0;
  ReadStatus("self", &rss, &threads);

  auto args = PubArgs();
  args[0] = "mosquitto_sub";
  args.erase(args.end() - 2, args.end()); /* no -m */
  args[10] = "subbench";
  pid_t sub = Spawn(args);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double sub_rss = 0, sub_threads = 0;
  ReadStatus(std::to_string(sub), &sub_rss, &sub_threads);
  kill(sub, SIGTERM);
  WaitExit(sub);

  for (auto _ : state) benchmark::DoNotOptimize(zr_iot_core_get_message_loop());
  state.counters["sdk_rss_kib"] = rss;
  state.counters["sdk_rss_growth_kib"] = rss - rss_before;
  state.counters["sdk_threads"] = threads;
  state.counters["sdk_threads_added"] = threads - threads_before;
  state.counters["mosquitto_sub_rss_kib"] = sub_rss;
  state.counters["mosquitto_sub_threads"] = sub_threads;
  SdkDown();
}

BENCHMARK(SdkInitLoginToConnack)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(MosquittoPubConnectPublish)->Unit(benchmark::kMillisecond)->Iterations(20);
/* The connection allows 100 publishes per 5 s window; the login used one. */
BENCHMARK(SdkPublishQos1RoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(90);
BENCHMARK(MosquittoPubQos1Repeat100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(IdleFootprint)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  Broker broker;
  g_broker = &broker;
  setenv("ZR_IOT_MQTT_HOST", "127.0.0.1", 1);
  setenv("ZR_IOT_MQTT_PORT", std::to_string(broker.port()).c_str(), 1);
  setenv("ZR_IOT_LOG_URL", "http://127.0.0.1:9/collect", 1); /* nothing listens: no upload leaves the host */
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_broker = nullptr;
  return 0;
}
