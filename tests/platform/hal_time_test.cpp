// Clocks and deadlines of the platform layer, reasoned about through the
// test offset of the monotonic clock.

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include "zr_hal.h"

namespace {

// Calls probe() at a moment when the monotonic millisecond did not change
// around the call, and returns that millisecond. A clock that ticks during
// the call is simply sampled again.
template <typename Probe>
uint64_t AtStableMillisecond(Probe probe) {
  for (;;) {
    uint64_t before = HAL_GetTicksTimeMs();
    probe(before);
    if (HAL_GetTicksTimeMs() == before) return before;
  }
}

TEST(HalTimer, DeadlineEqualToNowIsNotExpiredOneMillisecondLaterItIs) {
  bool expired = true;
  uint64_t now = AtStableMillisecond([&](uint64_t t) { expired = HAL_Timer_expired(t); });
  EXPECT_FALSE(expired);
  HAL_TestAdvanceTicksMs(1);
  EXPECT_TRUE(HAL_Timer_expired(now));
}

TEST(HalTimer, RemainCountsDownToZero) {
  uint64_t remain = 0, deadline = 0;
  AtStableMillisecond([&](uint64_t t) {
    deadline = HAL_Timer_countdown_ms(5000);
    remain = HAL_Timer_remain(deadline);
    EXPECT_EQ(deadline, t + 5000);
  });
  EXPECT_EQ(remain, 5000u);
  HAL_TestAdvanceTicksMs(4000);
  EXPECT_LE(HAL_Timer_remain(deadline), 1000u);
  HAL_TestAdvanceTicksMs(1001);
  EXPECT_EQ(HAL_Timer_remain(deadline), 0u);
  EXPECT_TRUE(HAL_Timer_expired(deadline));
}

TEST(HalTimer, LongCountdownsUseSixtyFourBits) {
  // 5,000,000 s is 5e9 ms: more than fits in 32 bits.
  uint64_t deadline = 0;
  uint64_t now = AtStableMillisecond([&](uint64_t) { deadline = HAL_Timer_countdown(5000000u); });
  EXPECT_EQ(deadline - now, 5000000000ull);
  EXPECT_FALSE(HAL_Timer_expired(deadline));
}

TEST(HalTicks, KeepIncreasingPastTwoToTheThirtyFirstMilliseconds) {
  uint64_t before = HAL_GetTicksTimeMs();
  int64_t offset = HAL_TestGetTicksOffsetMs();
  HAL_TestAdvanceTicksMs(int64_t{1} << 32);  // about 50 days
  EXPECT_EQ(HAL_TestGetTicksOffsetMs(), offset + (int64_t{1} << 32));
  uint64_t after = HAL_GetTicksTimeMs();
  EXPECT_GE(after, before + (uint64_t{1} << 32));
  EXPECT_GE(HAL_GetTicksTimeMs(), after);
  // Deadlines set before the jump are long past; new ones lie ahead.
  EXPECT_TRUE(HAL_Timer_expired(before + 1000));
  EXPECT_FALSE(HAL_Timer_expired(HAL_Timer_countdown_ms(1000)));
}

TEST(HalClock, WallClockIsInMillisecondsSince1970) {
  uint64_t ms = HAL_GetTimeMs();
  uint64_t s = static_cast<uint64_t>(time(nullptr));
  EXPECT_LE(ms / 1000, s);
  EXPECT_GE(ms / 1000 + 2, s);
}

TEST(HalClock, LocalTimeHasTwentyThreeCharactersWithMilliseconds) {
  char buf[24];
  ASSERT_EQ(HAL_GetLocalTime(buf, sizeof buf), buf);
  ASSERT_EQ(strlen(buf), 23u) << buf;
  int y, mo, d, h, mi, s, ms;
  char tail;
  EXPECT_EQ(sscanf(buf, "%4d-%2d-%2d %2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail), 7) << buf;
  EXPECT_GE(y, 2024);
  EXPECT_LT(ms, 1000);
}

TEST(HalClock, LocalTimeNeedsTwentyFourBytes) {
  char small[16];
  memset(small, 'z', sizeof small);
  EXPECT_STREQ(HAL_GetLocalTime(small, sizeof small), " ");
  for (char c : small) EXPECT_EQ(c, 'z');
  EXPECT_STREQ(HAL_GetLocalTime(nullptr, 64), " ");
  char exact[23];
  EXPECT_STREQ(HAL_GetLocalTime(exact, sizeof exact), " ");
}

}  // namespace
