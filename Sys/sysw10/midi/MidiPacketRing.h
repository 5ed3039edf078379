#pragma once
// The output ring shared by all four output ports: packets wait here, in the order the streams
// wrote them, with their parts of SysEx messages beside them, until the OUT channel moves them
// into its transfer. It is empty when the read and
// write positions are equal, so it holds one packet less than it has slots. The OUT channel's
// lock guards it.
#include "Sys/sysw10/midi/MidiEventPacket.h"

namespace orlanx {

class MidiPacketRing {
 public:
  static constexpr ULONG kSlots = 10240;

  void Clear() { read_ = write_ = 0; }
  bool IsEmpty() const { return read_ == write_; }
  ULONG Used() const { return write_ >= read_ ? write_ - read_ : write_ + kSlots - read_; }
  ULONG Free() const { return kSlots - Used(); }
  // Room for the packets one more input byte can produce (at most two), with a margin.
  bool HasRoomForByte() const { return Free() > 4; }

  void Put(const MidiOutPacket& packet) {
    slots_[write_] = packet.packet;
    parts_[write_] = static_cast<UCHAR>(static_cast<UCHAR>(packet.part) | (packet.realTime ? kRealTimeMark : 0));
    write_ = write_ + 1 == kSlots ? 0 : write_ + 1;
  }
  // The cables that queued packets belong to, one bit each.
  ULONG QueuedCables() const {
    ULONG cables = 0;
    for (ULONG at = read_; at != write_; at = at + 1 == kSlots ? 0 : at + 1) {
      cables |= 1u << MidiPacketCable(slots_[at]);
    }
    return cables;
  }
  MidiOutPacket Take() {
    const UCHAR part = parts_[read_];
    const MidiOutPacket packet = {slots_[read_], static_cast<SysExPart>(part & ~kRealTimeMark),
                                  (part & kRealTimeMark) != 0};
    read_ = read_ + 1 == kSlots ? 0 : read_ + 1;
    return packet;
  }

 private:
  // The real-time flag beside the part in a byte of parts_.
  static constexpr UCHAR kRealTimeMark = 0x80;

  ULONG write_ = 0;
  ULONG read_ = 0;
  MidiPacket slots_[kSlots] = {};
  UCHAR parts_[kSlots] = {};
};

}  // namespace orlanx
