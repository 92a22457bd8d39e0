// Captures the SDK logger's lines for tests: the logger runs quietly (no
// console, no upload, every level) and hands each line to a process-wide
// list that tests count from any thread.
#ifndef TESTS_COMMON_SDK_LOG_CAPTURE_H
#define TESTS_COMMON_SDK_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "core/iot_logger.h"

namespace zr_test {

struct SdkLogLines {
  std::mutex mu;
  std::vector<std::string> lines;
};

inline SdkLogLines& sdk_log_lines() {
  static SdkLogLines lines;
  return lines;
}

inline void capture_sdk_log_line(int, const char* line) {
  std::lock_guard<std::mutex> l(sdk_log_lines().mu);
  sdk_log_lines().lines.emplace_back(line);
}

/* Starts the SDK logger on the calling thread's loop with the capture as its
 * callback, and forgets earlier lines. False when the logger cannot start. */
inline bool start_sdk_log_capture() {
  if (!iot_logger_init()) return false;
  iot_logger_disable_online_log(1);
  iot_logger_disable_console_log(1);
  iot_logger_set_min_log_level(1);
  iot_logger_set_log_callback(capture_sdk_log_line);
  std::lock_guard<std::mutex> l(sdk_log_lines().mu);
  sdk_log_lines().lines.clear();
  return true;
}

/* How many captured lines contain text. */
inline size_t count_sdk_log_lines(const std::string& text) {
  std::lock_guard<std::mutex> l(sdk_log_lines().mu);
  size_t n = 0;
  for (const auto& line : sdk_log_lines().lines) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace zr_test

#endif /* TESTS_COMMON_SDK_LOG_CAPTURE_H */
