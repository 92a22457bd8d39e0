// The loader of libraries opened on first use: by name or by the environment
// override, and a log line for each failure.
#include "platform/hal_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>

#include "common/capture_stdout.h"

namespace {

using ::testing::HasSubstr;

TEST(HalLibraryTest, OpensByNameOrOverrideAndLogsEachFailure) {
  constexpr const char* kEnv = "ZR_TEST_LIBRARY";
  unsetenv(kEnv);
  zr_test::CaptureStdout capture;
  void* libc = hal_library_open("libc.so.6", kEnv);
  ASSERT_NE(nullptr, libc);
  size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(hal_library_bind(libc, "strlen", &length));
  EXPECT_EQ(3u, length("abc"));

  // The override names the library to open instead; empty counts as unset.
  setenv(kEnv, "libzr_missing.so", 1);
  EXPECT_EQ(nullptr, hal_library_open("libc.so.6", kEnv));
  setenv(kEnv, "", 1);
  EXPECT_EQ(libc, hal_library_open("libc.so.6", kEnv));
  setenv(kEnv, "libc.so.6", 1);
  EXPECT_EQ(libc, hal_library_open("libzr_missing.so", kEnv));
  unsetenv(kEnv);

  EXPECT_FALSE(hal_library_bind(libc, "zr_no_such_function", &length));
  EXPECT_EQ(nullptr, length);
  EXPECT_EQ(nullptr, hal_library_symbol(nullptr, "strlen"));  // a failed open, already logged

  const std::string log = capture.Take();
  EXPECT_THAT(log, HasSubstr("[E] cannot load libzr_missing.so: libzr_missing.so: cannot open shared object file"));
  EXPECT_THAT(log, HasSubstr("[E] cannot resolve zr_no_such_function: "));
  EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n')) << log;
}

}  // namespace
