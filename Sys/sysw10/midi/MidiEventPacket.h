#pragma once
// The USB-MIDI event packet as the transport keeps it: four bytes held in one 32-bit word, byte 0
// (cable number in the high nibble, code index number in the low nibble) in the lowest byte and
// the MIDI bytes above it, unused positions zero. Rings and transfer buffers hold packets in this
// form, so the bytes reach the wire in packet order.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

using MidiPacket = ULONG;

constexpr ULONG kMidiPacketBytes = 4;
static_assert(sizeof(MidiPacket) == kMidiPacketBytes, "a packet is one 32-bit word");

// Code index numbers as the transport emits and accepts them.
enum MidiCodeIndex : UCHAR {
  kCinReserved = 0x0,
  kCinCableEvent = 0x1,
  kCinTwoByteCommon = 0x2,
  kCinThreeByteCommon = 0x3,
  kCinSysExContinues = 0x4,
  kCinSingleByteOrSysExEnds1 = 0x5,
  kCinSysExEnds2 = 0x6,
  kCinSysExEnds3 = 0x7,
  kCinSingleByte = 0xF,
};

// Status bytes the transport treats by name.
constexpr UCHAR kSysExStart = 0xF0;
constexpr UCHAR kSysExEnd = 0xF7;
constexpr UCHAR kTuneRequest = 0xF6;
constexpr UCHAR kFirstRealTime = 0xF8;
constexpr UCHAR kFirstStatus = 0x80;

// Where a message stands in a SysEx transfer: the IN side learns it from each packet it decodes,
// which decides what a receiver does with it when its ring runs short (MidiInReceiver); the OUT
// parser knows it as it builds each packet, and the OUT channel keeps a SysEx message that lost a
// part from reaching the device by it.
enum class SysExPart : UCHAR {
  None,       // a channel, System Common or real-time message
  Start,      // starts a SysEx message that continues in later packets
  Continues,  // the middle of a SysEx message
  Ends,       // the last bytes of a SysEx message
  Whole,      // a SysEx message complete in one packet
};

// A packet the OUT parser made, with its part of a SysEx message. A real-time byte belongs to no
// message and leaves a SysEx message open around it.
struct MidiOutPacket {
  MidiPacket packet;
  SysExPart part;
  bool realTime;
};

constexpr MidiPacket MakeMidiPacket(UCHAR byte0, UCHAR byte1, UCHAR byte2, UCHAR byte3) {
  return static_cast<MidiPacket>(byte0) | static_cast<MidiPacket>(byte1) << 8 | static_cast<MidiPacket>(byte2) << 16 |
         static_cast<MidiPacket>(byte3) << 24;
}

// Byte `index` (0 to 3) of a packet, in wire order.
constexpr UCHAR MidiPacketByte(MidiPacket packet, ULONG index) {
  return static_cast<UCHAR>(packet >> (8 * index));
}

constexpr UCHAR MidiPacketCodeIndex(MidiPacket packet) { return static_cast<UCHAR>(packet & 0x0F); }
constexpr UCHAR MidiPacketCable(MidiPacket packet) { return static_cast<UCHAR>((packet >> 4) & 0x0F); }

// The same packet on another cable.
constexpr MidiPacket WithCable(MidiPacket packet, ULONG cable) {
  return (packet & ~static_cast<MidiPacket>(0xF0)) | static_cast<MidiPacket>((cable & 0x0F) << 4);
}

// Writes a packet into a transfer buffer in wire order, and reads one back.
inline void StoreMidiPacket(PUCHAR at, MidiPacket packet) {
  for (ULONG i = 0; i < kMidiPacketBytes; ++i) at[i] = MidiPacketByte(packet, i);
}
inline MidiPacket LoadMidiPacket(const UCHAR* at) { return MakeMidiPacket(at[0], at[1], at[2], at[3]); }

static_assert(MidiPacketByte(MakeMidiPacket(0x29, 0x90, 0x3C, 0x64), 0) == 0x29);
static_assert(MidiPacketByte(MakeMidiPacket(0x29, 0x90, 0x3C, 0x64), 3) == 0x64);
static_assert(MakeMidiPacket(0x29, 0x90, 0x3C, 0x64) == 0x643C9029, "byte 0 is the lowest byte of the word");
static_assert(MidiPacketCable(0x643C9029) == 2 && MidiPacketCodeIndex(0x643C9029) == 9);

// Cables and ports: output port n sends on cable kOutputCableOfPort[n]; a packet arriving on cable c
// goes to input port kInputPortOfCable[c], and is dropped when that is kInputPorts or more.
constexpr ULONG kMidiOutputPorts = 4;
constexpr ULONG kMidiInputPorts = 3;
constexpr UCHAR kOutputCableOfPort[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr UCHAR kInputPortOfCable[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace orlanx
