#include <gtest/gtest.h>

#include <cstring>

#include "sim/instrument/CaptureSource.h"
#include "sim/instrument/DacFifo.h"

namespace sim::instrument {
namespace {

std::vector<uint8_t> Frames(uint32_t count, float value) {
  std::vector<float> samples(count * kDacChannels, value);
  std::vector<uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(DacFifo, WaitsForItsStartLevelThenCountsUnderrunsAndOverruns) {
  DacFifo fifo(12, 20);
  std::vector<DacFrame> played;
  auto six = Frames(6, 0.5f);
  fifo.Push(six.data(), static_cast<uint32_t>(six.size()));
  fifo.Play(6, played);  // below the start level: silence, not an underrun
  EXPECT_FALSE(fifo.Started());
  EXPECT_EQ(fifo.Counters().underrunFrames, 0u);
  fifo.Push(six.data(), static_cast<uint32_t>(six.size()));
  fifo.Play(6, played);
  EXPECT_TRUE(fifo.Started());
  EXPECT_EQ(played[0][0], 0.5f);
  fifo.Play(10, played);  // six left, four missing
  EXPECT_EQ(fifo.Counters().underrunFrames, 4u);
  EXPECT_EQ(fifo.Counters().underrunEvents, 1u);
  auto many = Frames(25, 0.25f);
  fifo.Push(many.data(), static_cast<uint32_t>(many.size()));
  EXPECT_EQ(fifo.Counters().overrunFrames, 5u);
  EXPECT_EQ(fifo.Counters().overrunEvents, 1u);
  fifo.Push(many.data(), 7);
  EXPECT_EQ(fifo.Counters().malformedPackets, 1u);
}

TEST(CaptureSource, LoopbackReturnsWhatWasPlayedAFixedDelayLater) {
  InstrumentOptions options;
  options.capture = CaptureKind::Loopback;
  options.loopbackDelayFrames = 10;
  CaptureSource source(options);
  std::vector<DacFrame> played(40);
  for (size_t i = 0; i < played.size(); ++i) played[i][3] = static_cast<float>(i + 1);
  source.OnPlayed(100, played);
  std::vector<float> out(32 * 5);
  source.Fill(115, 5, out.data());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i * 32 + 3], static_cast<float>(115 - 10 - 100 + i + 1));
    EXPECT_EQ(out[i * 32 + 6], 0.0f);  // capture channels beyond the six playback channels
  }
  source.Fill(105, 1, out.data());  // frame 95 was never played
  EXPECT_EQ(out[3], 0.0f);
}

TEST(CaptureSource, TestTonesDifferPerChannel) {
  InstrumentOptions options;
  options.capture = CaptureKind::TestTones;
  CaptureSource source(options);
  std::vector<float> out(32 * 4);
  source.Fill(1000, 4, out.data());
  EXPECT_FLOAT_EQ(out[32 + 0], CaptureSource::Tone(options, 0, 1001));
  EXPECT_FLOAT_EQ(out[32 + 9], CaptureSource::Tone(options, 9, 1001));
  EXPECT_NE(out[32 + 0], out[32 + 9]);
}

}  // namespace
}  // namespace sim::instrument
