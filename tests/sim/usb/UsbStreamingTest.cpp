// Isochronous streaming against the virtual clock: implicit feedback as a client driver runs it
// (every completed IN transfer is answered with an OUT transfer of as many frames).
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "TestUsbDriver.h"
#include "sim/instrument/FaultSpec.h"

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

  // One completed transfer as the client saw it.
  struct Record {
    bool in;
    ULONG startFrame;
    NTSTATUS status;
    std::vector<ULONG> packetBytes;
  };

  std::map<ULONG, uint64_t> framesPerPacket;
  uint64_t inFrames = 0, inPackets = 0, failures = 0, refused = 0;
  ULONG firstStartFrame = 0, lastStartFrame = 0;
  std::vector<Record> records;
  // With `ramp` set, OUT frame k (counted from the stream's start, priming included) carries k + 1
  // on playback channel 0, and `heard` keeps capture channel 0 of every IN frame.
  bool ramp = false;
  std::vector<float> heard;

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
    Submitted(*s, port_.SubmitUrb(s->urb.get(), [this, s](NTSTATUS st) { OnIn(*s, st); }));
  }
  void SubmitOut(ULONG frames) {
    Slot* s = Free();
    ASSERT_NE(s, nullptr);
    Build(*s, out_, USBD_TRANSFER_DIRECTION_OUT, frames * kOutFrameBytes);
    if (ramp) {
      std::vector<float> samples(frames * kOutFrameBytes / sizeof(float), 0.0f);
      for (ULONG k = 0; k < frames; ++k) samples[k * kOutFrameBytes / sizeof(float)] = static_cast<float>(++outSent_);
      std::memcpy(s->buffer.data(), samples.data(), frames * kOutFrameBytes);
    }
    auto& r = s->urb.get()->UrbIsochronousTransfer;
    for (ULONG i = 0; i < kPackets; ++i) r.IsoPacket[i].Offset = (i * frames / kPackets) * kOutFrameBytes;
    s->busy = true;
    Submitted(*s, port_.SubmitUrb(s->urb.get(), [this, s](NTSTATUS st) { OnOut(*s, st); }));
  }
  // A transfer the bus refused at once (the device is gone) never completes.
  void Submitted(Slot& s, NTSTATUS status) {
    if (status == STATUS_PENDING) return;
    s.busy = false;
    ++refused;
  }
  void Log(Slot& s, bool in, NTSTATUS status) {
    auto& r = s.urb.get()->UrbIsochronousTransfer;
    Record record{in, r.StartFrame, status, {}};
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) record.packetBytes.push_back(r.IsoPacket[i].Length);
    records.push_back(std::move(record));
  }
  void OnIn(Slot& s, NTSTATUS status) {
    s.busy = false;
    Log(s, true, status);
    auto& r = s.urb.get()->UrbIsochronousTransfer;
    if (!NT_SUCCESS(status)) return void(++failures);
    if (inPackets == 0) firstStartFrame = r.StartFrame;
    lastStartFrame = r.StartFrame;
    ULONG frames = 0;
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
      const ULONG n = r.IsoPacket[i].Length / kInFrameBytes;
      for (ULONG k = 0; k < n && ramp; ++k) {
        float sample = 0;
        std::memcpy(&sample, s.buffer.data() + r.IsoPacket[i].Offset + k * kInFrameBytes, sizeof(sample));
        heard.push_back(sample);
      }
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
    Log(s, false, status);
    if (!NT_SUCCESS(status)) ++failures;
  }

  UsbPort& port_;
  USBD_PIPE_HANDLE in_, out_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint64_t outSent_ = 0;
  bool paused_ = false;
};

class IsoStreaming : public InstrumentOnBus {
 protected:
  void Open(double ppm, PortOptions portOptions = {}) {
    instrument::InstrumentOptions options;
    options.clockPpm = ppm;
    Open(options, std::move(portOptions));
  }
  void Open(instrument::InstrumentOptions options, PortOptions portOptions = {}) {
    Plug(options, std::move(portOptions));
    ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
    SelectStreaming();
  }
  // Both streaming interfaces to their streaming setting, with a new streamer on their pipes.
  void SelectStreaming() {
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

// Over half a simulated minute the IN packets carry exactly the frames the device clock produced
// in their microframes, whatever its offset, and the FIFO fed by as many OUT frames neither runs
// dry nor overflows.
TEST_F(IsoStreaming, LongRunsCarryExactlyTheDeviceClocksFrames) {
  for (double ppm : {-500.0, 0.0, 500.0}) {
    SCOPED_TRACE(ppm);
    Open(ppm);
    streamer_->Start();
    world().RunFor(Seconds(30));
    port_->Synchronize();
    EXPECT_EQ(device_->Counters().inLostMicroframes, 0u);
    EXPECT_EQ(device_->Dac().underrunFrames, 0u);
    EXPECT_EQ(device_->Dac().overrunFrames, 0u);
    streamer_->Pause();
    world().RunFor(Milliseconds(20));
    ASSERT_EQ(streamer_->failures + streamer_->refused, 0u);
    const uint64_t first = uint64_t{streamer_->firstStartFrame} * 8;
    ASSERT_EQ(uint64_t{streamer_->lastStartFrame} * 8 + kPackets, first + streamer_->inPackets) << "back to back";
    const auto& clock = device_->Clock();
    EXPECT_EQ(streamer_->inFrames, clock.FramesBefore(first + streamer_->inPackets) - clock.FramesBefore(first));
    const double ideal = 6.0 * (1 + ppm * 1e-6) * static_cast<double>(streamer_->inPackets);
    EXPECT_LT(std::abs(static_cast<double>(streamer_->inFrames) - ideal), 1.5) << "the jitter never accumulates";
    for (const auto& [frames, count] : streamer_->framesPerPacket) EXPECT_TRUE(frames >= 5 && frames <= 7) << frames;
    const auto& dac = device_->Dac();
    EXPECT_EQ(dac.framesIn, dac.framesPlayed + device_->DacState().LevelFrames());
    world().Get<HostController>().Unplug(0);
  }
}

// Faults named as on a command line land on the endpoint and at the time they name.
TEST_F(IsoStreaming, NamedFaultsAppearWhereAsked) {
  using Record = Streamer::Record;
  // Each case runs on from where the last one left the clock; its fault starts 20 ms after it
  // plugs the device, and the check sees that frame.
  ULONG faultFrame = 0;
  struct Case {
    const char* kind;
    const char* rest;  // after the time
    std::function<void(const std::vector<Record>&, UsbPort&)> check;
  };
  const auto packetsIn = [&](const std::vector<Record>& records, ULONG bytesInWindow, ULONG windowMicroframes) {
    for (const Record& r : records) {
      if (!r.in) continue;
      for (size_t i = 0; i < r.packetBytes.size(); ++i) {
        const uint64_t m = uint64_t{r.startFrame} * 8 + i;
        const bool inside = m >= uint64_t{faultFrame} * 8 && m < uint64_t{faultFrame} * 8 + windowMicroframes;
        if (inside) {
          EXPECT_EQ(r.packetBytes[i], bytesInWindow) << "microframe " << m;
        } else {
          EXPECT_GE(r.packetBytes[i], 5 * kInFrameBytes) << "microframe " << m;
        }
      }
    }
  };
  // The start frames of the failed transfers in one direction; the first must be the first
  // transfer that starts at or after the fault.
  const auto failed = [&](const std::vector<Record>& records, bool in) {
    std::vector<ULONG> frames;
    for (const Record& r : records) {
      if (r.in == in && !NT_SUCCESS(r.status)) frames.push_back(r.startFrame);
    }
    if (!frames.empty()) {
      EXPECT_GE(frames[0], faultFrame);
      EXPECT_LT(frames[0], faultFrame + kPackets / 8);
    }
    return frames;
  };
  const Case cases[] = {
      {"empty-in", "+2ms", [&](const auto& records, UsbPort&) { packetsIn(records, 0, 16); }},
      {"short-in", "+500us", [&](const auto& records, UsbPort&) { packetsIn(records, 2 * kInFrameBytes, 4); }},
      {"fail-out", "",
       [&](const auto& records, UsbPort&) {
         EXPECT_EQ(failed(records, false).size(), 1u);
         EXPECT_TRUE(failed(records, true).empty());
       }},
      {"fail-in", "x2",
       [&](const auto& records, UsbPort&) {
         const auto frames = failed(records, true);
         ASSERT_EQ(frames.size(), 2u);
         EXPECT_EQ(frames[1], frames[0] + kPackets / 8) << "two transfers in a row";
         EXPECT_TRUE(failed(records, false).empty());
       }},
      {"unplug", "",
       [&](const auto& records, UsbPort& port) {
         EXPECT_FALSE(port.Connected());
         for (const Record& r : records) {
           EXPECT_EQ(NT_SUCCESS(r.status), r.startFrame + kPackets / 8 <= faultFrame) << r.startFrame;
         }
       }},
  };
  for (const Case& c : cases) {
    world().RunFor(Milliseconds(1) - world().Now() % Milliseconds(1));
    faultFrame = static_cast<ULONG>(world().Now() / Milliseconds(1)) + 20;
    const std::string spec = std::string(c.kind) + "@" + std::to_string(faultFrame) + "ms" + c.rest;
    SCOPED_TRACE(spec);
    PortOptions portOptions;
    instrument::AddFault(spec, portOptions.faults);
    Open(0, portOptions);
    streamer_->Start();
    world().RunFor(Milliseconds(19));
    EXPECT_TRUE(port_->Connected());
    EXPECT_EQ(streamer_->failures, 0u) << "nothing before the fault";
    world().RunFor(Milliseconds(31));
    streamer_->Pause();
    world().RunFor(Milliseconds(20));
    c.check(streamer_->records, *port_);
    if (port_->Connected()) world().Get<HostController>().Unplug(0);
  }
}

// A host that starts its OUT and IN streams together hears OUT frame k back through the loopback
// as IN frame k + dacStartFrames + the loopback delay, as the instrument documents, and again
// after it stopped, left the streaming settings and came back, whatever the clock's phase then.
TEST_F(IsoStreaming, TheLoopbackRoundTripIsTheDocumentedOneOnEveryStart) {
  instrument::InstrumentOptions options;
  options.capture = instrument::CaptureKind::Loopback;
  options.clockPpm = 300;
  Open(options);
  const size_t roundTrip = options.dacStartFrames + device_->LoopbackDelayFrames();
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    const uint64_t underrunsBefore = device_->Dac().underrunFrames;  // those of the last pause
    streamer_->ramp = true;
    streamer_->Start();
    world().RunFor(Milliseconds(200 + 7 * start));  // each start at another phase of the clock
    port_->Synchronize();
    EXPECT_EQ(device_->Dac().underrunFrames, underrunsBefore);
    streamer_->Pause();
    world().RunFor(Milliseconds(20));
    const std::vector<float>& heard = streamer_->heard;
    ASSERT_GT(heard.size(), 9000u);
    for (size_t j = 0; j < heard.size(); ++j) {
      const float expected = j < roundTrip ? 0.0f : static_cast<float>(j - roundTrip + 1);
      ASSERT_EQ(heard[j], expected) << "IN frame " << j;
    }
    driver_->SelectInterface(1, 0, 0);
    driver_->SelectInterface(2, 0, 0);
    world().RunFor(Microseconds(1000 + 300 * start));
    SelectStreaming();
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
