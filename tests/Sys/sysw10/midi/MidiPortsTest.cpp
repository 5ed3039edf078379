// The MIDI ports as Windows applications meet them: four streams per port, the device busy while
// any is open, the directions each subdevice has, which streams of an input port receive, and a
// receiver that runs short of room.
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "Sys/sysw10/midi/MidiMiniport.h"
#include "sim/portcls/KsGuids.h"

namespace orlanx::testing {
namespace {

using sim::portcls::MidiPin;

class MidiPorts : public MidiWorld {
 protected:
  void SetUp() override {
    MidiWorld::SetUp();
    Plug();
  }

  // A pin opened as an application would, left in the STOP state.
  MidiPin* OpenPin(const std::string& name) {
    sim::portcls::PSUBDEVICE subdevice = sim::portcls::AudioDevices::Of(world()).Open(name);
    if (subdevice == nullptr) return nullptr;
    KSDATARANGE range{};
    range.FormatSize = sizeof(range);
    range.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    std::vector<UCHAR> format;
    MidiPin* pin = nullptr;
    if (NT_SUCCESS(subdevice->DataIntersection(0, &range, format))) {
      subdevice->OpenMidiPin(0, reinterpret_cast<KSDATAFORMAT*>(format.data()), &pin);
    }
    subdevice->Release();
    return pin;
  }
  static void ClosePin(MidiPin* pin) {
    pin->Close();
    pin->Release();
  }
  static std::vector<UCHAR> Bytes(MidiPin* pin) {
    std::vector<UCHAR> bytes;
    for (const auto& chunk : pin->TakeReceived()) bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    return bytes;
  }
  NTSTATUS QueryRemove() { return world().Get<sim::portcls::PnpManager>().QueryRemove(Node()); }
  NTSTATUS Stop() { return world().Get<sim::portcls::PnpManager>().Stop(Node()); }
};

TEST_F(MidiPorts, EachPortTakesFourStreamsAndAnOpenStreamKeepsTheDeviceBusy) {
  for (const auto& [output, input] : {std::pair{2, 0}, std::pair{0, 3}}) {
    SCOPED_TRACE(output != 0 ? "MidiOut1-2" : "MidiIn1-3");
    std::vector<std::unique_ptr<sim::clients::MidiClient>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(OpenClient(output, input));
    EXPECT_TRUE(Transport().AnyPortOpen());
    EXPECT_EQ(sim::nt::TimerResolutionRequests(), 1u) << "one 1 ms timer request for all open streams";
    EXPECT_EQ(sim::nt::CurrentTimerResolution(), 10000u);

    sim::clients::MidiClientOptions options;
    options.output = output != 0 ? "MidiOut1-2" : "";
    options.input = input != 0 ? "MidiIn1-3" : "";
    sim::clients::MidiClient fifth(options);
    EXPECT_EQ(fifth.Open(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QueryRemove(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Stop(), STATUS_DEVICE_BUSY);

    clients.back()->Close();
    clients.back() = OpenClient(output, input);
    for (auto& client : clients) client->Close();
    EXPECT_FALSE(Transport().AnyPortOpen());
    EXPECT_EQ(sim::nt::TimerResolutionRequests(), 0u);
  }
}

TEST_F(MidiPorts, AMiniportOpensOnlyTheDirectionsOfItsSubdevice) {
  struct Case {
    ULONG subdevice;
    BOOLEAN capture;
  };
  for (const Case c : {Case{0, TRUE}, Case{4, FALSE}}) {
    MidiSubdevice& subdevice = Transport().Subdevices().Subdevice(c.subdevice);
    MidiMiniport* miniport = nullptr;
    ASSERT_EQ(subdevice.CreateMiniport(&miniport), STATUS_SUCCESS);
    miniport->Attach(&subdevice);
    PMINIPORTMIDISTREAM stream = nullptr;
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPoolNx, 0, c.capture, nullptr, &group),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream, nullptr);
    miniport->Release();
  }
  EXPECT_FALSE(Transport().AnyPortOpen());
}

TEST_F(MidiPorts, EveryRunningStreamOfAnInputPortReceivesEveryMessage) {
  auto first = OpenClient(0, 1);
  auto second = OpenClient(0, 1);
  MidiPin* acquired = OpenPin("MidiIn1-1");
  MidiPin* paused = OpenPin("MidiIn1-1");
  ASSERT_NE(acquired, nullptr);
  ASSERT_NE(paused, nullptr);
  ASSERT_EQ(acquired->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(paused->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(paused->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  const std::vector<UCHAR> notes = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
  Instrument().InjectMidi(0, notes);
  Instrument().InjectMidi(1, {0x91, 0x40, 0x40});  // another cable, another port
  RunMs(2);
  EXPECT_EQ(Hex(first->ReceivedBytes()), Hex(notes));
  EXPECT_EQ(Hex(second->ReceivedBytes()), Hex(notes));
  EXPECT_EQ(Hex(Bytes(paused)), Hex(notes)) << "a pause from RUN keeps the stream collecting";
  EXPECT_EQ(Hex(Bytes(acquired)), "") << "a stream that never ran collects nothing";

  ASSERT_EQ(paused->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  Instrument().InjectMidi(0, {0xB0, 0x07, 0x10});
  RunMs(2);
  EXPECT_EQ(Hex(Bytes(paused)), "") << "stopped";
  EXPECT_EQ(Hex(second->ReceivedBytes()), Hex({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0xB0, 0x07, 0x10}));
  ClosePin(acquired);
  ClosePin(paused);
  first->Close();
  second->Close();
}

TEST_F(MidiPorts, AStreamThatCannotGetItsMemoryFailsToOpenAndLeavesNothingBehind) {
  int failedOpens = 0;
  for (uint64_t failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    const uint64_t before = verifier().AllocationsSeen();
    verifier().FailAllocationAfter(failAt);
    sim::clients::MidiClientOptions options;
    options.output = "MidiOut1-1";
    options.input = "MidiIn1-1";
    sim::clients::MidiClient client(options);
    const NTSTATUS status = client.Open();
    const bool reached = verifier().AllocationsSeen() - before > failAt;
    verifier().StopFailingAllocations();
    if (!NT_SUCCESS(status)) {
      ++failedOpens;
      EXPECT_TRUE(reached);
      EXPECT_FALSE(Transport().AnyPortOpen());
      EXPECT_EQ(sim::nt::TimerResolutionRequests(), 0u);
    }
    client.Close();
    if (!reached) break;  // the open no longer meets the failing allocation
  }
  EXPECT_GE(failedOpens, 5) << "both pins, both streams and the receiver can each fail the open";
  EXPECT_FALSE(Transport().AnyPortOpen());
  auto client = OpenClient(1, 1);
  Instrument().InjectMidi(0, {0x90, 0x3C, 0x64});
  RunMs(2);
  EXPECT_EQ(Hex(client->ReceivedBytes()), "90 3C 64");
  client->Close();
}

// Stands for an input stream whose application does not read for a while.
struct QuietSink : MidiInputSink {
  void NotifyInput() override { ++notifications; }
  int notifications = 0;
};

TEST_F(MidiPorts, AReceiverTakesAMessageOnlyWhenAllOfItFits) {
  MidiInChannel& input = Transport().Input();
  MidiInPortEntry* port = input.PortEntry(0);
  QuietSink sink;
  MidiInReceiver* receiver = input.OpenStream(port, &sink);
  ASSERT_NE(receiver, nullptr);
  MidiInChannel::SetRunning(receiver, true);
  auto inject = [&](std::vector<sim::instrument::UsbMidiPacket> packets) {
    Instrument().InjectMidiPackets(packets);
    RunMs(5);  // the IN endpoint carries about a thousand packets a millisecond
  };
  // Fill the ring to three bytes short of full with notes, then one more note fits exactly.
  const ULONG notes = (MidiInReceiver::kRingBytes - 1) / 3 - 1;
  inject(std::vector<sim::instrument::UsbMidiPacket>(notes, {0x09, 0x90, 0x3C, 0x64}));
  ASSERT_EQ(receiver->Room(), 3u);
  inject({{0x0B, 0xB0, 0x07, 0x7F}, {0x0F, 0xF8, 0x00, 0x00}});
  EXPECT_EQ(receiver->Room(), 0u) << "the controller fitted, the clock had no room";

  UCHAR head[2];
  ASSERT_EQ(input.Read(receiver, head, sizeof(head)), 2u);
  inject({{0x09, 0x90, 0x3E, 0x64}, {0x0F, 0xFA, 0x00, 0x00}});
  EXPECT_EQ(receiver->Room(), 1u) << "no half note in two bytes of room; the start byte fitted";

  // Drain, then leave room for the start of a SysEx message and not for its middle: the rest of
  // that message is dropped even once room frees (a clock byte inside it, with no room either,
  // changes nothing), and the next message is whole again.
  std::vector<UCHAR> drained(MidiInReceiver::kRingBytes);
  const ULONG read = input.Read(receiver, drained.data(), static_cast<ULONG>(drained.size()));
  drained.resize(read);
  ASSERT_EQ(read, (notes + 1) * 3 + 1 - 2);
  EXPECT_EQ(Hex({drained.end() - 4, drained.end()}), "B0 07 7F FA");
  inject(std::vector<sim::instrument::UsbMidiPacket>(notes, {0x09, 0x90, 0x3C, 0x64}));
  ASSERT_EQ(receiver->Room(), 3u);
  inject({{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x0F, 0xF8, 0x00, 0x00}});
  ASSERT_EQ(input.Read(receiver, drained.data(), 3 * notes), 3 * notes);
  inject({{0x04, 0x06, 0x07, 0x08}, {0x07, 0x09, 0x0A, 0xF7}, {0x09, 0x90, 0x40, 0x64}});
  drained.assign(16, 0);
  drained.resize(input.Read(receiver, drained.data(), 16));
  EXPECT_EQ(Hex(drained), "F0 01 02 90 40 64");

  // Stopped: nothing more is collected, and what was queued stays readable.
  inject({{0x09, 0x90, 0x41, 0x64}});
  MidiInChannel::SetRunning(receiver, false);
  inject({{0x09, 0x90, 0x42, 0x64}});
  drained.assign(16, 0);
  drained.resize(input.Read(receiver, drained.data(), 16));
  EXPECT_EQ(Hex(drained), "90 41 64");
  EXPECT_GT(sink.notifications, 0);
  input.CloseStream(port, receiver);
  EXPECT_FALSE(Transport().AnyPortOpen());
  input.CloseStream(port, receiver);  // no longer on the list: changes nothing
  EXPECT_EQ(port->openCount, 0);
}

// A stream that misses part of a SysEx message, because it was stopped or not yet open, skips the
// rest of it: no message spliced around the gap, no tail without its start.
TEST_F(MidiPorts, AStreamThatMissesPartOfASysExMessageSkipsTheRest) {
  MidiInChannel& input = Transport().Input();
  MidiInPortEntry* port = input.PortEntry(0);
  QuietSink sink;
  MidiInReceiver* paused = input.OpenStream(port, &sink);   // stopped across the middle part
  MidiInReceiver* late = input.OpenStream(port, &sink);     // running only from the middle part on
  ASSERT_NE(paused, nullptr);
  ASSERT_NE(late, nullptr);
  MidiInChannel::SetRunning(paused, true);
  auto inject = [&](std::vector<sim::instrument::UsbMidiPacket> packets) {
    Instrument().InjectMidiPackets(packets);
    RunMs(1);
  };
  inject({{0x04, 0xF0, 0x01, 0x02}});
  MidiInReceiver* opened = input.OpenStream(port, &sink);  // opened in the middle of the message
  ASSERT_NE(opened, nullptr);
  MidiInChannel::SetRunning(opened, true);
  MidiInChannel::SetRunning(paused, false);
  MidiInChannel::SetRunning(late, true);
  inject({{0x04, 0x03, 0x04, 0x05}});
  MidiInChannel::SetRunning(paused, true);
  inject({{0x0F, 0xF8, 0x00, 0x00}, {0x07, 0x06, 0x07, 0xF7}, {0x09, 0x90, 0x40, 0x64}});
  const struct {
    const char* name;
    MidiInReceiver* receiver;
    const char* expected;
  } cases[] = {
      {"paused", paused, "F0 01 02 F8 90 40 64"},
      {"late", late, "F8 90 40 64"},
      {"opened", opened, "F8 90 40 64"},
  };
  for (const auto& c : cases) {
    std::vector<UCHAR> bytes(32);
    bytes.resize(input.Read(c.receiver, bytes.data(), static_cast<ULONG>(bytes.size())));
    EXPECT_EQ(Hex(bytes), c.expected) << c.name;
    input.CloseStream(port, c.receiver);
  }
}

// Two streams on one output port share its cable. Each stream's messages go out whole and in
// write order; a SysEx of one stream interrupted by a message of the other is ended by that
// message on the cable, and its rest is not sent, so nothing stray reaches the instrument.
TEST_F(MidiPorts, TwoStreamsOnOnePortShareItsCableMessageByMessage) {
  auto first = OpenClient(1, 0);
  auto second = OpenClient(1, 0);
  RunMs(2);
  const auto send = [&](sim::clients::MidiClient& client, std::vector<UCHAR> bytes) {
    ASSERT_EQ(client.Send(bytes), STATUS_SUCCESS);
    RunMs(2);
  };
  send(*first, {0x90, 0x3C, 0x40});
  send(*second, {0x91, 0x40, 0x50});
  send(*first, {0x3E, 0x41});  // running status of the first stream, kept apart from the second's
  EXPECT_EQ(Hex(Instrument().Midi().Received(0)), "90 3C 40 91 40 50 90 3E 41");
  EXPECT_EQ(Instrument().Midi().MalformedPackets(), 0u);

  send(*first, {0xF0, 0x7E, 0x01, 0x02});
  send(*second, {0x80, 0x40, 0x00});
  send(*first, {0x03, 0x04, 0xF7, 0x80, 0x3C, 0x00});
  EXPECT_EQ(Hex(Instrument().Midi().Received(0)), "90 3C 40 91 40 50 90 3E 41 F0 7E 01 80 40 00 80 3C 00")
      << "the SysEx's rest is lost, the first stream's next message is not";
  EXPECT_EQ(Instrument().Midi().MalformedPackets(), 0u);
  first->Close();
  second->Close();
}

}  // namespace
}  // namespace orlanx::testing
