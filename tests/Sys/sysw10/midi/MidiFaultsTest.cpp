// The MIDI transport when things go wrong or the device's life moves on: an endpoint that stalls,
// a cable pulled, sleep and wake, and a change of the MIDI input mode while streams are open.
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/SharedDeviceTable.h"
#include "sim/nt/Ke.h"
#include "sim/nt/Pool.h"
#include "sim/usb/UsbBusDriver.h"

namespace orlanx::testing {
namespace {

using sim::instrument::UsbMidiPacket;

class MidiFaults : public MidiWorld {
 protected:
  static sim::usb::PortOptions StallAt(uint8_t endpoint, sim::VTime at) {
    sim::usb::PortOptions port;
    port.faults.stalls.push_back({endpoint, at});
    return port;
  }
  std::vector<WireRequest> Resets(USBD_PIPE_HANDLE pipe, sim::VTime from) const {
    std::vector<WireRequest> resets;
    for (const WireRequest& r : Wire(from)) {
      if (r.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && r.pipe == pipe) resets.push_back(r);
    }
    return resets;
  }
  size_t PortStatusQueries(sim::VTime from) const {
    size_t count = 0;
    for (const WireRequest& r : Wire(from)) count += r.code == IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    return count;
  }
};

// A hundred heartbeats after the failure, counted from the failed request's submission. The open
// stream has raised the timer resolution, so the 800-microsecond heartbeat beats on every 1 ms
// clock tick; the first tick follows the failure within a millisecond.
constexpr sim::VTime kRecoveryEarliest = sim::Milliseconds(99);
constexpr sim::VTime kRecoveryLatest = sim::Milliseconds(101);

TEST_F(MidiFaults, AStalledOutEndpointIsResetByTheWorkerAndSendingStartsAgainWithTheNextWrite) {
  Plug({}, StallAt(sim::instrument::kMidiOutEndpoint, sim::Milliseconds(10)));
  auto client = OpenClient(1, 0);
  RunMs(20);
  const sim::VTime failedAt = world().Now();
  ASSERT_EQ(client->Send({0x90, 0x3C, 0x64}), STATUS_SUCCESS);
  RunMs(5);
  EXPECT_TRUE(Transport().Output().InError());
  ASSERT_EQ(client->Send({0x90, 0x3D, 0x64}), STATUS_SUCCESS);  // taken, queued behind the error
  RunMs(5);
  EXPECT_EQ(CountUrbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, OutPipe(), failedAt), 1u) << "nothing sent in error";

  RunMs(100);
  const auto resets = Resets(OutPipe(), failedAt);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_GE(resets[0].time - failedAt, kRecoveryEarliest);
  EXPECT_LE(resets[0].time - failedAt, kRecoveryLatest);
  EXPECT_FALSE(Transport().Output().InError());
  EXPECT_EQ(Transport().Output().QueuedPackets(), 0u) << "what waited behind the error was dropped";

  ASSERT_EQ(client->Send({0x80, 0x3C, 0x00}), STATUS_SUCCESS);
  RunMs(2);
  EXPECT_EQ(Hex(Instrument().Midi().Received(0)), "80 3C 00");
  client->Close();
}

// A wake whose worker thread cannot be made for want of memory: the heartbeat has it made again
// once memory is back, and a stall that came while there was none is then recovered at once.
TEST_F(MidiFaults, AWorkerLostOnAWakeIsMadeAgainAndRecoversWhatFailedMeanwhile) {
  Plug({}, StallAt(sim::instrument::kMidiOutEndpoint, sim::Milliseconds(50)));
  auto client = OpenClient(1, 0);
  RunMs(2);
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  auto& verifier = world().GetVerifier();
  // The wake's allocations fail one by one until the one that fails is the worker's thread.
  for (uint64_t failAt = 0;; ++failAt) {
    ASSERT_LT(failAt, 200u) << "no failing allocation of a wake lost the worker";
    ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
    verifier.FailAllocationAfter(failAt);
    const NTSTATUS woke = pnp.Wake();
    verifier.StopFailingAllocations();
    if (NT_SUCCESS(woke) && Context()->device.State() == DeviceState::Started && !Transport().HasWorker()) break;
    // A wake the framework itself could not send leaves the device asleep until the next one.
    if (!NT_SUCCESS(woke)) {
      ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
    }
    RunMs(1);
  }
  // No memory for a while: every attempt to make the worker fails, and the stall comes meanwhile.
  verifier.SetAllocationFailureProbability(1.0);
  RunMs(60);
  const sim::VTime failedAt = world().Now();
  ASSERT_EQ(client->Send({0x90, 0x3C, 0x64}), STATUS_SUCCESS);
  RunMs(200);
  EXPECT_FALSE(Transport().HasWorker());
  EXPECT_TRUE(Transport().Output().InError());
  EXPECT_TRUE(Resets(OutPipe(), failedAt).empty());
  verifier.StopFailingAllocations();
  RunMs(100);  // within one recovery period
  EXPECT_TRUE(Transport().HasWorker());
  EXPECT_EQ(Resets(OutPipe(), failedAt).size(), 1u);
  EXPECT_FALSE(Transport().Output().InError());
  ASSERT_EQ(client->Send({0x80, 0x3C, 0x00}), STATUS_SUCCESS);
  RunMs(2);
  EXPECT_EQ(Hex(Instrument().Midi().Received(0)), "80 3C 00");
  client->Close();
}

TEST_F(MidiFaults, AStalledInEndpointIsResetByTheWorkerAndWhatWaitedArrives) {
  const sim::VTime stallAt = sim::Milliseconds(10);
  Plug({}, StallAt(sim::instrument::kMidiInEndpoint, stallAt));
  auto client = OpenClient(0, 1);
  RunMs(20);
  EXPECT_TRUE(Transport().Input().InError());
  Instrument().InjectMidi(0, {0x90, 0x3C, 0x64});
  RunMs(50);
  EXPECT_TRUE(client->ReceivedBytes().empty()) << "no input until the pipe is reset";

  RunMs(50);
  const auto resets = Resets(InPipe(), 0);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_GE(resets[0].time - stallAt, kRecoveryEarliest);
  EXPECT_LE(resets[0].time - stallAt, kRecoveryLatest);
  EXPECT_FALSE(Transport().Input().InError());
  ASSERT_EQ(Hex(client->ReceivedBytes()), "90 3C 64");
  EXPECT_GE(client->Received().front().time, resets[0].time);
  client->Close();
}

TEST_F(MidiFaults, AfterTheCableIsPulledNothingMoreIsTried) {
  Plug();
  auto client = OpenClient(1, 1);
  world().Get<sim::usb::UsbBusDriver>().SetRemoval(nullptr);  // the removal is not reported yet
  RunMs(5);
  const sim::VTime pulledAt = world().Now();
  machine().Unplug(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(client->Send({0x90, static_cast<UCHAR>(0x3C + i), 0x64}), STATUS_SUCCESS);
    RunMs(2);
  }
  RunMs(300);
  EXPECT_TRUE(Transport().Output().InError());
  EXPECT_TRUE(Transport().Input().InError());
  EXPECT_EQ(Transport().Input().ErrorTicks(), MidiChannel::kErrorTicksBeforeRecovery) << "one recovery, then quiet";
  EXPECT_LE(CountUrbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, OutPipe(), pulledAt), 1u)
      << "the first write finds the device gone; later writes send nothing";
  EXPECT_EQ(CountUrbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, InPipe(), pulledAt), 0u);
  EXPECT_EQ(Resets(OutPipe(), pulledAt).size() + Resets(InPipe(), pulledAt).size(), 0u);
  EXPECT_EQ(PortStatusQueries(pulledAt), 2u) << "each channel's recovery asks once whether the device is there";
  client->Close();
}

TEST_F(MidiFaults, StreamsOpenAcrossASurpriseRemovalCloseCleanly) {
  Plug();
  auto client = OpenClient(2, 2);
  RunMs(5);
  machine().Unplug(0);
  RunMs(5);
  ASSERT_EQ(client->Send({0x90, 0x3C, 0x64}), STATUS_SUCCESS);  // the pin outlives the device
  RunMs(5);
  EXPECT_EQ(Node()->state, sim::portcls::PnpManager::NodeState::SurpriseRemoved)
      << "the remove waits for the open pins";
  client->Close();
  RunMs(50);
  for (const auto& block : sim::nt::LivePoolBlocks()) EXPECT_NE(block.tag, 'tCxV') << "the device's context is gone";
}

TEST_F(MidiFaults, SleepAndWakeKeepQueuedOutputAndResumeInput) {
  Plug();
  auto client = OpenClient(1, 1);
  RunMs(2);
  std::vector<UCHAR> dump(27000, 0x55);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  ASSERT_EQ(client->Send(dump), STATUS_SUCCESS);
  world().RunFor(sim::Microseconds(10));  // the port hands the dump over; the first request is out
  ASSERT_EQ(client->OutputPin()->PendingBytes(), 0u);

  auto& pnp = world().Get<sim::portcls::PnpManager>();
  ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(Transport().OutState(), MidiOutState::Stopped);
  EXPECT_GT(Transport().Output().QueuedPackets(), 8000u);
  const size_t asleep = Instrument().Midi().ReceivedPackets().size();
  RunMs(20);
  EXPECT_EQ(Instrument().Midi().ReceivedPackets().size(), asleep) << "nothing leaves while the device sleeps";

  ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  EXPECT_EQ(Transport().OutState(), MidiOutState::Running);
  RunMs(20);
  // The sleep cancelled the request in flight, which held the dump's start: the queued rest is not
  // sent without it. A SysEx message after that one goes out whole.
  EXPECT_EQ(Instrument().Midi().ReceivedPackets().size(), asleep);
  EXPECT_EQ(Transport().Output().QueuedPackets(), 0u);
  const std::vector<uint8_t> before = Instrument().Midi().Received(0);
  ASSERT_EQ(client->Send({0xF0, 0x01, 0x02, 0x03, 0xF7}), STATUS_SUCCESS);
  RunMs(2);
  const std::vector<uint8_t>& after = Instrument().Midi().Received(0);
  ASSERT_GE(after.size(), before.size());
  EXPECT_EQ(Hex({after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()}), "F0 01 02 03 F7");

  Instrument().InjectMidi(0, {0x90, 0x3C, 0x64});
  RunMs(2);
  EXPECT_EQ(Hex(client->ReceivedBytes()), "90 3C 64") << "input runs again after the wake";
  client->Close();
}

// What is written while the device sleeps is discarded. When that was the start of a SysEx
// message, the rest written after the wake is not sent without it; the next message is.
TEST_F(MidiFaults, TheRestOfASysExMessageWhoseStartWasDiscardedIsNotSent) {
  Plug();
  auto client = OpenClient(1, 0);
  RunMs(2);
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(client->Send({0xF0, 0x7E, 0x01, 0x02, 0x03}), STATUS_SUCCESS);
  RunMs(2);
  ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  ASSERT_EQ(client->Send({0x04, 0x05, 0x06, 0x07, 0xF7, 0x90, 0x3C, 0x64}), STATUS_SUCCESS);
  RunMs(2);
  EXPECT_EQ(Hex(Instrument().Midi().Received(0)), "90 3C 64");
  client->Close();
}

TEST_F(MidiFaults, ChangingTheMidiInputModeSwitchesTheAlternateSettingUnderOpenStreams) {
  sim::instrument::InstrumentOptions options;
  options.midiEcho = true;
  Plug(options);
  auto client = OpenClient(1, 1);
  RunMs(2);
  UsbDevice& device = Context()->device;
  std::vector<UCHAR> notes;
  for (UCHAR i = 0; i < 40; ++i) notes.insert(notes.end(), {0x90, i, 0x40});
  std::vector<UCHAR> echoed;
  for (const uint32_t lite : {1u, 0u}) {
    SCOPED_TRACE(lite);
    gSharedDeviceTable->active.MidiInLite = lite;
    EXPECT_EQ(device.ApplyMidiInputMode(), STATUS_SUCCESS);
    EXPECT_EQ(Instrument().AlternateSetting(sim::instrument::kMidiInterface), lite);
    EXPECT_EQ(device.midiAlternateSetting, static_cast<LONG>(lite));
    const ULONG maxPacket = lite ? sim::instrument::kMidiPacketBytesAlt1 : sim::instrument::kMidiPacketBytesAlt0;
    EXPECT_EQ(device.midiOutPipe.MaximumPacketSize(), maxPacket);
    const sim::VTime from = world().Now();
    ASSERT_EQ(client->Send(notes), STATUS_SUCCESS);
    RunMs(5);
    echoed.insert(echoed.end(), notes.begin(), notes.end());
    EXPECT_EQ(client->ReceivedBytes(), echoed);
    for (const WireRequest& r : Wire(from)) {
      if (r.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) continue;
      if (r.pipe == InPipe()) {
        EXPECT_EQ(r.length, maxPacket) << "an IN request asks for one packet";
      } else if (r.pipe == OutPipe()) {
        EXPECT_LE(r.length, maxPacket) << "an OUT request carries at most one packet";
      }
    }
  }
  client->Close();
}

// The other setting's OUT endpoint cannot carry an event packet: the switch is refused, the
// setting in use stays selected and bound, and MIDI keeps flowing both ways through it.
TEST_F(MidiFaults, AMidiInputModeWhoseEndpointsCannotCarryAPacketIsRefused) {
  sim::instrument::InstrumentOptions options;
  options.midiEcho = true;
  options.midiOutPacketBytes[1] = 3;
  Plug(options);
  auto client = OpenClient(1, 1);
  RunMs(2);
  UsbDevice& device = Context()->device;
  gSharedDeviceTable->active.MidiInLite = 1;
  EXPECT_EQ(device.ApplyMidiInputMode(), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(Instrument().AlternateSetting(sim::instrument::kMidiInterface), 0u);
  EXPECT_EQ(device.midiAlternateSetting, 0);
  EXPECT_EQ(device.midiOutPipe.MaximumPacketSize(), sim::instrument::kMidiPacketBytesAlt0);
  EXPECT_EQ(device.midiInPipe.MaximumPacketSize(), sim::instrument::kMidiPacketBytesAlt0);
  const std::vector<UCHAR> notes = {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00};
  ASSERT_EQ(client->Send(notes), STATUS_SUCCESS);
  RunMs(5);
  EXPECT_EQ(client->ReceivedBytes(), notes);
  gSharedDeviceTable->active.MidiInLite = 0;
  client->Close();
}

// A write on another processor can be sending its next request while the device powers down: the
// halt cancels the request in flight, and once it has returned nothing more may go out until the
// resume (the channel is Stopped, and a request left in flight would outlive the halt).
class MidiHaltRacingAWrite : public MidiWorld, public ::testing::WithParamInterface<uint64_t> {
 protected:
  sim::WorldOptions MakeOptions() override {
    sim::WorldOptions options;
    options.preemption = true;
    options.seed = GetParam();
    return options;
  }
};

TEST_P(MidiHaltRacingAWrite, NothingIsSentBetweenTheHaltAndTheResume) {
  Plug();
  RunMs(2);
  struct Writer {
    MidiOutChannel* out;
    MidiOutParser parser;
    KEVENT go;
    KEVENT wrote;
    bool quit = false;
    std::vector<UCHAR> notes;
  } writer{&Transport().Output(), {}, {}, {}, false, {}};
  writer.parser.Reset(0);
  KeInitializeEvent(&writer.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&writer.wrote, SynchronizationEvent, FALSE);
  // More than one request's worth of packets (a request carries at most 128).
  for (UCHAR i = 0; writer.notes.size() < 600; ++i) writer.notes.insert(writer.notes.end(), {0x90, UCHAR(i & 0x7F), 0x40});
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, [](PVOID context) {
    auto* w = static_cast<Writer*>(context);
    for (;;) {
      KeWaitForSingleObject(&w->go, Executive, KernelMode, FALSE, nullptr);
      if (w->quit) break;
      w->out->Write(&w->parser, w->notes.data(), static_cast<ULONG>(w->notes.size()));
      KeSetEvent(&w->wrote, 0, FALSE);
    }
  }, &writer), STATUS_SUCCESS);
  UsbDevice& device = Context()->device;
  int receivedWhileHalted = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    KeSetEvent(&writer.go, 0, FALSE);
    KeWaitForSingleObject(&device.midiEvent, Executive, KernelMode, FALSE, nullptr);
    Transport().Halt();
    const size_t receivedAtHalt = Instrument().Midi().ReceivedPackets().size();
    KeSetEvent(&device.midiEvent, 0, FALSE);
    KeWaitForSingleObject(&writer.wrote, Executive, KernelMode, FALSE, nullptr);
    RunMs(1);
    receivedWhileHalted += static_cast<int>(Instrument().Midi().ReceivedPackets().size() - receivedAtHalt);
    KeWaitForSingleObject(&device.midiEvent, Executive, KernelMode, FALSE, nullptr);
    Transport().Resume();
    KeSetEvent(&device.midiEvent, 0, FALSE);
    RunMs(2);
  }
  writer.quit = true;
  KeSetEvent(&writer.go, 0, FALSE);
  RunMs(1);
  ZwClose(thread);
  EXPECT_EQ(receivedWhileHalted, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MidiHaltRacingAWrite, ::testing::Values(2, 3, 4, 5));

}  // namespace
}  // namespace orlanx::testing
