#include "Sys/sysw10/midi/MidiInReceiver.h"

namespace orlanx {
namespace {
constexpr ULONG kReceiverTag = 'rMxV';
}  // namespace

MidiInReceiver* MidiInReceiver::Create(MidiInputSink* owner) {
  PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiInReceiver), kReceiverTag);
  if (memory == nullptr) return nullptr;
  return new (memory) MidiInReceiver(owner);
}

void MidiInReceiver::Destroy(MidiInReceiver* receiver) {
  if (receiver == nullptr) return;
  receiver->~MidiInReceiver();
  ExFreePoolWithTag(receiver, kReceiverTag);
}

bool MidiInReceiver::Accept(const MidiInMessage& message) {
  switch (message.part) {
    case SysExPart::None:
      // A status byte ends whatever SysEx message was open; a real-time byte ends nothing.
      if (!message.realTime) droppingSysEx_ = false;
      break;
    case SysExPart::Start:
    case SysExPart::Whole:
      droppingSysEx_ = false;
      break;
    case SysExPart::Continues:
    case SysExPart::Ends:
      if (droppingSysEx_) {
        if (message.part == SysExPart::Ends) droppingSysEx_ = false;
        return false;
      }
      break;
  }
  if (!IsRunning() || Room() < message.count) {
    // A real-time byte leaves the SysEx message it came inside as it was.
    if (!message.realTime) droppingSysEx_ = LeavesSysExOpen(message);
    return false;
  }
  Write(message.bytes, message.count);
  return true;
}

void MidiInReceiver::Write(const UCHAR* bytes, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    ring_[write_] = bytes[i];
    write_ = write_ + 1 == kRingBytes ? 0 : write_ + 1;
  }
}

ULONG MidiInReceiver::Read(PUCHAR buffer, ULONG count) {
  ULONG copied = 0;
  while (copied < count && read_ != write_) {
    buffer[copied++] = ring_[read_];
    read_ = read_ + 1 == kRingBytes ? 0 : read_ + 1;
  }
  return copied;
}

}  // namespace orlanx
