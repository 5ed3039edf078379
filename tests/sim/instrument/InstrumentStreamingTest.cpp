// The instrument's isochronous side driven microframe by microframe as the bus drives it: the
// DAC FIFO paced by the device clock, and the loopback timing the instrument documents.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>

#include "sim/instrument/Instrument.h"

namespace sim::instrument {
namespace {

// An instrument configured with both streaming interfaces at their streaming setting.
class Streaming {
 public:
  explicit Streaming(InstrumentOptions options) : device_(std::move(options)) {
    EXPECT_EQ(device_.Control({0x00, 9, kConfigurationValue, 0, 0}, {}).handshake, usb::Handshake::Ack);
    for (uint16_t interfaceNumber : {kPlaybackInterface, kCaptureInterface}) {
      EXPECT_EQ(device_.Control({0x01, 11, 1, interfaceNumber, 0}, {}).handshake, usb::Handshake::Ack);
    }
  }

  // One microframe: an OUT packet of `frames` frames whose samples `sample(n, channel)` gives for
  // the n-th frame sent (from 1), then the IN packet, returned as frames of 32 channels.
  template <class Sample>
  std::vector<float> Microframe(uint64_t m, uint32_t frames, Sample sample) {
    std::vector<float> out(frames * kPlaybackChannels);
    for (uint32_t k = 0; k < frames; ++k) {
      for (uint32_t c = 0; c < kPlaybackChannels; ++c) out[k * kPlaybackChannels + c] = sample(sent_ + k + 1, c);
    }
    device_.IsoOut(kPlaybackEndpoint, m, reinterpret_cast<const uint8_t*>(out.data()),
                   static_cast<uint32_t>(out.size() * sizeof(float)));
    sent_ += frames;
    std::vector<float> in(kCapturePacketBytes / sizeof(float));
    const uint32_t bytes = device_.IsoIn(kCaptureEndpoint, m, reinterpret_cast<uint8_t*>(in.data()), kCapturePacketBytes);
    in.resize(bytes / sizeof(float));
    return in;
  }

  Instrument& Device() { return device_; }

 private:
  Instrument device_;
  uint64_t sent_ = 0;
};

TEST(InstrumentDac, TheFifoCountsWhatAHostSendingTooLittleOrTooMuchCosts) {
  struct Case {
    uint32_t framesPerPacket;
    bool underruns, overruns;
  };
  for (const Case c : {Case{6, false, false}, Case{5, true, false}, Case{7, false, true}}) {
    SCOPED_TRACE(c.framesPerPacket);
    InstrumentOptions options;
    options.jitterFrames = 0;  // the DAC takes exactly six frames a microframe
    options.dacCapacityFrames = 256;
    Streaming rig(options);
    for (uint64_t m = 0; m < 2000; ++m) rig.Microframe(m, c.framesPerPacket, [](uint64_t, uint32_t) { return 0.25f; });
    const DacCounters& dac = rig.Device().Dac();
    EXPECT_EQ(dac.underrunFrames > 0, c.underruns);
    EXPECT_EQ(dac.underrunEvents > 0, c.underruns);
    EXPECT_EQ(dac.overrunFrames > 0, c.overruns);
    EXPECT_EQ(dac.framesIn, 2000u * c.framesPerPacket);
    EXPECT_EQ(dac.framesIn, dac.framesPlayed + rig.Device().DacState().LevelFrames() + dac.overrunFrames);
    EXPECT_EQ(rig.Device().Counters().outPackets, 2000u);
  }
}

// Every frame sent comes back on the routed capture channels exactly where the instrument's
// documented timing puts it: with both streams starting in one microframe, OUT frame k is IN
// frame k + dacStartFrames + the loopback delay, whatever the clock's jitter. Capture channels
// without a route stay silent.
TEST(InstrumentLoopback, ReturnsTheRoutedChannelsAtTheDocumentedDelay) {
  struct Case {
    const char* what;
    uint32_t startFrames, delayFrames;
    std::vector<LoopbackRoute> routes;
  };
  const Case cases[] = {
      {"the default routes", 48, 24, InstrumentOptions{}.loopbackRoutes},
      {"one channel onto another, no delay", 48, 0, {{3, 17}}},
      {"the longest delay, a short start", 5, kMaxLoopbackDelayFrames, {{5, 31}}},
      {"two channels summed on one", 100, 7, {{1, 4}, {2, 4}}},
  };
  // Frame n (from 1) of playback channel c: distinct per frame and channel, and exact as a float.
  const auto sample = [](uint64_t n, uint32_t c) { return static_cast<float>(n + c * 1000000); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstrumentOptions options;
    options.capture = CaptureKind::Loopback;
    options.dacStartFrames = c.startFrames;
    options.loopbackDelayFrames = c.delayFrames;
    options.loopbackRoutes = c.routes;
    options.clockPpm = 300;
    options.seed = 11;
    Streaming rig(options);
    ASSERT_EQ(rig.Device().LoopbackDelayFrames(), c.delayFrames);
    const DeviceClock& clock = rig.Device().Clock();
    const uint64_t roundTrip = c.startFrames + c.delayFrames;
    std::vector<float> expected(kCaptureChannels);
    uint64_t looped = 0;
    for (uint64_t m = 0; m < 4000; ++m) {
      const uint32_t frames = clock.FramesIn(m);
      std::vector<float> in = rig.Microframe(m, frames, sample);
      ASSERT_EQ(in.size(), size_t{frames} * kCaptureChannels);
      for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t inFrame = clock.FramesBefore(m) + i;
        std::fill(expected.begin(), expected.end(), 0.0f);
        if (inFrame >= roundTrip) {
          for (const LoopbackRoute& r : c.routes) expected[r.captureChannel] += sample(inFrame - roundTrip + 1, r.playbackChannel);
          ++looped;
        }
        for (uint32_t ch = 0; ch < kCaptureChannels; ++ch) {
          ASSERT_EQ(in[i * kCaptureChannels + ch], expected[ch]) << "IN frame " << inFrame << " channel " << ch;
        }
      }
    }
    EXPECT_GT(looped, 14000u);
    EXPECT_EQ(rig.Device().Dac().underrunFrames, 0u);
  }
}

TEST(InstrumentLoopback, RefusesRoutesAndDelaysItCannotHave) {
  const auto build = [](uint32_t delay, std::vector<LoopbackRoute> routes) {
    InstrumentOptions options;
    options.capture = CaptureKind::Loopback;
    options.loopbackDelayFrames = delay;
    options.loopbackRoutes = std::move(routes);
    Instrument device(options);
  };
  EXPECT_THROW(build(kMaxLoopbackDelayFrames + 1, {{0, 0}}), std::invalid_argument);
  EXPECT_THROW(build(24, {{6, 0}}), std::invalid_argument);
  EXPECT_THROW(build(24, {{0, 32}}), std::invalid_argument);
  EXPECT_NO_THROW(build(kMaxLoopbackDelayFrames, {{5, 31}}));
}


// Leaving the streaming setting and coming back starts the DAC's FIFO afresh: nothing queued
// before plays after, and the DAC waits its start time again, so every start of a stream has the
// same round trip.
TEST(InstrumentDac, ReselectingThePlaybackSettingStartsTheFifoAfresh) {
  InstrumentOptions options;
  options.jitterFrames = 0;
  Streaming rig(options);
  uint64_t m = 0;
  for (; m < 100; ++m) rig.Microframe(m, 7, [](uint64_t, uint32_t) { return 0.5f; });  // 100 frames queue up
  ASSERT_GT(rig.Device().DacState().LevelFrames(), 90u);
  for (uint16_t alternate : {0, 1}) {
    ASSERT_EQ(rig.Device().Control({0x01, 11, alternate, kPlaybackInterface, 0}, {}).handshake, usb::Handshake::Ack);
  }
  EXPECT_EQ(rig.Device().DacState().LevelFrames(), 0u);
  EXPECT_FALSE(rig.Device().DacState().Started());
  const DacCounters before = rig.Device().Dac();
  rig.Device().KeepPlayedFrames(true);
  for (const uint64_t end = m + 8; m < end; ++m) rig.Microframe(m, 6, [](uint64_t, uint32_t) { return 0.25f; });
  EXPECT_EQ(rig.Device().Dac().framesPlayed, before.framesPlayed) << "48 frames' time: not started yet";
  EXPECT_EQ(rig.Device().Dac().underrunFrames, before.underrunFrames);
  rig.Microframe(m++, 6, [](uint64_t, uint32_t) { return 0.25f; });
  EXPECT_EQ(rig.Device().Dac().framesPlayed, before.framesPlayed + 6);
  const auto& played = rig.Device().PlayedFrames();
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.back()[0], 0.25f) << "the new stream's frames, not the old one's";
}

}  // namespace
}  // namespace sim::instrument
