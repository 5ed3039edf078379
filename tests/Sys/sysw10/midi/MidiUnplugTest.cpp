// The MIDI transport when the cable is pulled and the bus takes its time to say so: transfers fail
// on the wire, the channels go into error and the worker's recovery meets a device that no longer
// answers, until the surprise removal and the remove arrive. Whatever the worker or a power
// transition is doing then, the teardown finishes, nothing is completed twice or leaked, and the
// same port starts afresh.
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "sim/nt/Ke.h"
#include "sim/nt/Pool.h"
#include "sim/testing/SystemThread.h"

namespace orlanx::testing {
namespace {

using sim::usb::UnplugOptions;
using NodeState = sim::portcls::PnpManager::NodeState;
using PortStatus = UnplugOptions::PortStatus;

class MidiUnplug : public MidiWorld {
 protected:
  static UnplugOptions Pull(int64_t windowMs, PortStatus status = PortStatus::StillConnected) {
    UnplugOptions pull;
    pull.errorWindow = sim::Milliseconds(windowMs);
    pull.portStatus = status;
    return pull;
  }
  static sim::instrument::InstrumentOptions Echo() {
    sim::instrument::InstrumentOptions options;
    options.midiEcho = true;
    return options;
  }
  size_t Resets(USBD_PIPE_HANDLE pipe, sim::VTime from) const {
    return CountUrbs(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe, from);
  }
  // The instrument plugged again into port 0 starts as a new device: MIDI goes out and comes back
  // through its echo.
  void ExpectAFreshStart() {
    Plug(Echo());
    ASSERT_NE(Context(), nullptr);
    EXPECT_EQ(Node()->state, NodeState::Started);
    auto client = OpenClient(1, 1);
    ASSERT_EQ(client->Send({0x90, 0x3E, 0x64}), STATUS_SUCCESS);
    RunMs(3);
    EXPECT_EQ(Hex(client->ReceivedBytes()), "90 3E 64");
    client->Close();
  }
  void ExpectTheContextFreed() {
    for (const auto& block : sim::nt::LivePoolBlocks()) EXPECT_NE(block.tag, 'tCxV') << "the device's context is gone";
  }
};

// Inside the window each channel's recovery asks once whether the device is there and, where the
// port still reads connected, tries its pipe reset once; the reset fails, the channels stay in
// error and nothing more goes to the bus however long the window lasts.
TEST_F(MidiUnplug, TheRecoveryMeetsTheSilentDeviceOnceAndTheChannelsStayInError) {
  for (const PortStatus status : {PortStatus::StillConnected, PortStatus::Fails}) {
    SCOPED_TRACE(static_cast<int>(status));
    Plug(Echo());
    auto client = OpenClient(1, 1);
    RunMs(3);
    const USBD_PIPE_HANDLE out = OutPipe(), in = InPipe();
    const sim::VTime pulledAt = world().Now();
    machine().Unplug(0, Pull(400, status));
    for (int i = 0; i < 190; ++i) {
      ASSERT_EQ(client->Send({0x90, static_cast<UCHAR>(i & 0x7F), 0x40}), STATUS_SUCCESS);
      RunMs(2);
    }
    EXPECT_TRUE(Transport().Output().InError());
    EXPECT_TRUE(Transport().Input().InError());
    EXPECT_EQ(Transport().Output().ErrorTicks(), MidiChannel::kErrorTicksBeforeRecovery);
    EXPECT_EQ(Transport().Input().ErrorTicks(), MidiChannel::kErrorTicksBeforeRecovery);
    const size_t tries = status == PortStatus::StillConnected ? 1 : 0;
    EXPECT_EQ(Resets(out, pulledAt), tries);
    EXPECT_EQ(Resets(in, pulledAt), tries);
    EXPECT_EQ(CountUrbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, out, pulledAt), 1u) << "the first write fails, then quiet";
    EXPECT_EQ(CountUrbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, in, pulledAt), 0u) << "the pending one failed";
    EXPECT_EQ(Node()->state, NodeState::Started) << "the hub has not reported the pull yet";
    client->Close();
    RunMs(40);
    EXPECT_EQ(Node()->state, NodeState::Removed);
    ExpectTheContextFreed();
  }
}

// A pull's report may come while the worker waits for its pipe reset (an 82 ms window ends during
// the reset the first recovery sends at about 80 ms), while a sleep halts the channels, or while
// another thread writes; with preemption, at any switch point. The remove follows the last close,
// and the port starts afresh.
struct PullCase {
  const char* name;
  int64_t windowMs;
  PortStatus portStatus;
  bool sleepInWindow;
  uint64_t seed;  // 0: no preemption
};

class MidiUnplugRace : public MidiUnplug, public ::testing::WithParamInterface<PullCase> {
 protected:
  sim::WorldOptions MakeOptions() override {
    return GetParam().seed != 0 ? sim::testing::PreemptiveOptions(GetParam().seed) : sim::WorldOptions{};
  }
};

TEST_P(MidiUnplugRace, TheDeviceIsTornDownAndTheSamePortStartsAfresh) {
  const PullCase& c = GetParam();
  Plug(Echo());
  auto client = OpenClient(1, 1);
  RunMs(3);
  const UnplugOptions pull = Pull(c.windowMs, c.portStatus);
  const sim::VTime pulledAt = world().Now();
  machine().Unplug(0, pull);
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  for (int i = 0; world().Now() < pulledAt + pull.errorWindow + sim::Milliseconds(20); ++i) {
    ASSERT_EQ(client->Send({0x90, static_cast<UCHAR>(i & 0x7F), 0x40}), STATUS_SUCCESS);
    if (c.sleepInWindow && i == 3) {
      pnp.Sleep();
      RunMs(2);
      pnp.Wake();
    }
    RunMs(2);
  }
  EXPECT_EQ(Node()->state, NodeState::SurpriseRemoved) << "the remove waits for the open pins";
  EXPECT_LE(CountUrbs(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, nullptr, pulledAt), 4u);
  EXPECT_LE(CountUrbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, nullptr, pulledAt), 4u);
  client->Close();
  RunMs(20);
  EXPECT_EQ(Node()->state, NodeState::Removed);
  ExpectTheContextFreed();
  ExpectAFreshStart();
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, MidiUnplugRace,
    ::testing::Values(PullCase{"ReportDuringTheRecoveryReset", 82, PortStatus::StillConnected, false, 0},
                      PullCase{"PortStatusFails", 82, PortStatus::Fails, false, 0},
                      PullCase{"SleepInTheWindow", 150, PortStatus::StillConnected, true, 0},
                      PullCase{"SleepInTheWindowPortStatusFails", 150, PortStatus::Fails, true, 0},
                      PullCase{"ReportDuringTheSleepHaltsReset", 10, PortStatus::StillConnected, true, 0},
                      PullCase{"Preempted11", 82, PortStatus::StillConnected, true, 11},
                      PullCase{"Preempted12", 84, PortStatus::StillConnected, false, 12},
                      PullCase{"Preempted13", 150, PortStatus::Fails, true, 13}),
    [](const ::testing::TestParamInfo<PullCase>& info) { return std::string(info.param.name); });

// A pull reported while the driver is still starting on the device: the removal waits for the
// start, whatever step the pull cut short, and the port starts afresh after it.
class MidiUnplugDuringStart : public MidiUnplug, public ::testing::WithParamInterface<std::tuple<int64_t, uint64_t>> {
 protected:
  sim::WorldOptions MakeOptions() override {
    const uint64_t seed = std::get<1>(GetParam());
    return seed != 0 ? sim::testing::PreemptiveOptions(seed) : sim::WorldOptions{};
  }
};

TEST_P(MidiUnplugDuringStart, TheRemovalWaitsForTheStart) {
  const int64_t pullAtUs = std::get<0>(GetParam());
  world().At(world().Now() + sim::Microseconds(pullAtUs), [this] { machine().Usb().Unplug(0, Pull(1)); }, "pull");
  Plug(Echo());
  RunMs(20);
  EXPECT_EQ(machine().NodeOf(0), nullptr);
  ExpectTheContextFreed();
  ExpectAFreshStart();
}

INSTANTIATE_TEST_SUITE_P(PullTimes, MidiUnplugDuringStart,
                         ::testing::Combine(::testing::Values(0, 250, 500, 750), ::testing::Values(0, 52)));

}  // namespace
}  // namespace orlanx::testing
