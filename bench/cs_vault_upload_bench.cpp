// Segment upload throughput: 64 MiB in 40 KB fragments through the chunked
// uploader (signed PUT, one fragment in flight) to the local object store
// over HTTPS, side by side with `curl -T` of the same bytes, signed the same
// way, to the same nginx. Both pass the cloud simulator's signature check
// once per upload. Reports bytes per second for both.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "cloud_storage/cs_vault_signature.h"
#include "cloud_storage/cs_vault_uploader.h"
#include "common/cloudsim_fixture.h"
#include "common/object_store_fixture.h"
#include "nb_message_loop.h"
#include "nb_util.h"

namespace {

// 64 MiB is 67,108,864 bytes; split into 40,960-byte fragments that is 1638 full fragments plus a
// final one of 16,384 bytes.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kFragment = 40u * 1024;

// One set of servers, one bucket and one payload shared by both benchmarks; a non-empty error
// makes each benchmark skip.
struct Peer {
  zr_test::TestCa ca;
  zr_test::Cloudsim sim;
  zr_test::ObjectStore store;
  zr_test::TempDir dir;
  cs_bucket_entry bucket{};
  std::string payload, payload_file, error;

  Peer() {
    if (!ca.create(&error) || !sim.start(ca, &error) || !store.start(ca, sim, &error, true)) return;
    setenv("ZR_IOT_CA_FILE", ca.ca_file().c_str(), 1);
    std::string cred;
    sim.control("POST", "/_test/storage/credential", R"({"product_id":"PBENCH","device_name":"cam","type":0})", &cred);
    // The credential JSON is wrapped in the shape of a down message so the SDK's own parser yields
    // the bucket; setup fails unless exactly one valid bucket comes out.
    std::string reply = R"({"clientToken":"t","params":{"data":[{"credentials":[)" + cred + "]}]}}";
    cs_down_message m;
    if (cs_down_message_parse(reply.data(), reply.size(), &m) != 0 || cs_down_message_buckets(&m, &bucket) != 1 ||
        !bucket.valid) {
      error = "no bucket: " + cred;
    }
    cs_down_message_free(&m);
    // The fixed seed gives the same payload bytes on every run.
    std::mt19937 rng(42);
    payload.resize(kTotal);
    for (auto& c : payload) c = static_cast<char>(rng());
    payload_file = dir.file("payload.bin");
    // curl -T reads the payload from this file, so both benchmarks send identical bytes.
    std::ofstream(payload_file, std::ios::binary).write(payload.data(), payload.size());
  }
};

// The function-local static builds the peer on first use only, so the servers start once for both
// benchmarks.
Peer& GetPeer() {
  static Peer peer;
  return peer;
}

struct Upload {
  cs_vault_chunked_uploader* u = nullptr;
  const std::string* data = nullptr;
  size_t given = 0;
  int code = 1;
  std::promise<void> done;

  // Called once when the uploader is ready and again after each successful send, so only one
  // fragment is ever in flight; once everything is given it finishes the upload instead.
  void GiveNext() {
    if (given == data->size()) {
      cs_vault_chunked_uploader_finish(u);
      return;
    }
    size_t n = std::min(kFragment, data->size() - given);
    // given advances only when the uploader accepts the fragment.
    if (cs_vault_chunked_uploader_send(u, data->data() + given, (uint32_t)n, OnSent) == 0) given += n;
  }
  static void OnReady(int, void* user) { static_cast<Upload*>(user)->GiveNext(); }
  static void OnSent(const void*, uint32_t, int status, void* user) {
    if (status == 0) static_cast<Upload*>(user)->GiveNext();
  }
  // The code is stored before the promise is fulfilled, so the waiting thread reads it after
  // wait() returns.
  static void OnDone(int code, const char*, void* user) {
    auto* up = static_cast<Upload*>(user);
    up->code = code;
    up->done.set_value();
  }
};

void BM_VaultChunkedUpload40KB(benchmark::State& state) {
  Peer& peer = GetPeer();
  if (!peer.error.empty()) {
    state.SkipWithError(peer.error.c_str());
    return;
  }
  // All uploader calls after alloc run as tasks on this loop's thread.
  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"bench", 0, 0});
  cs_vault_chunked_uploader* u = cs_vault_chunked_uploader_alloc();
  int n = 0;
  for (auto _ : state) {
    Upload up;
    up.u = u;
    up.data = &peer.payload;
    cs_upload_params p{};
    p.bucket = peer.bucket.info;
    // Each iteration writes a new object, named file_base_0.m4s, file_base_1.m4s and so on.
    std::snprintf(p.object_name, sizeof(p.object_name), "%s_%d.m4s", peer.bucket.info.file_base, n++);
    struct Start {
      Upload* up;
      cs_upload_params* p;
    } start{&up, &p};
    // up, p and start live on this thread's stack and stay valid because the thread blocks on done
    // below.
    nb_message_loop_post_task(
        loop,
        [](void* arg) {
          auto* s = static_cast<Start*>(arg);
          cs_vault_chunked_uploader_set_params(s->up->u, s->p);
          cs_vault_chunked_uploader_set_callback(s->up->u, Upload::OnReady, Upload::OnDone, s->up);
          // When start fails, done is fulfilled without OnDone, so code stays 1 and the iteration
          // reports failure.
          if (cs_vault_chunked_uploader_start(s->up->u) != 0) s->up->done.set_value();
        },
        &start, nullptr);
    up.done.get_future().wait();
    if (up.code != 0) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  // The unref is posted to the loop and waited for before the loop is quit and freed.
  struct Release {
    cs_vault_chunked_uploader* u;
    std::promise<void> done;
  } release{u, {}};
  nb_message_loop_post_task(
      loop,
      [](void* arg) {
        auto* r = static_cast<Release*>(arg);
        cs_vault_chunked_uploader_unref(r->u);
        r->done.set_value();
      },
      &release, nullptr);
  release.done.get_future().wait();
  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
}

void BM_CurlUpload(benchmark::State& state) {
  Peer& peer = GetPeer();
  if (!peer.error.empty()) {
    state.SkipWithError(peer.error.c_str());
    return;
  }
  const cs_bucket_info& b = peer.bucket.info;
  int n = 0;
  for (auto _ : state) {
    const std::string path = std::string(b.path_prefix) + "curl_" + std::to_string(n++) + ".m4s";
    cs_vault_headers headers = {{"content-type", "video/mpg"}, {"x-vault-security-token", b.security_token}};
    std::string auth;
    // The path is signed with the current time and the same two headers the uploader sends, so the
    // simulator checks both uploads the same way.
    cs_vault_authorization(b.secret_id, b.secret_key, (int64_t)nb_get_ntp_timestamp_s(), path, headers, &auth);
    // Headers from a file, so the credentials stay off the command line.
    const std::string header_file = peer.dir.file("headers.txt");
    std::ofstream(header_file) << "Content-Type: video/mpg\nx-vault-security-token: " << b.security_token
                               << "\nAuthorization: " << auth << "\n";
    const std::string url = std::string(b.endpoint) + path, header_arg = "@" + header_file;
    const char* argv[] = {"curl", "-s", "-f", "-o", "/dev/null", "--cacert", peer.ca.ca_file().c_str(), "-H",
                          header_arg.c_str(), "-T", peer.payload_file.c_str(), url.c_str(), nullptr};
    // With -f, curl exits non-zero on an HTTP error status, so a rejected upload stops the
    // benchmark.
    if (zr_test::run_command(argv) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Real time is measured because the work runs on other threads and processes; each benchmark runs
// for at least 3 s.
BENCHMARK(BM_VaultChunkedUpload40KB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
