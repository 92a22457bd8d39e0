// Mutex-with-event: lock, try-lock, and the auto-reset event that remembers a
// signal given while nobody waits. Also runs under ThreadSanitizer.

#include "nb_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(NbMutex, NullAndNames) {
  EXPECT_EQ(nb_mutex_acquire(nullptr), -1);
  EXPECT_EQ(nb_mutex_try_acquire(nullptr), -1);
  EXPECT_EQ(nb_mutex_release(nullptr), -1);
  EXPECT_EQ(nb_mutex_lock_wait(nullptr, 1, false), -1);
  EXPECT_EQ(nb_mutex_signal(nullptr, false), -1);
  EXPECT_STREQ(nb_mutex_name(nullptr), "");
  nb_mutex_free(nullptr);

  nb_mutex* m = nb_mutex_new("named");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(nb_mutex_name(m), "named");
  nb_mutex_free(m);
}

TEST(NbMutex, SignalBeforeWaitIsRememberedOnceThenWaitTimesOut) {
  nb_mutex* m = nb_mutex_new("event");
  ASSERT_EQ(nb_mutex_signal(m, false), 0);
  EXPECT_EQ(nb_mutex_lock_wait(m, 5000, false), 0);
  // Auto-reset: the signal was consumed.
  EXPECT_EQ(nb_mutex_lock_wait(m, 1, false), NB_MUTEX_WAIT_TIMEOUT);

  // The same with the caller holding the lock around both calls.
  ASSERT_EQ(nb_mutex_acquire(m), 0);
  EXPECT_EQ(nb_mutex_signal(m, true), 0);
  EXPECT_EQ(nb_mutex_lock_wait(m, 5000, true), 0);
  EXPECT_EQ(nb_mutex_lock_wait(m, 1, true), NB_MUTEX_WAIT_TIMEOUT);
  ASSERT_EQ(nb_mutex_release(m), 0);
  nb_mutex_free(m);
}

TEST(NbMutex, UnboundedWaitIsWokenByAnotherThread) {
  nb_mutex* m = nb_mutex_new("event");
  for (uint32_t forever : {0u, NB_MUTEX_WAIT_FOREVER}) {
    std::atomic<int> result{1};
    std::thread waiter([&] { result = nb_mutex_lock_wait(m, forever, false); });
    nb_mutex_signal(m, false);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
  }
  nb_mutex_free(m);
}

TEST(NbMutex, TryAcquireFailsWhileHeldElsewhere) {
  nb_mutex* m = nb_mutex_new("lock");
  ASSERT_EQ(nb_mutex_acquire(m), 0);
  std::atomic<int> rc{0};
  std::thread([&] { rc = nb_mutex_try_acquire(m); }).join();
  EXPECT_EQ(rc.load(), -1);
  ASSERT_EQ(nb_mutex_release(m), 0);
  std::thread([&] {
    rc = nb_mutex_try_acquire(m);
    if (rc == 0) nb_mutex_release(m);
  }).join();
  EXPECT_EQ(rc.load(), 0);
  nb_mutex_free(m);
}

TEST(NbMutex, SerialisesWritersAndHandsOffEveryItem) {
  // Producers hand items to one consumer through the lock and the event; the
  // consumer must see every item although signals coalesce.
  nb_mutex* m = nb_mutex_new("queue");
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  int queued = 0;  // guarded by m
  int consumed = 0;
  std::thread consumer([&] {
    nb_mutex_acquire(m);
    while (consumed < kProducers * kItems) {
      if (queued == 0) {
        ASSERT_EQ(nb_mutex_lock_wait(m, 10000, true), 0);
        continue;
      }
      consumed += queued;
      queued = 0;
    }
    nb_mutex_release(m);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        nb_mutex_acquire(m);
        ++queued;
        nb_mutex_signal(m, true);
        nb_mutex_release(m);
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(consumed, kProducers * kItems);
  nb_mutex_free(m);
}

}  // namespace
