#pragma once
// The instrument's USB-MIDI function: the bulk OUT endpoint feeds 16 cables' byte streams (what
// the synthesizer's MIDI engine and its DIN outputs receive); the bulk IN endpoint sends what the
// instrument's MIDI inputs produce, or, with echo on, every packet the host sent.
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/instrument/UsbMidiCodec.h"

namespace sim::instrument {

class MidiFunction {
 public:
  explicit MidiFunction(bool echo);

  // A bulk OUT transfer: whole packets are taken, a trailing partial packet is counted and dropped.
  void ReceiveOut(const uint8_t* bytes, uint32_t length);
  // Up to maxBytes (whole packets) for the bulk IN endpoint; empty when nothing waits.
  std::vector<uint8_t> TakeIn(uint32_t maxBytes);
  bool HasIn() const { return !inQueue_.empty(); }

  // MIDI arriving at the instrument's input `cable`, as bytes or as ready-made packets.
  void Inject(uint8_t cable, const std::vector<uint8_t>& bytes);
  void InjectPackets(const std::vector<UsbMidiPacket>& packets);

  void SetEcho(bool echo) { echo_ = echo; }
  const std::vector<uint8_t>& Received(uint8_t cable) const { return received_[cable & 0x0F]; }
  const std::vector<UsbMidiPacket>& ReceivedPackets() const { return receivedPackets_; }
  uint64_t PartialPackets() const { return partialPackets_; }
  // OUT packets a strict receiver would reject (UsbMidiPacketChecker); they are still taken.
  uint64_t MalformedPackets() const { return malformedPackets_; }

 private:
  bool echo_;
  std::vector<uint8_t> received_[16];
  std::vector<UsbMidiPacket> receivedPackets_;
  std::vector<UsbMidiEncoder> encoders_;
  std::deque<UsbMidiPacket> inQueue_;
  uint64_t partialPackets_ = 0;
  UsbMidiPacketChecker checker_;
  uint64_t malformedPackets_ = 0;
};

}  // namespace sim::instrument
