#include "Sys/sysw10/midi/MidiInDecoder.h"

namespace orlanx {
namespace {

// How the bytes of a packet are checked before they are passed on.
enum class InCheck : UCHAR {
  Drop,             // reserved and cable events
  TwoByteCommon,    // byte 1 is F1 or F3, byte 2 a data byte
  ThreeByteCommon,  // byte 1 is F2, bytes 2 and 3 data bytes
  Unchecked,        // SysEx and single-byte System Common: passed on as they are
  Channel,          // the status nibble equals the code index number; data bytes below 0x80
  SingleByte,       // F6 or a real-time byte
};

struct InRule {
  InCheck check;
  UCHAR bytes;
};

// By code index number.
constexpr InRule kInRules[16] = {
    {InCheck::Drop, 0},      {InCheck::Drop, 0},      {InCheck::TwoByteCommon, 2}, {InCheck::ThreeByteCommon, 3},
    {InCheck::Unchecked, 3}, {InCheck::Unchecked, 1}, {InCheck::Unchecked, 2},     {InCheck::Unchecked, 3},
    {InCheck::Channel, 3},   {InCheck::Channel, 3},   {InCheck::Channel, 3},       {InCheck::Channel, 3},
    {InCheck::Channel, 2},   {InCheck::Channel, 2},   {InCheck::Channel, 3},       {InCheck::SingleByte, 1},
};

bool IsData(UCHAR byte) { return byte < kFirstStatus; }

// True when bytes 2 .. count of the message are data bytes.
bool DataFollows(const UCHAR* bytes, ULONG count) {
  for (ULONG i = 1; i < count; ++i) {
    if (!IsData(bytes[i])) return false;
  }
  return true;
}

bool Passes(InCheck check, UCHAR codeIndex, const UCHAR* bytes, ULONG count) {
  switch (check) {
    case InCheck::Drop: return false;
    case InCheck::TwoByteCommon: return (bytes[0] == 0xF1 || bytes[0] == 0xF3) && DataFollows(bytes, count);
    case InCheck::ThreeByteCommon: return bytes[0] == 0xF2 && DataFollows(bytes, count);
    case InCheck::Unchecked: return true;
    case InCheck::Channel: return (bytes[0] >> 4) == codeIndex && DataFollows(bytes, count);
    case InCheck::SingleByte: return bytes[0] == kTuneRequest || bytes[0] >= kFirstRealTime;
  }
  return false;
}

SysExPart PartOf(UCHAR codeIndex, const UCHAR* bytes) {
  const bool starts = bytes[0] == kSysExStart;
  switch (codeIndex) {
    case kCinSysExContinues: return starts ? SysExPart::Start : SysExPart::Continues;
    case kCinSingleByteOrSysExEnds1:
      if (bytes[0] == kTuneRequest) return SysExPart::None;
      return starts ? SysExPart::Whole : SysExPart::Ends;
    case kCinSysExEnds2:
    case kCinSysExEnds3: return starts ? SysExPart::Whole : SysExPart::Ends;
    default: return SysExPart::None;
  }
}

}  // namespace

bool DecodeMidiInPacket(MidiPacket packet, MidiInMessage* message) {
  const UCHAR codeIndex = MidiPacketCodeIndex(packet);
  const InRule rule = kInRules[codeIndex];
  for (ULONG i = 0; i < 3; ++i) message->bytes[i] = MidiPacketByte(packet, i + 1);
  message->count = rule.bytes;
  if (!Passes(rule.check, codeIndex, message->bytes, message->count)) return false;
  message->part = PartOf(codeIndex, message->bytes);
  message->realTime = codeIndex == kCinSingleByte && message->bytes[0] >= kFirstRealTime;
  return true;
}

}  // namespace orlanx
