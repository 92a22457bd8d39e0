// A one-shot flag that other threads raise and a test waits for, with a bound.
#ifndef TESTS_COMMON_SIGNAL_H
#define TESTS_COMMON_SIGNAL_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zr_test {

class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> guard(lock_);
    raised_ = true;
    cv_.notify_all();
  }
  /* True once raised; false when bound passed first. */
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, bound, [&] { return raised_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_SIGNAL_H */
