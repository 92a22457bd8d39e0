#include "nb_message_pump.h"

#include <arpa/inet.h>
#include <errno.h>

#include <atomic>
#include <cstring>
#include <map>
#include <new>

#include "nb_log.h"
#include "zr_hal.h"

#define PUMP_LOG(level, ...) nb_log_write("nb_message_pump", __LINE__, level, true, __VA_ARGS__)

namespace {

constexpr size_t kInitialSetBytes = 256;  // 2048 descriptors
constexpr int kInlineReady = 4;
constexpr uint16_t kWakeupFirstPort = 49152;
constexpr int kWakeupPorts = 64;
constexpr uint64_t kMaxSelectMs = 0xFFFFFFFEu;
constexpr uint8_t kWakeupByte = 0x57;  // 'W'

enum { kRead = 0, kWrite = 1, kError = 2 };

struct Watcher {
  int fd;
  uint16_t events;
  nb_watch_handler handler;
  void* user_data;
};

struct Ready {
  int id;
  int fd;
  int events;
  nb_watch_handler handler;
  void* user_data;
};

// Watch ids come from one counter shared by every pump: 1..0x7FFFFFFF, then 1.
std::atomic<int> g_last_watch_id{0};

int next_watch_id() {
  int last = g_last_watch_id.load();
  int next;
  do {
    next = last >= 0x7FFFFFFF ? 1 : last + 1;
  } while (!g_last_watch_id.compare_exchange_weak(last, next));
  return next;
}

}  // namespace

struct nb_message_pump {
  char* name;
  std::map<int, Watcher> watchers;  // by watch id; loop thread only
  std::atomic<int> watcher_count{0};  // read by posting threads
  Ready ready_inline[kInlineReady];
  bool wakeup_tried = false;
  std::atomic<int> wakeup_socket{-1};
  // Set while a wake-up byte is on its way or unread: further posts need not
  // send another, which keeps a burst of posts to one byte and one read.
  std::atomic<bool> wakeup_pending{false};
  uint32_t wakeup_addr = 0;  // network byte order
  uint16_t wakeup_port = 0;  // network byte order
  int max_fd = -1;
  size_t set_bytes = kInitialSetBytes;
  bool sets_grown = false;
  uint8_t* master[3] = {nullptr, nullptr, nullptr};
  uint8_t* out[3] = {nullptr, nullptr, nullptr};
};

namespace {

fd_set* as_set(uint8_t* bytes) { return reinterpret_cast<fd_set*>(bytes); }

// Makes room for fd in the master sets: doubles their size until fd fits and
// raises max_fd. The output copies follow at the next dispatch.
bool grow_for(nb_message_pump* p, int fd) {
  if (fd <= p->max_fd) return true;
  size_t bytes = p->set_bytes;
  while (bytes <= static_cast<size_t>(fd) / 8) bytes *= 2;
  if (bytes != p->set_bytes) {
    for (auto& set : p->master) {
      auto* grown = static_cast<uint8_t*>(HAL_Realloc(set, bytes));
      if (!grown) return false;  // the sets keep their old (valid) size
      memset(grown + p->set_bytes, 0, bytes - p->set_bytes);
      set = grown;
    }
    // All three were grown; only now the new size is valid for each of them.
    p->set_bytes = bytes;
    p->sets_grown = true;
  }
  p->max_fd = fd;
  return true;
}

void clear_fd(nb_message_pump* p, int fd) {
  if (fd > p->max_fd) return;
  for (auto* set : p->master) HAL_fd_clear(fd, as_set(set));
}

// Creates the loopback wake-up socket; tried once per pump. On failure the
// loop falls back to polling while sockets are watched.
void setup_wakeup_socket(nb_message_pump* p) {
  p->wakeup_tried = true;
  int s = HAL_socket_create(1);
  if (s < 0) {
    PUMP_LOG(NB_LOG_LEVEL_WARN, "name:%s, create wakeup socket failed, fallback to polling", p->name);
    return;
  }
  const uint32_t addr = htonl(INADDR_LOOPBACK);
  bool bound = false;
  uint16_t port = 0;
  for (int i = 0; i < kWakeupPorts && !bound; ++i) {
    port = htons(static_cast<uint16_t>(kWakeupFirstPort + i));
    bound = HAL_bind(s, addr, port) == 0;
  }
  if (!bound || HAL_set_block(s, 0) != 0 || !grow_for(p, s)) {
    HAL_close(s);
    PUMP_LOG(NB_LOG_LEVEL_WARN, "name:%s, setup wakeup socket failed, fallback to polling", p->name);
    return;
  }
  HAL_fd_set(s, as_set(p->master[kRead]));
  HAL_fd_set(s, as_set(p->master[kError]));
  p->wakeup_addr = addr;
  p->wakeup_port = port;
  p->wakeup_socket.store(s);  // publishes addr and port to posting threads
}

void drain_wakeup_socket(int s) {
  uint8_t buf[16];
  while (HAL_recv_flags(s, buf, sizeof(buf), 2) > 0) {
  }
}

}  // namespace

extern "C" {

nb_message_pump* nb_message_pump_alloc(const char* name) {
  void* mem = HAL_Malloc(sizeof(nb_message_pump));
  if (!mem) return nullptr;
  auto* p = new (mem) nb_message_pump();
  if (!name) name = "";
  size_t n = strlen(name) + 1;
  p->name = static_cast<char*>(HAL_Malloc(n));
  bool ok = p->name != nullptr;
  if (ok) memcpy(p->name, name, n);
  for (int i = 0; i < 3 && ok; ++i) {
    p->master[i] = static_cast<uint8_t*>(HAL_Malloc(p->set_bytes));
    p->out[i] = static_cast<uint8_t*>(HAL_Malloc(p->set_bytes));
    ok = p->master[i] && p->out[i];
  }
  if (!ok) {
    nb_message_pump_free(p);
    return nullptr;
  }
  return p;
}

void nb_message_pump_free(nb_message_pump* p) {
  if (!p) return;
  int s = p->wakeup_socket.load();
  if (s >= 0) HAL_close(s);
  for (int i = 0; i < 3; ++i) {
    HAL_Free(p->master[i]);
    HAL_Free(p->out[i]);
  }
  HAL_Free(p->name);
  p->~nb_message_pump();
  HAL_Free(p);
}

int nb_message_pump_attach(nb_message_pump* p, int fd, int events, nb_watch_handler handler, void* user_data) {
  if (!p || !handler || fd < 0 || fd > NB_WATCH_MAX_FD) return 0;
  events &= NB_WATCH_READ | NB_WATCH_WRITE;
  if (events == 0) return 0;
  if (!p->wakeup_tried) setup_wakeup_socket(p);
  if (!grow_for(p, fd)) {
    PUMP_LOG(NB_LOG_LEVEL_ERROR, "name:%s, set watched events failed|fd:%d", p->name, fd);
    return 0;
  }

  clear_fd(p, fd);
  if (events & NB_WATCH_READ) HAL_fd_set(fd, as_set(p->master[kRead]));
  if (events & NB_WATCH_WRITE) HAL_fd_set(fd, as_set(p->master[kWrite]));
  HAL_fd_set(fd, as_set(p->master[kError]));

  int id = next_watch_id();
  try {
    p->watchers.emplace(id, Watcher{fd, static_cast<uint16_t>(events), handler, user_data});
  } catch (...) {
    clear_fd(p, fd);
    return 0;
  }
  p->watcher_count.store(static_cast<int>(p->watchers.size()));
  return id;
}

int nb_message_pump_detach(nb_message_pump* p, int watch_id) {
  if (!p) return -1;
  auto it = p->watchers.find(watch_id);
  if (it == p->watchers.end()) return -1;
  clear_fd(p, it->second.fd);
  p->watchers.erase(it);
  p->watcher_count.store(static_cast<int>(p->watchers.size()));
  return 0;
}

void nb_message_pump_dispatch(nb_message_pump* p, uint64_t timeout_ms) {
  if (!p) return;
  if (p->sets_grown) {
    for (auto& set : p->out) {
      auto* grown = static_cast<uint8_t*>(HAL_Realloc(set, p->set_bytes));
      if (!grown) {
        PUMP_LOG(NB_LOG_LEVEL_WARN, "name:%s, resize output fd sets failed", p->name);
        return;
      }
      set = grown;
    }
    p->sets_grown = false;
  }

  // Only the bytes that can hold a watched descriptor need copying.
  const size_t used = p->max_fd < 0 ? 0 : static_cast<size_t>(p->max_fd) / 8 + 1;
  for (int i = 0; i < 3; ++i) memcpy(p->out[i], p->master[i], used);
  const uint32_t ms = static_cast<uint32_t>(timeout_ms < kMaxSelectMs ? timeout_ms : kMaxSelectMs);
  int rc = HAL_select(p->max_fd + 1, as_set(p->out[kRead]), as_set(p->out[kWrite]), as_set(p->out[kError]), ms);
  if (rc < 0) {
    if (errno != EINTR) PUMP_LOG(NB_LOG_LEVEL_WARN, "name:%s, HAL_select failed, errno:%d", p->name, errno);
    return;
  }
  if (rc == 0) return;

  int s = p->wakeup_socket.load();
  if (s >= 0 && HAL_fd_isset(s, as_set(p->out[kRead]))) {
    // Cleared after reading, never before: a byte sent after a clear must
    // still be unread, or the flag could stay set with nothing to wake the
    // next select. A byte that arrives after the read stays for the next
    // select (at worst one spurious wake-up).
    drain_wakeup_socket(s);
    p->wakeup_pending.store(false);
  }

  // Snapshot first: handlers may attach and detach while we go through it.
  Ready* ready = p->ready_inline;
  if (p->watchers.size() > kInlineReady) {
    ready = static_cast<Ready*>(HAL_Malloc(sizeof(Ready) * p->watchers.size()));
    if (!ready) {
      PUMP_LOG(NB_LOG_LEVEL_ERROR, "name:%s, out of memory", p->name);
      return;
    }
  }
  size_t count = 0;
  for (const auto& [id, w] : p->watchers) {
    int ev = 0;
    if ((w.events & NB_WATCH_READ) && HAL_fd_isset(w.fd, as_set(p->out[kRead]))) ev |= NB_WATCH_READ;
    if ((w.events & NB_WATCH_WRITE) && HAL_fd_isset(w.fd, as_set(p->out[kWrite]))) ev |= NB_WATCH_WRITE;
    if (HAL_fd_isset(w.fd, as_set(p->out[kError]))) ev |= NB_WATCH_ERROR;
    if (ev) ready[count++] = Ready{id, w.fd, ev, w.handler, w.user_data};
  }

  // A watcher detached by an earlier handler of this cycle is skipped.
  for (size_t i = 0; i < count; ++i) {
    if (p->watchers.count(ready[i].id)) ready[i].handler(ready[i].fd, ready[i].events, ready[i].user_data);
  }
  if (ready != p->ready_inline) HAL_Free(ready);
}

void nb_message_pump_wakeup(nb_message_pump* p) {
  if (!p) return;
  int s = p->wakeup_socket.load();
  if (s < 0 || p->wakeup_pending.exchange(true)) return;
  // Non-blocking: a full socket buffer means bytes are unread and the loop
  // wakes anyway. Any other failure leaves no byte, so the next post retries.
  int rc = HAL_send_to(s, &kWakeupByte, 1, p->wakeup_addr, p->wakeup_port);
  if (rc < 0 && !HAL_is_io_pending(rc)) p->wakeup_pending.store(false);
}

bool nb_message_pump_can_wakeup(nb_message_pump* p) { return p && p->wakeup_socket.load() >= 0; }

bool nb_is_watching(nb_message_pump* p) { return p && p->watcher_count.load() > 0; }

}  // extern "C"
