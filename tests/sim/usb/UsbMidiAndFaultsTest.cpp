// Bulk MIDI through the instrument and the faults a port can be given.
#include "TestUsbDriver.h"
#include "sim/testing/KnownGap.h"
#include "sim/usb/UsbIoctl.h"

namespace sim::usb::testing {
namespace {

struct Bulk {
  UrbBuffer urb{sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(512);
  NTSTATUS completed = STATUS_PENDING;

  NTSTATUS Submit(UsbPort& port, USBD_PIPE_HANDLE pipe, bool in, std::vector<uint8_t> data = {}) {
    completed = STATUS_PENDING;
    if (!in) buffer = data;
    UsbBuildInterruptOrBulkTransferRequest(urb.get(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(),
                                           nullptr, static_cast<ULONG>(in ? 512 : data.size()),
                                           in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, nullptr);
    return port.SubmitUrb(urb.get(), [this](NTSTATUS s) { completed = s; });
  }
  std::vector<uint8_t> Received() {
    return {buffer.begin(), buffer.begin() + urb.get()->UrbBulkOrInterruptTransfer.TransferBufferLength};
  }
};

class MidiOnBus : public InstrumentOnBus {
 protected:
  void Open(instrument::InstrumentOptions options = {}, PortOptions portOptions = {}, UCHAR alt = 0) {
    Plug(options, std::move(portOptions));
    ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
    const auto info = driver_->SelectInterface(3, alt, 2);
    out_ = TestUsbDriver::Pipe(info, 0).PipeHandle;
    in_ = TestUsbDriver::Pipe(info, 1).PipeHandle;
  }
  USBD_PIPE_HANDLE out_ = nullptr, in_ = nullptr;
};

TEST_F(MidiOnBus, PacketsRoundTripThroughTheEcho) {
  instrument::InstrumentOptions options;
  options.midiEcho = true;
  Open(options, {}, 1);
  Bulk in, out;
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);
  world().RunFor(Milliseconds(5));
  EXPECT_EQ(in.completed, STATUS_PENDING) << "nothing to read: the device NAKs";
  const std::vector<uint8_t> packets = {0x09, 0x90, 0x3C, 0x64, 0x14, 0xF0, 0x01, 0x02, 0x16, 0x03, 0xF7, 0x00};
  ASSERT_EQ(out.Submit(*port_, out_, false, packets), STATUS_PENDING);
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(out.completed, STATUS_SUCCESS);
  EXPECT_EQ(in.completed, STATUS_SUCCESS);
  EXPECT_EQ(in.Received(), packets);
  EXPECT_EQ(device_->Midi().Received(0), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  EXPECT_EQ(device_->Midi().Received(1), (std::vector<uint8_t>{0xF0, 0x01, 0x02, 0x03, 0xF7}));
}

// A high-speed host controller polls a NAKing bulk IN endpoint again and again within a
// microframe, so MIDI the instrument makes in the middle of one is read microseconds later. The
// bus here moves bulk traffic only at microframe boundaries: the read waits for the next one.
TEST_F(MidiOnBus, InputMadeInTheMiddleOfAMicroframeIsReadWithinIt) {
  Open();
  Bulk in;
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);
  world().RunFor(Milliseconds(1));
  world().RunFor(Microseconds(125) - world().Now() % Microseconds(125) + Microseconds(20));
  device_->InjectMidi(0, {0x90, 0x3C, 0x64});
  world().RunFor(Microseconds(10));
  KNOWN_GAP("bulk IN endpoints are polled only at microframe boundaries") {
    EXPECT_EQ(in.completed, STATUS_SUCCESS) << "not read within 10 us of being made";
  }
  world().RunFor(Microseconds(125));
  EXPECT_EQ(in.completed, STATUS_SUCCESS);
  EXPECT_EQ(in.Received(), (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x64}));
}

// With DIN pacing the OUT endpoint takes a transaction only into a free endpoint buffer, whose
// packets wait for room in their cable's 16-packet FIFO; each output sends 3125 bytes a second.
// A second transfer is NAKed until the first one's last packet has found room, and each cable's
// bytes leave at exactly 320 us apiece, the two cables on wires of their own.
TEST_F(MidiOnBus, DinPacingNaksWhileTheOutputsDrainAtMidiSpeed) {
  instrument::InstrumentOptions options;
  options.midiDinPacing = true;
  options.midiDinFifoBytes = 64;
  Open(options);
  constexpr uint32_t kPackets = 128;  // one 512-byte transaction, three SysEx bytes a packet
  const auto sysEx = [](uint8_t cable) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < kPackets; ++i) bytes.insert(bytes.end(), {uint8_t(cable << 4 | 0x4), 1, 2, 3});
    return bytes;
  };
  constexpr VTime kPacketOnWire = 3 * 3200;  // three bytes of ten bits at 31250 baud
  world().RunFor(Microseconds(1250) - world().Now() % Microseconds(1250));
  const VTime start = world().Now();  // a microframe boundary: the bus moves the first transfer now
  Bulk first, second;
  ASSERT_EQ(first.Submit(*port_, out_, false, sysEx(0)), STATUS_PENDING);
  ASSERT_EQ(second.Submit(*port_, out_, false, sysEx(1)), STATUS_PENDING);
  world().RunFor(Microseconds(250));
  const VTime accepted = start + Microseconds(125);
  EXPECT_EQ(first.completed, STATUS_SUCCESS) << "the endpoint buffer was free";
  EXPECT_EQ(second.completed, STATUS_PENDING) << "NAKed behind the first transfer";

  // The first transfer's last packet moves to the FIFO when its 112th packet has left the wire.
  const VTime room = accepted + 112 * kPacketOnWire;
  world().RunFor(room - world().Now() - 1);
  EXPECT_EQ(second.completed, STATUS_PENDING);
  EXPECT_EQ(device_->Din().BytesSent(0), 111u * 3);
  world().RunFor(Microseconds(250));
  EXPECT_EQ(second.completed, STATUS_SUCCESS) << "retried once the device could take it";
  EXPECT_EQ(second.urb.get()->UrbBulkOrInterruptTransfer.TransferBufferLength, kPackets * 4);
  // Cable 1's wire started on its first 16 packets, which is all its FIFO holds so far.
  const VTime secondAccepted = device_->Din().QuietAt(1) - 16 * kPacketOnWire;
  EXPECT_GE(secondAccepted, room);
  EXPECT_LT(secondAccepted, room + Microseconds(250)) << "the next microframe after the room";

  world().RunFor(accepted + kPackets * kPacketOnWire - world().Now() - 1);
  EXPECT_EQ(device_->Din().BytesSent(0), (kPackets - 1) * 3);
  world().RunFor(1);
  EXPECT_EQ(device_->Din().BytesSent(0), kPackets * 3) << "cable 0 quiet 122.88 ms after its start";
  EXPECT_EQ(device_->Din().BytesSent(1), (accepted + kPackets * kPacketOnWire - secondAccepted) / kPacketOnWire * 3)
      << "cable 1 sends beside cable 0";
  world().RunFor(secondAccepted + kPackets * kPacketOnWire - world().Now());
  EXPECT_EQ(device_->Din().BytesSent(1), kPackets * 3);
  EXPECT_EQ(device_->Midi().Received(0).size(), kPackets * 3);
  EXPECT_EQ(device_->Midi().Received(1).size(), kPackets * 3);
}

TEST_F(MidiOnBus, InjectedInputIsReadInWholePacketsUpToTheTransferLength) {
  Open();
  device_->InjectMidi(2, {0x90, 0x40, 0x7F, 0x41, 0x7F});
  Bulk in;
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);
  world().RunFor(Milliseconds(1));
  ASSERT_EQ(in.completed, STATUS_SUCCESS);
  EXPECT_EQ(in.Received(), (std::vector<uint8_t>{0x29, 0x90, 0x40, 0x7F, 0x29, 0x90, 0x41, 0x7F}));
}

TEST_F(MidiOnBus, AStalledEndpointFailsUntilThePipeIsReset) {
  PortOptions portOptions;
  portOptions.faults.stalls.push_back({0x84, Milliseconds(3)});
  Open({}, portOptions);
  Bulk in;
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);
  world().RunFor(Milliseconds(4));
  EXPECT_EQ(in.completed, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(in.urb.get()->UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(in.Submit(*port_, in_, true), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(in.urb.get()->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
  ASSERT_EQ(driver_->ResetPipe(in_), STATUS_SUCCESS);
  device_->InjectMidi(0, {0xF8});
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(in.completed, STATUS_SUCCESS);
  EXPECT_EQ(in.Received(), (std::vector<uint8_t>{0x0F, 0xF8, 0, 0}));
}

// A pipe is reset once nothing is queued on it: the reset under a queued transfer is reported, the
// same reset after the pipe was aborted is not.
TEST_F(MidiOnBus, ResettingAPipeWithATransferQueuedIsReported) {
  Open();
  Bulk in;
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);  // nothing to read: it stays queued
  EXPECT_EQ(driver_->ResetPipe(in_), STATUS_SUCCESS);
  EXPECT_EQ(verifier().Count(Violation::Usage), 1u);
  ASSERT_EQ(driver_->AbortPipe(in_), STATUS_SUCCESS);
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(in.completed, STATUS_CANCELLED);
  EXPECT_EQ(driver_->ResetPipe(in_), STATUS_SUCCESS);
  EXPECT_EQ(verifier().Count(Violation::Usage), 1u);
  verifier().Expect(Violation::Usage, 1);
}

TEST_F(MidiOnBus, TransactionErrorsFailTransfersInsideTheirWindow) {
  PortOptions portOptions;
  portOptions.faults.transactionErrors.push_back({0x03, {Milliseconds(0), Milliseconds(10)}});
  Open({}, portOptions);
  Bulk out;
  ASSERT_EQ(out.Submit(*port_, out_, false, {0x0F, 0xF8, 0, 0}), STATUS_PENDING);
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(out.completed, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(out.urb.get()->UrbHeader.Status, USBD_STATUS_XACT_ERROR);
  world().RunFor(Milliseconds(10));
  ASSERT_EQ(out.Submit(*port_, out_, false, {0x0F, 0xF8, 0, 0}), STATUS_PENDING);
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(out.completed, STATUS_SUCCESS);
}

// One IN transfer of 16 packets on the capture endpoint, started ASAP.
struct IsoIn {
  UrbBuffer urb{GET_ISO_URB_SIZE(16)};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(16 * 1024);
  NTSTATUS completed = STATUS_PENDING;
  NTSTATUS Submit(UsbPort& port, USBD_PIPE_HANDLE pipe) {
    auto& r = urb.get()->UrbIsochronousTransfer;
    urb.get()->UrbHeader.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(16));
    urb.get()->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    r.PipeHandle = pipe;
    r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    r.TransferBuffer = buffer.data();
    r.TransferBufferLength = static_cast<ULONG>(buffer.size());
    r.NumberOfPackets = 16;
    for (ULONG i = 0; i < 16; ++i) r.IsoPacket[i].Offset = i * 1024;
    return port.SubmitUrb(urb.get(), [this](NTSTATUS s) { completed = s; });
  }
};

TEST_F(InstrumentOnBus, IsochronousFaultWindowsShowInTheirPackets) {
  PortOptions portOptions;
  // The first transfer (frames 2-3, ASAP) has frame 2 empty; the second (frames 4-5) fails on the wire.
  portOptions.faults.shortIn.push_back({0x82, {Milliseconds(2), Milliseconds(3)}, 0});
  portOptions.faults.transactionErrors.push_back({0x82, {Milliseconds(4), Milliseconds(6)}});
  Plug({}, portOptions);
  ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
  const auto pipe = TestUsbDriver::Pipe(driver_->SelectInterface(2, 1, 1), 0).PipeHandle;
  IsoIn first, second;
  ASSERT_EQ(first.Submit(*port_, pipe), STATUS_PENDING);
  ASSERT_EQ(second.Submit(*port_, pipe), STATUS_PENDING);
  world().RunFor(Milliseconds(10));
  ASSERT_EQ(first.completed, STATUS_SUCCESS);
  const auto& a = first.urb.get()->UrbIsochronousTransfer;
  EXPECT_EQ(a.StartFrame, 2u);
  for (ULONG i = 0; i < 16; ++i) {
    EXPECT_EQ(a.IsoPacket[i].Length == 0, i < 8) << i;
    EXPECT_EQ(a.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
  }
  // Every packet of the second transfer failed, so the transfer failed.
  EXPECT_EQ(second.completed, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second.urb.get()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(second.urb.get()->UrbIsochronousTransfer.ErrorCount, 16u);
}

TEST_F(MidiOnBus, UnplugFailsPendingTransfersAndReplugEnumeratesAfresh) {
  Open();
  Bulk in;
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);
  EXPECT_EQ(port_->PortStatus(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
  world().Get<HostController>().Unplug(0);
  EXPECT_EQ(port_->PortStatus(), 0u);
  world().RunFor(Microseconds(10));
  EXPECT_EQ(in.completed, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(in.urb.get()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(in.Submit(*port_, in_, true), STATUS_DEVICE_NOT_CONNECTED);

  auto& replugged = world().Get<HostController>().Plug(*device_, {}, 0);
  EXPECT_EQ(&replugged, port_);
  EXPECT_EQ(port_->PortStatus(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
  EXPECT_EQ(in.Submit(*port_, in_, true), STATUS_INVALID_PARAMETER) << "old pipe handles died with the device";
  EXPECT_EQ(driver_->Configure(), STATUS_SUCCESS);
}

// A pull with an error window: the port still looks connected, but what was pending and what is
// sent next fails on the wire, a pipe reset finds no device to clear the halt of; once the hub
// reports the change the device is gone.
TEST_F(MidiOnBus, APullFailsTransfersOnTheWireUntilTheHubReportsIt) {
  Open();
  const auto capturePipe = TestUsbDriver::Pipe(driver_->SelectInterface(2, 1, 1), 0).PipeHandle;
  Bulk in, out;
  ASSERT_EQ(in.Submit(*port_, in_, true), STATUS_PENDING);
  world().RunFor(Milliseconds(1));
  UnplugOptions pull;
  pull.errorWindow = Milliseconds(30);
  world().Get<HostController>().Unplug(0, pull);
  EXPECT_TRUE(port_->Pulled());
  EXPECT_EQ(port_->PortStatus(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED)) << "the hub has not looked yet";
  world().RunFor(Microseconds(250));
  EXPECT_EQ(in.completed, STATUS_UNSUCCESSFUL) << "the IN transfer waiting on a NAK met silence";
  EXPECT_EQ(in.urb.get()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);

  IsoIn capture;
  ASSERT_EQ(capture.Submit(*port_, capturePipe), STATUS_PENDING);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(out.Submit(*port_, out_, false, {0x0F, 0xF8, 0, 0}), STATUS_PENDING);
    world().RunFor(Microseconds(250));
    EXPECT_EQ(out.completed, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out.urb.get()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
  }
  EXPECT_EQ(driver_->ResetPipe(in_), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(device_->Midi().ReceivedPackets().empty());
  world().RunFor(Milliseconds(3));
  EXPECT_EQ(capture.completed, STATUS_UNSUCCESSFUL) << "an isochronous transfer whose every packet met silence";
  EXPECT_EQ(capture.urb.get()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(capture.urb.get()->UrbIsochronousTransfer.IsoPacket[0].Status, USBD_STATUS_XACT_ERROR);

  world().RunFor(Milliseconds(30));
  EXPECT_FALSE(port_->Connected());
  EXPECT_EQ(port_->PortStatus(), 0u);
  EXPECT_EQ(in.Submit(*port_, in_, true), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(in.urb.get()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
}

}  // namespace
}  // namespace sim::usb::testing
