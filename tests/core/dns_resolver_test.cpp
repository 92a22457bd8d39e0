// The resolver against the system's own resolver: "localhost", literal
// addresses and names under ".invalid" (answered locally, no network). A
// gate in front of getaddrinfo holds the worker inside a lookup, so that the
// queue bound, cancellation of a running lookup and shutdown are checked
// deterministically, and that uninit is shown not to wait for it.
#include "core/dns_resolver.h"

#include <dlfcn.h>
#include <netdb.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/getaddrinfo_gate.h"
#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "core/iot_logger.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

ZR_TEST_GATE_GETADDRINFO()

namespace {

using namespace std::chrono_literals;

// One answer (or release) as seen by the owner.
struct Outcome {
  uint32_t id = 0;
  int error = 1;
  std::string message;
  std::vector<uint32_t> addrs;
  bool on_loop = false;
  int callbacks = 0;
  int releases = 0;
};

class DnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nb_thread_params tp{"dns_test", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
    ASSERT_NE(loop_, nullptr);
    Run([] { ASSERT_TRUE(zr_test::start_sdk_log_capture()); });
    resolver_ = dns_resolver_alloc();
    ASSERT_NE(resolver_, nullptr);
    ASSERT_TRUE(dns_resolver_init(resolver_));
    ASSERT_TRUE(dns_resolver_init(resolver_));  // idempotent
  }

  void TearDown() override {
    zr_test::set_gate_open(true);
    dns_resolver_free(resolver_);
    Run([] { iot_logger_uninit(); });
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }

  // Runs fn on the loop thread and waits for it.
  void Run(std::function<void()> fn) {
    zr_test::run_on_loop_and_wait(loop_, std::move(fn));
  }

  // Requests a lookup from the loop thread; the outcome is filled in there.
  uint32_t Request(const std::vector<std::string>& hosts, Outcome* out, bool with_release = true) {
    uint32_t id = 0;
    Run([&] {
      nb_dlist_t* list = nb_dlist_alloc(HAL_Free);
      for (const auto& h : hosts) {
        char* copy = static_cast<char*>(HAL_Malloc(h.size() + 1));
        memcpy(copy, h.c_str(), h.size() + 1);
        nb_dlist_push_back(list, copy);
      }
      id = dns_resolver_request(resolver_, list, OnResult, out, with_release ? OnRelease : nullptr);
      nb_dlist_unref(list);
    });
    return id;
  }

  // Waits until the loop has run everything the worker posted so far.
  bool WaitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      bool ok = false;
      Run([&] { ok = done(); });
      if (ok) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  static void OnResult(uint32_t id, int error, const char* message, const uint32_t* addrs, uint32_t count,
                       void* user) {
    auto* o = static_cast<Outcome*>(user);
    o->id = id;
    o->error = error;
    o->message = message;
    o->addrs.assign(addrs, addrs + count);
    o->on_loop = nb_get_current_message_loop() != nullptr;
    ++o->callbacks;
  }
  static void OnRelease(void* user) { ++static_cast<Outcome*>(user)->releases; }

  nb_message_loop* loop_ = nullptr;
  dns_resolver* resolver_ = nullptr;
};

TEST_F(DnsResolverTest, AnswersComeBackOnTheLoopInHostOrder) {
  const uint32_t loopback = HAL_str2addr("127.0.0.1");
  struct Case {
    std::vector<std::string> hosts;
    int error;
    const char* message;
    bool has_loopback;
    size_t failed_lines;  // "resolve failed|host=..." lines logged
  } cases[] = {
      {{"localhost"}, 0, "ok", true, 0},
      {{"127.0.0.1"}, 0, "ok", true, 0},
      {{"", "nonexistent.invalid", "127.0.0.1", "localhost"}, 0, "ok", true, 1},
      {{"", ""}, -104, "invalid host", false, 0},
      {{"nonexistent.invalid", "also.nonexistent.invalid"}, -155, "dns resolve failed", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts.back());
    size_t before = zr_test::count_sdk_log_lines("resolve failed|host=");
    Outcome o;
    uint32_t id = Request(c.hosts, &o);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return o.releases > 0; }));
    EXPECT_EQ(o.callbacks, 1);
    EXPECT_EQ(o.releases, 1);
    EXPECT_EQ(o.id, id);
    EXPECT_TRUE(o.on_loop);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.message, c.message);
    EXPECT_LE(o.addrs.size(), static_cast<size_t>(DNS_RESOLVER_MAX_ADDRS));
    EXPECT_EQ(o.addrs.empty(), c.error != 0);
    bool found = false;
    for (uint32_t a : o.addrs) found |= a == loopback;
    EXPECT_EQ(found, c.has_loopback);
    EXPECT_EQ(zr_test::count_sdk_log_lines("resolve failed|host=") - before, c.failed_lines);
  }
  EXPECT_EQ(zr_test::count_sdk_log_lines("resolve failed|host=nonexistent.invalid"), 2u);
}

TEST_F(DnsResolverTest, RefusedRequestsReleaseAtOnce) {
  Outcome o;
  // No host list.
  Run([&] { EXPECT_EQ(dns_resolver_request(resolver_, nullptr, OnResult, &o, OnRelease), 0u); });
  EXPECT_EQ(o.releases, 1);
  // Not on a loop thread.
  dns_resolver* fresh = dns_resolver_alloc();
  ASSERT_TRUE(dns_resolver_init(fresh));
  nb_dlist_t* list = nb_dlist_alloc(nullptr);
  EXPECT_EQ(dns_resolver_request(fresh, list, OnResult, &o, OnRelease), 0u);
  EXPECT_EQ(o.releases, 2);
  EXPECT_EQ(zr_test::count_sdk_log_lines("dns request failed: current thread has no message loop"), 1u);
  dns_resolver_free(fresh);
  // Not initialised.
  dns_resolver* idle = dns_resolver_alloc();
  Run([&] { EXPECT_EQ(dns_resolver_request(idle, list, OnResult, &o, OnRelease), 0u); });
  EXPECT_EQ(o.releases, 3);
  dns_resolver_free(idle);
  nb_dlist_unref(list);
  EXPECT_EQ(o.callbacks, 0);
}

TEST_F(DnsResolverTest, SixteenOutstandingAndCancellation) {
  zr_test::set_gate_open(false);
  Outcome running;
  uint32_t running_id = Request({zr_test::kGatedHost}, &running);
  ASSERT_NE(running_id, 0u);
  ASSERT_TRUE(zr_test::wait_gate_waiting(1));

  // 15 more fill the bound of 16 outstanding; the 17th is refused at once.
  std::vector<Outcome> queued(16);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 15; ++i) {
    ids.push_back(Request({"127.0.0.1"}, &queued[i], /*with_release=*/i != 1));
    ASSERT_NE(ids.back(), 0u);
  }
  EXPECT_EQ(Request({"127.0.0.1"}, &queued[15]), 0u);
  EXPECT_EQ(queued[15].releases, 1);
  EXPECT_EQ(zr_test::count_sdk_log_lines("request queue full|max=16"), 1u);

  // Cancelling queued requests: with a release function nothing is
  // answered; without one the owner hears -4 "canceled".
  Run([&] {
    dns_resolver_cancel(resolver_, ids[0]);
    dns_resolver_cancel(resolver_, ids[1]);
    dns_resolver_cancel(resolver_, 0);
    dns_resolver_cancel(resolver_, 0xFFFFFFF0u);
  });
  EXPECT_EQ(queued[0].releases, 1);
  ASSERT_TRUE(WaitFor([&] { return queued[1].callbacks == 1; }));
  EXPECT_EQ(queued[1].error, -4);
  EXPECT_EQ(queued[1].message, "canceled");
  EXPECT_TRUE(queued[1].addrs.empty());

  // The running lookup is only marked; it ends without an answer (its
  // release on the loop) once the platform resolver returns.
  Run([&] { dns_resolver_cancel(resolver_, running_id); });
  zr_test::set_gate_open(true);
  ASSERT_TRUE(WaitFor([&] { return running.releases == 1; }));
  EXPECT_EQ(running.callbacks, 0);
  for (int i = 2; i < 15; ++i) {
    ASSERT_TRUE(WaitFor([&] { return queued[i].releases == 1; }));
    EXPECT_EQ(queued[i].callbacks, 1);
    EXPECT_EQ(queued[i].error, 0);
  }
  EXPECT_EQ(queued[0].callbacks, 0);
}

TEST_F(DnsResolverTest, UninitAbandonsALookupInProgress) {
  zr_test::set_gate_open(false);
  std::vector<Outcome> o(4);
  for (auto& x : o) ASSERT_NE(Request({zr_test::kGatedHost}, &x), 0u);
  ASSERT_TRUE(zr_test::wait_gate_waiting(1));
  // The platform resolver is still busy with the first request: uninit
  // must return without it, releasing every request and answering none.
  auto uninit = std::async(std::launch::async, [this] { dns_resolver_uninit(resolver_); });
  bool returned = uninit.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "uninit waited for the lookup in progress";
  if (!returned) zr_test::set_gate_open(true);
  uninit.wait();
  Run([] {});
  for (auto& x : o) {
    EXPECT_EQ(x.releases, 1);
    EXPECT_EQ(x.callbacks, 0);
  }
  // A stopped resolver refuses; started again, it answers at once while the
  // abandoned lookup is still held.
  Outcome late;
  EXPECT_EQ(Request({"127.0.0.1"}, &late), 0u);
  EXPECT_EQ(late.releases, 1);
  ASSERT_TRUE(dns_resolver_init(resolver_));
  ASSERT_NE(Request({"127.0.0.1"}, &late), 0u);
  ASSERT_TRUE(WaitFor([&] { return late.callbacks == 1; }));
  EXPECT_EQ(late.error, 0);
  // When the abandoned lookup returns, its request is dropped: no answer,
  // no second release.
  zr_test::set_gate_open(true);
  ASSERT_TRUE(zr_test::wait_gate_waiting(0));
  Run([] {});
  for (auto& x : o) {
    EXPECT_EQ(x.releases, 1);
    EXPECT_EQ(x.callbacks, 0);
  }
}

}  // namespace
