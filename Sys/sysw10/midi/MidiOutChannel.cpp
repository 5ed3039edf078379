#include "Sys/sysw10/midi/MidiOutChannel.h"

#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {

void MidiOutChannel::Initialize(PipeObject* pipe, UsbDevice* device) {
  Bind(pipe, device);
  for (ULONG port = 0; port < kMidiOutputPorts; ++port) ports_[port] = {0, kOutputCableOfPort[port]};
  ChannelLock lock(&lock_);
  ring_.Clear();
  for (WireSysEx& wire : wire_) wire = WireSysEx::Closed;
  state_ = MidiOutState::Running;
}

bool MidiOutChannel::OpenStream(MidiOutPortEntry* entry) {
  {
    ChannelLock lock(&lock_);
    if (entry->openCount >= kMaxStreamsPerPort) return false;
    ++entry->openCount;
  }
  device_->TakeTimerResolution();
  return true;
}

void MidiOutChannel::CloseStream(MidiOutPortEntry* entry) {
  {
    ChannelLock lock(&lock_);
    if (--entry->openCount < 0) {
      entry->openCount = 0;
      return;
    }
  }
  device_->ReleaseTimerResolution();
}

ULONG MidiOutChannel::Write(MidiOutParser* parser, const UCHAR* bytes, ULONG count) {
  ChannelLock lock(&lock_);
  ULONG taken = 0;
  MidiOutPacket packets[MidiOutParser::kMaxPacketsPerByte];
  for (; taken < count && ring_.HasRoomForByte(); ++taken) {
    const ULONG emitted = parser->Put(bytes[taken], packets);
    for (ULONG i = 0; i < emitted; ++i) ring_.Put(packets[i]);
  }
  if (state_ == MidiOutState::Stopped) {
    DiscardQueued();  // the device is not in D0: nothing written now is kept
  } else if (!ring_.IsEmpty() && state_ == MidiOutState::Running && pending_ == 0) {
    Submit(lock);
  }
  return taken;
}

ULONG MidiOutChannel::PacketsPerRequest() const {
  const ULONG perPacket = pipe_->MaximumPacketSize() / kMidiPacketBytes;
  const ULONG perBuffer = static_cast<ULONG>(kTransferBufferBytes / kMidiPacketBytes);
  return perPacket < perBuffer ? perPacket : perBuffer;
}

void MidiOutChannel::Submit(ChannelLock& lock) {
  if (error_ != 0) return;
  const ULONG perRequest = PacketsPerRequest();
  if (perRequest == 0) return;
  while (!ring_.IsEmpty()) {
    // While a request is out, the next one waits for a full packet's worth.
    if (pending_ > 0 && ring_.Used() < perRequest) return;
    BulkTransferSlot* slot = TakeFreeSlot();
    if (slot == nullptr) return;
    ULONG moved = 0;
    inFlightCables_ = 0;
    while (moved < perRequest && !ring_.IsEmpty()) {
      const MidiOutPacket queued = ring_.Take();
      if (!Admit(queued)) continue;
      StoreMidiPacket(slot->buffer + moved * kMidiPacketBytes, queued.packet);
      inFlightCables_ |= 1u << MidiPacketCable(queued.packet);
      ++moved;
    }
    if (moved == 0) {
      ReleaseSlot(slot);  // all that was left were parts of broken SysEx messages
      return;
    }
    if (!Send(slot, 0, moved * kMidiPacketBytes, lock) || error_ != 0) return;
    // Send let the lock go around the call down: a halt may have cancelled that request and
    // returned meanwhile, and nothing more goes out until the resume.
    if (stopping_ != 0 || state_ != MidiOutState::Running) return;
  }
}

bool MidiOutChannel::Admit(const MidiOutPacket& queued) {
  if (queued.realTime) return true;
  WireSysEx& wire = wire_[MidiPacketCable(queued.packet)];
  const bool open = wire == WireSysEx::Open;
  switch (queued.part) {
    case SysExPart::Start:
      wire = WireSysEx::Open;
      return true;
    case SysExPart::Continues:
      return open;  // a broken message stays broken until it ends
    case SysExPart::Ends:
      wire = WireSysEx::Closed;
      return open;
    case SysExPart::Whole:
    case SysExPart::None:
      wire = WireSysEx::Closed;
      return true;
  }
  return true;
}

void MidiOutChannel::Lose(ULONG cables) {
  for (ULONG cable = 0; cable < 16; ++cable) {
    if ((cables >> cable & 1) != 0 && wire_[cable] == WireSysEx::Open) wire_[cable] = WireSysEx::Broken;
  }
}

void MidiOutChannel::DiscardQueued() {
  Lose(ring_.QueuedCables());
  ring_.Clear();
}

void MidiOutChannel::OnCompletion(BulkTransferSlot* slot) {
  ChannelLock lock(&lock_);
  const auto& transfer = slot->urb->UrbBulkOrInterruptTransfer;
  const bool failed = !TransferSucceeded(slot->irp, slot->urb) || transfer.TransferBuffer == nullptr ||
                      transfer.TransferBufferLength == 0;
  if (failed) Lose(inFlightCables_);  // a failed or cancelled request's packets are gone
  if (FinishCompletion(slot, failed) && state_ == MidiOutState::Running) Submit(lock);
}

void MidiOutChannel::SetState(MidiOutState state) {
  ChannelLock lock(&lock_);
  state_ = state;
}

void MidiOutChannel::MarkResuming() {
  ChannelLock lock(&lock_);
  if (state_ != MidiOutState::Running) state_ = MidiOutState::Resuming;
}

void MidiOutChannel::Restart() {
  ChannelLock lock(&lock_);
  state_ = MidiOutState::Running;
  if (!ring_.IsEmpty() && pending_ == 0) Submit(lock);
}

void MidiOutChannel::Recover() {
  if (!ResetForRecovery()) return;  // gone or still stalled: the error stays until the next halt
  ChannelLock lock(&lock_);
  // What was queued belonged to a stream the device may have only half received; sending
  // starts again with the next write.
  DiscardQueued();
  ClearError();
}

bool MidiOutChannel::AnyPortOpen() const {
  for (const MidiOutPortEntry& entry : ports_) {
    if (entry.openCount != 0) return true;
  }
  return false;
}

}  // namespace orlanx
