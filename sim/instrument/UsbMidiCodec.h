#pragma once
// USB-MIDI 1.0 event packets as the instrument's firmware packs and unpacks them. Written from the
// USB MIDI class definition alone: it is the reference the host driver is tested against.
// A packet is four bytes: cable number (high nibble) and code index number (low nibble), then up
// to three MIDI bytes, unused positions zero.
#include <array>
#include <cstdint>
#include <vector>

namespace sim::instrument {

using UsbMidiPacket = std::array<uint8_t, 4>;

// How many MIDI bytes a packet with this code index number carries (0 for the reserved 0 and 1).
uint32_t MidiBytesForCodeIndex(uint8_t codeIndex);

// The MIDI bytes of one packet, appended to `out`; returns the cable number.
uint8_t DecodeUsbMidiPacket(const UsbMidiPacket& packet, std::vector<uint8_t>& out);

// Checks packets as a strict receiver would, per cable: the code index number must match the
// class of the MIDI bytes it carries, unused positions must be zero, a SysEx may continue or end
// only after its start, and the reserved code index numbers 0 and 1 are not sent. A channel or
// System Common message while a SysEx is open ends it, as its status byte would on a MIDI wire;
// real-time bytes and single bytes (code index number 15) may come anywhere.
class UsbMidiPacketChecker {
 public:
  // False for a packet that breaks one of the rules; the SysEx state follows the packet either way.
  bool Check(const UsbMidiPacket& packet);

 private:
  bool sysExOpen_[16] = {};
};

// Turns one cable's MIDI byte stream into packets, keeping running status and SysEx state
// between calls.
class UsbMidiEncoder {
 public:
  explicit UsbMidiEncoder(uint8_t cable) : cable_(static_cast<uint8_t>(cable & 0x0F)) {}

  void Put(uint8_t byte, std::vector<UsbMidiPacket>& out);
  void Put(const std::vector<uint8_t>& bytes, std::vector<UsbMidiPacket>& out) {
    for (uint8_t b : bytes) Put(b, out);
  }

 private:
  void Emit(uint8_t codeIndex, uint8_t b1, uint8_t b2, uint8_t b3, std::vector<UsbMidiPacket>& out) const {
    out.push_back({static_cast<uint8_t>(cable_ << 4 | codeIndex), b1, b2, b3});
  }
  void FlushSysEx(std::vector<UsbMidiPacket>& out, bool withEnd);
  void PutData(uint8_t byte, std::vector<UsbMidiPacket>& out);

  uint8_t cable_;
  uint8_t status_ = 0;   // running status, 0xF0 inside SysEx, 0 for none
  uint8_t pending_[3] = {};
  uint32_t count_ = 0;   // bytes held in pending_
};

}  // namespace sim::instrument
