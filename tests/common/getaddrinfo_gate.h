// A gate in front of the system resolver, for tests that need a name lookup
// to hang: lookups of kGatedHost wait while the gate is closed, then fail
// with EAI_NONAME; every other name goes to the real getaddrinfo. A test
// binary that wants it interposes getaddrinfo with ZR_TEST_GATE_GETADDRINFO().
#ifndef TESTS_COMMON_GETADDRINFO_GATE_H
#define TESTS_COMMON_GETADDRINFO_GATE_H

#include <dlfcn.h>
#include <netdb.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zr_test {

constexpr const char* kGatedHost = "gated.zr-test.invalid";

struct GetaddrinfoGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;  // lookups of kGatedHost held now
  int lookups = 0;  // every lookup so far, gated or not
};

inline GetaddrinfoGate& getaddrinfo_gate() {
  static GetaddrinfoGate gate;
  return gate;
}

inline void set_gate_open(bool open) {
  GetaddrinfoGate& g = getaddrinfo_gate();
  std::lock_guard<std::mutex> l(g.mu);
  g.open = open;
  g.cv.notify_all();
}

inline int gate_lookups() {
  GetaddrinfoGate& g = getaddrinfo_gate();
  std::lock_guard<std::mutex> l(g.mu);
  return g.lookups;
}

/* True once exactly `waiting` lookups are held, within the bound. */
inline bool wait_gate_waiting(int waiting, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  GetaddrinfoGate& g = getaddrinfo_gate();
  std::unique_lock<std::mutex> l(g.mu);
  return g.cv.wait_for(l, bound, [&] { return g.waiting == waiting; });
}

inline int gated_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                             struct addrinfo** res) {
  GetaddrinfoGate& g = getaddrinfo_gate();
  {
    std::unique_lock<std::mutex> l(g.mu);
    ++g.lookups;
    if (node != nullptr && strcmp(node, kGatedHost) == 0) {
      ++g.waiting;
      g.cv.notify_all();
      g.cv.wait(l, [&] { return g.open; });
      --g.waiting;
      g.cv.notify_all();
      return EAI_NONAME;
    }
  }
  using fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

}  // namespace zr_test

#define ZR_TEST_GATE_GETADDRINFO()                                                                  \
  extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, \
                             struct addrinfo** res) {                                              \
    return zr_test::gated_getaddrinfo(node, service, hints, res);                                  \
  }

#endif /* TESTS_COMMON_GETADDRINFO_GATE_H */
