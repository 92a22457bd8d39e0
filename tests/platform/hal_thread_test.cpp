// Threads, thread-local slots, mutexes, conditions and atomics of the
// platform layer. Also runs under ThreadSanitizer.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/capture_stdout.h"
#include "zr_hal.h"

using zr_test::CaptureStdout;

namespace {

// ---- atomics ----

TEST(HalAtomic, IncDecReturnNewValueAndCompareExchange) {
  // Increment and decrement return the new value. HAL_AtomicCompare is true when the value equals
  // the argument.
  volatile int32_t v = 1;
  EXPECT_EQ(HAL_AtomicIncLong(&v), 2);
  EXPECT_EQ(HAL_AtomicDecLong(&v), 1);
  EXPECT_EQ(HAL_AtomicDecLong(&v), 0);
  EXPECT_TRUE(HAL_AtomicCompare(&v, 0));
  EXPECT_FALSE(HAL_AtomicCompare(&v, 1));

  // Compare-and-exchange stores the new value only if the current one equals the expected one: (5,
  // 7) fails against 0 and leaves it unchanged, while (0, 7) stores 7.
  EXPECT_FALSE(HAL_AtomicCompareAndExchange(&v, 5, 7));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(HAL_AtomicCompareAndExchange(&v, 0, 7));
  EXPECT_EQ(v, 7);
}

TEST(HalAtomic, ConcurrentIncrementsAreNotLost) {
  volatile int32_t count = 0;
  // 4 threads times 20000 must give exactly 80000; a non-atomic increment would lose updates under
  // contention.
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) HAL_AtomicIncLong(&count);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(count, kThreads * kEach);
}

// ---- threads ----

struct ThreadReport {
  std::string name;
  hal_thread_t self;
  int arg;
};

// The promise carries the report from the new thread back to the test.
struct ThreadProbe {
  int arg = 0;
  std::promise<ThreadReport> done;
};

void probe_entry(void* p) {
  auto* probe = static_cast<ThreadProbe*>(p);
  // PR_GET_NAME writes up to 16 bytes including the NUL, so a zeroed 17-byte buffer is always
  // terminated.
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  probe->done.set_value({name, HAL_GetCurrentThreadHandle(), probe->arg});
}

TEST(HalThread, RunsEntryWithArgumentAndTruncatedNameFromACopy) {
  ThreadProbe probe;
  probe.arg = 42;
  auto report = probe.done.get_future();

  // The name lives in a buffer the caller overwrites right after creation:
  // the thread must name itself from its own copy.
  char name[] = "worker-thread-name-longer-than-15";
  // The zeroed params leave unused fields at zero. HAL_ThreadCreate fills thread_handle.
  hal_thread_params_t params = {};
  params.name = name;
  params.entry = probe_entry;
  params.arg = &probe;
  ASSERT_EQ(HAL_ThreadCreate(&params), 0);
  // Overwrites every character except the NUL while the new thread may still be starting.
  memset(name, 'x', sizeof name - 1);

  // A bounded wait makes the test fail instead of hanging if the entry never runs.
  ASSERT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ThreadReport r = report.get();
  // The name is cut to 15 characters: "worker-thread-n".
  EXPECT_EQ(r.name, "worker-thread-n");
  EXPECT_EQ(r.arg, 42);
  EXPECT_NE(params.thread_handle, 0u);
  EXPECT_EQ(r.self, params.thread_handle);
  EXPECT_NE(r.self, HAL_GetCurrentThreadHandle());
}

TEST(HalThread, RejectsMissingParameters) {
  {
    CaptureStdout out;
    // A null params pointer and params missing an entry or a name all return -104 and print one
    // diagnostic line.
    EXPECT_EQ(HAL_ThreadCreate(nullptr), -104);
    EXPECT_EQ(out.Take(), "[E] null ThreadParams!\n");
  }
  hal_thread_params_t no_entry = {};
  no_entry.name = "t";
  hal_thread_params_t no_name = {};
  no_name.entry = probe_entry;
  for (hal_thread_params_t* p : {&no_entry, &no_name}) {
    CaptureStdout out;
    EXPECT_EQ(HAL_ThreadCreate(p), -104);
    std::string line = out.Take();
    EXPECT_EQ(line.rfind("[E] thread params (", 0), 0u) << line;
    // ") invalid\n" is exactly 10 characters, so the substring takes the line's tail.
    EXPECT_EQ(line.substr(line.size() - 10), ") invalid\n") << line;
  }
  EXPECT_EQ(HAL_ThreadDestroy(0), -1);
  // Destroying the calling thread's own handle returns 0, and the test thread carries on
  // afterwards.
  EXPECT_EQ(HAL_ThreadDestroy(HAL_GetCurrentThreadHandle()), 0);
  EXPECT_EQ(HAL_GetDefaultThreadStackSize(), 65536u);
}

// ---- thread-local slots ----

TEST(HalTls, SixteenSlotsThenFullAndLowestFreeSlotIsReused) {
  std::vector<int> slots;
  // There are 16 slots, handed out as 0 through 15 in order. They are process-wide, so every slot
  // is freed at the end for the tests that follow.
  for (int i = 0; i < 16; ++i) slots.push_back(HAL_AllocTLS(nullptr));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(slots[i], i);
  EXPECT_EQ(HAL_AllocTLS(nullptr), -1);

  // A freed slot rejects a second free and any set, reads as null, and is the lowest free slot, so
  // the next allocation returns 5.
  ASSERT_EQ(HAL_FreeTLS(5), 0);
  EXPECT_EQ(HAL_FreeTLS(5), -1);  // already free
  EXPECT_EQ(HAL_SetTLSValue(5, &slots), -1);
  EXPECT_EQ(HAL_GetTLSValue(5), nullptr);
  EXPECT_EQ(HAL_AllocTLS(nullptr), 5);

  for (int bad : {-1, 16, 1000}) {
    EXPECT_EQ(HAL_FreeTLS(bad), -1) << bad;
    EXPECT_EQ(HAL_SetTLSValue(bad, &slots), -1) << bad;
    EXPECT_EQ(HAL_GetTLSValue(bad), nullptr) << bad;
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(HAL_FreeTLS(i), 0);
}

// Atomic because the destructor runs on the exiting thread while the test thread reads the sum.
std::atomic<int> g_destroyed_sum{0};
void add_on_destroy(void* v) { g_destroyed_sum += *static_cast<int*>(v); }

// Each thread sees its own value: the new thread starts with null. Its destructor adds 10 before
// join returns, and the main thread's 1 is not added.
TEST(HalTls, ValuesArePerThreadAndDestructorRunsAtThreadExit) {
  int slot = HAL_AllocTLS(add_on_destroy);
  ASSERT_GE(slot, 0);
  int mine = 1, theirs = 10;
  ASSERT_EQ(HAL_SetTLSValue(slot, &mine), 0);

  g_destroyed_sum = 0;
  std::thread other([&] {
    EXPECT_EQ(HAL_GetTLSValue(slot), nullptr);
    EXPECT_EQ(HAL_SetTLSValue(slot, &theirs), 0);
    EXPECT_EQ(HAL_GetTLSValue(slot), &theirs);
  });
  other.join();
  EXPECT_EQ(g_destroyed_sum.load(), 10);  // only the exiting thread's value
  EXPECT_EQ(HAL_GetTLSValue(slot), &mine);
  EXPECT_EQ(HAL_FreeTLS(slot), 0);
}

// ---- mutexes ----

TEST(HalMutex, ExcludesConcurrentWriters) {
  void* m = HAL_MutexCreate();
  ASSERT_NE(m, nullptr);
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // A failing ASSERT inside the lambda returns only from the lambda, not from the test.
    workers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(HAL_MutexLock(m), 0);
        counter = counter + 1;
        ASSERT_EQ(HAL_MutexUnlock(m), 0);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(HAL_MutexDestroy(m), 0);
}

TEST(HalMutex, BusyTryLockFailsWithDiagnostic) {
  void* m = HAL_MutexCreate();
  ASSERT_NE(m, nullptr);
  // The owner's try-lock succeeds; the other thread's try-lock fails with -1 and prints the errno
  // value EBUSY.
  ASSERT_EQ(HAL_MutexTryLock(m), 0);
  std::string line;
  int rc = 0;
  std::thread other([&] {
    CaptureStdout out;
    rc = HAL_MutexTryLock(m);
    line = out.Take();
  });
  other.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(line, "[E] pthread_mutex_trylock failed " + std::to_string(EBUSY) + "\n");
  EXPECT_EQ(HAL_MutexUnlock(m), 0);
  EXPECT_EQ(HAL_MutexDestroy(m), 0);
}

TEST(HalMutex, RecursiveMutexIsReentrantForItsOwner) {
  void* m = HAL_RecursiveMutexCreate();
  ASSERT_NE(m, nullptr);
  // Locked twice and unlocked once, so it is still held. The plain HAL_MutexTryLock works on this
  // handle, and the quiet capture swallows its failure message.
  ASSERT_EQ(HAL_RecursiveMutexLock(m), 0);
  ASSERT_EQ(HAL_RecursiveMutexLock(m), 0);
  ASSERT_EQ(HAL_RecursiveMutexUnLock(m), 0);
  // Still held once: another thread cannot take it yet.
  bool taken = true;
  std::thread([&] {
    CaptureStdout quiet;
    taken = HAL_MutexTryLock(m) == 0;
  }).join();
  EXPECT_FALSE(taken);
  ASSERT_EQ(HAL_RecursiveMutexUnLock(m), 0);
  std::thread([&] {
    taken = HAL_MutexTryLock(m) == 0;
    if (taken) HAL_MutexUnlock(m);
  }).join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(HAL_RecursiveMutexDestroy(m), 0);
}

// Each entry pairs a call given a null handle with its expected line: plain mutexes report
// "invalid mutex", recursive ones "invalid handle" and conditions "invalid cond".
TEST(HalMutex, NullHandlesFailWithTheirDiagnostic) {
  struct Case {
    std::function<int()> call;
    const char* line;
  };
  void* m = HAL_MutexCreate();
  const Case cases[] = {
      {[] { return HAL_MutexDestroy(nullptr); }, "[E] invalid mutex\n"},
      {[] { return HAL_MutexLock(nullptr); }, "[E] invalid mutex\n"},
      {[] { return HAL_MutexTryLock(nullptr); }, "[E] invalid mutex\n"},
      {[] { return HAL_MutexUnlock(nullptr); }, "[E] invalid mutex\n"},
      {[] { return HAL_RecursiveMutexDestroy(nullptr); }, "[E] invalid handle\n"},
      {[] { return HAL_RecursiveMutexLock(nullptr); }, "[E] invalid handle\n"},
      {[] { return HAL_RecursiveMutexUnLock(nullptr); }, "[E] invalid handle\n"},
      {[] { return HAL_CondFree(nullptr); }, "[E] invalid cond\n"},
      {[] { return HAL_CondSignal(nullptr); }, "[E] invalid cond\n"},
      {[] { return HAL_CondBroadcast(nullptr); }, "[E] invalid cond\n"},
      {[m] { return HAL_CondWait(nullptr, m); }, "[E] invalid cond\n"},
      {[m] { return HAL_CondTimedWait(nullptr, m, 10); }, "[E] invalid cond\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout out;
    EXPECT_EQ(c.call(), -1) << c.line;
    EXPECT_EQ(out.Take(), c.line);
  }
  void* cond = HAL_CondCreate();
  {
    CaptureStdout out;
    // A valid condition with a null mutex is rejected as an invalid mutex.
    EXPECT_EQ(HAL_CondTimedWait(cond, nullptr, 10), -1);
    EXPECT_EQ(out.Take(), "[E] invalid mutex\n");
  }
  HAL_CondFree(cond);
  HAL_MutexDestroy(m);
}

// ---- conditions ----

// A mutex, a condition and a flag guarded by them.
class HalCond : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_ = HAL_MutexCreate();
    cond_ = HAL_CondCreate();
    ASSERT_NE(mutex_, nullptr);
    ASSERT_NE(cond_, nullptr);
  }
  // Both must return 0, so every test has to leave the mutex unlocked and no thread waiting.
  void TearDown() override {
    EXPECT_EQ(HAL_CondFree(cond_), 0);
    EXPECT_EQ(HAL_MutexDestroy(mutex_), 0);
  }
  // Times one time-out of HAL_CondTimedWait(ms); returns its result.
  int TimedOut(uint32_t ms, std::chrono::milliseconds* waited) {
    HAL_MutexLock(mutex_);
    auto start = std::chrono::steady_clock::now();
    // HAL_CondTimedWait returns 0 when woken and 1 on time-out, and the loop repeats until a
    // non-zero result.
    int rc;
    do {  // a spurious wake-up is not a time-out: wait again
      rc = HAL_CondTimedWait(cond_, mutex_, ms);
    } while (rc == 0);
    *waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    HAL_MutexUnlock(mutex_);
    return rc;
  }
  void* mutex_ = nullptr;
  void* cond_ = nullptr;
  // Read and written only while mutex_ is held.
  bool flag_ = false;
};

TEST_F(HalCond, ZeroWaitsUntilSignalled) {
  std::thread signaller([&] {
    HAL_MutexLock(mutex_);
    flag_ = true;
    EXPECT_EQ(HAL_CondSignal(cond_), 0);
    HAL_MutexUnlock(mutex_);
  });
  HAL_MutexLock(mutex_);
  // A limit of 0 waits without end. If the signaller ran first, flag_ is already true and no wait
  // happens.
  int rc = 0;
  while (!flag_ && rc == 0) rc = HAL_CondTimedWait(cond_, mutex_, 0);
  HAL_MutexUnlock(mutex_);
  signaller.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(flag_);
}

// flag_ is set under the mutex before the broadcast, so a waiter that starts late sees it and
// never waits. woken is changed only under the mutex.
TEST_F(HalCond, BroadcastWakesEveryWaiter) {
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      HAL_MutexLock(mutex_);
      while (!flag_) EXPECT_EQ(HAL_CondWait(cond_, mutex_), 0);
      ++woken;
      HAL_MutexUnlock(mutex_);
    });
  }
  HAL_MutexLock(mutex_);
  flag_ = true;
  EXPECT_EQ(HAL_CondBroadcast(cond_), 0);
  HAL_MutexUnlock(mutex_);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 3);
}

TEST_F(HalCond, TimesOutAfterTenMilliseconds) {
  std::chrono::milliseconds waited{};
  EXPECT_EQ(TimedOut(10, &waited), 1);
  EXPECT_GE(waited.count(), 9);  // wall and steady clocks may round apart
}

// 1500 ms from a (monotonic) clock whose sub-second part is past 500 ms makes
// the nanosecond part overflow one second: the deadline must carry it.
TEST_F(HalCond, LongTimeOutCarriesPastTheNextSecond) {
  timespec now;
  // The loop settles on a sub-second part between 600 and 900 ms. Example: 700 ms plus 1500 ms is
  // 2200 ms, so the deadline is 2 seconds later with 200,000,000 ns.
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_nsec < 600000000L) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (now.tv_nsec < 600000000L || now.tv_nsec > 900000000L);
  std::chrono::milliseconds waited{};
  EXPECT_EQ(TimedOut(1500, &waited), 1);
  // One millisecond of slack, for the same rounding as the ten-millisecond case.
  EXPECT_GE(waited.count(), 1499);
}

}  // namespace
