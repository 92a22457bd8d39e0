// Message pump: socket readiness handlers on the loop thread, the loopback
// wake-up byte and its polling fallback, descriptor set growth, and the
// snapshot rules of one dispatch cycle. Also runs under ThreadSanitizer.

#include "nb_message_pump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include "nb_message_loop.h"
#include "nb_variant.h"

namespace {

using zr_test::Signal;

using Fn = std::function<void()>;
using zr_test::free_closure;
using zr_test::run_closure;

// Runs fn on the loop and waits, with a bound far below the loop's 60 s
// sleep: a lost wake-up fails the wait.
bool run_on(nb_message_loop* loop, Fn fn) {
  // The closure goes to the heap and is posted with run_closure and free_closure. If the post
  // returns 0, the task was refused, so run_on reports failure without waiting. Otherwise it
  // blocks in done.Wait() until the closure has run on the loop.
  Signal done;
  auto* task = new Fn([&] {
    fn();
    done.Raise();
  });
  if (nb_message_loop_post_task(loop, run_closure, task, free_closure) == 0) return false;
  return done.Wait();
}

// A connected pair of stream sockets, closed at the end.
struct Pair {
  // Both descriptors start at -1, so if socketpair fails the destructor closes nothing.
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  // Writing to fd[1] makes fd[0] readable. ASSERT_GT in a void member only returns from Send, and
  // the failure is still recorded for the test.
  void Send(const char* text) const { ASSERT_GT(write(fd[1], text, strlen(text)), 0); }
};

// Handlers append from the loop thread while the test thread reads, so the mutex guards every
// access to calls, including the direct reads the tests make after a dispatch.
struct Hits {
  std::mutex lock;
  std::vector<std::pair<int, int>> calls;  // (fd, events)
  void Add(int fd, int events) {
    std::lock_guard<std::mutex> guard(lock);
    calls.emplace_back(fd, events);
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  }
};

// The test sends at most one short message per pair. Reading up to 64 bytes empties the socket, so
// the same descriptor is not reported ready again in the next cycle.
void record_and_drain(int fd, int events, void* user) {
  static_cast<Hits*>(user)->Add(fd, events);
  char buf[64];
  // The (void)! form discards read's result without an unused-result warning.
  if (events & NB_WATCH_READ) (void)!read(fd, buf, sizeof(buf));
}

class PumpTest : public ::testing::Test {
 protected:
  // Logging is set up once for the whole suite. The capture callback lets
  // PollsWhenNoWakeupPortIsFree count one exact log line.
  static void SetUpTestSuite() {
    nb_variant* options = nb_variant_dict_new();
    vdict_set_str(options, "log_path", "nb_message_pump_test_logs/");
    vdict_set_int32(options, "log_level", NB_LOG_LEVEL_ALL);
    ASSERT_EQ(nb_log_setup(options), 0);
    nb_variant_unref(options);
    nb_set_log_callback(zr_test::capture_nb_log);
  }
  static void TearDownTestSuite() { nb_log_cleanup(); }
};

TEST_F(PumpTest, HandlersRunOnTheLoopAndPostsWakeItsSelect) {
  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"pump", 0, 0});
  ASSERT_NE(loop, nullptr);
  nb_message_pump* pump = nb_message_loop_get_pump(loop);
  Pair pair;
  Hits hits;
  int watch = 0;
  // The loop thread's id is taken on the test thread, so the handler can compare its own thread
  // against it.
  const hal_thread_t loop_thread = nb_message_loop_thread_id(loop);
  std::atomic<int> off_thread{0};
  Signal handled;
  // The handler is a captureless lambda so it can convert to a plain function pointer, so
  // everything it needs travels through this struct as the user pointer.
  struct Ctx {
    Hits* hits;
    Signal* handled;
    hal_thread_t loop_thread;
    std::atomic<int>* off_thread;
  } ctx{&hits, &handled, loop_thread, &off_thread};
  auto handler = [](int fd, int events, void* user) {
    auto* c = static_cast<Ctx*>(user);
    *c->off_thread += nb_thread_id() != c->loop_thread;
    record_and_drain(fd, events, c->hits);
    c->handled->Raise();
  };

  // Attaching inside run_on puts the call on the loop thread, where nb_get_current_message_pump
  // must return this loop's pump.
  ASSERT_TRUE(run_on(loop, [&] {
    EXPECT_EQ(nb_get_current_message_pump(), pump);
    watch = nb_message_pump_attach(pump, pair.fd[0], NB_WATCH_READ, handler, &ctx);
  }));
  // Attach returns a positive id. RejectsInvalidAttachments shows that 0 means refused.
  ASSERT_GT(watch, 0);
  EXPECT_TRUE(nb_is_watching(pump));
  EXPECT_TRUE(nb_message_pump_can_wakeup(pump));

  // One byte makes fd[0] readable. handled.Wait then fails if the handler never runs.
  pair.Send("x");
  ASSERT_TRUE(handled.Wait());
  EXPECT_EQ(off_thread.load(), 0);
  {
    std::lock_guard<std::mutex> guard(hits.lock);
    ASSERT_EQ(hits.calls.size(), 1u);
    EXPECT_EQ(hits.calls[0], std::make_pair(pair.fd[0], NB_WATCH_READ));
  }

  // The loop now sleeps in select; each post must reach it through the
  // wake-up byte.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run_on(loop, [] {})) << i;

  // The first detach of the id succeeds on the loop. Detaching the same id again returns -1, so
  // ids are not reused for a second detach.
  ASSERT_TRUE(run_on(loop, [&] { EXPECT_EQ(nb_message_pump_detach(pump, watch), 0); }));
  EXPECT_FALSE(nb_is_watching(pump));
  EXPECT_EQ(nb_message_pump_detach(pump, watch), -1);
  ASSERT_TRUE(run_on(loop, [] {}));  // back on the event
  // Quit comes before free. The nullptr arguments pass no completion callback data.
  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
}

TEST_F(PumpTest, BurstsOfPostsFromManyThreadsAllWakeAWatchingLoop) {
  // Posts share wake-up bytes; none may be left waiting in the queue while
  // the loop sleeps in select.
  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"burst", 0, 0});
  // Nothing is ever written to idle, so the loop has a watcher but no ready descriptor and must
  // sleep in select. That is also why passing nullptr as the user pointer is harmless:
  // record_and_drain is never called.
  Pair idle;
  ASSERT_TRUE(run_on(loop, [&] {
    nb_message_pump_attach(nb_get_current_message_pump(), idle.fd[0], NB_WATCH_READ, record_and_drain, nullptr);
  }));
  // 4 threads × 5000 posts = 20000 increments expected.
  constexpr int kThreads = 4;
  constexpr int kPosts = 5000;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        // A return of 0 means the post was refused, and the thread retries. The counter is not
        // owned by the task, so no free function is given.
        while (nb_message_loop_post_task(loop, [](void* p) { (*static_cast<std::atomic<int>*>(p))++; }, &ran,
                                         nullptr) == 0) {
          std::this_thread::yield();  // queue full
        }
        // Every 500 posts, which is 10 times per thread, the poster waits until the queue is
        // empty.
        if (i % 500 == 0) {
          // Let the loop run dry now and then, so it goes back to sleep.
          while (nb_message_loop_total_task_count(loop) > 0) std::this_thread::yield();
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  // One more round trip must still wake the loop. After it, all 20000 counted tasks are expected
  // to have run.
  ASSERT_TRUE(run_on(loop, [] {}));
  EXPECT_EQ(ran.load(), kThreads * kPosts);
  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
}

TEST_F(PumpTest, PollsWhenNoWakeupPortIsFree) {
  // Hold every port of the wake-up range so the pump cannot bind one.
  std::vector<int> held;
  // Binds UDP loopback ports 49152 to 49215. A port that is already taken fails to bind, and its
  // socket is closed at once.
  for (int port = 49152; port < 49152 + 64; ++port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      held.push_back(s);
    } else {
      close(s);
    }
  }

  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"poll", 0, 0});
  ASSERT_NE(loop, nullptr);
  nb_message_pump* pump = nb_message_loop_get_pump(loop);
  Pair pair;
  Hits hits;
  ASSERT_TRUE(run_on(loop, [&] {
    EXPECT_GT(nb_message_pump_attach(pump, pair.fd[0], NB_WATCH_READ, record_and_drain, &hits), 0);
  }));
  // The ports are released only after the pump has tried and failed to set up its wake-up socket.
  // can_wakeup therefore stays false.
  for (int s : held) close(s);
  EXPECT_FALSE(nb_message_pump_can_wakeup(pump));
  // Exactly one such log line is expected, so the setup is attempted once for this loop.
  EXPECT_EQ(zr_test::count_nb_logged("name:poll, setup wakeup socket failed, fallback to polling"), 1);
  nb_message_pump_wakeup(pump);  // no socket: nothing happens

  // Without the wake-up byte the loop wakes every 20 ms to look for tasks.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_on(loop, [] {})) << i;
  pair.Send("y");
  // Up to 2000 round trips, each letting the loop run a polling cycle, until the handler has seen
  // the readable pair.
  for (int i = 0; i < 2000 && hits.Count() == 0; ++i) ASSERT_TRUE(run_on(loop, [] {}));
  EXPECT_EQ(hits.Count(), 1u);

  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
}

// The pump alone (without a loop) belongs to the thread that drives it.

struct Cycle {
  // Cycle carries the state the handler shares across one dispatch: the pump, the id to detach,
  // the descriptor to attach late, and the id that attach returned.
  explicit Cycle(nb_message_pump* p) : pump(p) {}
  nb_message_pump* pump;
  int victim = 0;
  int added = 0;
  int late_fd = -1;
  Hits hits;
};

// Inside one dispatch cycle, this handler detaches the second watcher and attaches a new one.
// Clearing victim makes this happen only on the first call.
void detach_victim_and_attach_late(int fd, int events, void* user) {
  auto* c = static_cast<Cycle*>(user);
  record_and_drain(fd, events, &c->hits);
  if (c->victim) {
    EXPECT_EQ(nb_message_pump_detach(c->pump, c->victim), 0);
    c->victim = 0;
    c->added = nb_message_pump_attach(c->pump, c->late_fd, NB_WATCH_READ, record_and_drain, &c->hits);
  }
}

TEST_F(PumpTest, HandlerThatDetachesAReadyWatcherCancelsItsCallAndNewWatchersWait) {
  nb_message_pump* pump = nb_message_pump_alloc("cycle");
  Pair first, second, late;
  // All three pairs are readable before any dispatch, so the victim is ready when the cycle
  // starts.
  first.Send("1");
  second.Send("2");
  late.Send("3");
  Cycle c(pump);
  c.late_fd = late.fd[0];
  // first is attached before the victim. The test relies on watchers being called in attach order,
  // so this handler runs before the victim's would.
  ASSERT_GT(nb_message_pump_attach(pump, first.fd[0], NB_WATCH_READ, detach_victim_and_attach_late, &c), 0);
  c.victim = nb_message_pump_attach(pump, second.fd[0], NB_WATCH_READ, record_and_drain, &c.hits);
  ASSERT_GT(c.victim, 0);

  nb_message_pump_dispatch(pump, 5000);
  ASSERT_EQ(c.hits.Count(), 1u) << "the detached watcher was ready but must not be called";
  EXPECT_EQ(c.hits.calls[0].first, first.fd[0]);
  ASSERT_GT(c.added, 0);

  // late was already readable, yet it is called only on this second dispatch.
  nb_message_pump_dispatch(pump, 5000);  // the watcher attached during the cycle
  ASSERT_EQ(c.hits.Count(), 2u);
  EXPECT_EQ(c.hits.calls[1], std::make_pair(late.fd[0], NB_WATCH_READ));
  nb_message_pump_free(pump);
}

TEST_F(PumpTest, ReportsWritableAndUsesTheHeapSnapshotBeyondFourWatchers) {
  nb_message_pump* pump = nb_message_pump_alloc("many");
  std::vector<Pair> pairs(6);
  Hits hits;
  for (auto& p : pairs) {
    // An unread socket is writable, so all six watchers fire with NB_WATCH_WRITE. Only pairs[2]
    // also reports NB_WATCH_READ.
    ASSERT_GT(nb_message_pump_attach(pump, p.fd[0], NB_WATCH_READ | NB_WATCH_WRITE, record_and_drain, &hits), 0);
  }
  pairs[2].Send("r");
  nb_message_pump_dispatch(pump, 5000);
  // One call per watcher, in attach order, as the loop below checks index by index.
  ASSERT_EQ(hits.Count(), 6u);
  for (size_t i = 0; i < pairs.size(); ++i) {
    int expected = NB_WATCH_WRITE | (i == 2 ? NB_WATCH_READ : 0);
    EXPECT_EQ(hits.calls[i], std::make_pair(pairs[i].fd[0], expected)) << i;
  }
  nb_message_pump_free(pump);
}

TEST_F(PumpTest, DescriptorsBeyondTheInitialSetsGrowThem) {
  constexpr int kHighFd = 5000;  // the sets start with room for 2048
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= static_cast<rlim_t>(kHighFd)) GTEST_SKIP() << "descriptor limit too low";
  const rlimit saved = limit;
  // dup2 needs the target below the soft limit, so the limit is raised to 5001 for descriptor 5000
  // and restored at the end.
  limit.rlim_cur = kHighFd + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  Pair low, high;
  // Descriptor 5000 now refers to the same socket as high.fd[0]. It is closed separately after the
  // pump is freed.
  ASSERT_EQ(dup2(high.fd[0], kHighFd), kHighFd);
  nb_message_pump* pump = nb_message_pump_alloc("grow");
  Hits hits;
  ASSERT_GT(nb_message_pump_attach(pump, low.fd[0], NB_WATCH_READ, record_and_drain, &hits), 0);
  ASSERT_GT(nb_message_pump_attach(pump, kHighFd, NB_WATCH_READ, record_and_drain, &hits), 0);
  high.Send("h");
  low.Send("l");
  // high is written first, yet the expected order is low then high: calls follow attach order, not
  // the order data arrived.
  nb_message_pump_dispatch(pump, 5000);
  ASSERT_EQ(hits.Count(), 2u);
  EXPECT_EQ(hits.calls[0], std::make_pair(low.fd[0], NB_WATCH_READ));
  EXPECT_EQ(hits.calls[1], std::make_pair(kHighFd, NB_WATCH_READ));
  nb_message_pump_free(pump);
  close(kHighFd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(PumpTest, WakeupEndsAWaitFromAnotherThread) {
  nb_message_pump* pump = nb_message_pump_alloc("wake");
  Pair idle;  // never ready
  Hits hits;
  // The idle watcher gives dispatch a descriptor to wait on for up to 120 s. Only the wake-up can
  // end the wait within Signal's bound.
  ASSERT_GT(nb_message_pump_attach(pump, idle.fd[0], NB_WATCH_READ, record_and_drain, &hits), 0);
  ASSERT_TRUE(nb_message_pump_can_wakeup(pump));
  Signal returned;
  std::thread waiter([&] {
    nb_message_pump_dispatch(pump, 120000);
    returned.Raise();
  });
  // This may run before the waiter enters dispatch. The test still expects dispatch to return, so
  // a wake-up given early must not be lost.
  nb_message_pump_wakeup(pump);
  EXPECT_TRUE(returned.Wait());
  waiter.join();
  // Hits stays at 0, so the wake-up itself never reaches a handler.
  EXPECT_EQ(hits.Count(), 0u) << "the wake-up socket is not a watcher";
  nb_message_pump_free(pump);
}

TEST_F(PumpTest, RejectsInvalidAttachments) {
  nb_message_pump* pump = nb_message_pump_alloc("bad");
  Hits hits;
  // Each case breaks exactly one argument: the pump, the handler, the descriptor's range, or an
  // event mask with no read or write bit.
  struct Case {
    nb_message_pump* pump;
    int fd;
    int events;
    nb_watch_handler handler;
  } cases[] = {
      {nullptr, 0, NB_WATCH_READ, record_and_drain},
      {pump, 0, NB_WATCH_READ, nullptr},
      {pump, -1, NB_WATCH_READ, record_and_drain},
      {pump, 0x7FFFFFFF, NB_WATCH_READ, record_and_drain},
      {pump, 0, 0, record_and_drain},
      {pump, 0, NB_WATCH_ERROR, record_and_drain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nb_message_pump_attach(c.pump, c.fd, c.events, c.handler, &hits), 0) << c.fd << "/" << c.events;
  }
  EXPECT_FALSE(nb_is_watching(pump));
  // An id that was never issued, or a null pump, makes detach return -1.
  EXPECT_EQ(nb_message_pump_detach(pump, 12345), -1);
  EXPECT_EQ(nb_message_pump_detach(nullptr, 1), -1);
  EXPECT_FALSE(nb_is_watching(nullptr));
  EXPECT_FALSE(nb_message_pump_can_wakeup(nullptr));
  // Every call with a null pump returns without effect.
  nb_message_pump_wakeup(nullptr);
  nb_message_pump_dispatch(nullptr, 0);
  nb_message_pump_free(pump);
  nb_message_pump_free(nullptr);
}

}  // namespace
