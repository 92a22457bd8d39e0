// Keeps every line the runtime's logger hands to its callback, so that tests
// can count what was logged. Install with nb_set_log_callback(zr_test::capture_nb_log).
#ifndef TESTS_COMMON_NB_LOG_CAPTURE_H
#define TESTS_COMMON_NB_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

namespace zr_test {

struct NbLogLines {
  std::mutex lock;
  std::vector<std::string> lines;
};

inline NbLogLines& nb_log_lines() {
  static NbLogLines captured;
  return captured;
}

/* The log callback: records the text of the line. Any thread. */
inline void capture_nb_log(int level, const char* file, const char* function, int line, const char* text) {
  NbLogLines& c = nb_log_lines();
  std::lock_guard<std::mutex> guard(c.lock);
  c.lines.emplace_back(text);
}

/* How many captured lines contain needle. */
inline int count_nb_logged(const std::string& needle) {
  NbLogLines& c = nb_log_lines();
  std::lock_guard<std::mutex> guard(c.lock);
  int n = 0;
  for (const auto& l : c.lines) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace zr_test

#endif /* TESTS_COMMON_NB_LOG_CAPTURE_H */
