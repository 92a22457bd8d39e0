// Runs test code on a message loop's thread: closures as tasks, and a helper
// that blocks the test thread until its code has run, so that tests can touch
// loop-owned state safely.
#ifndef TESTS_COMMON_RUN_ON_LOOP_H
#define TESTS_COMMON_RUN_ON_LOOP_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "nb_message_loop.h"

namespace zr_test {

/* Task procedures for a heap-allocated std::function<void()> as user data:
 * post with nb_message_loop_post_task(loop, run_closure, new std::function<void()>(...), free_closure). */
inline void run_closure(void* p) { (*static_cast<std::function<void()>*>(p))(); }
inline void free_closure(void* p) { delete static_cast<std::function<void()>*>(p); }

/* Posts fn to loop and waits, at most bound, until it has run. A refused post
 * or a timeout fails the current test (and returns early from this helper). */
inline void run_on_loop_and_wait(nb_message_loop* loop, std::function<void()> fn,
                                 std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  struct Job {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job;
  job.fn = std::move(fn);
  ASSERT_NE(nb_message_loop_post_task(
                loop,
                [](void* p) {
                  auto* j = static_cast<Job*>(p);
                  j->fn();
                  std::lock_guard<std::mutex> g(j->mu);
                  j->done = true;
                  j->cv.notify_all();
                },
                &job, nullptr),
            0u);
  std::unique_lock<std::mutex> l(job.mu);
  ASSERT_TRUE(job.cv.wait_for(l, bound, [&] { return job.done; }));
}

}  // namespace zr_test

#endif /* TESTS_COMMON_RUN_ON_LOOP_H */
