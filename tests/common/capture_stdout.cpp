#include "common/capture_stdout.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace zr_test {

// Output goes to an unlinked temporary file rather than a pipe, so a large
// capture can never block the writer.
CaptureStdout::CaptureStdout() {
  fflush(stdout);
  char path[] = "/tmp/zr_capture_XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0) return;
  unlink(path);
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(file_fd_, STDOUT_FILENO);
}

CaptureStdout::~CaptureStdout() { Take(); }

std::string CaptureStdout::Take() {
  std::string out;
  if (file_fd_ < 0) return out;
  fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(file_fd_, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  close(file_fd_);
  file_fd_ = saved_fd_ = -1;
  return out;
}

}  // namespace zr_test
