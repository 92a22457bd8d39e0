// A loop thread that owns the SDK logger with the test capture installed,
// for tests of pure code that logs: the code under test runs on the test's
// thread and its lines are counted with count_sdk_log_lines.
#ifndef TESTS_COMMON_SDK_LOG_LOOP_H
#define TESTS_COMMON_SDK_LOG_LOOP_H

#include <gtest/gtest.h>

#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "nb_message_loop.h"

namespace zr_test {

class SdkLogLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nb_thread_params tp{"log_loop", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
    ASSERT_NE(loop_, nullptr);
    run_on_loop_and_wait(loop_, [] { ASSERT_TRUE(start_sdk_log_capture()); });
  }
  void TearDown() override {
    if (!loop_) return;
    run_on_loop_and_wait(loop_, [] { iot_logger_uninit(); });
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }
  nb_message_loop* loop_ = nullptr;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_SDK_LOG_LOOP_H */
