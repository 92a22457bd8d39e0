// Threads: start, cooperative stop, reference counting across the running
// thread, and refusing to wait for itself. Also runs under ThreadSanitizer.

#include "nb_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nb_log.h"
#include "nb_variant.h"

namespace {

// Collects the lines of the base log core.
std::mutex g_lines_lock;
std::vector<std::string> g_lines;

void collect(int level, const char* file, const char* function, int line, const char* text) {
  std::lock_guard<std::mutex> guard(g_lines_lock);
  g_lines.emplace_back(text);
}

bool logged(const std::string& needle) {
  std::lock_guard<std::mutex> guard(g_lines_lock);
  for (const auto& l : g_lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

class NbThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nb_variant* options = nb_variant_dict_new();
    vdict_set_str(options, "log_path", "nb_thread_test_logs/");
    vdict_set_int32(options, "log_level", NB_LOG_LEVEL_ALL);
    ASSERT_EQ(nb_log_setup(options), 0);
    nb_variant_unref(options);
    nb_set_log_callback(collect);
  }
  static void TearDownTestSuite() { nb_log_cleanup(); }
};

struct Probe {
  std::atomic<int> runs{0};
  std::atomic<hal_thread_t> handle{0};
  std::atomic<int> self_stop{0};
  std::string name_seen;
};

int poll_until_quit(nb_thread* thread, void* user) {
  auto* probe = static_cast<Probe*>(user);
  probe->runs++;
  probe->handle = nb_thread_id();
  probe->name_seen = nb_thread_get_name(thread);
  probe->self_stop = nb_thread_stop(thread);
  while (!nb_thread_is_quit(thread)) std::this_thread::yield();
  return 0;
}

TEST_F(NbThreadTest, StartRunsOnceAndStopWaitsForTheEntry) {
  Probe probe;
  nb_thread* t = nb_thread_alloc(nb_thread_params{"worker", 0, 0}, &probe);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(nb_thread_get_name(t), "worker");
  EXPECT_EQ(nb_thread_stop(t), -1) << "never started";

  ASSERT_EQ(nb_thread_start(t, poll_until_quit), 0);
  EXPECT_EQ(nb_thread_start(t, poll_until_quit), 0) << "already started";
  EXPECT_EQ(nb_thread_stop(t), 0);
  // The entry has returned: its writes are visible and it ran once, on a
  // thread of its own that could not wait for itself.
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.name_seen, "worker");
  EXPECT_EQ(probe.self_stop.load(), -1);
  EXPECT_TRUE(logged("thread:worker|do not wait for itself"));
  EXPECT_NE(probe.handle.load(), nb_thread_id());
  EXPECT_EQ(nb_thread_handle(t), probe.handle.load());
  EXPECT_TRUE(nb_thread_is_quit(t));
  // A second stop after the end returns at once.
  EXPECT_EQ(nb_thread_stop(t), 0);
  nb_thread_unref(t);
}

int wait_for_release(nb_thread* thread, void* user) {
  auto* gate = static_cast<std::atomic<bool>*>(user);
  while (!*gate) std::this_thread::yield();
  // The caller dropped its reference long ago; the record must still be ours.
  return nb_thread_get_name(thread)[0] == 'd' ? 0 : 1;
}

TEST_F(NbThreadTest, RunningThreadKeepsTheRecordAlive) {
  static std::atomic<bool> gate{false};  // outlives the test: the thread may still read it
  nb_thread* t = nb_thread_alloc(nb_thread_params{"detached", 0, 0}, &gate);
  ASSERT_EQ(nb_thread_start(t, wait_for_release), 0);
  nb_thread* extra = nb_thread_ref(t);
  EXPECT_EQ(extra, t);
  nb_thread_unref(extra);
  nb_thread_unref(t);  // the running thread still holds one reference
  gate = true;         // the sanitizers report a use after free if it did not
}

TEST_F(NbThreadTest, SeveralStoppersAllReturn) {
  Probe probe;
  nb_thread* t = nb_thread_alloc(nb_thread_params{"shared", 0, 0}, &probe);
  ASSERT_EQ(nb_thread_start(t, poll_until_quit), 0);
  std::vector<std::thread> stoppers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { ok += nb_thread_stop(t) == 0; });
  for (auto& s : stoppers) s.join();
  EXPECT_EQ(ok.load(), 3);
  nb_thread_unref(t);
}

TEST_F(NbThreadTest, InvalidArguments) {
  EXPECT_EQ(nb_thread_alloc(nb_thread_params{nullptr, 0, 0}, nullptr), nullptr);
  EXPECT_STREQ(nb_thread_get_name(nullptr), "");
  EXPECT_FALSE(nb_thread_is_quit(nullptr));
  EXPECT_EQ(nb_thread_start(nullptr, poll_until_quit), -1);
  EXPECT_EQ(nb_thread_stop(nullptr), -1);
  EXPECT_EQ(nb_thread_ref(nullptr), nullptr);
  nb_thread_unref(nullptr);
  nb_thread_set_quit(nullptr);

  nb_thread* t = nb_thread_alloc(nb_thread_params{"idle", 0, 0}, nullptr);
  EXPECT_EQ(nb_thread_start(t, nullptr), -1);
  nb_thread_set_quit(t);
  EXPECT_TRUE(nb_thread_is_quit(t));
  nb_thread_unref(t);
}

}  // namespace
