#include "nb_log.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "nb_mutex.h"
#include "nb_thread.h"
#include "nb_util.h"
#include "nb_variant.h"
#include "zr_hal.h"

namespace {

constexpr size_t kLineBuffer = NB_LOG_LINE_MAX;
constexpr size_t kPrintBuffer = 4096;
constexpr const char* kDefaultDir = "./";
constexpr const char* kNewProcessLine = "[nimbo new process]\n";

struct QueuedLine {
  int level;
  std::string text;
};

// Process-wide state. Everything below `event` is guarded by it; the
// switches read by every writer are atomics.
struct LogCore {
  nb_mutex* event = nullptr;  // "log-mutex": guards the fields below and wakes the worker
  std::deque<QueuedLine> queue;
  nb_thread* worker = nullptr;
  std::string dir = kDefaultDir;
  std::string file_name;  // empty: a name from the date at opening
  bool file_active = false;
  bool flush_requested = false;
  bool reopen_requested = false;
  bool stop_requested = false;
};

LogCore g_core;
std::once_flag g_core_once;
std::mutex g_setup_lock;  // serialises setup and cleanup
std::atomic<bool> g_started{false};
std::atomic<int> g_level{NB_LOG_LEVEL_INFO};
std::atomic<nb_log_callback> g_callback{nullptr};
std::atomic<uint32_t> g_max_size{NB_LOG_DEFAULT_ROTATE_SIZE};
std::atomic<bool> g_console_disabled{false};
// The first file of the process begins with the new-process line.
bool g_first_file_opened = false;  // worker only

const char* level_letter(int level) {
  switch (level) {
    case NB_LOG_LEVEL_DEBUG: return "D";
    case NB_LOG_LEVEL_INFO: return "I";
    case NB_LOG_LEVEL_WARN: return "W";
    case NB_LOG_LEVEL_ERROR: return "E";
    default: return "U";
  }
}

bool valid_level(int level) { return level >= NB_LOG_LEVEL_ALL && level <= NB_LOG_LEVEL_ERROR; }

// Writes an error of the core itself to the callback only: it must not
// queue lines for the file whose failure it reports.
#define CORE_ERROR(...) nb_log_write("nb_log", __LINE__, NB_LOG_LEVEL_ERROR, false, __VA_ARGS__)

// Splits a log path into directory and file name: "dir/name" names the
// file, "dir/" (or a path without a name) lets the date name it.
void split_path(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = kDefaultDir;
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Caller holds g_core.event when the core is running.
void queue_line(int level, const char* text) {
  bool was_empty = g_core.queue.empty();
  try {
    g_core.queue.push_back(QueuedLine{level, text});
  } catch (...) {
    return;  // out of memory: the line is lost, the caller is not disturbed
  }
  if (was_empty) nb_mutex_signal(g_core.event, true);
}

// ---- worker side ----

struct WorkerFile {
  void* f = nullptr;
  std::string path;
  uint64_t written = 0;
};

void close_file(WorkerFile* wf) {
  if (!wf->f) return;
  HAL_FileFlush(wf->f);
  HAL_FileClose(wf->f);
  wf->f = nullptr;
}

// Opens the file named by the current directory and name. Returns false and
// turns file output off when it cannot be opened.
bool open_file(WorkerFile* wf, bool rotated) {
  nb_mutex_acquire(g_core.event);
  std::string dir = g_core.dir;
  std::string name = g_core.file_name;
  nb_mutex_release(g_core.event);
  if (name.empty()) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char date[32];
    HAL_Snprintf(date, sizeof(date), "%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    name = date;
  }
  wf->path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
  wf->f = HAL_FileOpen(wf->path.c_str(), "a+");
  if (!wf->f) {
    int err = errno;
    CORE_ERROR("fail to open log file(%s) errno(%d) errmsg(%s)", wf->path.c_str(), err, strerror(err));
    nb_mutex_acquire(g_core.event);
    g_core.file_active = false;
    nb_mutex_release(g_core.event);
    return false;
  }
  long size = HAL_FileSize(wf->f);
  wf->written = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (rotated || !g_first_file_opened) {
    g_first_file_opened = true;
    size_t n = strlen(kNewProcessLine);
    wf->written += HAL_FileWrite(kNewProcessLine, 1, n, wf->f);
  }
  return true;
}

// Moves the full file aside as "<path>.1" and starts a new one.
bool rotate_file(WorkerFile* wf) {
  std::string path = wf->path;
  close_file(wf);
  std::string old = path + ".1";
  HAL_FileRemove(old.c_str());
  HAL_FileRename(path.c_str(), old.c_str());
  return open_file(wf, true);
}

int log_worker_proc(nb_thread* thread, void* user_data) {
  WorkerFile wf;
  std::deque<QueuedLine> lines;
  for (;;) {
    nb_mutex_acquire(g_core.event);
    while (g_core.queue.empty() && !g_core.flush_requested && !g_core.reopen_requested && !g_core.stop_requested) {
      if (nb_mutex_lock_wait(g_core.event, NB_MUTEX_WAIT_FOREVER, true) == -1) {
        nb_mutex_release(g_core.event);
        CORE_ERROR("log_thread_proc wait error");
        close_file(&wf);
        return -1;
      }
    }
    lines.clear();
    lines.swap(g_core.queue);
    const bool flush = std::exchange(g_core.flush_requested, false);
    const bool reopen = std::exchange(g_core.reopen_requested, false);
    const bool stop = g_core.stop_requested;
    const bool active = g_core.file_active;
    nb_mutex_release(g_core.event);

    if (reopen) close_file(&wf);
    try {
      for (const QueuedLine& line : lines) {
        if (!active) break;
        if (!wf.f && !open_file(&wf, false)) break;
        if (wf.written > g_max_size.load() && !rotate_file(&wf)) break;
        wf.written += HAL_FileWrite(line.text.data(), 1, line.text.size(), wf.f);
      }
    } catch (const std::bad_alloc&) {
      // Opening or rotating builds path strings; without memory the rest of
      // this batch is dropped rather than ending the process.
    }
    if (flush && wf.f) HAL_FileFlush(wf.f);
    if (stop) {
      close_file(&wf);
      return 0;
    }
  }
}

int apply_path(const char* path) {
  if (!path || !*path) return NB_LOG_ERR_INVALID;
  std::string dir;
  std::string name;
  try {
    split_path(path, &dir, &name);
  } catch (...) {
    return NB_LOG_ERR_NO_MEMORY;
  }
  if (!HAL_DirExists(dir.c_str()) && HAL_mkdirs(dir.c_str()) != 0) {
    int err = errno;
    CORE_ERROR("fail to mkdirs(%s) errno(%d) errmsg(%s)", dir.c_str(), err, strerror(err));
    return -1;
  }
  nb_mutex_acquire(g_core.event);
  g_core.dir.swap(dir);
  g_core.file_name.swap(name);
  g_core.file_active = true;
  g_core.reopen_requested = true;
  nb_mutex_signal(g_core.event, true);
  nb_mutex_release(g_core.event);
  return 0;
}

}  // namespace

extern "C" {

int nb_log_setup(const nb_variant* options) {
  std::lock_guard<std::mutex> guard(g_setup_lock);
  const int level = vdict_int32_default(options, "log_level", g_level.load());
  if (!valid_level(level)) {
    CORE_ERROR("invalid log_level");
    return NB_LOG_ERR_INVALID;
  }
  std::call_once(g_core_once, [] { g_core.event = nb_mutex_new("log-mutex"); });
  if (!g_core.event) return -1;
  g_level.store(level);
  if (nb_variant_dict_contains(options, "log-size-max")) {
    nb_set_log_max_size(vdict_uint32_default(options, "log-size-max", NB_LOG_DEFAULT_ROTATE_SIZE));
  }
  if (g_started.load()) {
    const char* path = vdict_str_default(options, "log_path", nullptr);
    return path ? apply_path(path) : 0;
  }

  nb_mutex_acquire(g_core.event);
  g_core.queue.clear();
  g_core.dir = kDefaultDir;
  g_core.file_name.clear();
  g_core.file_active = true;
  g_core.flush_requested = g_core.reopen_requested = g_core.stop_requested = false;
  nb_mutex_release(g_core.event);

  const char* path = vdict_str_default(options, "log_path", nullptr);
  if (path) {
    int rc = apply_path(path);
    if (rc != 0) return rc;
  }

  nb_thread_params params = {"log-worker", 0, 0};
  g_core.worker = nb_thread_alloc(params, nullptr);
  if (!g_core.worker || nb_thread_start(g_core.worker, log_worker_proc) != 0) {
    nb_thread_unref(g_core.worker);
    g_core.worker = nullptr;
    return -1;
  }
  g_started.store(true);
  return 0;
}

void nb_log_cleanup(void) {
  std::lock_guard<std::mutex> guard(g_setup_lock);
  if (!g_started.load()) return;
  // The worker drains the queue first; its own error lines still reach the
  // callback, so the core stays started until it has ended.
  nb_mutex_acquire(g_core.event);
  g_core.stop_requested = true;
  nb_mutex_signal(g_core.event, true);
  nb_mutex_release(g_core.event);
  nb_thread_stop(g_core.worker);
  nb_thread_unref(g_core.worker);
  g_core.worker = nullptr;
  g_started.store(false);
  g_callback.store(nullptr);

  nb_mutex_acquire(g_core.event);
  g_core.queue.clear();
  g_core.file_active = false;
  g_core.stop_requested = false;
  nb_mutex_release(g_core.event);
}

void nb_log_write(const char* file, int line, int level, bool to_file, const char* format, ...) {
  if (!g_started.load() || level < g_level.load() || !format) return;

  char text[kLineBuffer];
  char now[32];
  char ids[32];
  HAL_Snprintf(ids, sizeof(ids), "%u-%u", nb_process_id(), static_cast<unsigned>(nb_thread_id()));
  int n = HAL_Snprintf(text, sizeof(text), "TIM: %s %s %-16s  |-%-32s|%-40s|-", HAL_GetLocalTime(now, sizeof(now)),
                       level_letter(level), ids, file ? nb_file_name(file) : "", "");
  size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1);
  va_list ap;
  va_start(ap, format);
  n = HAL_Vsnprintf(text + used, sizeof(text) - used, format, ap);
  va_end(ap);
  if (n > 0) used += static_cast<size_t>(n) < sizeof(text) - used ? static_cast<size_t>(n) : sizeof(text) - used - 1;
  if (used > 0 && text[used - 1] != '\n' && used + 1 < sizeof(text)) {
    text[used++] = '\n';
    text[used] = '\0';
  }

  nb_log_callback callback = g_callback.load();
  if (callback) callback(level, file ? file : "", "", line, text);

  if (!to_file) return;
  nb_mutex_acquire(g_core.event);
  if (g_started.load() && g_core.file_active) queue_line(level, text);
  nb_mutex_release(g_core.event);
}

int nb_set_log_level(int level) {
  if (!valid_level(level)) return NB_LOG_ERR_INVALID;
  g_level.store(level);
  return 0;
}

int nb_get_log_level(void) { return g_level.load(); }

int nb_log_filter_level(void) { return g_level.load(); }

bool nb_is_log_level(int level) { return level >= g_level.load(); }

bool nb_is_log_started(void) { return g_started.load(); }

int nb_set_log_callback(nb_log_callback callback) {
  if (!g_started.load()) return NB_LOG_ERR_NOT_STARTED;
  g_callback.store(callback);
  return 0;
}

void nb_set_log_max_size(uint32_t bytes) {
  g_max_size.store(bytes <= NB_LOG_MIN_ROTATE_SIZE ? NB_LOG_MIN_ROTATE_SIZE : bytes);
}

int nb_set_log_path(const char* path) {
  std::lock_guard<std::mutex> guard(g_setup_lock);
  if (!g_started.load()) return NB_LOG_ERR_NOT_STARTED;
  return apply_path(path);
}

void nb_notify_log_path_updated(void) {
  if (!g_started.load()) return;
  nb_mutex_acquire(g_core.event);
  g_core.reopen_requested = true;
  nb_mutex_signal(g_core.event, true);
  nb_mutex_release(g_core.event);
}

void nb_log_flush(void) {
  if (!g_started.load()) return;
  nb_mutex_acquire(g_core.event);
  g_core.flush_requested = true;
  nb_mutex_signal(g_core.event, true);
  nb_mutex_release(g_core.event);
}

const char* nb_log_dir(void) {
  // A copy per thread: the directory may change while the caller reads it.
  // g_started is stored after the event exists, so it guards the read of
  // the event pointer as well.
  thread_local std::string copy;
  if (!g_started.load()) return kDefaultDir;
  nb_mutex_acquire(g_core.event);
  try {
    copy = g_core.dir;
  } catch (const std::bad_alloc&) {
    copy.clear();
  }
  nb_mutex_release(g_core.event);
  return copy.empty() ? kDefaultDir : copy.c_str();
}

const char* nb_log_default_dir(void) { return kDefaultDir; }

void nb_log_set_console_disabled(bool disabled) { g_console_disabled.store(disabled); }

int nb_log_direct(int level, const char* text) {
  if (!text) return NB_LOG_ERR_INVALID;
  if (!g_started.load()) return NB_LOG_ERR_NOT_STARTED;
  nb_mutex_acquire(g_core.event);
  if (g_started.load() && g_core.file_active) queue_line(level, text);
  nb_mutex_release(g_core.event);
  return 0;
}

void nb_printf(const char* format, ...) {
  if (!format) return;
  char buf[kPrintBuffer];
  va_list ap;
  va_start(ap, format);
  HAL_Vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  HAL_Printf("%s", buf);
}

void nb_printf_bytes(const char* label, const void* data, size_t length, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  char hex[kPrintBuffer];
  const size_t cut_mark = 6;  // "......"
  size_t max_bytes = (sizeof(hex) - cut_mark - 1) / 2;
  size_t shown = length < limit ? length : limit;
  if (shown > max_bytes) shown = max_bytes;
  if (!data) shown = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t pos = 0;
  for (size_t i = 0; i < shown; ++i) {
    hex[pos++] = kHex[bytes[i] >> 4];
    hex[pos++] = kHex[bytes[i] & 0x0F];
  }
  if (shown < length) {
    memcpy(hex + pos, "......", cut_mark);
    pos += cut_mark;
  }
  hex[pos] = '\0';
  // Printed directly: nb_printf's buffer would cut a long dump, its "......"
  // and the line feed.
  HAL_Printf("%s hex: %s\n", label ? label : "", hex);
}

}  // extern "C"
