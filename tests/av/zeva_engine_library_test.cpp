// The engine entry points through the engine library opened on first use.
#include "av/zeva_engine_library.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "av/zeva_cloud.h"
#include "common/capture_stdout.h"

namespace {

// With the engine library unreachable, no engine is handed out and no room
// adapter starts; the exit status is 0 when that held. The log goes to stderr.
[[noreturn]] void StartWithoutEngineLibrary() {
  setenv("ZR_IOT_RTC_ENGINE_LIB", "libzr_missing_engine.so", 1);
  zr_test::CaptureStdout capture;
  const bool refused = zeva_engine_get_instance(nullptr) == nullptr &&
                       zeva_cloud_alloc(nullptr, nullptr) == nullptr;
  zeva_engine_destroy_instance();  // nothing to release: no effect
  fputs(capture.Take().c_str(), stderr);
  _exit(refused ? 0 : 1);
}

// In a fresh process (threadsafe death test style), where the engine library
// has not been opened yet.
TEST(ZevaEngineLibraryTest, MissingLibraryRefusesTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithoutEngineLibrary(), ::testing::ExitedWithCode(0),
              "cannot load libzr_missing_engine.so: ");
}

TEST(ZevaEngineLibraryTest, HandsOutTheSharedEngine) {
  mirova::IZEVACloud* engine = zeva_engine_get_instance(nullptr);
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(engine, zeva_engine_get_instance(nullptr));
  zeva_engine_destroy_instance();
  zeva_engine_destroy_instance();
}

}  // namespace
