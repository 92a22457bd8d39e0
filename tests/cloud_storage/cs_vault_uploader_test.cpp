/*
 * Object storage uploads against the local object store: nginx storing what
 * arrives, every PUT checked first by the cloud simulator's signature
 * verifier with the issued bucket's secret, and the simulator's relay in
 * front for faults (forced statuses, a reset mid-body, slow reads).
 */
#include "cloud_storage/cs_vault_uploader.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cloud_storage/cs_vault_signature.h"
#include "common/object_store_fixture.h"
#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "nb_http_client.h"
#include "nb_message_loop.h"
#include "nb_util.h"

namespace {

using namespace std::chrono_literals;

// std::mt19937 is fully specified, so a seed always gives the same bytes, and expected objects can
// be rebuilt from the seed.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

/* What the uploader's callbacks reported, from the owner's loop. */
struct Events {
  // This mutex guards every field below: callbacks write through note() from the loop thread, and
  // the test thread reads through wait().
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> completions;
  std::vector<int> chunk_status;
  int ready = 0;
  uint32_t progress_done = 0, progress_total = 0;

  // Returns false once bound passes with pred still false, so an ASSERT_TRUE fails instead of
  // hanging; the default bound is 20 s.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds bound = 20s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, bound, [&] { return pred(*this); });
  }
  // Runs fn under the lock and wakes every waiter, so each pending wait() rechecks its predicate.
  void note(const std::function<void(Events&)>& fn) {
    std::lock_guard<std::mutex> g(mu);
    fn(*this);
    cv.notify_all();
  }
};

class CsVaultUploaderTest : public zr_test::CloudsimSuite {
 protected:
  // The object store is started once per suite, against the simulator the base has just started;
  // if the base recorded an error, the store is skipped and the error stays in setup_error_.
  static void SetUpTestSuite() {
    CloudsimSuite::SetUpTestSuite();
    if (!setup_error_.empty()) return;
    store_ = new zr_test::ObjectStore();
    std::string error;
    if (!store_->start(*ca_, *sim_, &error)) setup_error_ = "object store: " + error;
    // The test CA's file is exported before any test allocates an uploader.
    setenv("ZR_IOT_CA_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The store goes before the base tears down the simulator it was started against.
    delete store_;
    store_ = nullptr;
    CloudsimSuite::TearDownTestSuite();
  }

  void SetUp() override {
    CloudsimSuite::SetUp();
    // Stored objects, verdicts and recorded state from earlier tests are cleared, so each test
    // sees only its own.
    ASSERT_EQ(200, sim_->control("POST", "/_test/storage/reset"));
    loop_ = nb_message_loop_alloc(nb_thread_params{"cs_upload_test", 0, 0});
    ASSERT_NE(nullptr, loop_);
    // Log capture is started on the loop thread, where the uploader logs.
    run([] { ASSERT_TRUE(zr_test::start_sdk_log_capture()); });
  }
  void TearDown() override {
    // The fault is cleared first, so no later test inherits a forced status, reset or slow read.
    sim_->control("POST", "/_test/storage/fault", R"({"mode":"none"})");
    run([&] {
      cs_vault_chunked_uploader_unref(chunked_);
      cs_vault_file_uploader_unref(file_);
    });
    /* Late completions of released uploaders still run on the loop. */
    run([] {});
    // The logger is shut down on the loop after every loop task has run.
    run([] { iot_logger_uninit(); });
    // The offset is restored because RefusedUploadsReportTheServersStatus shifts it.
    nb_set_ntp_offset(NB_NTP_OFFSET_UNSET);
    if (loop_) {
      nb_message_loop_quit(loop_, nullptr, nullptr);
      nb_message_loop_free(loop_);
    }
  }

  // Runs fn on the loop thread and blocks until it returns, for at most 30 s.
  void run(std::function<void()> fn) { zr_test::run_on_loop_and_wait(loop_, std::move(fn), 30s); }

  /* A fresh bucket of type (0 media, 1 event pictures, 2 pictures) from the simulator. */
  static cs_bucket_entry bucket(int type) {
    std::string cred;
    // The simulator issues a credential for the given type; it is wrapped in a down message shaped
    // like the service's reply and parsed by the SDK's own parser, which must yield exactly one
    // valid bucket.
    EXPECT_EQ(200, sim_->control("POST", "/_test/storage/credential",
                                 R"({"product_id":"PTEST01","device_name":"cam01","type":)" + std::to_string(type) + "}",
                                 &cred));
    std::string reply = R"({"clientToken":"t","params":{"data":[{"credentials":[)" + cred + "]}]}}";
    cs_down_message m;
    cs_bucket_entry e{};
    EXPECT_EQ(0, cs_down_message_parse(reply.data(), reply.size(), &m));
    EXPECT_EQ(1, cs_down_message_buckets(&m, &e));
    cs_down_message_free(&m);
    EXPECT_EQ(1, e.valid) << reply;
    return e;
  }

  static cs_upload_params params(const cs_bucket_entry& b, const std::string& name, const std::string* body = nullptr) {
    cs_upload_params p{};
    p.bucket = b.info;
    // snprintf truncates to each field's size, so an overlong name is cut rather than overflowing.
    std::snprintf(p.object_name, sizeof(p.object_name), "%s", name.c_str());
    std::snprintf(p.product_id, sizeof(p.product_id), "PTEST01");
    std::snprintf(p.device_name, sizeof(p.device_name), "cam01");
    p.channel_id = 0;
    // p.data points into *body, so body must stay alive while the upload uses it; without body,
    // data stays null and data_size stays 0.
    if (body) {
      p.data = reinterpret_cast<const uint8_t*>(body->data());
      p.data_size = body->size();
    }
    return p;
  }

  /* Opens a chunked upload of name into b and waits until it is ready. */
  void open_chunked(const cs_bucket_entry& b, const std::string& name) {
    // The uploader is allocated once and reused by later calls; params, callbacks and start go in
    // that order, and readiness arrives later through on_ready.
    run([&] {
      if (!chunked_) chunked_ = cs_vault_chunked_uploader_alloc();
      cs_upload_params p = params(b, name);
      ASSERT_EQ(0, cs_vault_chunked_uploader_set_params(chunked_, &p));
      cs_vault_chunked_uploader_set_callback(chunked_, on_ready, on_complete, &events_);
      ASSERT_EQ(0, cs_vault_chunked_uploader_start(chunked_));
    });
  }

  // The code is ignored; each ready call bumps the count, so later opens wait for 2, then 3.
  static void on_ready(int code, void* user) { static_cast<Events*>(user)->note([](Events& e) { ++e.ready; }); }
  static void on_complete(int code, const char* message, void* user) {
    // The message is copied into text before note() runs, and a null message is recorded as
    // "(null)".
    std::string text = message ? message : "(null)";
    static_cast<Events*>(user)->note([&](Events& e) { e.completions.emplace_back(code, text); });
  }
  static void on_progress(uint32_t done, uint32_t total, void* user) {
    static_cast<Events*>(user)->note([&](Events& e) {
      e.progress_done = done;
      e.progress_total = total;
    });
  }

  /* Streams the pieces one after another from the chunk callbacks, then
   * finishes. */
  struct Stream {
    CsVaultUploaderTest* test;
    std::vector<std::string> pieces;
    size_t next = 0;
    // The callback receives the Events as user, not the Stream, so the stream is reached through
    // current. Only status 0 sends the next piece, so a failed chunk stops the stream.
    static void sent(const void*, uint32_t, int status, void* user) {
      auto* events = static_cast<Events*>(user);
      events->note([&](Events& e) { e.chunk_status.push_back(status); });
      if (status == 0) current->give();
    }
    void give() {
      // After the last piece the upload is finished instead of sent again.
      if (next == pieces.size()) {
        EXPECT_EQ(0, cs_vault_chunked_uploader_finish(test->chunked_));
        return;
      }
      const std::string& piece = pieces[next++];
      EXPECT_EQ(0, cs_vault_chunked_uploader_send(test->chunked_, piece.data(), (uint32_t)piece.size(), sent));
    }
    // It must be set before the first give(), or sent() dereferences null.
    static inline Stream* current = nullptr;
  };

  static inline zr_test::ObjectStore* store_ = nullptr;
  nb_message_loop* loop_ = nullptr;
  cs_vault_chunked_uploader* chunked_ = nullptr;
  cs_vault_file_uploader* file_ = nullptr;
  Events events_;
};

TEST_F(CsVaultUploaderTest, FiftyFragmentsAreStoredByteExact) {
  cs_bucket_entry b = bucket(0);
  const std::string name = std::string(b.info.file_base) + "_1700000000.m4s";
  Stream stream{this, {}};
  std::string all;
  for (int i = 0; i < 50; ++i) {
    // The sizes run 1 + (i * 7919) % 40960; for example, i = 6 gives 1 + 47514 % 40960 = 6555
    // bytes.
    stream.pieces.push_back(random_bytes(1 + (size_t)(i * 7919) % 40960, (unsigned)i));
    all += stream.pieces.back();
  }
  Stream::current = &stream;
  open_chunked(b, name);
  ASSERT_TRUE(events_.wait([](Events& e) { return e.ready == 1; }));
  run([&] {
    /* Running: a second start is refused and leaves the upload alone. */
    EXPECT_EQ(-3, cs_vault_chunked_uploader_start(chunked_));
    // This sends the first piece; every later piece comes from Stream::sent.
    stream.give();
    /* One piece at a time. */
    EXPECT_EQ(-101, cs_vault_chunked_uploader_send(chunked_, all.data(), 1, Stream::sent));
  });
  ASSERT_TRUE(events_.wait([](Events& e) { return !e.completions.empty(); }));
  EXPECT_EQ(0, events_.completions[0].first) << events_.completions[0].second;
  EXPECT_EQ("OK", events_.completions[0].second);
  // Each of the 50 sends reported 0, in order, and the stored object is their exact concatenation.
  EXPECT_EQ(std::vector<int>(50, 0), events_.chunk_status);
  EXPECT_EQ(all, store_->object(std::string(b.info.path_prefix) + name));
  // Exactly one log line comes from the refused second start.
  EXPECT_EQ(1u, zr_test::count_sdk_log_lines("chunked already running"));

  /* The uploader is reused for the next segment. */
  events_.completions.clear();
  events_.chunk_status.clear();
  stream.pieces = {"second"};
  stream.next = 0;
  open_chunked(b, std::string(b.info.file_base) + "_1700000012.m4s");
  ASSERT_TRUE(events_.wait([](Events& e) { return e.ready == 2; }));
  run([&] { stream.give(); });
  ASSERT_TRUE(events_.wait([](Events& e) { return !e.completions.empty(); }));
  EXPECT_EQ(0, events_.completions[0].first);
  EXPECT_EQ("second", store_->object(std::string(b.info.path_prefix) + b.info.file_base + "_1700000012.m4s"));
}

TEST_F(CsVaultUploaderTest, FileUploadCarriesTheSignedTag) {
  // The simulator is told to issue a tag, which the uploader must send and sign.
  ASSERT_EQ(200, sim_->control("POST", "/_test/storage", R"({"thumbnail_expire_tag":{"key":"k","value":"v 1"}})"));
  cs_bucket_entry b = bucket(1);
  const std::string body = random_bytes(100000, 7);
  run([&] {
    file_ = cs_vault_file_uploader_alloc();
    cs_upload_params p = params(b, "1700000000123.jpg", &body);
    ASSERT_EQ(0, cs_vault_file_uploader_set_params(file_, &p));
    cs_vault_file_uploader_set_callback(file_, on_progress, on_complete, &events_);
    ASSERT_EQ(0, cs_vault_file_uploader_start(file_));
    // A start while running returns -3, as with the chunked uploader.
    EXPECT_EQ(-3, cs_vault_file_uploader_start(file_));
  });
  ASSERT_TRUE(events_.wait([](Events& e) { return !e.completions.empty(); }));
  EXPECT_EQ(0, events_.completions[0].first) << events_.completions[0].second;
  EXPECT_EQ(body, store_->object(std::string(b.info.path_prefix) + "1700000000123.jpg"));
  // The last progress report has done equal to total, the whole 100000 bytes.
  EXPECT_EQ(body.size(), events_.progress_total);
  EXPECT_EQ(body.size(), events_.progress_done);
  /* The verifier checked the tag as a signed header. */
  std::string state;
  sim_->control("GET", "/_test/storage", "", &state);
  // The verifier's record lists the signed headers sorted, with the tag among them.
  EXPECT_NE(std::string::npos, state.find(R"("signed": ["content-type", "x-vault-security-token", "x-vault-tagging"])"))
      << state;

  /* Empty names and bodies are refused before anything is sent. */
  run([&] {
    cs_upload_params p = params(b, "");
    cs_vault_file_uploader* empty = cs_vault_file_uploader_alloc();
    EXPECT_EQ(0, cs_vault_file_uploader_set_params(empty, &p));
    cs_vault_file_uploader_set_callback(empty, nullptr, on_complete, &events_);
    // An empty object name is refused with -104.
    EXPECT_EQ(-104, cs_vault_file_uploader_start(empty));
    p = params(b, "x.jpg");
    EXPECT_EQ(0, cs_vault_file_uploader_set_params(empty, &p));
    // A name with no body (data null, size 0) is refused with the same -104.
    EXPECT_EQ(-104, cs_vault_file_uploader_start(empty));
    cs_vault_file_uploader_unref(empty);
  });
}

TEST_F(CsVaultUploaderTest, RefusedUploadsReportTheServersStatus) {
  /* Each row: what goes wrong, and the completion it must give. The secret
   * key never reaches a log line, whatever happens. */
  struct Case {
    const char* what;
    int code;
    const char* message;
    const char* verdict; /* the verifier's reason */
  } cases[] = {{"wrong secret key", -1, "403", "signature"},
               {"expired key time", -1, "403", "key time expired"},
               {"forced 403", -1, "403", "forced"},
               {"forced 500", -1, "500", "forced"}};
  const std::string body = "jpeg bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cs_bucket_entry b = bucket(2);
    const std::string secret = b.info.secret_key;
    std::string what = c.what;
    // Flipping the low bit of the first byte keeps the secret id valid but makes the signature
    // mismatch.
    if (what == "wrong secret key") b.info.secret_key[0] ^= 1;
    // This moves the device's server time back by 7200000 ms, two hours, so the key time the
    // uploader signs has already ended when the verifier checks it.
    if (what == "expired key time") nb_set_ntp_offset((int64_t)nb_get_timestamp_ms() - 7200000 - (int64_t)nb_tick_count());
    if (what == "forced 403") sim_->control("POST", "/_test/storage/fault", R"({"mode":"status","status":403})");
    if (what == "forced 500") sim_->control("POST", "/_test/storage/fault", R"({"mode":"status","status":500})");
    // Clearing per row makes completions[0] this row's result.
    events_.completions.clear();
    run([&] {
      // One file uploader is reused for every row, so set_params and start follow a finished
      // upload.
      if (!file_) file_ = cs_vault_file_uploader_alloc();
      cs_upload_params p = params(b, "refused.jpg", &body);
      ASSERT_EQ(0, cs_vault_file_uploader_set_params(file_, &p));
      cs_vault_file_uploader_set_callback(file_, nullptr, on_complete, &events_);
      ASSERT_EQ(0, cs_vault_file_uploader_start(file_));
    });
    ASSERT_TRUE(events_.wait([](Events& e) { return !e.completions.empty(); }));
    EXPECT_EQ(c.code, events_.completions[0].first);
    EXPECT_EQ(c.message, events_.completions[0].second);
    // A refusal of any kind leaves no object in the store.
    EXPECT_FALSE(store_->has_object(std::string(b.info.path_prefix) + "refused.jpg"));
    std::string state;
    sim_->control("GET", "/_test/storage", "", &state);
    // The simulator's state accumulates across rows and is only reset in SetUp, so rfind finds
    // this row's verdict, the latest one.
    EXPECT_NE(std::string::npos, state.rfind(std::string("\"reason\": \"") + c.verdict + "\"")) << state;
    // Neither the secret key nor the security token appears in any captured log line.
    EXPECT_EQ(0u, zr_test::count_sdk_log_lines(secret));
    EXPECT_EQ(0u, zr_test::count_sdk_log_lines(b.info.security_token));
    // The clock and the fault are restored after each row, so the next row starts clean.
    nb_set_ntp_offset(NB_NTP_OFFSET_UNSET);
    sim_->control("POST", "/_test/storage/fault", R"({"mode":"none"})");
  }
}

TEST_F(CsVaultUploaderTest, VerifierRefusesATamperedSignedHeader) {
  /* A request signed for one content type and sent with another: built by
   * hand, since the uploader never does this. */
  cs_bucket_entry b = bucket(2);
  const std::string path = std::string(b.info.path_prefix) + "tampered.jpg";
  cs_vault_headers signed_headers = {{"content-type", "image/jpeg"},
                                     {"x-vault-security-token", b.info.security_token}};
  std::string auth;
  // The signature uses the current time in seconds, so its key time is valid now.
  ASSERT_EQ(0, cs_vault_authorization(b.info.secret_id, b.info.secret_key, (int64_t)nb_get_timestamp_ms() / 1000, path,
                                      signed_headers, &auth));
  // Only the content type that was signed, image/jpeg, is stored (201); image/png breaks the
  // signature (403).
  for (const char* content_type : {"image/png", "image/jpeg"}) {
    SCOPED_TRACE(content_type);
    std::mutex mu;
    std::condition_variable cv;
    // Zero means no reply yet; the response callback stores the real HTTP code.
    int status = 0;
    nb_http_client* http = nb_http_client_alloc();
    ASSERT_TRUE(nb_http_client_init(http));
    run([&] {
      // Header names are ordered by strcmp.
      nb_btree_t* headers = nb_btree_new(
          [](const void* a, const void* b) { return std::strcmp((const char*)a, (const char*)b); }, nullptr, nullptr);
      nb_btree_insert(headers, (void*)"Content-Type", (void*)content_type);
      nb_btree_insert(headers, (void*)"x-vault-security-token", b.info.security_token);
      nb_btree_insert(headers, (void*)"Authorization", (void*)auth.c_str());
      nb_buffer_t* body = nb_buffer_alloc(4);
      nb_buffer_append(body, "data", 4);
      struct Ctx {
        std::mutex* mu;
        std::condition_variable* cv;
        int* status;
      };
      // One Ctx is made per request; the last callback given to the request deletes it.
      auto* ctx = new Ctx{&mu, &cv, &status};
      // A nonzero return is the request's id, meaning the request was accepted.
      ASSERT_NE(0u, nb_http_client_request(
                        http, NB_HTTP_PUT, (std::string(b.info.endpoint) + path).c_str(), headers, body, nullptr,
                        nullptr,
                        [](uint32_t, int code, const char*, nb_btree_t*, nb_buffer_t*, void* user) {
                          auto* c = static_cast<Ctx*>(user);
                          std::lock_guard<std::mutex> g(*c->mu);
                          *c->status = code;
                          c->cv->notify_all();
                        },
                        ctx, [](void* user) { delete static_cast<Ctx*>(user); }));
      nb_btree_free(headers);
    });
    std::unique_lock<std::mutex> l(mu);
    // The test waits up to 20 s for the reply to set status.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return status != 0; }));
    l.unlock();
    EXPECT_EQ(std::string(content_type) == "image/jpeg" ? 201 : 403, status);
    nb_http_client_free(http);
  }
}

TEST_F(CsVaultUploaderTest, ResetMidBodyPassesTheTransportError) {
  // The relay resets the connection after 40000 bytes, well inside the first 300000-byte piece.
  ASSERT_EQ(200, sim_->control("POST", "/_test/storage/fault", R"({"mode":"reset","after_bytes":40000})"));
  cs_bucket_entry b = bucket(0);
  Stream stream{this, {random_bytes(300000, 1), random_bytes(300000, 2)}};
  Stream::current = &stream;
  open_chunked(b, std::string(b.info.file_base) + "_1.m4s");
  ASSERT_TRUE(events_.wait([](Events& e) { return e.ready == 1; }));
  run([&] { stream.give(); });
  ASSERT_TRUE(events_.wait([](Events& e) { return !e.completions.empty(); }));
  // The code is below -1 and the message is not the generic "upload failed", so the transport's
  // own error reaches the completion, and the piece in flight reports a negative status.
  EXPECT_LT(events_.completions[0].first, -1) << events_.completions[0].second;
  EXPECT_NE("upload failed", events_.completions[0].second);
  ASSERT_FALSE(events_.chunk_status.empty());
  EXPECT_LT(events_.chunk_status.back(), 0);
}

TEST_F(CsVaultUploaderTest, CancelEndsOnceAndLateCallbacksOfTheOldRequestAreDropped) {
  /* A slow reader keeps a large piece in flight. */
  ASSERT_EQ(200, sim_->control("POST", "/_test/storage/fault", R"({"mode":"slow","bytes_per_s":65536})"));
  cs_bucket_entry b = bucket(0);
  const std::string big = random_bytes(16 << 20, 3);
  Stream stream{this, {big}};
  Stream::current = &stream;
  open_chunked(b, std::string(b.info.file_base) + "_2.m4s");
  ASSERT_TRUE(events_.wait([](Events& e) { return e.ready == 1; }));
  run([&] {
    stream.give();
    cs_vault_chunked_uploader_cancel(chunked_);
    // After a cancel, send is refused with -3.
    EXPECT_EQ(-3, cs_vault_chunked_uploader_send(chunked_, big.data(), 1, Stream::sent));
  });
  ASSERT_TRUE(events_.wait([](Events& e) { return !e.completions.empty(); }));
  // This empty task drains whatever is queued on the loop, so a second completion would show up in
  // the counts below.
  run([] {});
  EXPECT_EQ(1u, events_.completions.size());
  EXPECT_EQ(-4, events_.completions[0].first);
  EXPECT_EQ("upload canceled", events_.completions[0].second);
  // The canceled piece's chunk callback is never delivered to the caller.
  EXPECT_TRUE(events_.chunk_status.empty());

  /* The piece in flight comes back after the cancel: logged, not delivered. */
  EXPECT_EQ(1u, zr_test::count_sdk_log_lines("late chunk cb|cb_req:"));

  /* Cancelled and started again at once: what the old request still sends
   * back is logged and dropped; the new upload is untouched. */
  events_.completions.clear();
  // The same Stream and uploader are reused; ready is at 1, so this open waits for 2.
  stream.pieces = {big};
  stream.next = 0;
  open_chunked(b, std::string(b.info.file_base) + "_3.m4s");
  ASSERT_TRUE(events_.wait([](Events& e) { return e.ready == 2; }));
  run([&] {
    stream.give();
    // Cancel, new params and start run in one loop task, so the old request's reply can only
    // arrive after the new upload has begun.
    cs_vault_chunked_uploader_cancel(chunked_);
    stream.pieces = {"restarted"};
    stream.next = 0;
    cs_upload_params p = params(b, std::string(b.info.file_base) + "_4.m4s");
    ASSERT_EQ(0, cs_vault_chunked_uploader_set_params(chunked_, &p));
    ASSERT_EQ(0, cs_vault_chunked_uploader_start(chunked_));
  });
  // The restarted upload needs its own ready, the third in this test.
  ASSERT_TRUE(events_.wait([](Events& e) { return e.ready == 3; }));
  run([&] { stream.give(); });
  ASSERT_TRUE(events_.wait([](Events& e) { return !e.completions.empty(); }));
  EXPECT_EQ(1u, events_.completions.size());
  EXPECT_EQ(0, events_.completions[0].first) << events_.completions[0].second;
  // Only the restarted piece's status reaches the stream.
  EXPECT_EQ(std::vector<int>({0}), events_.chunk_status);
  // There are two late callbacks over the whole test, one for each canceled request.
  EXPECT_EQ(2u, zr_test::count_sdk_log_lines("late chunk cb|cb_req:"));
  EXPECT_EQ("restarted", store_->object(std::string(b.info.path_prefix) + b.info.file_base + "_4.m4s"));
}

}  // namespace
