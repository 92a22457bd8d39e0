// Captures what the process writes to standard output (fd 1), e.g. the
// diagnostic lines of HAL_Printf, between construction and Take().
#pragma once

#include <string>

namespace zr_test {

class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  // Restores standard output and returns everything written since the
  // capture started. Later calls return an empty string.
  std::string Take();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace zr_test
