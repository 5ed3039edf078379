#pragma once
// Turns the MIDI byte stream of one output stream into USB-MIDI event packets for its cable. It
// keeps running status, the data bytes of an unfinished message and an open SysEx message between
// calls, so a message may arrive split across any number of writes.
#include "Sys/sysw10/midi/MidiEventPacket.h"

namespace orlanx {

class MidiOutParser {
 public:
  // One input byte emits at most this many packets (the end of a SysEx message and a tune request).
  static constexpr ULONG kMaxPacketsPerByte = 2;

  // Forgets everything and sends on `cable` from now on.
  void Reset(ULONG cable);

  // Handles one byte; the packets it completes, each with its part of a SysEx message, are stored
  // in `packets`. Returns how many (0 to 2).
  ULONG Put(UCHAR byte, MidiOutPacket (&packets)[kMaxPacketsPerByte]);

 private:
  ULONG PutStatus(UCHAR byte, MidiOutPacket* packets);
  ULONG PutData(UCHAR byte, MidiOutPacket* packets);
  ULONG PutSysExData(UCHAR byte, MidiOutPacket* packets);
  // Closes the open SysEx message with the bytes still held and an F7.
  MidiOutPacket CloseSysEx();
  MidiOutPacket Packet(UCHAR codeIndex, UCHAR byte1, UCHAR byte2, UCHAR byte3,
                       SysExPart part = SysExPart::None) const {
    return {MakeMidiPacket(static_cast<UCHAR>(cableNibble_ | codeIndex), byte1, byte2, byte3), part, false};
  }

  UCHAR cableNibble_ = 0;  // the cable number, already in the high nibble of packet byte 0
  UCHAR status_ = 0;       // 0: none; F0 while a SysEx message is open
  UCHAR data_[2] = {};     // data bytes held for the message being built
  UCHAR count_ = 0;        // how many of them
  bool sysExSent_ = false; // a packet of the open SysEx message has been emitted
};

}  // namespace orlanx
