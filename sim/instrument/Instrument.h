#pragma once
// Behavioural model of one ORLAN-X: its USB device side (descriptors, configuration, alternate
// settings, control requests), the 48000 Hz converters behind the isochronous endpoints and the
// USB-MIDI function behind the bulk endpoints. A device, not a test double: it answers what the
// firmware would answer and counts what a listener would notice.
//
// Timing on the wire, in device frames (the clock's FramesBefore numbering): the IN packet of
// microframe m carries the frames captured in [FramesBefore(m), FramesBefore(m + 1)). A playback
// stream (from the selection of the playback interface's streaming setting) whose first frame
// arrives in microframe m0 plays its k-th frame (from 0) at device frame
// FramesBefore(m0) + dacStartFrames + k, as long as its FIFO never runs dry; with the loopback
// source, that frame is captured LoopbackDelayFrames() later. So a host whose OUT stream starts
// in the microframe its IN stream starts hears OUT frame k back as IN frame
// k + dacStartFrames + LoopbackDelayFrames(), on every start alike.
#include <cstdint>
#include <set>
#include <vector>

#include "sim/instrument/CaptureSource.h"
#include "sim/instrument/DacFifo.h"
#include "sim/instrument/DeviceClock.h"
#include "sim/instrument/DinOutputs.h"
#include "sim/instrument/InstrumentDescriptors.h"
#include "sim/instrument/InstrumentOptions.h"
#include "sim/instrument/MidiFunction.h"
#include "sim/usb/UsbFunction.h"

namespace sim::instrument {

struct VendorRequest {
  usb::SetupPacket setup;
  std::vector<uint8_t> data;
  bool accepted;
};

struct StreamCounters {
  uint64_t inPackets = 0;
  uint64_t inFrames = 0;
  uint64_t inLostMicroframes = 0;   // microframes whose capture no transfer collected
  uint64_t inLostFrames = 0;
  uint64_t outPackets = 0;
  uint64_t outStarvedMicroframes = 0;  // microframes in which the host sent no OUT packet
  uint64_t ignoredIsoPackets = 0;      // isochronous traffic while the setting carried no stream
};

class Instrument : public usb::UsbFunction {
 public:
  explicit Instrument(InstrumentOptions options);

  // --- the wire -----------------------------------------------------------------------------
  bool IsHighSpeed() const override { return !options_.fullSpeed; }
  usb::ControlResult Control(const usb::SetupPacket& setup, const std::vector<uint8_t>& hostData) override;
  uint32_t IsoIn(uint8_t endpoint, uint64_t microframe, uint8_t* dst, uint32_t capacityBytes) override;
  void IsoOut(uint8_t endpoint, uint64_t microframe, const uint8_t* src, uint32_t bytes) override;
  void IsoIdle(uint8_t endpoint, uint64_t microframe) override;
  usb::Handshake BulkOut(uint8_t endpoint, const uint8_t* src, uint32_t bytes) override;
  VTime BulkOutReadyAt(uint8_t endpoint) const override;
  usb::Handshake BulkIn(uint8_t endpoint, uint32_t maxBytes, std::vector<uint8_t>& data) override;
  bool IsHalted(uint8_t endpoint) const override { return halted_.count(endpoint) != 0; }
  void ClearHalt(uint8_t endpoint) override { halted_.erase(endpoint); }

  // --- the instrument -----------------------------------------------------------------------
  // The endpoint answers STALL until the host clears the halt (a firmware error condition).
  void Halt(uint8_t endpoint) { halted_.insert(endpoint); }
  void InjectMidi(uint8_t cable, const std::vector<uint8_t>& bytes);
  void InjectMidiPackets(const std::vector<UsbMidiPacket>& packets);

  const InstrumentOptions& Options() const { return options_; }
  uint32_t LoopbackDelayFrames() const { return options_.loopbackDelayFrames; }
  const InstrumentDescriptors& Descriptors() const { return descriptors_; }
  const DeviceClock& Clock() const { return clock_; }
  uint8_t Configuration() const { return configuration_; }
  uint8_t AlternateSetting(uint8_t interfaceNumber) const {
    return interfaceNumber < 4 ? alternate_[interfaceNumber] : 0;
  }
  const std::vector<VendorRequest>& VendorLog() const { return vendorLog_; }
  const StreamCounters& Counters() const { return counters_; }
  const DacCounters& Dac() const { return dac_.Counters(); }
  const DacFifo& DacState() const { return dac_; }
  MidiFunction& Midi() { return midi_; }
  // The DIN outputs as of the bus's current time (they only move with midiDinPacing on).
  const DinOutputs& Din() {
    din_.AdvanceTo(BusNow());
    return din_;
  }
  // Every frame the DAC played (only kept when asked for, tests compare it).
  void KeepPlayedFrames(bool keep) { keepPlayed_ = keep; }
  const std::vector<DacFrame>& PlayedFrames() const { return playedLog_; }

 private:
  usb::ControlResult StandardRequest(const usb::SetupPacket& setup);
  usb::ControlResult GetDescriptor(const usb::SetupPacket& setup) const;
  bool SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting);
  bool Streaming(uint8_t interfaceNumber) const { return configuration_ != 0 && alternate_[interfaceNumber] == 1; }
  void AdvanceDacTo(uint64_t microframe);

  InstrumentOptions options_;
  InstrumentDescriptors descriptors_;
  DeviceClock clock_;
  DacFifo dac_;
  CaptureSource capture_;
  MidiFunction midi_;
  DinOutputs din_;
  uint8_t configuration_ = 0;
  uint8_t alternate_[4] = {};
  std::set<uint8_t> halted_;
  std::vector<VendorRequest> vendorLog_;
  StreamCounters counters_;
  bool dacSynced_ = false;
  uint64_t dacMicroframe_ = 0;  // next microframe the DAC plays
  uint64_t dacStartFrame_ = kDacNotDue;  // device frame the playback stream starts at
  static constexpr uint64_t kDacNotDue = UINT64_MAX;
  std::vector<DacFrame> played_;
  std::vector<float> captureScratch_;
  bool keepPlayed_ = false;
  std::vector<DacFrame> playedLog_;
};

}  // namespace sim::instrument
