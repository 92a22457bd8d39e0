// Captures the SDK logger's lines for tests: the logger runs quietly (no
// console, no upload, every level) and hands each line to a process-wide
// list that tests count from any thread.
#ifndef TESTS_COMMON_SDK_LOG_CAPTURE_H
#define TESTS_COMMON_SDK_LOG_CAPTURE_H

#include <string>

#include "common/captured_lines.h"
#include "core/iot_logger.h"

namespace zr_test {

inline CapturedLines& sdk_log_lines() {
  static CapturedLines lines;
  return lines;
}

inline void capture_sdk_log_line(int, const char* line) { sdk_log_lines().add(line); }

/* Starts the SDK logger on the calling thread's loop with the capture as its
 * callback, and forgets earlier lines. False when the logger cannot start. */
inline bool start_sdk_log_capture() {
  if (!iot_logger_init()) return false;
  iot_logger_disable_online_log(1);
  iot_logger_disable_console_log(1);
  iot_logger_set_min_log_level(1);
  iot_logger_set_log_callback(capture_sdk_log_line);
  sdk_log_lines().clear();
  return true;
}

/* How many captured lines contain text. */
inline size_t count_sdk_log_lines(const std::string& text) { return sdk_log_lines().count(text); }

}  // namespace zr_test

#endif /* TESTS_COMMON_SDK_LOG_CAPTURE_H */
