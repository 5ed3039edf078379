// Isochronous streaming against the virtual clock: implicit feedback as a client driver runs it
// (every completed IN transfer is answered with an OUT transfer of as many frames).
#include <map>

#include "TestUsbDriver.h"

namespace sim::usb::testing {
namespace {

constexpr ULONG kPackets = 24;  // 3 ms per transfer
constexpr int kInFlight = 4;
constexpr ULONG kInFrameBytes = 128, kOutFrameBytes = 24;

class Streamer {
 public:
  Streamer(UsbPort& port, USBD_PIPE_HANDLE in, USBD_PIPE_HANDLE out) : port_(port), in_(in), out_(out) {
    for (int i = 0; i < kInFlight * 2; ++i) slots_.push_back(std::make_unique<Slot>());
  }

  void Start() {
    for (int i = 0; i < kInFlight; ++i) SubmitOut(kPackets * 6);  // silence to prime the DAC
    for (int i = 0; i < kInFlight; ++i) SubmitIn();
  }
  void Pause() { paused_ = true; }
  void Resume() {
    paused_ = false;
    Start();
  }

  std::map<ULONG, uint64_t> framesPerPacket;
  uint64_t inFrames = 0, inPackets = 0, failures = 0;
  ULONG lastStartFrame = 0;

 private:
  struct Slot {
    UrbBuffer urb{GET_ISO_URB_SIZE(kPackets)};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kPackets * 1024);
    bool busy = false;
  };
  Slot* Free() {
    for (auto& s : slots_) {
      if (!s->busy) return s.get();
    }
    return nullptr;
  }
  void Build(Slot& s, USBD_PIPE_HANDLE pipe, ULONG flags, ULONG length) {
    std::fill_n(s.urb.storage.begin(), s.urb.requested, 0);
    auto& r = s.urb.get()->UrbIsochronousTransfer;
    s.urb.get()->UrbHeader.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(kPackets));
    s.urb.get()->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    r.PipeHandle = pipe;
    r.TransferFlags = flags | USBD_START_ISO_TRANSFER_ASAP;
    r.TransferBuffer = s.buffer.data();
    r.TransferBufferLength = length;
    r.NumberOfPackets = kPackets;
  }
  void SubmitIn() {
    Slot* s = Free();
    ASSERT_NE(s, nullptr);
    Build(*s, in_, USBD_TRANSFER_DIRECTION_IN, kPackets * 1024);
    for (ULONG i = 0; i < kPackets; ++i) s->urb.get()->UrbIsochronousTransfer.IsoPacket[i].Offset = i * 1024;
    s->busy = true;
    ASSERT_EQ(port_.SubmitUrb(s->urb.get(), [this, s](NTSTATUS st) { OnIn(*s, st); }), STATUS_PENDING);
  }
  void SubmitOut(ULONG frames) {
    Slot* s = Free();
    ASSERT_NE(s, nullptr);
    Build(*s, out_, USBD_TRANSFER_DIRECTION_OUT, frames * kOutFrameBytes);
    auto& r = s->urb.get()->UrbIsochronousTransfer;
    for (ULONG i = 0; i < kPackets; ++i) r.IsoPacket[i].Offset = (i * frames / kPackets) * kOutFrameBytes;
    s->busy = true;
    ASSERT_EQ(port_.SubmitUrb(s->urb.get(), [this, s](NTSTATUS st) { OnOut(*s, st); }), STATUS_PENDING);
  }
  void OnIn(Slot& s, NTSTATUS status) {
    s.busy = false;
    auto& r = s.urb.get()->UrbIsochronousTransfer;
    if (!NT_SUCCESS(status)) return void(++failures);
    lastStartFrame = r.StartFrame;
    ULONG frames = 0;
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
      const ULONG n = r.IsoPacket[i].Length / kInFrameBytes;
      ++framesPerPacket[n];
      frames += n;
    }
    inFrames += frames;
    inPackets += r.NumberOfPackets;
    if (paused_) return;
    SubmitOut(frames);
    SubmitIn();
  }
  void OnOut(Slot& s, NTSTATUS status) {
    s.busy = false;
    if (!NT_SUCCESS(status)) ++failures;
  }

  UsbPort& port_;
  USBD_PIPE_HANDLE in_, out_;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool paused_ = false;
};

class IsoStreaming : public InstrumentOnBus {
 protected:
  void Open(double ppm) {
    instrument::InstrumentOptions options;
    options.clockPpm = ppm;
    Plug(options);
    ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
    const auto out = driver_->SelectInterface(1, 1, 1);
    const auto in = driver_->SelectInterface(2, 1, 1);
    streamer_ = std::make_unique<Streamer>(*port_, TestUsbDriver::Pipe(in, 0).PipeHandle,
                                           TestUsbDriver::Pipe(out, 0).PipeHandle);
  }
  std::unique_ptr<Streamer> streamer_;
};

TEST_F(IsoStreaming, TenSecondsRunWithoutALostMicroframeAndAverageToTheDeviceClock) {
  for (double ppm : {0.0, 300.0, -300.0}) {
    SCOPED_TRACE(ppm);
    Open(ppm);
    streamer_->Start();
    world().RunFor(Seconds(10));
    port_->Synchronize();
    EXPECT_EQ(streamer_->failures, 0u);
    EXPECT_EQ(port_->Iso(0x82).idleMicroframes, 0u);
    EXPECT_EQ(port_->Iso(0x01).idleMicroframes, 0u);
    EXPECT_EQ(device_->Counters().inLostMicroframes, 0u);
    EXPECT_EQ(device_->Counters().outStarvedMicroframes, 0u);
    for (const auto& [frames, count] : streamer_->framesPerPacket) EXPECT_TRUE(frames >= 5 && frames <= 7) << frames;
    const double average = static_cast<double>(streamer_->inFrames) / streamer_->inPackets;
    EXPECT_NEAR(average, 6.0 * (1 + ppm * 1e-6), 6.0 * 20e-6);  // 20 ppm: a packet's jitter over 10 s
    EXPECT_EQ(device_->Dac().underrunFrames, 0u);
    EXPECT_EQ(device_->Dac().overrunFrames, 0u);
    EXPECT_GT(device_->Dac().framesPlayed, 470000u);
    streamer_->Pause();
    world().RunFor(Milliseconds(20));
    world().Get<HostController>().Unplug(0);
  }
}

TEST_F(IsoStreaming, AGapInQueuedTransfersShowsInLossAndFifoCounters) {
  Open(0);
  streamer_->Start();
  world().RunFor(Milliseconds(100));
  streamer_->Pause();
  world().RunFor(Milliseconds(30));  // the queued transfers drain, then nothing is queued
  streamer_->Resume();
  world().RunFor(Milliseconds(100));
  port_->Synchronize();
  EXPECT_GT(port_->Iso(0x82).idleMicroframes, 100u);
  EXPECT_GT(port_->Iso(0x01).idleMicroframes, 100u);
  EXPECT_EQ(device_->Counters().inLostMicroframes, port_->Iso(0x82).idleMicroframes);
  EXPECT_GT(device_->Counters().inLostFrames, 600u);
  EXPECT_GE(device_->Dac().underrunEvents, 1u);
  EXPECT_GT(device_->Dac().underrunFrames, 0u);
}

TEST_F(IsoStreaming, AsapStartsAheadOfTheCurrentFrameThenContinuesBackToBack) {
  Open(0);
  world().RunFor(Microseconds(3300));  // frame 3, part way through
  streamer_->Start();
  world().RunFor(Microseconds(4900));  // the first IN transfer (frames 5-7) has completed
  EXPECT_EQ(streamer_->lastStartFrame, 3u + UsbPort::kAsapLeadFrames) << "first IN transfer";
  world().RunFor(Milliseconds(3));
  EXPECT_EQ(streamer_->lastStartFrame, 3u + UsbPort::kAsapLeadFrames + 3) << "second IN transfer follows it";
}

TEST_F(IsoStreaming, CancelledTransfersCompleteAsCancelled) {
  Open(0);
  UrbBuffer urb(GET_ISO_URB_SIZE(8));
  std::vector<uint8_t> buffer(8 * 1024);
  auto& r = urb.get()->UrbIsochronousTransfer;
  urb.get()->UrbHeader.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(8));
  urb.get()->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
  r.PipeHandle = TestUsbDriver::Pipe(driver_->SelectInterface(2, 1, 1), 0).PipeHandle;
  r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  r.TransferBuffer = buffer.data();
  r.TransferBufferLength = 8 * 1024;
  r.NumberOfPackets = 8;
  for (ULONG i = 0; i < 8; ++i) r.IsoPacket[i].Offset = i * 1024;
  NTSTATUS completed = STATUS_PENDING;
  UrbId id = 0;
  ASSERT_EQ(port_->SubmitUrb(urb.get(), [&](NTSTATUS s) { completed = s; }, &id), STATUS_PENDING);
  EXPECT_TRUE(port_->CancelUrb(id));
  EXPECT_EQ(completed, STATUS_PENDING) << "completion comes from the bus, not from the canceller";
  world().RunFor(Microseconds(10));
  EXPECT_EQ(completed, STATUS_CANCELLED);
  EXPECT_EQ(urb.get()->UrbHeader.Status, USBD_STATUS_CANCELED);
  // A transfer of packets that is not a whole number of frames is refused at once.
  r.NumberOfPackets = 5;
  EXPECT_EQ(port_->SubmitUrb(urb.get(), nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sim::usb::testing
