// The isochronous engine driven through the mixing bus's test client against the instrument
// model: frame accounting and the DAC FIFO at every buffer level and clock offset, the signal path
// out to the DAC and back through the loopback, several instruments aligning on one frame grid,
// and the faults the engine must ride out.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Sys/sysw10/core/SharedDeviceTable.h"
#include "Sys/sysw10/core/SharedMessages.h"
#include "StreamingWorld.h"
#include "sim/instrument/InstrumentDescriptors.h"
#include "sim/portcls/PnpManager.h"
#include "sim/testing/SystemThread.h"

namespace orlanx::testing {
namespace {

using sim::instrument::InstrumentOptions;

constexpr float kMinus1dBFS = 0.891251f;
constexpr double kToneHz = 997.0;

// THD+N in dB of a sine of known frequency: the least-squares sine (with DC) against the rest.
double ThdPlusNoiseDb(const std::vector<float>& x, size_t from, size_t count, double hz, double rateHz) {
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
  for (size_t i = from; i < from + count; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / rateHz;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c, n += 1;
    xs += x[i] * s, xc += x[i] * c, x1 += x[i];
  }
  // Normal equations of [s c 1] by Cramer's rule.
  const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
  const double v[3] = {xs, xc, x1};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  double k[3];
  for (int col = 0; col < 3; ++col) {
    double t[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int q = 0; q < 3; ++q) t[r][q] = q == col ? v[r] : m[r][q];
    }
    k[col] = det(t) / det(m);
  }
  double signal = 0, residual = 0;
  for (size_t i = from; i < from + count; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / rateHz;
    const double fit = k[0] * std::sin(w) + k[1] * std::cos(w);
    signal += fit * fit;
    const double r = x[i] - fit - k[2];
    residual += r * r;
  }
  return 10 * std::log10(signal / std::max(residual, 1e-30));
}

class Engine : public StreamingWorld {
 protected:
  void SetLevel(ULONG level) { gSharedDeviceTable->active.BufSize2 = level; }
  // Frames of OUT transfers submitted and not yet completed.
  static int64_t FramesInFlight(AudioEngine& engine) {
    int64_t frames = 0;
    for (const PlaybackTransferSlot& slot : engine.OutRing().slots) frames += slot.inUse != 0 ? slot.outFrames : 0;
    return frames;
  }
  // What the engine sent against what the DAC took: equal but for what is still on its way.
  void ExpectOutFramesReachTheDac(AudioEngine& engine, const sim::instrument::Instrument& instrument,
                                  const char* what) {
    const EngineCounters& counters = engine.Counters();
    const int64_t sent = counters.carriedOutFrames + counters.silentOutFrames;
    const int64_t taken = static_cast<int64_t>(instrument.Dac().framesIn);
    EXPECT_LE(taken, sent) << what;
    EXPECT_LE(sent - taken, FramesInFlight(engine)) << what;
  }
};

// One clock offset per case, every buffer level in turn: the default level streams longest.
class EngineAccounting : public Engine, public ::testing::WithParamInterface<double> {};

TEST_P(EngineAccounting, EveryLevelCarriesFrameForFrameWithoutFifoTrouble) {
  const double ppm = GetParam();
  for (ULONG level = 0; level <= 9; ++level) {
    SCOPED_TRACE(::testing::Message() << "level " << level << ", " << ppm << " ppm");
    const int64_t ms = level == 5 ? 20000 : 1500;
    SetLevel(level);
    InstrumentOptions options;
    options.clockPpm = ppm;
    auto& instrument = Plug(options);
    const uint32_t port = PortOf(instrument);
    AudioEngine& engine = EngineOn(port);
    auto client = Client(port);
    auto& tone = client->AddTone(0, kToneHz, 0.5f);
    auto& recorder = client->AddRecorder(0);
    ASSERT_TRUE(client->Attach());
    RunMs(ms);
    const EngineCounters& counters = engine.Counters();
    EXPECT_EQ(SyncState(port), 6);
    EXPECT_EQ(counters.starts, 1);
    EXPECT_EQ(counters.faults, 0);
    EXPECT_GT(counters.carriedInFrames, ms * 40);
    EXPECT_EQ(counters.carriedOutFrames, counters.carriedInFrames) << "implicit feedback, frame for frame";
    EXPECT_EQ(counters.unmatchedOutTransfers, 0);
    ExpectOutFramesReachTheDac(engine, instrument, "OUT frames");
    EXPECT_EQ(instrument.Dac().underrunEvents, 0u);
    EXPECT_EQ(instrument.Dac().overrunEvents, 0u);
    EXPECT_EQ(instrument.Dac().malformedPackets, 0u);
    EXPECT_EQ(instrument.Counters().inLostMicroframes, 0u) << "no microframe of capture went uncollected";
    EXPECT_EQ(tone.framesRendered, tone.periodFrames) << "every frame the clients gave was reported";
    EXPECT_EQ(recorder.samples.size(), recorder.periodFrames);
    client->Detach();
    EXPECT_FALSE(engine.IsRunning());
    machine().Unplug(port);
    RunMs(10);
  }
}

INSTANTIATE_TEST_SUITE_P(ClockOffsets, EngineAccounting, ::testing::Values(-500.0, 0.0, 500.0));

TEST_F(Engine, ToneReachesTheDacCleanAndComesBackThroughTheLoopback) {
  struct Case {
    uint32_t clientRate;
    double minDacDb;
  } cases[] = {{48000, 120.0}, {44100, 89.0}, {96000, 89.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.clientRate << " Hz");
    InstrumentOptions options;
    options.capture = sim::instrument::CaptureKind::Loopback;
    auto& instrument = Plug(options);
    instrument.KeepPlayedFrames(true);
    const uint32_t port = PortOf(instrument);
    auto client = Client(port, c.clientRate);
    client->AddTone(0, kToneHz, kMinus1dBFS);
    auto& recorder = client->AddRecorder(0);
    ASSERT_TRUE(client->Attach());
    RunMs(1500);
    client->Detach();
    std::vector<float> dac;
    for (const auto& frame : instrument.PlayedFrames()) dac.push_back(frame[0]);
    ASSERT_GT(dac.size(), 60000u);
    const double dacDb = ThdPlusNoiseDb(dac, dac.size() - 48000, 48000, kToneHz, 48000);
    EXPECT_GE(dacDb, c.minDacDb);
    ASSERT_GT(recorder.samples.size(), c.clientRate);
    const double backDb =
        ThdPlusNoiseDb(recorder.samples, recorder.samples.size() - c.clientRate / 2, c.clientRate / 2, kToneHz,
                       c.clientRate);
    EXPECT_GE(backDb, c.minDacDb > 100 ? 120.0 : 80.0);
    RecordProperty("thdn_dac_" + std::to_string(c.clientRate), std::to_string(dacDb));
    RecordProperty("thdn_loopback_" + std::to_string(c.clientRate), std::to_string(backDb));
    machine().Unplug(port);
    RunMs(10);
  }
}

// Where the tone first shows in the recording: the round trip in client frames.
size_t FirstSound(const std::vector<float>& samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 1e-6f) return i;
  }
  return samples.size();
}

TEST_F(Engine, LoopbackRoundTripIsTheSameOnEveryStart) {
  InstrumentOptions options;
  options.capture = sim::instrument::CaptureKind::Loopback;
  options.jitterFrames = 0;
  Plug(options);
  std::vector<size_t> delays;
  for (int run = 0; run < 3; ++run) {
    auto client = Client(0);
    client->AddTone(0, kToneHz, kMinus1dBFS);
    auto& recorder = client->AddRecorder(0);
    ASSERT_TRUE(client->Attach());
    RunMs(200);
    client->Detach();
    delays.push_back(FirstSound(recorder.samples));
    RunMs(7 + run);
  }
  EXPECT_LT(delays[0], 48000u);
  EXPECT_EQ(delays[1], delays[0]);
  EXPECT_EQ(delays[2], delays[0]);
  RecordProperty("round_trip_frames", std::to_string(delays[0]));
}

TEST_F(Engine, InstrumentsStartedApartAlignOnOneFrameGrid) {
  for (uint32_t count : {2u, 4u}) {
    SCOPED_TRACE(::testing::Message() << count << " instruments");
    std::vector<std::unique_ptr<sim::clients::BusClient>> clients;
    const uint32_t first = PortOf(Plug());
    for (uint32_t i = 1; i < count; ++i) ASSERT_EQ(PortOf(Plug()), first + i);
    const int64_t gapsMs[] = {0, 5, 7, 2};
    for (uint32_t i = 0; i < count; ++i) {
      RunMs(gapsMs[i]);
      clients.push_back(Client(first + i));
      clients.back()->AddTone(0, kToneHz, 0.5f);
      ASSERT_TRUE(clients.back()->Attach());
    }
    RunMs(500);
    const ULONG n = EngineOn(first).MsPerTransfer();
    const ULONG start0 = gSharedDeviceTable->syncIn[ContextOn(first)->device.Info().instanceIndex].startFrame;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(SyncState(first + i), 6) << "instrument " << i;
      const ULONG start = gSharedDeviceTable->syncIn[ContextOn(first + i)->device.Info().instanceIndex].startFrame;
      EXPECT_EQ((start - start0) % n, 0u) << "instrument " << i;
      EXPECT_EQ(EngineOn(first + i).Counters().faults, 0);
    }
    for (auto& client : clients) client->Detach();
    for (uint32_t i = 0; i < count; ++i) machine().Unplug(first + i);
    RunMs(10);
  }
}

TEST_F(Engine, FailedOutTransferRestartsAfterTheWatchdog) {
  auto& instrument = Plug();
  AudioEngine& engine = EngineOn(0);
  auto client = Client(0);
  client->AddTone(0, kToneHz, 0.5f);
  ASSERT_TRUE(client->Attach());
  RunMs(100);
  const sim::VTime now = world().Now();
  machine().Usb().Port(0).Faults()->Faults().transactionErrors.push_back(
      {sim::instrument::kPlaybackEndpoint, {now, now + sim::Milliseconds(10)}});
  RunMs(50);
  EXPECT_EQ(engine.Counters().faults, 1);
  EXPECT_EQ(engine.Counters().restarts, 0) << "the watchdog waits its hundred ticks";
  RunMs(200);
  EXPECT_EQ(engine.Counters().restarts, 1);
  EXPECT_EQ(engine.Counters().starts, 2);
  EXPECT_EQ(SyncState(0), 6);
  const uint64_t before = instrument.Dac().framesIn;
  RunMs(100);
  EXPECT_GT(instrument.Dac().framesIn, before + 4000) << "playback runs again";
  client->Detach();
}

TEST_F(Engine, EmptyInPacketsAreBridgedWithSilenceThenTheEngineRealigns) {
  Plug();
  AudioEngine& engine = EngineOn(0);
  auto client = Client(0);
  client->AddTone(0, kToneHz, 0.5f);
  ASSERT_TRUE(client->Attach());
  RunMs(100);
  const sim::VTime now = world().Now();
  machine().Usb().Port(0).Faults()->Faults().shortIn.push_back(
      {sim::instrument::kCaptureEndpoint, {now, now + sim::Milliseconds(10)}, 0});
  RunMs(9);
  EXPECT_GT(engine.Counters().bridgedPackets, 0);
  EXPECT_EQ(engine.Counters().faults, 0) << "no fault until a full packet arrives";
  EXPECT_EQ(engine.Counters().carriedOutFrames, engine.Counters().carriedInFrames)
      << "OUT transfers still carry the invented frames";
  RunMs(300);
  EXPECT_EQ(engine.Counters().faults, 1);
  EXPECT_EQ(engine.Counters().restarts, 1);
  EXPECT_EQ(SyncState(0), 6);
  client->Detach();
}

TEST_F(Engine, UnplugSleepAndRestartWhileStreamingLeaveNothingBehind) {
  Plug();
  auto client = Client(0);
  client->AddTone(0, kToneHz, 0.5f);
  client->AddRecorder(3);
  ASSERT_TRUE(client->Attach());
  RunMs(50);
  client->Detach();
  ASSERT_TRUE(client->Attach()) << "stop and start again";
  RunMs(50);
  EXPECT_EQ(EngineOn(0).Counters().starts, 2);
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  RunMs(20);
  EXPECT_TRUE(EngineOn(0).IsRunning()) << "the engine keeps its running mode over a sleep";
  ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  RunMs(100);
  EXPECT_EQ(EngineOn(0).Counters().starts, 3) << "the wake starts the streams again";
  EXPECT_EQ(SyncState(0), 6);
  machine().Unplug(0);
  RunMs(50);
  client->Detach();
  client.reset();
  RunMs(10);
}

TEST_F(Engine, StartThatNeverAlignsFailsInTimeAndTheNextAttachTriesAgain) {
  Plug();
  // Another device's IN record stuck below the first data transfer: this one waits for it as its
  // master and never reaches its own first data.
  gSharedDeviceTable->syncIn[7] = {1, 1, 0, 0};
  auto client = Client(0);
  client->AddTone(0, kToneHz, 0.5f);
  const sim::VTime before = world().Now();
  EXPECT_FALSE(client->Attach());
  EXPECT_LT(world().Now() - before, sim::Milliseconds(1000)) << "the start gave up within its bound";
  EXPECT_FALSE(EngineOn(0).IsRunning());
  ClearSyncRecords(gSharedDeviceTable, 7);
  ASSERT_TRUE(client->Attach());
  RunMs(50);
  EXPECT_EQ(SyncState(0), 6);
  client->Detach();
}

TEST_F(Engine, EveryFailedAllocationOfAStartLeavesTheDeviceUsable) {
  Plug();
  // A start takes an IRP and a request per slot of both rings and the two interface selections:
  // this walks the failure through all of them and a little beyond.
  int failedStarts = 0;
  for (uint64_t k = 0; k < 150; ++k) {
    auto client = Client(0);
    client->AddTone(0, kToneHz, 0.5f);
    verifier().FailAllocationAfter(k);
    const bool attached = client->Attach();
    verifier().StopFailingAllocations();
    if (attached) {
      RunMs(5);
      client->Detach();
    } else {
      ++failedStarts;
      EXPECT_FALSE(EngineOn(0).IsRunning());
      EXPECT_FALSE(EngineOn(0).Bus().HasClients());
    }
  }
  EXPECT_GT(failedStarts, 64) << "every IRP and request of both rings was tried";
  auto client = Client(0);
  client->AddTone(0, kToneHz, 0.5f);
  ASSERT_TRUE(client->Attach());
  RunMs(50);
  EXPECT_EQ(SyncState(0), 6);
  client->Detach();
}

}  // namespace
}  // namespace orlanx::testing

namespace orlanx::testing {
namespace {

// The IN and OUT completions, the heartbeat and the worker interleave as the seed decides, as they
// run at once on several processors.
class EngineUnderPreemption : public Engine, public ::testing::WithParamInterface<uint64_t> {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(GetParam()); }
};

TEST_P(EngineUnderPreemption, StreamsStopsAndGoesAwayCleanly) {
  auto& instrument = Plug();
  AudioEngine& engine = EngineOn(0);
  auto client = Client(0);
  client->AddTone(0, kToneHz, 0.5f);
  client->AddRecorder(0);
  ASSERT_TRUE(client->Attach());
  RunMs(300);
  EXPECT_EQ(SyncState(0), 6);
  EXPECT_EQ(engine.Counters().faults, 0);
  EXPECT_EQ(engine.Counters().carriedOutFrames, engine.Counters().carriedInFrames);
  ExpectOutFramesReachTheDac(engine, instrument, "OUT frames");
  EXPECT_EQ(instrument.Dac().underrunEvents, 0u);
  client->Detach();
  ASSERT_TRUE(client->Attach());
  RunMs(50 + static_cast<int64_t>(GetParam() % 7));
  machine().Unplug(0);
  RunMs(20);
  client->Detach();
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineUnderPreemption, ::testing::Range<uint64_t>(1, 5));

}  // namespace
}  // namespace orlanx::testing
