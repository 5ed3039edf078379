#include "Sys/sysw10/midi/MidiOutParser.h"

namespace orlanx {
namespace {

// What a message with data bytes looks like on the wire.
struct MessageShape {
  UCHAR dataBytes;
  UCHAR codeIndex;
  bool keepsRunningStatus;  // channel messages do, System Common messages end it
};

// Channel messages by the high nibble of their status byte, 8 to E.
constexpr MessageShape kChannelShapes[7] = {
    {2, 0x8, true}, {2, 0x9, true}, {2, 0xA, true}, {2, 0xB, true}, {1, 0xC, true}, {1, 0xD, true}, {2, 0xE, true},
};
// System Common messages with data bytes, F1 to F3.
constexpr MessageShape kCommonShapes[3] = {
    {1, kCinTwoByteCommon, false}, {2, kCinThreeByteCommon, false}, {1, kCinTwoByteCommon, false},
};

const MessageShape* ShapeOf(UCHAR status) {
  if (status >= kFirstStatus && status < kSysExStart) return &kChannelShapes[(status >> 4) - 8];
  if (status > kSysExStart && status <= 0xF3) return &kCommonShapes[status - 0xF1];
  return nullptr;
}

// What a status byte does once an open SysEx message has been closed.
enum class StatusAction : UCHAR { Begin, OpenSysEx, Clear, TuneRequest, Ignore };
// F0 to F7; the channel statuses below F0 all begin a message.
constexpr StatusAction kSystemStatusActions[8] = {
    StatusAction::OpenSysEx,    // F0
    StatusAction::Begin,        // F1 MTC quarter frame
    StatusAction::Begin,        // F2 song position
    StatusAction::Begin,        // F3 song select
    StatusAction::Clear,        // F4 undefined
    StatusAction::Clear,        // F5 undefined
    StatusAction::TuneRequest,  // F6
    StatusAction::Ignore,       // F7 without an open SysEx message
};

// The code index that ends a SysEx message, by the number of bytes held before the F7.
constexpr UCHAR kSysExEndingCodeIndex[3] = {kCinSingleByteOrSysExEnds1, kCinSysExEnds2, kCinSysExEnds3};

}  // namespace

void MidiOutParser::Reset(ULONG cable) {
  cableNibble_ = static_cast<UCHAR>((cable & 0x0F) << 4);
  status_ = 0;
  data_[0] = data_[1] = 0;
  count_ = 0;
  sysExSent_ = false;
}

ULONG MidiOutParser::Put(UCHAR byte, MidiOutPacket (&packets)[kMaxPacketsPerByte]) {
  if (byte >= kFirstRealTime) {
    // Real-time bytes go out at once and leave everything else as it was, even inside SysEx.
    packets[0] = Packet(kCinSingleByte, byte, 0, 0);
    packets[0].realTime = true;
    return 1;
  }
  return byte >= kFirstStatus ? PutStatus(byte, packets) : PutData(byte, packets);
}

MidiOutPacket MidiOutParser::CloseSysEx() {
  // A message that sent nothing yet still holds its F0: this packet is all of it.
  const MidiOutPacket packet = Packet(kSysExEndingCodeIndex[count_], count_ > 0 ? data_[0] : kSysExEnd,
                                      count_ == 0 ? 0 : (count_ == 1 ? kSysExEnd : data_[1]),
                                      count_ == 2 ? kSysExEnd : 0, sysExSent_ ? SysExPart::Ends : SysExPart::Whole);
  status_ = 0;
  count_ = 0;
  sysExSent_ = false;
  return packet;
}

ULONG MidiOutParser::PutStatus(UCHAR byte, MidiOutPacket* packets) {
  ULONG emitted = 0;
  const bool sysExWasOpen = status_ == kSysExStart;
  // Any status byte ends an open SysEx message; it is closed with an F7 whatever ended it.
  if (sysExWasOpen) packets[emitted++] = CloseSysEx();
  const StatusAction action = byte < kSysExStart ? StatusAction::Begin : kSystemStatusActions[byte - kSysExStart];
  switch (action) {
    case StatusAction::Begin:  // also how running status begins; held bytes are discarded
      status_ = byte;
      count_ = 0;
      break;
    case StatusAction::OpenSysEx:  // the F0 is the first byte of the message
      status_ = kSysExStart;
      data_[0] = kSysExStart;
      count_ = 1;
      sysExSent_ = false;
      break;
    case StatusAction::Clear:
      status_ = 0;
      count_ = 0;
      break;
    case StatusAction::TuneRequest:
      packets[emitted++] = Packet(kCinSingleByteOrSysExEnds1, kTuneRequest, 0, 0);
      status_ = 0;
      count_ = 0;
      break;
    case StatusAction::Ignore:  // an F7 that closed nothing leaves running status as it was
      break;
  }
  return emitted;
}

ULONG MidiOutParser::PutData(UCHAR byte, MidiOutPacket* packets) {
  if (status_ == kSysExStart) return PutSysExData(byte, packets);
  const MessageShape* shape = ShapeOf(status_);
  if (shape == nullptr) return 0;  // a data byte without a status byte means nothing
  data_[count_++] = byte;
  if (count_ < shape->dataBytes) return 0;
  packets[0] = Packet(shape->codeIndex, status_, data_[0], shape->dataBytes == 2 ? data_[1] : 0);
  count_ = 0;
  if (!shape->keepsRunningStatus) status_ = 0;
  return 1;
}

ULONG MidiOutParser::PutSysExData(UCHAR byte, MidiOutPacket* packets) {
  if (count_ < 2) {
    data_[count_++] = byte;
    return 0;
  }
  packets[0] = Packet(kCinSysExContinues, data_[0], data_[1], byte, sysExSent_ ? SysExPart::Continues : SysExPart::Start);
  sysExSent_ = true;
  count_ = 0;
  return 1;
}

}  // namespace orlanx
