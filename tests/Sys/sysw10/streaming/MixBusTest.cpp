// The mixing bus on its own: node lists, the mix of a channel's playback nodes, the frame counts
// the resamplers ask for, and the engine start, stop and rate hand-over as clients come and go
// (against a host that records what the bus asks of the engine).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Sys/sysw10/core/DeviceInfo.h"
#include "Sys/sysw10/streaming/MixBus.h"
#include "sim/testing/WorldTest.h"

namespace orlanx {
namespace {

struct RecordingHost final : BusHost {
  ULONG PostCommand(EngineCommand command, ULONG argument) override {
    commands.push_back({command, argument});
    return command == EngineCommand::Start ? startResult : 1;
  }
  void TakeTimerResolution() override { ++timerUsers; }
  void ReleaseTimerResolution() override { --timerUsers; }
  void CountClient(bool opened) override { openClients += opened ? 1 : -1; }
  void RecheckSettings() override { ++rechecks; }
  void OnRateApplied() override { ++ratesApplied; }

  struct Posted {
    EngineCommand command;
    ULONG argument;
    bool operator==(const Posted&) const = default;
  };
  std::vector<Posted> commands;
  ULONG startResult = 1;
  int timerUsers = 0;
  int openClients = 0;
  int rechecks = 0;
  int ratesApplied = 0;
};

// A node that writes (or adds) a constant and remembers what the bus told it.
struct ConstantNode final : ClientNode {
  explicit ConstantNode(float v, bool writes = true) : value(v), writes(writes) {}
  void CaptureFrames(const float* column, LONG frames, ULONG strideBytes) override {
    const auto* at = reinterpret_cast<const uint8_t*>(column);
    for (LONG j = 0; j < frames; ++j) captured.push_back(*reinterpret_cast<const float*>(at + j * strideBytes));
    lastStride = strideBytes;
  }
  ULONG RenderFrames(float* destination, LONG frames) override {
    ++renders;
    controlDuringRender = ReadFloatControl();
    if (!writes) return 0;
    for (LONG i = 0; i < frames; ++i) destination[i] = value;
    asked += frames;
    return 1;
  }
  void MixFrames(float* destination, LONG frames) override {
    ++mixes;
    for (LONG i = 0; i < frames; ++i) destination[i] += value;
    asked += frames;
  }
  void PeriodStart() override { ++starts; }
  void PeriodEnd(LONG frames) override { ended += frames; }

  float value;
  bool writes;
  int renders = 0, mixes = 0, starts = 0;
  LONG asked = 0, ended = 0;
  ULONG lastStride = 0;
  unsigned controlDuringRender = 0;
  std::vector<float> captured;
};

class MixBusTest : public sim::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    device.usbStreamRate = device.currentRate = device.pendingRate = 48000;
    bus = std::make_unique<MixBus>();
    bus->Initialize(&host, &device);
    bus->SetupResamplers(48000);
  }
  // Runs one OUT transfer at dispatch level, as the engine's IN completion does; the 6-channel
  // frames it produced.
  LONG Playback(std::vector<float>& out, LONG deviceFrames) {
    out.assign(static_cast<size_t>(deviceFrames) * 6, -9.0f);
    KIRQL old;
    KeAcquireSpinLock(bus->ListLock(), &old);
    const LONG taken = bus->ProcessPlayback(out.data(), deviceFrames);
    KeReleaseSpinLock(bus->ListLock(), old);
    return taken;
  }

  DeviceInfo device;
  RecordingHost host;
  std::unique_ptr<MixBus> bus;
};

AttachmentRecord RecordWith(std::initializer_list<std::pair<ULONG, ClientNode*>> nodes) {
  AttachmentRecord record = {};
  for (const auto& [list, node] : nodes) record.nodes[list] = node;
  return record;
}

TEST_F(MixBusTest, ChannelMixRendersFirstAddsAfterAndSilencesEmptyChannels) {
  ConstantNode first(0.25f), second(0.5f), quiet(0.125f, false), afterQuiet(0.0625f);
  AttachmentRecord a = RecordWith({{0, &first}, {2, &quiet}});
  AttachmentRecord b = RecordWith({{0, &second}, {2, &afterQuiet}});
  ASSERT_TRUE(bus->Attach(&a, 48000));
  ASSERT_TRUE(bus->Attach(&b, 48000));
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Playback(out, 144), 144) << "equal rates take frame for frame";
  const size_t last = out.size() - 6;
  EXPECT_FLOAT_EQ(out[last + 0], 0.75f) << "the second node adds to the first";
  EXPECT_FLOAT_EQ(out[last + 1], 0.0f) << "no node: silence";
  EXPECT_FLOAT_EQ(out[last + 2], 0.0625f) << "a node that wrote nothing lets the next one write";
  EXPECT_EQ(first.mixes, 0);
  EXPECT_EQ(second.renders, 0);
  EXPECT_EQ(afterQuiet.mixes, 0);
  EXPECT_EQ(afterQuiet.renders, 4);
  EXPECT_EQ(first.controlDuringRender & 0x9F80u, 0x9F80u) << "exceptions masked and flush-to-zero in the period";
}

TEST_F(MixBusTest, PlaybackAsksClientsForExactlyTheirShareAndRestoresTheFloatControl) {
  struct Case {
    ULONG clientRate;
    LONG deviceFrames;
  } cases[] = {{44100, 144}, {96000, 145}, {88200, 48}};
  for (const Case& c : cases) {
    bus->SetupResamplers(c.clientRate);
    ConstantNode node(0.5f);
    AttachmentRecord record = RecordWith({{1, &node}});
    ASSERT_TRUE(bus->Attach(&record, c.clientRate));
    // The control bits only: the status flags are sticky and the test's own arithmetic sets them.
    constexpr unsigned kControlBits = ~0x3Fu;
    const unsigned before = ReadFloatControl() & kControlBits;
    std::vector<float> out;
    int64_t asked = 0;
    const int transfers = 1000;
    for (int i = 0; i < transfers; ++i) {
      const LONG taken = Playback(out, c.deviceFrames);
      const double share = static_cast<double>(c.deviceFrames) * c.clientRate / 48000;
      EXPECT_LE(std::abs(taken - share), 1.0) << c.clientRate;
      asked += taken;
    }
    EXPECT_EQ(ReadFloatControl() & kControlBits, before) << "the caller's control word is given back";
    const int64_t exact = static_cast<int64_t>(c.deviceFrames) * transfers * c.clientRate / 48000;
    EXPECT_LE(std::llabs(asked - exact), 1) << c.clientRate << " Hz: no frame lost or invented over the run";
    EXPECT_EQ(node.asked, asked);
    EXPECT_NEAR(out[out.size() - 6 + 1], 0.5f, 1e-3f) << c.clientRate << " Hz: the level survives the resampler";
    bus->Detach(&record);
  }
}

TEST_F(MixBusTest, CaptureReachesEveryNodeOfItsChannelAndCountsThePeriod) {
  ConstantNode onFirst(0), alsoOnFirst(0), onLast(0), player(0.0f);
  AttachmentRecord a = RecordWith({{32, &onFirst}, {63, &onLast}, {0, &player}});
  AttachmentRecord b = RecordWith({{32, &alsoOnFirst}});
  ASSERT_TRUE(bus->Attach(&a, 48000));
  ASSERT_TRUE(bus->Attach(&b, 48000));
  std::vector<float> packet(6 * 32);
  for (int f = 0; f < 6; ++f) {
    packet[f * 32 + 0] = 0.1f * (f + 1);
    packet[f * 32 + 31] = -0.5f;
  }
  KIRQL old;
  KeAcquireSpinLock(bus->ListLock(), &old);
  bus->BeginPeriod(77);
  LONG produced = 0;
  for (int i = 0; i < 4; ++i) produced += bus->ProcessCapture(packet.data(), 6);
  produced += bus->ProcessCapture(nullptr, 6);  // no data: silence
  bus->EndPeriod(11, produced);
  KeReleaseSpinLock(bus->ListLock(), old);
  EXPECT_EQ(bus->PeriodFrame(), 77u);
  EXPECT_EQ(produced, 30);
  EXPECT_EQ(onFirst.captured, alsoOnFirst.captured);
  EXPECT_EQ(onFirst.lastStride, 128u);
  ASSERT_EQ(onFirst.captured.size(), 30u);
  const LONG delay = Resampler::Delay(48000, 48000);
  EXPECT_FLOAT_EQ(onFirst.captured[6 + delay], 0.1f) << "the identity passes samples, only delayed";
  EXPECT_FLOAT_EQ(onLast.captured[12], -0.5f);
  EXPECT_EQ(onFirst.starts, 1);
  EXPECT_EQ(onFirst.ended, 30) << "capture nodes end with the frames produced";
  EXPECT_EQ(player.ended, 11) << "playback nodes end with the frames consumed";
}

TEST_F(MixBusTest, FirstClientStartsTheEngineAndTheLastStopsItAndHandsTheRateOver) {
  ConstantNode x(0), y(0);
  AttachmentRecord a = RecordWith({{33, &x}});
  AttachmentRecord b = RecordWith({{0, &y}});
  ASSERT_TRUE(bus->Attach(&a, 44100));
  using C = EngineCommand;
  using P = RecordingHost::Posted;
  EXPECT_EQ(host.commands, (std::vector<P>{{C::Barrier, 0}, {C::Start, 44100}}));
  EXPECT_EQ(host.timerUsers, 1);
  EXPECT_FALSE(bus->Attach(&a, 44100)) << "an attached record cannot attach again";
  ASSERT_TRUE(bus->Attach(&b, 48000));
  EXPECT_EQ(host.commands.size(), 2u) << "only the first client starts the engine";
  EXPECT_EQ(host.openClients, 2);
  EXPECT_FALSE(bus->Reattach(&b, 96000)) << "a format change is refused while others stream";
  EXPECT_EQ(bus->NodeCount(), 2);
  bus->Detach(&a);
  device.pendingRate = 96000;  // a rate change waited for the streams to stop
  bus->Detach(&b);
  bus->Detach(&b);
  EXPECT_EQ(host.commands.back(), (P{C::Stop, 0}));
  EXPECT_EQ(host.timerUsers, 0);
  EXPECT_EQ(host.openClients, 0);
  EXPECT_EQ(device.currentRate, 96000u);
  EXPECT_EQ(host.ratesApplied, 1);
  EXPECT_FALSE(bus->HasClients());
}

TEST_F(MixBusTest, FailedStartDetachesAndReattachRestartsAtTheAcceptedRate) {
  ConstantNode x(0);
  AttachmentRecord a = RecordWith({{0, &x}});
  host.startResult = 0;
  EXPECT_FALSE(bus->Attach(&a, 48000));
  EXPECT_EQ(a.attached, 0);
  EXPECT_FALSE(bus->HasClients());
  EXPECT_EQ(host.timerUsers, 0);
  EXPECT_EQ(host.openClients, 0);
  host.startResult = 1;
  ASSERT_TRUE(bus->Attach(&a, 48000));
  host.commands.clear();
  EXPECT_TRUE(bus->Reattach(&a, 96000));
  using C = EngineCommand;
  using P = RecordingHost::Posted;
  EXPECT_EQ(host.commands, (std::vector<P>{{C::Stop, 0}, {C::SetRateByWaveFormat, 96000}, {C::Barrier, 0},
                                            {C::Start, 96000}}));
  EXPECT_EQ(bus->NodeCount(), 1);
  host.startResult = 0;
  EXPECT_FALSE(bus->Reattach(&a, 44100)) << "a restart that fails loses the client";
  EXPECT_EQ(a.attached, 0);
  EXPECT_EQ(bus->NodeCount(), 0);
}

}  // namespace
}  // namespace orlanx
