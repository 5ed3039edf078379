#include <gtest/gtest.h>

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
