#include "sim/instrument/Instrument.h"

#include <algorithm>
#include <cstring>

namespace sim::instrument {
namespace {

constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kDeviceToHost = 0x80;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kGetDescriptor = 6, kGetConfiguration = 8,
                  kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;
constexpr uint16_t kEndpointHalt = 0;
// The one vendor request of the firmware: a host-to-device command with its value in wValue.
constexpr uint8_t kVendorCommand = 2;
// A DAC that was left alone for longer than this restarts its timeline instead of replaying it.
constexpr uint64_t kMaxDacCatchUpMicroframes = 8000;

usb::ControlResult Stall() { return {usb::Handshake::Stall, {}}; }
usb::ControlResult Ack(std::vector<uint8_t> data = {}) { return {usb::Handshake::Ack, std::move(data)}; }

}  // namespace

Instrument::Instrument(InstrumentOptions options)
    : options_(std::move(options)),
      descriptors_(options_),
      clock_(kStreamRateHz, options_.clockPpm, options_.jitterFrames, options_.seed),
      // The DAC's start is timed by the device clock here, not by the FIFO's level.
      dac_(0, options_.dacCapacityFrames),
      capture_(options_),
      midi_(options_.midiEcho),
      din_(options_.midiDinFifoBytes) {}

usb::ControlResult Instrument::Control(const usb::SetupPacket& setup, const std::vector<uint8_t>& hostData) {
  const uint8_t type = setup.bmRequestType & kTypeMask;
  if (type == kTypeStandard) return StandardRequest(setup);
  if (type == kTypeVendor) {
    const bool accepted = (setup.bmRequestType & (kDeviceToHost | kRecipientMask)) == 0 &&
                          setup.bRequest == kVendorCommand && setup.wLength == 0;
    vendorLog_.push_back({setup, hostData, accepted});
    return accepted ? Ack() : Stall();
  }
  return Stall();  // the audio class requests are not implemented by this firmware
}

usb::ControlResult Instrument::StandardRequest(const usb::SetupPacket& s) {
  switch (s.bRequest) {
    case kGetDescriptor:
      return GetDescriptor(s);
    case kGetStatus:
      return Ack({static_cast<uint8_t>((s.bmRequestType & kRecipientMask) == 0 ? 1 : IsHalted(s.wIndex & 0xFF)), 0});
    case kGetConfiguration:
      return Ack({configuration_});
    case kSetConfiguration:
      if (s.wValue != 0 && s.wValue != kConfigurationValue) return Stall();
      configuration_ = static_cast<uint8_t>(s.wValue);
      std::fill(std::begin(alternate_), std::end(alternate_), 0);
      halted_.clear();
      dacSynced_ = false;
      dac_.Reset();
      dacStartFrame_ = kDacNotDue;
      return Ack();
    case kGetInterface:
      if (configuration_ == 0 || s.wIndex >= 4) return Stall();
      return Ack({alternate_[s.wIndex]});
    case kSetInterface:
      return SetInterface(static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wValue)) ? Ack() : Stall();
    case kClearFeature:
      if ((s.bmRequestType & kRecipientMask) == 2 && s.wValue == kEndpointHalt) {
        ClearHalt(static_cast<uint8_t>(s.wIndex));
        return Ack();
      }
      return Stall();
    default:
      return Stall();
  }
}

usb::ControlResult Instrument::GetDescriptor(const usb::SetupPacket& s) const {
  const uint8_t type = s.wValue >> 8;
  const uint8_t index = s.wValue & 0xFF;
  std::vector<uint8_t> data;
  if (type == 1 && index == 0) data = descriptors_.Device();
  if (type == 2 && index == 0) data = descriptors_.Configuration();
  if (type == 3) data = descriptors_.String(index);
  if (data.empty()) return Stall();
  if (data.size() > s.wLength) data.resize(s.wLength);
  return Ack(std::move(data));
}

bool Instrument::SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
  if (configuration_ == 0 || interfaceNumber >= 4) return false;
  if (alternateSetting >= descriptors_.AlternateSettings(interfaceNumber)) return false;
  alternate_[interfaceNumber] = alternateSetting;
  // Selecting a setting resets its endpoints, halts included.
  for (const auto& ep : descriptors_.Endpoints(interfaceNumber, alternateSetting)) halted_.erase(ep.address);
  // A new setting of the playback interface starts the converter's stream afresh, as the firmware
  // does: frames left from before would shift every later frame's time.
  if (interfaceNumber == kPlaybackInterface) {
    dacSynced_ = false;
    dac_.Reset();
    dacStartFrame_ = kDacNotDue;
  }
  return true;
}

void Instrument::AdvanceDacTo(uint64_t microframe) {
  if (!Streaming(kPlaybackInterface)) return;
  if (!dacSynced_ || microframe > dacMicroframe_ + kMaxDacCatchUpMicroframes) {
    dacSynced_ = true;
    dacMicroframe_ = microframe;
  }
  for (; dacMicroframe_ < microframe; ++dacMicroframe_) {
    const uint64_t first = clock_.FramesBefore(dacMicroframe_);
    const uint32_t frames = clock_.FramesIn(dacMicroframe_);
    const uint64_t wait = dacStartFrame_ > first ? dacStartFrame_ - first : 0;
    dac_.Play(frames, played_, static_cast<uint32_t>(wait < frames ? wait : frames));
    capture_.OnPlayed(first, played_);
    if (keepPlayed_) playedLog_.insert(playedLog_.end(), played_.begin(), played_.end());
  }
}

uint32_t Instrument::IsoIn(uint8_t endpoint, uint64_t microframe, uint8_t* dst, uint32_t capacityBytes) {
  if (endpoint != kCaptureEndpoint || !Streaming(kCaptureInterface)) {
    ++counters_.ignoredIsoPackets;
    return 0;
  }
  AdvanceDacTo(microframe + 1);  // what the DAC plays in this microframe can loop back in it
  const uint32_t frames = clock_.FramesIn(microframe);
  captureScratch_.resize(static_cast<size_t>(frames) * kCaptureChannels);
  capture_.Fill(clock_.FramesBefore(microframe), frames, captureScratch_.data());
  const uint32_t bytes = frames * kCaptureChannels * kBytesPerSample;
  std::memcpy(dst, captureScratch_.data(), std::min(bytes, capacityBytes));
  ++counters_.inPackets;
  counters_.inFrames += frames;
  return bytes;
}

void Instrument::IsoOut(uint8_t endpoint, uint64_t microframe, const uint8_t* src, uint32_t bytes) {
  if (endpoint != kPlaybackEndpoint || !Streaming(kPlaybackInterface)) {
    ++counters_.ignoredIsoPackets;
    return;
  }
  AdvanceDacTo(microframe);
  if (dacStartFrame_ == kDacNotDue && bytes >= kPlaybackChannels * kBytesPerSample) {
    dacStartFrame_ = clock_.FramesBefore(microframe) + options_.dacStartFrames;
  }
  dac_.Push(src, bytes);
  ++counters_.outPackets;
}

void Instrument::IsoIdle(uint8_t endpoint, uint64_t microframe) {
  if (endpoint == kCaptureEndpoint && Streaming(kCaptureInterface)) {
    ++counters_.inLostMicroframes;
    counters_.inLostFrames += clock_.FramesIn(microframe);
  } else if (endpoint == kPlaybackEndpoint && Streaming(kPlaybackInterface)) {
    AdvanceDacTo(microframe);
    ++counters_.outStarvedMicroframes;
  }
}

usb::Handshake Instrument::BulkOut(uint8_t endpoint, const uint8_t* src, uint32_t bytes) {
  if (endpoint != kMidiOutEndpoint || configuration_ == 0 || IsHalted(endpoint)) return usb::Handshake::Stall;
  if (options_.midiDinPacing) {
    din_.AdvanceTo(BusNow());
    if (!din_.CanTake()) return usb::Handshake::Nak;
    din_.Take(src, bytes);
  }
  midi_.ReceiveOut(src, bytes);
  if (midi_.HasIn()) NotifyInReady(kMidiInEndpoint);
  return usb::Handshake::Ack;
}

VTime Instrument::BulkOutReadyAt(uint8_t endpoint) const {
  if (endpoint != kMidiOutEndpoint || !options_.midiDinPacing) return kVTimeNever;
  return din_.NextChangeAt();
}

usb::Handshake Instrument::BulkIn(uint8_t endpoint, uint32_t maxBytes, std::vector<uint8_t>& data) {
  if (endpoint != kMidiInEndpoint || configuration_ == 0 || IsHalted(endpoint)) return usb::Handshake::Stall;
  data = midi_.TakeIn(maxBytes);
  return data.empty() ? usb::Handshake::Nak : usb::Handshake::Ack;
}

void Instrument::InjectMidi(uint8_t cable, const std::vector<uint8_t>& bytes) {
  midi_.Inject(cable, bytes);
  if (midi_.HasIn()) NotifyInReady(kMidiInEndpoint);
}

void Instrument::InjectMidiPackets(const std::vector<UsbMidiPacket>& packets) {
  midi_.InjectPackets(packets);
  if (midi_.HasIn()) NotifyInReady(kMidiInEndpoint);
}

}  // namespace sim::instrument
