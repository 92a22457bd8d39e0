// Keeps every line the runtime's logger hands to its callback, so that tests
// can count what was logged. Install with nb_set_log_callback(zr_test::capture_nb_log).
#ifndef TESTS_COMMON_NB_LOG_CAPTURE_H
#define TESTS_COMMON_NB_LOG_CAPTURE_H

#include <string>

#include "common/captured_lines.h"

namespace zr_test {

inline CapturedLines& nb_log_lines() {
  static CapturedLines captured;
  return captured;
}

/* The log callback: records the text of the line. Any thread. */
inline void capture_nb_log(int level, const char* file, const char* function, int line, const char* text) {
  nb_log_lines().add(text);
}

/* How many captured lines contain needle. */
inline int count_nb_logged(const std::string& needle) { return static_cast<int>(nb_log_lines().count(needle)); }

}  // namespace zr_test

#endif /* TESTS_COMMON_NB_LOG_CAPTURE_H */
