#include "sim/instrument/UsbMidiCodec.h"

namespace sim::instrument {
namespace {

// Code index number -> MIDI bytes in the packet (USB MIDI 1.0, table 4-1).
constexpr uint8_t kBytesPerCodeIndex[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

// Data bytes that follow a channel or System Common status byte.
uint32_t DataBytesAfter(uint8_t status) {
  if (status >= 0x80 && status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
  if (status == 0xF1 || status == 0xF3) return 1;
  if (status == 0xF2) return 2;
  return 0;
}

uint8_t CodeIndexFor(uint8_t status) {
  if (status < 0xF0) return static_cast<uint8_t>(status >> 4);
  return status == 0xF2 ? 0x3 : 0x2;  // F1, F3
}

}  // namespace

uint32_t MidiBytesForCodeIndex(uint8_t codeIndex) { return kBytesPerCodeIndex[codeIndex & 0x0F]; }

bool UsbMidiPacketChecker::Check(const UsbMidiPacket& packet) {
  const uint8_t codeIndex = packet[0] & 0x0F;
  bool& open = sysExOpen_[packet[0] >> 4];
  const uint32_t used = kBytesPerCodeIndex[codeIndex];
  for (uint32_t i = used; i < 3; ++i) {
    if (packet[1 + i] != 0) return false;
  }
  const auto data = [&](uint32_t from, uint32_t to) {  // positions from..to - 1 hold data bytes
    for (uint32_t i = from; i < to; ++i) {
      if (packet[1 + i] >= 0x80) return false;
    }
    return true;
  };
  const uint8_t first = packet[1];
  switch (codeIndex) {
    case 0x0:
    case 0x1:
      return false;
    case 0x2:
    case 0x3:
      open = false;
      return first >= 0xF0 && DataBytesAfter(first) == used - 1 && data(1, used);
    case 0x4:  // starts or continues
      if (first == 0xF0) {
        open = true;
        return data(1, 3);
      }
      return open && data(0, 3);
    case 0x5:  // F6, or a SysEx ending with F7 alone
      if (first == 0xF7) {
        const bool wasOpen = open;
        open = false;
        return wasOpen;
      }
      open = false;
      return first == 0xF6;
    case 0x6:
    case 0x7: {  // a SysEx ending after one or two more bytes, or a whole short one
      const bool wasOpen = open;
      open = false;
      if (packet[used] != 0xF7) return false;
      if (first == 0xF0) return data(1, used - 1);
      return wasOpen && data(0, used - 1);
    }
    case 0xF:
      return true;
    default:  // 0x8 .. 0xE: a channel message whose status class is the code index number
      open = false;
      return first >> 4 == codeIndex && data(1, used);
  }
}

uint8_t DecodeUsbMidiPacket(const UsbMidiPacket& packet, std::vector<uint8_t>& out) {
  const uint32_t n = MidiBytesForCodeIndex(packet[0]);
  for (uint32_t i = 0; i < n; ++i) out.push_back(packet[1 + i]);
  return static_cast<uint8_t>(packet[0] >> 4);
}

void UsbMidiEncoder::FlushSysEx(std::vector<UsbMidiPacket>& out, bool withEnd) {
  if (withEnd) pending_[count_++] = 0xF7;
  if (count_ == 0) return;
  // A SysEx cut short by another status byte still has its bytes delivered.
  const uint8_t ending[4] = {0, 0x5, 0x6, 0x7};
  Emit(ending[count_], pending_[0], count_ > 1 ? pending_[1] : 0, count_ > 2 ? pending_[2] : 0, out);
  count_ = 0;
}

void UsbMidiEncoder::Put(uint8_t byte, std::vector<UsbMidiPacket>& out) {
  if (byte >= 0xF8) {  // real-time: anywhere, at once
    Emit(0xF, byte, 0, 0, out);
    return;
  }
  if (byte < 0x80) {
    PutData(byte, out);
    return;
  }
  if (status_ == 0xF0) {
    FlushSysEx(out, byte == 0xF7);
    status_ = 0;
    if (byte == 0xF7) return;
  }
  count_ = 0;
  status_ = 0;
  if (byte == 0xF0) {
    status_ = 0xF0;
    pending_[count_++] = byte;
  } else if (byte == 0xF6) {
    Emit(0x5, byte, 0, 0, out);
  } else if (DataBytesAfter(byte) > 0) {
    status_ = byte;
  }
  // F4, F5 (undefined) and a stray F7 end up here with no status.
}

void UsbMidiEncoder::PutData(uint8_t byte, std::vector<UsbMidiPacket>& out) {
  if (status_ == 0) return;  // data without a status byte means nothing
  if (status_ == 0xF0) {
    pending_[count_++] = byte;
    if (count_ == 3) {
      Emit(0x4, pending_[0], pending_[1], pending_[2], out);
      count_ = 0;
    }
    return;
  }
  pending_[count_++] = byte;
  if (count_ < DataBytesAfter(status_)) return;
  Emit(CodeIndexFor(status_), status_, pending_[0], count_ > 1 ? pending_[1] : 0, out);
  count_ = 0;
  if (status_ >= 0xF0) status_ = 0;  // System Common messages cancel running status
}

}  // namespace sim::instrument
