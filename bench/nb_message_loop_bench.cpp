// Cross-thread post-to-run cost of the message loop, side by side with a
// minimal mutex + condition-variable task queue as the baseline.
//
//   Throughput: one producer thread posts tasks as fast as it can; the queue
//   bound (1000) applies to both queues, and a full queue makes the producer
//   yield and retry. Items/s counts tasks that ran.
//   Latency: the producer posts one task and waits until it has run, so each
//   round includes waking the sleeping consumer thread.
//
// The loop is measured twice: sleeping on its event (nothing watched) and
// sleeping in select with one socket watched (woken by the loopback byte).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "nb_message_loop.h"

namespace {

constexpr size_t kBound = NB_MESSAGE_LOOP_MAX_TASKS;

// ---- baseline: the smallest reasonable cross-thread task queue ----

class BaselineQueue {
 public:
  BaselineQueue() : worker_([this] { Run(); }) {}
  ~BaselineQueue() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  bool Post(void (*run)(void*), void* arg) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (queue_.size() >= kBound) return false;
      queue_.push_back(Task{run, arg});
    }
    cv_.notify_one();
    return true;
  }

 private:
  struct Task {
    void (*run)(void*);
    void* arg;
  };
  void Run() {
    std::deque<Task> batch;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      cv_.wait(guard, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      batch.swap(queue_);
      guard.unlock();
      for (const Task& t : batch) t.run(t.arg);
      batch.clear();
      guard.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stop_ = false;
  std::thread worker_;
};

// ---- the message loop, optionally watching a socket ----

class LoopQueue {
 public:
  explicit LoopQueue(bool watching) {
    loop_ = nb_message_loop_alloc(nb_thread_params{"bench", 0, 0});
    if (watching) {
      socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
      Post(
          [](void* p) {
            auto* self = static_cast<LoopQueue*>(p);
            nb_message_pump_attach(nb_get_current_message_pump(), self->fds_[0], NB_WATCH_READ,
                                   [](int, int, void*) {}, nullptr);
            self->attached_ = true;
          },
          this);
      while (!attached_) std::this_thread::yield();
    }
  }
  ~LoopQueue() {
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  bool Post(void (*run)(void*), void* arg) { return nb_message_loop_post_task(loop_, run, arg, nullptr) != 0; }

 private:
  nb_message_loop* loop_ = nullptr;
  int fds_[2] = {-1, -1};
  std::atomic<bool> attached_{false};
};

void count(void* p) { static_cast<std::atomic<int64_t>*>(p)->fetch_add(1, std::memory_order_relaxed); }

template <class Queue>
void Throughput(benchmark::State& state, Queue& queue) {
  std::atomic<int64_t> ran{0};
  int64_t posted = 0;
  for (auto _ : state) {
    while (!queue.Post(count, &ran)) std::this_thread::yield();
    ++posted;
  }
  while (ran.load() < posted) std::this_thread::yield();
  state.SetItemsProcessed(posted);
}

template <class Queue>
void Latency(benchmark::State& state, Queue& queue) {
  std::atomic<int64_t> ran{0};
  int64_t posted = 0;
  for (auto _ : state) {
    queue.Post(count, &ran);
    ++posted;
    while (ran.load(std::memory_order_acquire) < posted) {
    }
  }
  state.SetItemsProcessed(posted);
}

void BM_Throughput_Baseline(benchmark::State& state) {
  BaselineQueue q;
  Throughput(state, q);
}
void BM_Throughput_Loop(benchmark::State& state) {
  LoopQueue q(false);
  Throughput(state, q);
}
void BM_Throughput_LoopWatching(benchmark::State& state) {
  LoopQueue q(true);
  Throughput(state, q);
}
void BM_Latency_Baseline(benchmark::State& state) {
  BaselineQueue q;
  Latency(state, q);
}
void BM_Latency_Loop(benchmark::State& state) {
  LoopQueue q(false);
  Latency(state, q);
}
void BM_Latency_LoopWatching(benchmark::State& state) {
  LoopQueue q(true);
  Latency(state, q);
}

BENCHMARK(BM_Throughput_Baseline)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Throughput_Loop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Throughput_LoopWatching)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Latency_Baseline)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Latency_Loop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Latency_LoopWatching)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
