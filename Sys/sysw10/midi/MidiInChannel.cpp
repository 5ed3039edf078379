#include "Sys/sysw10/midi/MidiInChannel.h"

#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {

void MidiInChannel::Initialize(PipeObject* pipe, UsbDevice* device) {
  Bind(pipe, device);
  for (ULONG port = 0; port < kMidiInputPorts; ++port) ports_[port] = {nullptr, 0, port, false};
}

void MidiInChannel::Kick() {
  ChannelLock lock(&lock_);
  Submit(lock);
}

ULONG MidiInChannel::RequestBytes() const {
  // Bounded by the transfer buffer, whatever the endpoint reports.
  const ULONG maxPacket = pipe_->MaximumPacketSize();
  return maxPacket < kTransferBufferBytes ? maxPacket : static_cast<ULONG>(kTransferBufferBytes);
}

void MidiInChannel::Submit(ChannelLock& lock) {
  if (error_ != 0) return;
  const ULONG length = RequestBytes();
  if (length == 0) return;
  while (pending_ < kMaxInFlight) {
    BulkTransferSlot* slot = TakeFreeSlot();
    if (slot == nullptr) return;
    if (!Send(slot, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, length, lock)) return;
  }
}

void MidiInChannel::OnCompletion(BulkTransferSlot* slot) {
  ChannelLock lock(&lock_);
  const auto& transfer = slot->urb->UrbBulkOrInterruptTransfer;
  const bool received = TransferSucceeded(slot->irp, slot->urb) && transfer.TransferBuffer != nullptr;
  if (received) {
    // Never more than the request asked for: the rest of the buffer holds an earlier transfer.
    const ULONG reported = transfer.TransferBufferLength;
    const ULONG asked = RequestBytes();
    const ULONG bytes = reported < asked ? reported : asked;
    // Whole packets only: a trailing partial packet is ignored.
    for (ULONG at = 0; at + kMidiPacketBytes <= bytes; at += kMidiPacketBytes) {
      Deliver(LoadMidiPacket(slot->buffer + at));
    }
  }
  if (FinishCompletion(slot, !received)) Submit(lock);
}

void MidiInChannel::Deliver(MidiPacket packet) {
  const ULONG port = kInputPortOfCable[MidiPacketCable(packet)];
  if (port >= kMidiInputPorts) return;
  MidiInMessage message;
  if (!DecodeMidiInPacket(WithCable(packet, port), &message)) return;
  // A receiver that is not running gets nothing, but learns of the SysEx message it misses.
  for (MidiInReceiver* receiver = ports_[port].head; receiver != nullptr; receiver = receiver->next) {
    if (receiver->Accept(message)) receiver->Owner()->NotifyInput();
  }
  if (!message.realTime) ports_[port].inSysEx = LeavesSysExOpen(message);
}

MidiInReceiver* MidiInChannel::OpenStream(MidiInPortEntry* entry, MidiInputSink* owner) {
  if (entry->portIndex >= kMidiInputPorts) return nullptr;
  {
    ChannelLock lock(&lock_);
    if (entry->openCount >= kMaxStreamsPerPort) return nullptr;
    ++entry->openCount;
  }
  device_->TakeTimerResolution();
  MidiInReceiver* receiver = MidiInReceiver::Create(owner);
  if (receiver == nullptr) {
    {
      ChannelLock lock(&lock_);
      --entry->openCount;
    }
    device_->ReleaseTimerResolution();
    return nullptr;
  }
  ChannelLock lock(&lock_);
  // A stream opened in the middle of a SysEx message skips the rest of it.
  receiver->JoinMidway(entry->inSysEx);
  MidiInReceiver** tail = &entry->head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = receiver;
  return receiver;
}

void MidiInChannel::CloseStream(MidiInPortEntry* entry, MidiInReceiver* receiver) {
  bool found = false;
  {
    ChannelLock lock(&lock_);
    for (MidiInReceiver** link = &entry->head; *link != nullptr; link = &(*link)->next) {
      if (*link != receiver) continue;
      *link = receiver->next;
      found = true;
      break;
    }
  }
  if (!found) return;
  MidiInReceiver::Destroy(receiver);
  {
    ChannelLock lock(&lock_);
    if (--entry->openCount < 0) {
      entry->openCount = 0;
      return;
    }
  }
  device_->ReleaseTimerResolution();
}

ULONG MidiInChannel::Read(MidiInReceiver* receiver, PUCHAR buffer, ULONG count) {
  ChannelLock lock(&lock_);
  return receiver->Read(buffer, count);
}

void MidiInChannel::Recover() {
  if (!ResetForRecovery()) return;  // gone or still stalled: the error stays until the next halt
  ChannelLock lock(&lock_);
  ClearError();
  Submit(lock);
}

bool MidiInChannel::AnyPortOpen() const {
  for (const MidiInPortEntry& entry : ports_) {
    if (entry.openCount != 0) return true;
  }
  return false;
}

}  // namespace orlanx
