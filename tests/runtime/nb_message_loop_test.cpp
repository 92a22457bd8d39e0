// Message loop: ordering of immediate and delayed tasks, the shared queue
// bound, batches, quitting, cancelling, timers in virtual time and task ids.
// The wall clock seen by the process can be shifted (clock_gettime is
// interposed below) to model a time correction. Also runs under
// ThreadSanitizer.

#include "nb_message_loop.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/nb_log_capture.h"
#include "common/run_on_loop.h"
#include "common/signal.h"
#include "nb_log.h"
#include "nb_variant.h"
#include "runtime/nb_message_loop_internal.h"

// Shift of CLOCK_REALTIME in milliseconds; 0 leaves every clock untouched.
// A wait that read the wall clock before a correction set it back by D now
// ends D late; reading it D ahead models exactly that.
static std::atomic<int64_t> g_wall_shift_ms{0};

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = static_cast<int>(syscall(SYS_clock_gettime, id, ts));
  int64_t shift = g_wall_shift_ms.load();
  if (rc == 0 && id == CLOCK_REALTIME && shift != 0) {
    int64_t ns = static_cast<int64_t>(ts->tv_nsec) + (shift % 1000) * 1000000;
    ts->tv_sec += static_cast<time_t>(shift / 1000 + ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
  }
  return rc;
}

namespace {

// ---- waiting with a bound ----

using zr_test::Signal;

using Fn = std::function<void()>;
using zr_test::free_closure;
using zr_test::run_closure;
uint32_t post(nb_message_loop* loop, Fn fn) { return nb_message_loop_post_task(loop, run_closure, new Fn(std::move(fn)), free_closure); }
uint32_t post_delayed(nb_message_loop* loop, int64_t ms, Fn fn) {
  return nb_message_loop_post_delayed_task(loop, run_closure, new Fn(std::move(fn)), free_closure, ms);
}

// Runs fn on the loop and waits for it.
void run_on(nb_message_loop* loop, Fn fn) {
  Signal done;
  ASSERT_NE(post(loop, [&] {
              fn();
              done.Raise();
            }),
            0u);
  ASSERT_TRUE(done.Wait());
}

// Holds the loop thread inside one task until opened, so that tasks can be
// queued behind it and taken together in the next cycle.
class Gate {
 public:
  explicit Gate(nb_message_loop* loop) {
    post(loop, [this] {
      entered_.Raise();
      {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [&] { return open_; });
      }
      left_.Raise();
    });
    EXPECT_TRUE(entered_.Wait());
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    cv_.notify_all();
  }
  // The loop thread must be out of the wait before the lock goes away.
  ~Gate() {
    Open();
    EXPECT_TRUE(left_.Wait());
  }

 private:
  Signal entered_;
  Signal left_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts free_fn calls on plain user data.
std::atomic<int> g_freed{0};
void count_free(void* p) { g_freed++; }
void noop(void* p) {}
int g_token;  // a non-null user_data

class LoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nb_variant* options = nb_variant_dict_new();
    vdict_set_str(options, "log_path", "nb_message_loop_test_logs/");
    vdict_set_int32(options, "log_level", NB_LOG_LEVEL_ALL);
    ASSERT_EQ(nb_log_setup(options), 0);
    nb_variant_unref(options);
    nb_set_log_callback(zr_test::capture_nb_log);
  }
  static void TearDownTestSuite() { nb_log_cleanup(); }

  void SetUp() override {
    loop_ = nb_message_loop_alloc(nb_thread_params{"test", 0, 0});
    ASSERT_NE(loop_, nullptr);
    g_freed = 0;
  }
  void TearDown() override {
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }

  // Records the order in which tasks run.
  void Record(int v) {
    std::lock_guard<std::mutex> guard(order_lock_);
    order_.push_back(v);
  }
  std::vector<int> Order() {
    std::lock_guard<std::mutex> guard(order_lock_);
    return order_;
  }

  nb_message_loop* loop_ = nullptr;
  std::mutex order_lock_;
  std::vector<int> order_;
};

TEST_F(LoopTest, TasksRunInPostingOrderOnTheLoopThreadAndAreFreedAfterwards) {
  const hal_thread_t loop_thread = nb_message_loop_thread_id(loop_);
  EXPECT_NE(loop_thread, nb_thread_id());
  std::atomic<int> wrong_thread{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    uint32_t id = post(loop_, [&, i] {
      wrong_thread += nb_thread_id() != loop_thread || nb_get_current_message_loop() != loop_;
      Record(i);
      ran++;
    });
    ASSERT_NE(id, 0u);
  }
  run_on(loop_, [] {});
  EXPECT_EQ(wrong_thread.load(), 0);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(Order(), expected);
  EXPECT_STREQ(nb_message_loop_get_name(loop_), "test");
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:test started"), 1);
}

TEST_F(LoopTest, APostFromTheLoopThreadNeverRunsInsideTheCall) {
  run_on(loop_, [&] {
    bool ran = false;
    post(loop_, [&ran] { ran = true; });
    EXPECT_FALSE(ran);
  });
}

TEST_F(LoopTest, QueueBoundIsSharedByImmediateAndDelayedTasks) {
  Gate gate(loop_);  // the gate's own task is running, not queued
  for (int i = 0; i < 500; ++i) ASSERT_NE(nb_message_loop_post_delayed_task(loop_, noop, &g_token, count_free, 60000), 0u);
  for (int i = 0; i < 499; ++i) ASSERT_NE(nb_message_loop_post_task(loop_, noop, &g_token, count_free), 0u);
  EXPECT_NE(nb_message_loop_post_task(loop_, noop, &g_token, count_free), 0u) << "999 queued accept one more";
  EXPECT_EQ(nb_message_loop_total_task_count(loop_), 1000u);
  EXPECT_EQ(nb_message_loop_delayed_task_count(loop_), 500u);

  EXPECT_EQ(nb_message_loop_post_task(loop_, noop, &g_token, count_free), 0u);
  EXPECT_EQ(nb_message_loop_post_delayed_task(loop_, noop, &g_token, count_free, 1), 0u);
  EXPECT_EQ(g_freed.load(), 2) << "dropped tasks are disposed of on the posting thread";
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:test|task queue full|drop task from :0"), 1);
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:test|task queue full|drop delayed task from :0"), 1);

  // Results of accepted work pass the bound, and run.
  Signal result_ran;
  EXPECT_NE(nb_message_loop_post_result_task(
                loop_, [](void* p) { static_cast<Signal*>(p)->Raise(); }, &result_ran, nullptr),
            0u);
  EXPECT_EQ(nb_message_loop_total_task_count(loop_), 1001u);
  gate.Open();
  EXPECT_TRUE(result_ran.Wait());
}

TEST_F(LoopTest, DueDelayedTasksRunFirstEarliestDeadlineFirstAndNewestFirstOnEqualDeadlines) {
  // Two posts only share a deadline when they fall into the same monotonic
  // millisecond; retry until they do.
  for (int attempt = 0; attempt < 100; ++attempt) {
    order_.clear();
    {
      Gate gate(loop_);
      post(loop_, [&] { Record(0); });  // immediate
      const uint64_t before = HAL_GetTicksTimeMs();
      post_delayed(loop_, 50, [&] { Record(1); });
      post_delayed(loop_, 50, [&] { Record(2); });
      const bool same_ms = HAL_GetTicksTimeMs() == before;
      post_delayed(loop_, 10, [&] { Record(3); });
      post_delayed(loop_, 30000, [&] { Record(4); });  // not due
      HAL_TestAdvanceTicksMs(1000);
      gate.Open();
      run_on(loop_, [] {});
      if (!same_ms) {
        // Take the not-yet-due task out before retrying.
        HAL_TestAdvanceTicksMs(60000);
        run_on(loop_, [] {});
        continue;
      }
    }
    EXPECT_EQ(Order(), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(nb_message_loop_delayed_task_count(loop_), 1u);
    return;
  }
  FAIL() << "never managed two posts within one millisecond";
}

TEST_F(LoopTest, FortyQueuedTasksRunAsBatchesOf32Then8) {
  std::vector<uint32_t> left_when_run;
  Signal last_ran;
  {
    Gate gate(loop_);
    for (int i = 0; i < 40; ++i) {
      post(loop_, [&, i] {
        Record(i);
        left_when_run.push_back(nb_message_loop_total_task_count(loop_));
        if (i == 39) last_ran.Raise();
      });
    }
  }
  ASSERT_TRUE(last_ran.Wait());
  ASSERT_EQ(left_when_run.size(), 40u);
  // The first cycle takes 32 and leaves 8 queued; the second takes the rest.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(left_when_run[i], 8u) << i;
  for (int i = 32; i < 40; ++i) EXPECT_EQ(left_when_run[i], 0u) << i;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Order()[i], i);
}

TEST_F(LoopTest, CancelRemovesQueuedTasksAndHandsBackDataWithoutFreeFn) {
  Gate gate(loop_);
  std::atomic<int> ran{0};
  uint32_t with_free = nb_message_loop_post_task(loop_, [](void* p) { (*static_cast<std::atomic<int>*>(p))++; }, &ran,
                                                 count_free);
  uint32_t without_free = nb_message_loop_post_delayed_task(loop_, noop, &g_token, nullptr, 10);
  ASSERT_NE(with_free, 0u);
  ASSERT_NE(without_free, 0u);
  EXPECT_TRUE(nb_message_loop_is_task_exist(loop_, with_free));
  EXPECT_TRUE(nb_message_loop_is_task_exist(loop_, without_free));

  EXPECT_EQ(nb_message_loop_cancel_task(loop_, with_free), nullptr);
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(nb_message_loop_cancel_task(loop_, without_free), &g_token);
  EXPECT_FALSE(nb_message_loop_is_task_exist(loop_, with_free));
  EXPECT_FALSE(nb_message_loop_is_task_exist(loop_, without_free));
  EXPECT_EQ(nb_message_loop_cancel_task(loop_, with_free), nullptr) << "already gone";
  EXPECT_EQ(nb_message_loop_cancel_task(loop_, 0), nullptr);
  EXPECT_EQ(nb_message_loop_cancel_task(nullptr, with_free), nullptr);
  EXPECT_EQ(g_freed.load(), 1);

  gate.Open();
  HAL_TestAdvanceTicksMs(100);
  run_on(loop_, [] {});
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(LoopTest, ATaskCancelsALaterTaskOfItsOwnBatch) {
  uint32_t victim = 0;
  std::atomic<int> victim_ran{0};
  void* cancel_result = &g_token;
  bool seen_before = false;
  bool seen_after = true;
  {
    Gate gate(loop_);
    post(loop_, [&] {
      seen_before = nb_message_loop_is_task_exist(loop_, victim);  // taken into this cycle, not yet run
      cancel_result = nb_message_loop_cancel_task(loop_, victim);
      seen_after = nb_message_loop_is_task_exist(loop_, victim);
    });
    victim = nb_message_loop_post_task(loop_, [](void* p) { (*static_cast<std::atomic<int>*>(p))++; }, &victim_ran,
                                       count_free);
  }
  run_on(loop_, [] {});
  EXPECT_TRUE(seen_before);
  EXPECT_FALSE(seen_after);
  EXPECT_EQ(cancel_result, nullptr);
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(victim_ran.load(), 0);
}

TEST_F(LoopTest, QuitRunsEarlierTasksThenTheQuitProcAndFreeDisposesOfTheRest) {
  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"quitter", 0, 0});
  ASSERT_NE(loop, nullptr);
  Signal quit_ran;
  std::atomic<int> second_quit_ran{0};
  std::atomic<int> late_runs{0};
  auto* gate = new Gate(loop);
  for (int i = 0; i < 5; ++i) post(loop, [&, i] { Record(i); });
  nb_message_loop_post_delayed_task(
      loop, [](void* p) { (*static_cast<std::atomic<int>*>(p))++; }, &late_runs,
      [](void* p) { g_freed++; }, 60000);
  Fn* leftover = new Fn([] {});
  ASSERT_NE(nb_message_loop_post_delayed_task(loop, run_closure, leftover,
                                              [](void* p) {
                                                delete static_cast<Fn*>(p);
                                                g_freed += 10;
                                              },
                                              60000),
            0u);

  nb_message_loop_quit(loop, [](void* p) { static_cast<Signal*>(p)->Raise(); }, &quit_ran);
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:quitter will quit"), 1);
  nb_message_loop_quit(loop, [](void* p) { (*static_cast<std::atomic<int>*>(p))++; }, &second_quit_ran);
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:quitter will quit"), 1) << "the second quit is ignored";

  EXPECT_EQ(nb_message_loop_post_task(loop, noop, &g_token, count_free), 0u);
  EXPECT_EQ(nb_message_loop_post_delayed_task(loop, noop, &g_token, count_free, 0), 0u);
  EXPECT_EQ(g_freed.load(), 2);
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:quitter|loop is quitting|drop task from :0"), 1);
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:quitter|loop is quitting|drop delayed task from :0"), 1);

  post(loop, [&] { Record(99); });  // dropped, its closure freed
  gate->Open();
  ASSERT_TRUE(quit_ran.Wait());
  EXPECT_EQ(Order(), (std::vector<int>{0, 1, 2, 3, 4}));
  nb_message_loop_quit(loop, nullptr, nullptr);  // stopped: only an error line
  nb_message_loop_free(loop);
  delete gate;
  EXPECT_EQ(late_runs.load(), 0);
  EXPECT_EQ(second_quit_ran.load(), 0);
  EXPECT_EQ(g_freed.load(), 2 + 1 + 10) << "delayed tasks left are disposed of by free";
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:quitter stopped"), 1);
}

TEST_F(LoopTest, FreeWithoutQuitStillEndsTheLoop) {
  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"unquit", 0, 0});
  ASSERT_NE(loop, nullptr);
  nb_message_loop_post_delayed_task(loop, noop, &g_token, count_free, 60000);
  nb_message_loop_free(loop);
  EXPECT_EQ(g_freed.load(), 1);
}

TEST_F(LoopTest, FreeFromTheLoopThreadIsRefused) {
  run_on(loop_, [&] { nb_message_loop_free(loop_); });
  EXPECT_EQ(zr_test::count_nb_logged("message_loop:test|free on its own thread refused"), 1);
  run_on(loop_, [] {});  // still alive and running
}

TEST_F(LoopTest, TimersRunInVirtualTimeAndCanBeStopped) {
  std::atomic<int> fired{0};
  std::atomic<int> stopped_fired{0};
  uint32_t timer = 0;
  uint32_t stopped = 0;
  uint32_t negative = 1;
  run_on(loop_, [&] {
    timer = nb_timer_start(60000, [](void* p) { (*static_cast<std::atomic<int>*>(p))++; }, &fired, nullptr);
    stopped = nb_timer_start(60000, [](void* p) { (*static_cast<std::atomic<int>*>(p))++; }, &stopped_fired,
                             nullptr);
    negative = nb_timer_start(-1, noop, &g_token, count_free);
    EXPECT_TRUE(nb_timer_is_running(timer));
    EXPECT_EQ(nb_timer_stop(stopped), &stopped_fired) << "no free_fn: the data comes back";
    EXPECT_FALSE(nb_timer_is_running(stopped));
    EXPECT_EQ(nb_timer_stop(0), nullptr);
  });
  EXPECT_NE(timer, 0u);
  EXPECT_EQ(negative, 0u);
  EXPECT_EQ(g_freed.load(), 1);

  // Off a loop thread there is no current loop.
  EXPECT_EQ(nb_timer_start(10, noop, &g_token, count_free), 0u);
  EXPECT_EQ(g_freed.load(), 2);
  EXPECT_EQ(nb_get_current_message_loop(), nullptr);
  EXPECT_EQ(nb_get_current_message_pump(), nullptr);
  EXPECT_GE(zr_test::count_nb_logged("check failed:loop && loop->pump"), 2);

  run_on(loop_, [] {});
  EXPECT_EQ(fired.load(), 0);
  HAL_TestAdvanceTicksMs(60001);
  run_on(loop_, [] {});  // wakes the loop; the timer is due in this cycle
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(stopped_fired.load(), 0);
  run_on(loop_, [&] { EXPECT_FALSE(nb_timer_is_running(timer)); });
}

// Without watched sockets the loop sleeps on a condition; its delayed tasks
// must keep their delay when the wall clock is set back meanwhile.
TEST_F(LoopTest, DelayedTaskIgnoresAWallClockSetBack) {
  run_on(loop_, [] {});  // the loop is idle, waiting on its event
  g_wall_shift_ms = 10000;
  Signal ran;
  ASSERT_NE(post_delayed(loop_, 100, [&] { ran.Raise(); }), 0u);
  bool on_time = ran.Wait(std::chrono::seconds(3));
  g_wall_shift_ms = 0;
  EXPECT_TRUE(on_time) << "a 100 ms task waited for the wall clock";
  if (!on_time) {
    EXPECT_TRUE(ran.Wait());  // it must run before `ran` goes away
  }
}

struct Periodic {
  int left = 3;
  Signal done;
};

void periodic_tick(void* p) {
  auto* periodic = static_cast<Periodic*>(p);
  if (--periodic->left == 0) {
    periodic->done.Raise();
    return;
  }
  nb_timer_start(5000, periodic_tick, periodic, nullptr);  // re-arm from its own body
}

TEST_F(LoopTest, APeriodicTimerReArmsFromItsBody) {
  Periodic periodic;
  run_on(loop_, [&] { nb_timer_start(5000, periodic_tick, &periodic, nullptr); });
  for (int i = 0; i < 3; ++i) {
    HAL_TestAdvanceTicksMs(5001);
    run_on(loop_, [] {});
  }
  EXPECT_TRUE(periodic.done.Wait());
  EXPECT_EQ(periodic.left, 0);
}

TEST_F(LoopTest, TaskIdsSkipZeroWhenTheyWrap) {
  Gate gate(loop_);
  nb_message_loop_test_set_last_task_id(loop_, 0xFFFFFFFEu);
  EXPECT_EQ(nb_message_loop_post_task(loop_, noop, nullptr, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(nb_message_loop_post_task(loop_, noop, nullptr, nullptr), 1u);
  EXPECT_EQ(nb_message_loop_post_delayed_task(loop_, noop, nullptr, nullptr, 0), 2u);
}

TEST_F(LoopTest, NullLoopOrProcedureDropsTheTask) {
  EXPECT_EQ(nb_message_loop_post_task(nullptr, noop, &g_token, count_free), 0u);
  EXPECT_EQ(nb_message_loop_post_delayed_task(nullptr, noop, &g_token, count_free, 5), 0u);
  EXPECT_EQ(nb_message_loop_post_task(loop_, nullptr, &g_token, count_free), 0u);
  EXPECT_EQ(g_freed.load(), 3);
  EXPECT_EQ(nb_message_loop_post_task(loop_, nullptr, nullptr, count_free), 0u);
  EXPECT_EQ(g_freed.load(), 3) << "free_fn is only called on non-null data";
  EXPECT_FALSE(nb_message_loop_is_task_exist(nullptr, 1));
  EXPECT_EQ(nb_message_loop_total_task_count(nullptr), 0u);
  EXPECT_EQ(nb_message_loop_thread_id(nullptr), 0u);
  nb_message_loop_quit(nullptr, nullptr, nullptr);
  nb_message_loop_free(nullptr);
  EXPECT_EQ(nb_message_loop_alloc(nb_thread_params{nullptr, 0, 0}), nullptr);
}

TEST_F(LoopTest, ConcurrentPostersLoseNothing) {
  // Every accepted task runs exactly once and every task, accepted or
  // dropped by the bound, is disposed of exactly once.
  constexpr int kThreads = 4;
  constexpr int kPosts = 3000;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<int> disposed{0};
  struct Ctx {
    std::atomic<int>* ran;
    std::atomic<int>* disposed;
  } ctx{&ran, &disposed};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        uint32_t id = nb_message_loop_post_task(
            loop_, [](void* p) { (*static_cast<Ctx*>(p)->ran)++; }, &ctx,
            [](void* p) { (*static_cast<Ctx*>(p)->disposed)++; });
        accepted += id != 0;
        if (i % 7 == 0) {
          uint32_t late = nb_message_loop_post_delayed_task(loop_, noop, &ctx, nullptr, 5);
          if (late) nb_message_loop_cancel_task(loop_, late);
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  // The queue may still be full right after the posters stop; every task is
  // disposed of once it has run or been dropped, so wait (bounded) for that
  // before the tasks' counters on this stack may go away.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (disposed.load() < kThreads * kPosts && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(disposed.load(), kThreads * kPosts);
  run_on(loop_, [] {});
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(disposed.load(), kThreads * kPosts);
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
