// The wave client against a test miniport: a clean stream arrives sample-exact with no glitch, a
// stalled position is counted as underruns, and capture delivers what the hardware wrote.
#include <gtest/gtest.h>

#include <functional>

#include "sim/clients/WaveClient.h"
#include "sim/testing/WorldTest.h"
#include "tests/sim/portcls/TestWaveMiniport.h"

namespace {

using sim::clients::WaveClient;
using sim::clients::WaveClientOptions;
using testminiports::WaveMiniportLog;
using testminiports::WaveMiniportOptions;

// 16-bit stereo samples: frame n carries n on the left and ~n on the right, so any lost,
// repeated or shifted frame shows.
struct CountingSource {
  ULONG64 bytes = 0;
  void operator()(const WAVEFORMATEX&, UCHAR* out, ULONG count) {
    for (ULONG i = 0; i < count; ++i, ++bytes) out[i] = ByteAt(bytes);
  }
  static UCHAR ByteAt(ULONG64 offset) {
    const ULONG64 frame = offset / 4;
    const uint16_t left = static_cast<uint16_t>(frame);
    const uint16_t right = static_cast<uint16_t>(~frame);
    const uint16_t sample = (offset % 4) < 2 ? left : right;
    return static_cast<UCHAR>(offset % 2 == 0 ? sample & 0xFF : sample >> 8);
  }
};

class WaveClientTest : public sim::testing::WorldTest {
 protected:
  PDEVICE_OBJECT Device() { return reinterpret_cast<PDEVICE_OBJECT>(&deviceStorage_); }
  void Register(const char16_t* name, const WaveMiniportOptions& options) {
    ASSERT_EQ(testminiports::RegisterTestWave(Device(), name, options, log_), STATUS_SUCCESS);
  }
  static WaveClientOptions Client(const char* name) {
    WaveClientOptions options;
    options.device = name;
    return options;
  }
  // A render client of `source` on `name`, opened and running.
  static std::unique_ptr<WaveClient> Playing(const char* name, CountingSource& source) {
    auto client = WaveClient::Render(Client(name), std::ref(source));
    EXPECT_EQ(client->Open(), STATUS_SUCCESS);
    EXPECT_EQ(client->Start(), STATUS_SUCCESS);
    return client;
  }

  int deviceStorage_ = 0;
  WaveMiniportLog log_;
};

TEST_F(WaveClientTest, PlaysFiveSecondsSampleExactWithoutAGlitch) {
  Register(u"WaveOut1-1-2", {});
  CountingSource source;
  auto client = WaveClient::Render(Client("WaveOut1-1-2"), std::ref(source));
  ASSERT_EQ(client->Open(), STATUS_SUCCESS);
  EXPECT_EQ(client->Format().nSamplesPerSec, 48000u);
  EXPECT_EQ(client->Format().nBlockAlign, 4u);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  world().RunFor(sim::Seconds(5));
  const auto stats = client->Stats();
  client->Stop();

  ASSERT_EQ(log_.played.size(), 5u * 48000 * 4) << "500 periods of 480 frames";
  size_t mismatches = 0;
  for (size_t i = 0; i < log_.played.size(); ++i) mismatches += log_.played[i] != CountingSource::ByteAt(i);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(stats.underruns, 0u);
  EXPECT_EQ(stats.overruns, 0u);
  EXPECT_EQ(stats.positionJumps, 0u);
  EXPECT_EQ(log_.states.back(), KSSTATE_STOP);
  EXPECT_EQ(log_.streamsDestroyed, 1u);
}

TEST_F(WaveClientTest, APositionThatStopsMovingIsCountedAsUnderruns) {
  WaveMiniportOptions options;
  options.stallPositionAfterMs = 500;
  Register(u"WaveOut1-1-2", options);
  CountingSource source;
  auto client = WaveClient::Render(Client("WaveOut1-1-2"), std::ref(source));
  ASSERT_EQ(client->Open(), STATUS_SUCCESS);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  world().RunFor(sim::Milliseconds(480));
  EXPECT_EQ(client->Stats().underruns, 0u) << "clean before the stall";
  world().RunFor(sim::Milliseconds(520));
  EXPECT_GT(client->Stats().underruns, 0u);
  client->Stop();
}

TEST_F(WaveClientTest, AClientTooSlowForItsMarginUnderruns) {
  Register(u"WaveOut1-1-2", {});
  CountingSource source;
  auto options = Client("WaveOut1-1-2");
  options.workPerPass = sim::Milliseconds(25);  // longer than the 20 ms it keeps ahead
  auto client = WaveClient::Render(options, std::ref(source));
  ASSERT_EQ(client->Open(), STATUS_SUCCESS);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  world().RunFor(sim::Milliseconds(500));
  EXPECT_GT(client->Stats().underruns, 0u);
  client->Stop();
}

TEST_F(WaveClientTest, CaptureDeliversWhatTheHardwareWrote) {
  WaveMiniportOptions options;
  options.capture = true;
  Register(u"WaveIn1-1-2", options);
  std::vector<UCHAR> captured;
  auto client = WaveClient::Capture(Client("WaveIn1-1-2"), [&](const WAVEFORMATEX&, const UCHAR* bytes, ULONG count) {
    captured.insert(captured.end(), bytes, bytes + count);
  });
  ASSERT_EQ(client->Open(), STATUS_SUCCESS);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  world().RunFor(sim::Seconds(2));
  const auto stats = client->Stats();
  client->Stop();

  ASSERT_EQ(captured.size(), 2u * 48000 * 4);
  size_t mismatches = 0;
  for (size_t i = 0; i < captured.size(); ++i) mismatches += captured[i] != static_cast<UCHAR>(i);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(stats.underruns, 0u);
  EXPECT_EQ(stats.overruns, 0u);
  EXPECT_EQ(stats.positionJumps, 0u);
}

TEST_F(WaveClientTest, ACaptureClientAwayLongerThanTheBufferOverruns) {
  WaveMiniportOptions options;
  options.capture = true;
  Register(u"WaveIn1-1-2", options);
  auto clientOptions = Client("WaveIn1-1-2");
  clientOptions.workPerPass = sim::Milliseconds(120);  // the buffer holds 100 ms
  auto client = WaveClient::Capture(clientOptions, [](const WAVEFORMATEX&, const UCHAR*, ULONG) {});
  ASSERT_EQ(client->Open(), STATUS_SUCCESS);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  world().RunFor(sim::Milliseconds(500));
  EXPECT_GT(client->Stats().overruns, 0u);
  client->Stop();
}

TEST_F(WaveClientTest, OpeningAnUnknownDeviceFails) {
  Register(u"WaveOut1-1-2", {});
  auto client = WaveClient::Render(Client("WaveOut1-9-2"), [](const WAVEFORMATEX&, UCHAR*, ULONG) {});
  EXPECT_EQ(client->Open(), STATUS_OBJECT_NAME_NOT_FOUND);
}


// What the client proposes that the pin cannot take, and a second stream on a pin that allows
// one, fail its Open with the framework's status; the client already playing is not disturbed.
TEST_F(WaveClientTest, OpensTheFrameworkRefusesFailWithItsStatus) {
  Register(u"WaveOut1-1-2", {});
  CountingSource source;
  auto playing = Playing("WaveOut1-1-2", source);
  struct Case {
    const char* what;
    ULONG rate, minBits, maxBits;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"a rate the range does not cover", 44100, 16, 16, STATUS_NO_MATCH},
      {"bits the range does not cover", 48000, 24, 32, STATUS_NO_MATCH},
      {"a second stream on the pin", 48000, 16, 16, STATUS_DEVICE_BUSY},
  };
  for (const Case& c : cases) {
    auto options = Client("WaveOut1-1-2");
    options.sampleRate = c.rate;
    options.minBitsPerSample = c.minBits;
    options.maxBitsPerSample = c.maxBits;
    auto refused = WaveClient::Render(options, [](const WAVEFORMATEX&, UCHAR*, ULONG) {});
    EXPECT_EQ(refused->Open(), c.status) << c.what;
    EXPECT_EQ(refused->Pin(), nullptr) << c.what;
  }
  world().RunFor(sim::Seconds(1));
  EXPECT_EQ(playing->Stats().underruns, 0u);
  EXPECT_EQ(log_.streamsCreated, 1u);
  playing->Stop();
  EXPECT_EQ(log_.played.size(), 48000u * 4);
}


// A stream closed under a running client (its device went away) is reported once with the pin's
// status; the client stops moving data instead of counting the dead position as underruns.
TEST_F(WaveClientTest, AStreamClosedUnderTheClientEndsItWithThePinsStatus) {
  Register(u"WaveOut1-1-2", {});
  CountingSource source;
  auto client = Playing("WaveOut1-1-2", source);
  world().RunFor(sim::Milliseconds(100));
  client->Pin()->CloseStream();
  const uint64_t written = client->Stats().bytesWritten;
  world().RunFor(sim::Milliseconds(200));
  EXPECT_EQ(client->Stats().error, STATUS_DEVICE_REMOVED);
  EXPECT_EQ(client->Stats().bytesWritten, written);
  EXPECT_EQ(client->Stats().underruns, 0u);
  client->Stop();
  EXPECT_EQ(log_.streamsDestroyed, 1u);
}

}  // namespace
