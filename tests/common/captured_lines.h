// Log lines kept by a test's log callback, to be counted from any thread.
#ifndef TESTS_COMMON_CAPTURED_LINES_H
#define TESTS_COMMON_CAPTURED_LINES_H

#include <mutex>
#include <string>
#include <vector>

namespace zr_test {

class CapturedLines {
 public:
  void add(const char* text) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.emplace_back(text);
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }
  /* How many kept lines contain needle. */
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_CAPTURED_LINES_H */
