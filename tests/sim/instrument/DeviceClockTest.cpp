#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "sim/instrument/DeviceClock.h"

namespace sim::instrument {
namespace {

TEST(DeviceClock, PacketsCarryFiveToSevenFramesAndAverageToTheDeviceRate) {
  constexpr uint64_t kMicroframes = 80000;  // ten seconds
  for (double ppm : {0.0, 300.0, -300.0}) {
    DeviceClock clock(48000, ppm, 0.3, 42);
    std::map<uint32_t, uint64_t> counts;
    uint64_t total = 0;
    for (uint64_t m = 0; m < kMicroframes; ++m) {
      const uint32_t n = clock.FramesIn(m);
      ++counts[n];
      total += n;
    }
    for (const auto& [frames, times] : counts) EXPECT_TRUE(frames >= 5 && frames <= 7) << frames;
    EXPECT_GT(counts[5] + counts[7], 0u) << "jitter should move some packets off 6 frames";
    const double expected = 480000.0 * (1 + ppm * 1e-6);
    EXPECT_NEAR(static_cast<double>(total), expected, 1.0) << ppm;
  }
}

// Over a minute the frames follow the offset exactly: without jitter each second's count is the
// floor of the ideal phase, with it the error stays inside the jitter instead of accumulating.
TEST(DeviceClock, AMinuteOfFramesFollowsTheOffsetExactly) {
  struct Case {
    int64_t ppm;
    double jitterFrames;
  };
  for (const Case c : {Case{-500, 0}, Case{0, 0}, Case{500, 0}, Case{-500, 0.3}, Case{500, 0.49}, Case{137, 0.49}}) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, jitter " << c.jitterFrames);
    DeviceClock clock(48000, static_cast<double>(c.ppm), c.jitterFrames, 99);
    uint64_t total = 0;
    for (uint64_t m = 0; m < 60 * 8000; ++m) {
      const uint32_t frames = clock.FramesIn(m);
      ASSERT_TRUE(frames >= 5 && frames <= 7) << "microframe " << m << ": " << frames;
      total += frames;
      if ((m + 1) % 8000 != 0) continue;
      const int64_t seconds = static_cast<int64_t>((m + 1) / 8000);
      // The ideal count in millionths of a frame, in whole numbers.
      const int64_t idealMicroFrames = 48000 * seconds * (1000000 + c.ppm);
      ASSERT_EQ(total, clock.FramesBefore(m + 1));
      if (c.jitterFrames == 0) {
        ASSERT_EQ(static_cast<int64_t>(total), idealMicroFrames / 1000000) << "second " << seconds;
      } else {
        const double error = static_cast<double>(static_cast<int64_t>(total) * 1000000 - idealMicroFrames) * 1e-6;
        ASSERT_LT(std::fabs(error), 1.0 + c.jitterFrames) << "second " << seconds;
      }
    }
  }
}

TEST(DeviceClock, IsAFunctionOfItsSeed) {
  DeviceClock a(48000, 0, 0.3, 7), b(48000, 0, 0.3, 7), c(48000, 0, 0.3, 8);
  bool differs = false;
  for (uint64_t m = 0; m < 1000; ++m) {
    EXPECT_EQ(a.FramesBefore(m), b.FramesBefore(m));
    differs |= a.FramesBefore(m) != c.FramesBefore(m);
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace sim::instrument
