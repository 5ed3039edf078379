#include "sim/instrument/FaultSpec.h"

#include <gtest/gtest.h>

#include "sim/instrument/InstrumentDescriptors.h"

namespace sim::instrument {
namespace {

TEST(FaultSpec, NamesEachKindOfFaultWithItsTimes) {
  usb::DeviceFaults f;
  for (const char* spec : {"empty-in@2.5s+10ms", "short-in@300ms", "xact-out@1s+250us", "xact-in@0s", "fail-out@2s",
                           "fail-in@40msx3", "unplug@5s+30ms"}) {
    ASSERT_NO_THROW(AddFault(spec, f)) << spec;
  }
  ASSERT_EQ(f.shortIn.size(), 2u);
  EXPECT_EQ(f.shortIn[0].endpoint, kCaptureEndpoint);
  EXPECT_EQ(f.shortIn[0].window.from, Milliseconds(2500));
  EXPECT_EQ(f.shortIn[0].window.until, Milliseconds(2510));
  EXPECT_EQ(f.shortIn[0].bytes, 0u);
  EXPECT_EQ(f.shortIn[1].window.until - f.shortIn[1].window.from, Milliseconds(1)) << "the default length";
  EXPECT_LT(f.shortIn[1].bytes, 3 * kCaptureChannels * kBytesPerSample) << "a short packet is under half of six frames";
  EXPECT_GT(f.shortIn[1].bytes, 0u);
  ASSERT_EQ(f.transactionErrors.size(), 2u);
  EXPECT_EQ(f.transactionErrors[0].endpoint, kPlaybackEndpoint);
  EXPECT_EQ(f.transactionErrors[0].window.until, Seconds(1) + Microseconds(250));
  EXPECT_EQ(f.transactionErrors[1].endpoint, kCaptureEndpoint);
  ASSERT_EQ(f.failedTransfers.size(), 2u);
  EXPECT_EQ(f.failedTransfers[0].endpoint, kPlaybackEndpoint);
  EXPECT_EQ(f.failedTransfers[0].count, 1u);
  EXPECT_EQ(f.failedTransfers[1].endpoint, kCaptureEndpoint);
  EXPECT_EQ(f.failedTransfers[1].at, Milliseconds(40));
  EXPECT_EQ(f.failedTransfers[1].count, 3u);
  ASSERT_EQ(f.unplugs.size(), 1u);
  EXPECT_EQ(f.unplugs[0].at, Seconds(5));
  EXPECT_EQ(f.unplugs[0].how.errorWindow, Milliseconds(30));
}

TEST(FaultSpec, RefusesWhatItCannotRead) {
  for (const char* spec : {"", "unplug", "boom@1s", "empty-in@1", "empty-in@1s+", "empty-in@-1s", "empty-in@1sx2",
                           "fail-in@1s+2ms", "fail-out@1sx0", "fail-out@1sxa", "unplug@1s@2s", "empty-in@1e400s",
                           "empty-in@nans"}) {
    usb::DeviceFaults f;
    EXPECT_THROW(AddFault(spec, f), std::invalid_argument) << spec;
  }
}

}  // namespace
}  // namespace sim::instrument
