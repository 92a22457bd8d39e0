#include "core/iot_logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/iot_config.h"
#include "core/server_config.h"
#include "nb_btree.h"
#include "nb_buffer.h"
#include "nb_http_client.h"
#include "nb_message_loop.h"
#include "nb_util.h"
#include "zr_hal.h"

namespace {

constexpr uint64_t kRateLimitMs = 100;
constexpr size_t kMaxPendingRecords = 50;
constexpr size_t kMaxRecentKeys = 50;
constexpr size_t kRecentKeysDropped = 25;
constexpr size_t kBatchSize = 10;
constexpr int64_t kUploadIntervalMs = 2000;

/* One record queued for upload. */
struct log_record {
  uint32_t id = 0;
  uint64_t timestamp_ms = 0;
  std::string key; /* "file:line", also the rate-limit key */
  std::string function;
  int level = 0;
  int event_type = 0;
  int32_t error_code = 0;
  uint32_t cost_time = 0;
  int32_t extra_flag = 0;
  std::string message;
};

struct iot_logger {
  volatile int32_t refs = 1;
  bool initialised = true;
  /* Written on the loop thread, read by writers on any thread. */
  std::atomic<int> min_level{IOT_LOG_LEVEL_ALL};
  std::atomic<bool> console_disabled{false};
  std::atomic<bool> online_disabled{false};
  std::atomic<iot_logger_callback_t> callback{nullptr};
  /* Loop-thread state. */
  nb_message_loop* loop = nullptr;
  hal_thread_t loop_thread = 0;
  bool upload_pending = false; /* the upload timer or an upload request is outstanding */
  uint32_t timer_id = 0;
  std::map<uint32_t, std::unique_ptr<log_record>> pending;
  std::map<std::string, uint64_t> recent_keys;
  std::vector<uint32_t> in_flight; /* ids of the records of the outstanding request */
  /* The logger's own HTTP client and its one request header. */
  nb_http_client* http = nullptr;
  nb_btree_t* headers = nullptr;
};

/* The process's logger. Writers on other threads take a reference under the
 * lock, so uninit may run while they format. */
std::mutex g_lock;
iot_logger* g_logger = nullptr;
std::atomic<uint32_t> g_next_record_id{1};

iot_logger* logger_ref(iot_logger* lg) {
  if (lg) HAL_AtomicIncLong(&lg->refs);
  return lg;
}

void logger_unref(iot_logger* lg) {
  if (lg && HAL_AtomicDecLong(&lg->refs) == 0) delete lg;
}

void logger_unref_proc(void* p) { logger_unref(static_cast<iot_logger*>(p)); }

iot_logger* acquire_logger() {
  std::lock_guard<std::mutex> guard(g_lock);
  return logger_ref(g_logger);
}

/* ---- transport: one POST at a time through the logger's HTTP client ---- */

bool http_start(iot_logger* lg);
void http_stop(iot_logger* lg);
/* Submits the body; the response reaches on_report_response on the loop. */
bool http_submit(iot_logger* lg, const char* url, std::string&& body);

/* ---- queuing and batching (loop thread) ---- */

/* Remote switches from the server configuration: a positive value turns the
 * upload of that kind of line off; an absent key counts as 0. */
int64_t report_switch(const char* key) {
  int64_t value = 0;
  return server_config_get_int(key, &value) ? value : 0;
}

void start_upload_timer(iot_logger* lg);

void queue_record(iot_logger* lg, std::unique_ptr<log_record> rec) {
  if (!lg->initialised) return;
  try {
    uint64_t now = HAL_GetTicksTimeMs();
    auto it = lg->recent_keys.find(rec->key);
    if (it != lg->recent_keys.end()) {
      if (now - it->second < kRateLimitMs) return;
      it->second = now;
    } else {
      if (lg->recent_keys.size() >= kMaxRecentKeys) {
        /* Forget the first half in key order: cheap, and keeps the map bounded. */
        auto end = lg->recent_keys.begin();
        std::advance(end, kRecentKeysDropped);
        lg->recent_keys.erase(lg->recent_keys.begin(), end);
      }
      lg->recent_keys.emplace(rec->key, now);
    }
    if (lg->pending.size() >= kMaxPendingRecords) lg->pending.erase(lg->pending.begin());
    uint32_t id = rec->id;
    lg->pending.emplace(id, std::move(rec));
  } catch (...) {
    return; /* out of memory: the record is silently not queued */
  }
  if (!lg->upload_pending) start_upload_timer(lg);
}

/* A record handed over from another thread, with the logger reference that
 * keeps the logger alive until the task has run or been dropped. */
struct queue_task {
  iot_logger* lg;
  log_record* rec;
};

void queue_task_run(void* p) {
  auto* t = static_cast<queue_task*>(p);
  std::unique_ptr<log_record> rec(t->rec);
  t->rec = nullptr;
  queue_record(t->lg, std::move(rec));
}

void queue_task_free(void* p) {
  auto* t = static_cast<queue_task*>(p);
  delete t->rec;
  logger_unref(t->lg);
  delete t;
}

void append_escaped(std::string& out, const char* s) { iot_logger_escape_append(out, s, std::strlen(s)); }

/* One upload item. File, function and ids are escaped like the message: for
 * ordinary names this changes nothing, and an odd product id cannot break the
 * collector's JSON and so block the queue. */
void append_item(std::string& out, const log_record& r) {
  char buf[192];
  std::snprintf(buf, sizeof(buf), "{\"timestamp\": %llu,\"message\": \"",
                static_cast<unsigned long long>(r.timestamp_ms));
  out += buf;
  iot_logger_escape_append(out, r.message.data(), r.message.size());
  out += "\",\"fields\": {\"fileName\": \"";
  append_escaped(out, r.key.c_str());
  out += "\",\"funcName\": \"";
  append_escaped(out, r.function.c_str());
  std::snprintf(buf, sizeof(buf),
                "\",\"level\": \"%s\",\"eventType\": %d,\"errorCode\": %d,\"costTime\": %u,\"extraFlag\": %d,"
                "\"productId\": \"",
                iot_logger_level_letter(r.level), r.event_type, static_cast<int>(r.error_code),
                static_cast<unsigned>(r.cost_time), static_cast<int>(r.extra_flag));
  out += buf;
  append_escaped(out, iot_config_get_product_id());
  out += "\",\"deviceId\": \"";
  append_escaped(out, iot_config_get_device_id());
  out += "\",\"sdkVersion\": \"";
  out += iot_config_get_sdk_version();
  out += "\"}}";
}

/* Timer expiry: send the oldest records (up to 10) in one request. They stay
 * pending until the collector acknowledges them. */
void upload_timer_run(void* p) {
  auto* lg = static_cast<iot_logger*>(p);
  lg->timer_id = 0;
  if (!lg->initialised || lg->online_disabled.load(std::memory_order_relaxed) || lg->pending.empty()) {
    lg->upload_pending = false;
    return;
  }
  lg->in_flight.clear();
  std::string body;
  try {
    std::string items;
    for (auto it = lg->pending.begin(); it != lg->pending.end() && lg->in_flight.size() < kBatchSize; ++it) {
      if (!lg->in_flight.empty()) items += ',';
      append_item(items, *it->second);
      lg->in_flight.push_back(it->first);
    }
    body.reserve(items.size() + 96);
    body = "{\"topic\": \"";
    body += iot_config_get_log_report_topic();
    body += "\",\"host\": \"127.0.0.1\",\"data\": [";
    body += items;
    body += "]}";
  } catch (...) {
    lg->in_flight.clear();
  }
  if (!lg->in_flight.empty() && http_submit(lg, iot_config_get_log_report_url(), std::move(body))) return;
  lg->in_flight.clear();
  HAL_Printf("[IOT_SDK] http request submit failed, pending=%d\n", static_cast<int>(lg->pending.size()));
  start_upload_timer(lg);
}

void start_upload_timer(iot_logger* lg) {
  lg->upload_pending = true;
  lg->timer_id = nb_timer_start(kUploadIntervalMs, upload_timer_run, logger_ref(lg), logger_unref_proc);
  if (!lg->timer_id) lg->upload_pending = false;
}

/* Response of an upload: 200 acknowledges the records sent, any other status
 * keeps them for the next attempt. Loop thread. */
void on_report_response(iot_logger* lg, int status, const char* message) {
  if (!lg->initialised) return;
  if (status == 200) {
    for (uint32_t id : lg->in_flight) lg->pending.erase(id);
  } else {
    HAL_Printf("[IOT_SDK] report failed: code=%d msg=%s pending=%d\n", status, message ? message : "",
               static_cast<int>(lg->pending.size()));
  }
  lg->in_flight.clear();
  if (!lg->pending.empty()) {
    start_upload_timer(lg);
  } else {
    lg->upload_pending = false;
  }
}

/* ---- formatting (calling thread) ---- */

/* Console line "[IOT_SDK] time letter pid-tid|file:line|function|-message\n". */
std::string console_line(const char* file, const char* function, int line, int level, const char* message) {
  char now[32];
  HAL_GetLocalTime(now, sizeof(now));
  const char* fmt = "[IOT_SDK] %s %s %u-%u|%s:%d|%s|-%s\n";
  unsigned pid = nb_process_id();
  unsigned tid = static_cast<unsigned>(HAL_GetCurrentThreadHandle());
  int n = std::snprintf(nullptr, 0, fmt, now, iot_logger_level_letter(level), pid, tid, file, line, function, message);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(&out[0], out.size() + 1, fmt, now, iot_logger_level_letter(level), pid, tid, file, line, function,
                message);
  return out;
}

void write_line(iot_logger* lg, const char* file, const char* function, int line, int level, int event_type,
                int32_t error_code, uint32_t cost_time, int32_t extra_flag, const char* message, size_t length) {
  iot_logger_callback_t callback = lg->callback.load(std::memory_order_acquire);
  bool console = !lg->console_disabled.load(std::memory_order_relaxed);
  if (level >= lg->min_level.load(std::memory_order_relaxed) && (console || callback)) {
    std::string text = console_line(file, function, line, level, message);
    if (console) HAL_Printf("%s", text.c_str());
    if (callback) callback(level, text.c_str());
  }

  if (lg->online_disabled.load(std::memory_order_relaxed)) return;
  if (report_switch(event_type ? "disable_event_report" : "disable_log_report") > 0) return;
  std::unique_ptr<log_record> rec(new (std::nothrow) log_record());
  if (!rec) return;
  rec->id = g_next_record_id.fetch_add(1, std::memory_order_relaxed);
  rec->timestamp_ms = nb_get_timestamp_ms();
  rec->key = std::string(file) + ":" + std::to_string(line);
  rec->function = function;
  rec->level = level;
  rec->event_type = event_type;
  rec->error_code = error_code;
  rec->cost_time = cost_time;
  rec->extra_flag = extra_flag;
  rec->message.assign(message, length);
  if (HAL_GetCurrentThreadHandle() == lg->loop_thread) {
    queue_record(lg, std::move(rec));
    return;
  }
  /* The reference and the record move into the task only once it exists:
     a failed nothrow new evaluates none of its initialisers. */
  auto* task = new (std::nothrow) queue_task{};
  if (!task) return;
  task->lg = logger_ref(lg);
  task->rec = rec.release();
  nb_message_loop_post_task(lg->loop, queue_task_run, task, queue_task_free);
}

}  // namespace

/* ---- public interface ---- */

const char* iot_logger_level_letter(int level) {
  switch (level) {
    case IOT_LOG_LEVEL_ALL: return "A";
    case IOT_LOG_LEVEL_INFO: return "I";
    case IOT_LOG_LEVEL_WARN: return "W";
    case IOT_LOG_LEVEL_ERROR: return "E";
    default: return "UNKNOWN";
  }
}

void iot_logger_escape_append(std::string& out, const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

bool iot_logger_init(void) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_logger) return true;
  }
  nb_message_loop* loop = nb_get_current_message_loop();
  if (!loop) return false;
  auto* lg = new (std::nothrow) iot_logger();
  if (!lg) return false;
  lg->loop = loop;
  lg->loop_thread = HAL_GetCurrentThreadHandle();
  if (!http_start(lg)) {
    logger_unref(lg);
    return false;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_logger = lg;
  return true;
}

void iot_logger_uninit(void) {
  iot_logger* lg;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    lg = g_logger;
    g_logger = nullptr;
  }
  if (!lg) return;
  lg->initialised = false;
  if (lg->timer_id) {
    nb_timer_stop(lg->timer_id); /* its free_fn drops the timer's reference */
    lg->timer_id = 0;
  }
  lg->upload_pending = false;
  http_stop(lg);
  lg->pending.clear();
  lg->recent_keys.clear();
  lg->in_flight.clear();
  lg->callback.store(nullptr, std::memory_order_release);
  logger_unref(lg);
}

bool iot_logger_flush(void) {
  iot_logger* lg = acquire_logger();
  if (!lg) return false;
  if (lg->in_flight.empty() && !lg->pending.empty()) {
    if (lg->timer_id) {
      nb_timer_stop(lg->timer_id); /* its free_fn drops the timer's reference */
      lg->timer_id = 0;
    }
    upload_timer_run(lg);
  }
  bool busy = !lg->in_flight.empty();
  logger_unref(lg);
  return busy;
}

void iot_logger_set_min_log_level(int level) {
  if (level < IOT_LOG_LEVEL_ALL || level > IOT_LOG_LEVEL_ERROR) return;
  if (iot_logger* lg = acquire_logger()) {
    lg->min_level.store(level, std::memory_order_relaxed);
    logger_unref(lg);
  }
}

void iot_logger_set_log_callback(iot_logger_callback_t callback) {
  if (iot_logger* lg = acquire_logger()) {
    lg->callback.store(callback, std::memory_order_release);
    logger_unref(lg);
  }
}

void iot_logger_disable_console_log(int flag) {
  if (iot_logger* lg = acquire_logger()) {
    lg->console_disabled.store(flag != 0, std::memory_order_relaxed);
    logger_unref(lg);
  }
}

void iot_logger_disable_online_log(int flag) {
  if (iot_logger* lg = acquire_logger()) {
    lg->online_disabled.store(flag != 0, std::memory_order_relaxed);
    logger_unref(lg);
  }
}

void iot_logger_write(const char* file, const char* function, int line, int level, int event_type,
                      int32_t error_code, uint32_t cost_time_ms, int32_t extra_flag, const char* format, ...) {
  if (!file || !function || !format) return;
  iot_logger* lg = acquire_logger();
  if (!lg) return;
  char message[IOT_LOGGER_MAX_MESSAGE + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  if (n < 0) message[0] = '\0';
  size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < IOT_LOGGER_MAX_MESSAGE ? static_cast<size_t>(n)
                                                                                 : IOT_LOGGER_MAX_MESSAGE);
  try {
    write_line(lg, file, function, line, level, event_type, error_code, cost_time_ms, extra_flag, message, length);
  } catch (...) {
    /* Logging never fails its caller; a line that cannot be built is lost. */
  }
  logger_unref(lg);
}

/* ---- transport ---- */

namespace {

int compare_header_names(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

bool http_start(iot_logger* lg) {
  lg->headers = nb_btree_new(compare_header_names, nullptr, nullptr);
  lg->http = nb_http_client_alloc();
  if (!lg->headers || !lg->http || !nb_http_client_init(lg->http) ||
      !nb_btree_insert(lg->headers, const_cast<char*>("Content-Type"),
                       const_cast<char*>("application/json; charset=utf-8"))) {
    http_stop(lg);
    return false;
  }
  /* Certificate verification stays on (the client's default): the collector
   * must chain to ZR_IOT_CA_FILE when set, else to the system trust store. */
  return true;
}

void http_stop(iot_logger* lg) {
  /* Requests still open finish with -4; their completions only release the
   * logger reference they hold. */
  nb_http_client_free(lg->http);
  lg->http = nullptr;
  nb_btree_free(lg->headers);
  lg->headers = nullptr;
}

void on_http_complete(uint32_t, int code, const char* message, nb_btree_t*, nb_buffer_t*, void* user) {
  on_report_response(static_cast<iot_logger*>(user), code, message);
}

bool http_submit(iot_logger* lg, const char* url, std::string&& body) {
  if (!lg->http) return false;
  nb_buffer_t* buffer = nb_buffer_alloc(body.size());
  if (!buffer) return false;
  if (!nb_buffer_append(buffer, body.data(), body.size())) {
    nb_buffer_free(buffer);
    return false;
  }
  /* The client owns the buffer from here on, and calls logger_unref_proc
   * itself when it refuses the request. */
  return nb_http_client_request(lg->http, NB_HTTP_POST, url, lg->headers, buffer, nullptr, nullptr,
                                on_http_complete, logger_ref(lg), logger_unref_proc) != 0;
}

}  // namespace
