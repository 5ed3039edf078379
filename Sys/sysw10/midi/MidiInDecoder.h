#pragma once
// Turns one USB-MIDI event packet from the IN endpoint back into MIDI bytes, checking it against
// what its code index number promises. The IN side keeps no running status: every message comes
// out with its status byte, so the decoder needs no state.
#include "Sys/sysw10/midi/MidiEventPacket.h"

namespace orlanx {

struct MidiInMessage {
  UCHAR bytes[3];
  ULONG count;  // 1 to 3
  SysExPart part;
  bool realTime;  // a single real-time byte, which belongs to no other message
};

// The message a packet carries; false when the packet is to be dropped (code index 0 or 1, or
// bytes that do not fit its code index number).
bool DecodeMidiInPacket(MidiPacket packet, MidiInMessage* message);

// Whether a SysEx message is still open after `message`. A real-time byte belongs to none and
// leaves that as it was, so it is not asked about.
inline bool LeavesSysExOpen(const MidiInMessage& message) {
  return message.part == SysExPart::Start || message.part == SysExPart::Continues;
}

}  // namespace orlanx
