// Chunked upload throughput: 64 MiB in 16 KiB pieces through the HTTP client
// to a local nginx WebDAV location, side by side with `curl -T` of the same
// bytes to the same location. The benchmark starts its own nginx on a free
// loopback port (or uses NB_HTTP_BENCH_URL, a WebDAV directory URL ending in
// "/") and reports bytes per second for both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nb_http_client.h"
#include "nb_message_loop.h"

// Handed to posix_spawnp so nginx and curl inherit this process's environment, PATH included.
extern char** environ;

namespace {

// 64 MiB in 16 KiB pieces is 4096 pieces per upload.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 16384;

// Silences the child's stdout and stderr and searches PATH for argv[0]; returns -1 when the spawn
// itself fails.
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

// Binding with port 0 lets the kernel pick a free loopback port, which getsockname then reads
// back.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Polls up to 250 times, 20 ms apart, giving the server about 5 s to accept a connection.
bool Listening(int port) {
  for (int i = 0; i < 250; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// nginx with a WebDAV location, for the whole process.
struct Peer {
  std::string dir;
  // Stays empty when nginx does not come up, and each benchmark skips on that.
  std::string base_url;  // ends in "/"
  std::string payload_file;
  std::string payload;
  pid_t nginx = -1;

  // The payload comes from a fixed seed and is also written to a file, so curl uploads exactly the
  // bytes the client sends.
  Peer() {
    std::mt19937 rng(42);
    payload.resize(kTotal);
    for (auto& c : payload) c = static_cast<char>(rng());
    char tmpl[] = "/tmp/nb_http_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    payload_file = dir + "/payload.bin";
    std::ofstream(payload_file, std::ios::binary).write(payload.data(), payload.size());
    if (const char* url = getenv("NB_HTTP_BENCH_URL")) {
      base_url = url;
      return;
    }
    mkdir((dir + "/www").c_str(), 0755);
    mkdir((dir + "/www/dav").c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    int port = FreePort();
    // Foreground, single-process nginx, so the spawned pid is the server itself and the SIGTERM
    // and waitpid in the destructor reach it; client_max_body_size 0 removes the body limit a 64
    // MiB PUT would exceed.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << dir << "/nginx.pid; error_log " << dir << "/error.log warn;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; client_body_temp_path " << dir << "/tmp;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << dir << "/www;\n"
        << "    client_max_body_size 0;\n"
        << "    location /dav/ { dav_methods PUT; create_full_put_path on; } } }\n";
    nginx = Spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    if (nginx > 0 && Listening(port)) base_url = "http://127.0.0.1:" + std::to_string(port) + "/dav/";
  }
  ~Peer() {
    if (nginx > 0) {
      kill(nginx, SIGTERM);
      waitpid(nginx, nullptr, 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// A function-local static: built on first use, shared by both benchmarks, torn down at exit.
Peer& GetPeer() {
  static Peer peer;
  return peer;
}

// One chunked upload, fed from the loop as the uploader does: four pieces in
// flight, the next one given from each piece-sent callback.
struct Upload {
  nb_http_client* client = nullptr;
  uint32_t id = 0;
  const std::string* data = nullptr;
  // Bytes already handed to the client; equals data->size() once finish_chunk has been called.
  size_t given = 0;
  int status = 0;
  // Set exactly once, by OnDone or by the start task when the request cannot be created.
  std::promise<void> done;

  // On a failed send the offset is left as it was; the last piece (given reaching 67,108,864) also
  // ends the chunked body.
  void GiveNext() {
    if (given >= data->size()) return;
    size_t n = std::min(kPiece, data->size() - given);
    if (nb_http_client_send_chunk(client, id, data->data() + given, n, OnSent) != 0) return;
    given += n;
    if (given == data->size()) nb_http_client_finish_chunk(client, id);
  }
  // Four calls put four pieces in flight; every successful OnSent adds one, so up to four stay
  // outstanding.
  static void OnReady(uint32_t, void* user) {
    for (int i = 0; i < 4; ++i) static_cast<Upload*>(user)->GiveNext();
  }
  static void OnSent(uint32_t, const void*, size_t, int result, void* user) {
    if (result == 0) static_cast<Upload*>(user)->GiveNext();
  }
  static void OnDone(uint32_t, int code, const char*, nb_btree_t*, nb_buffer_t*, void* user) {
    auto* u = static_cast<Upload*>(user);
    u->status = code;
    u->done.set_value();
  }
};

void BM_ChunkedUpload16KiB(benchmark::State& state) {
  Peer& peer = GetPeer();
  if (peer.base_url.empty()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  // The client is driven on this loop's thread; the benchmark thread only posts a start task and
  // waits.
  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"bench", 0, 0});
  nb_http_client* client = nb_http_client_alloc();
  nb_http_client_init(client);
  const std::string url = peer.base_url + "client.bin";
  for (auto _ : state) {
    // A new Upload each iteration, since a promise can be fulfilled only once.
    Upload up;
    up.client = client;
    up.data = &peer.payload;
    // Lives on this thread's stack; it stays valid because the iteration waits on the future
    // before leaving scope.
    struct Start {
      Upload* up;
      const std::string* url;
    } start{&up, &url};
    nb_message_loop_post_task(
        loop,
        [](void* p) {
          auto* s = static_cast<Start*>(p);
          s->up->id = nb_http_client_request_chunked(s->up->client, NB_HTTP_PUT, s->url->c_str(),
                                                     nullptr, Upload::OnReady, nullptr,
                                                     Upload::OnDone, s->up);
          // Id 0 means no request started: fulfilling the promise keeps the wait from hanging, and
          // status 0 then fails the check below.
          if (s->up->id == 0) s->up->done.set_value();
        },
        &start, nullptr);
    up.done.get_future().wait();
    // PUT answers 201 when it creates the file and 204 when it replaces it, which happens from the
    // second iteration on.
    if (up.status != 201 && up.status != 204) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  nb_http_client_free(client);
  // The loop is told to quit before it is freed.
  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
}

void BM_CurlUpload(benchmark::State& state) {
  Peer& peer = GetPeer();
  if (peer.base_url.empty()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = peer.base_url + "curl.bin";
  for (auto _ : state) {
    // -f makes curl exit non-zero on an HTTP error status, which the check below treats as
    // failure.
    pid_t pid = Spawn({"curl", "-s", "-f", "-o", "/dev/null", "-T", peer.payload_file, url});
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Real time, because the work runs on the loop thread, in nginx and in curl, not on the benchmark
// thread whose CPU time would be near zero.
BENCHMARK(BM_ChunkedUpload16KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
