// What a completed transfer does, at dispatch level: the IN side aligns with the other devices,
// pairs the OUT stream with itself and then carries the audio; the OUT side records where its
// stream stands. A failed transfer faults the engine, and nothing is resubmitted until the
// watchdog has restarted it.
#include "Sys/sysw10/core/UsbDevice.h"
#include "Sys/sysw10/streaming/AudioEngine.h"

namespace orlanx {
namespace {

constexpr ULONG kMicroframesPerFrame = 8;
constexpr ULONG kInBytesPerFrame = 128;

enum SyncState : LONG {
  kLooking = 0,
  kCompensating = 1,
  kAligned = 2,
  kFirstData = 3,
  kPairing = 4,
  kPaired = 5,
  kRunning = 6,
};

// a - b on 32-bit frame numbers, one less again when a is the smaller.
ULONG FrameDistance(ULONG a, ULONG b) {
  ULONG distance = a - b;
  if (a < b) distance -= 1;
  return distance;
}

}  // namespace

NTSTATUS AudioEngine::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* slot = static_cast<PlaybackTransferSlot*>(context);
  auto* ring = static_cast<TransferRing*>(slot->owner);
  AudioEngine* engine = ring->engine;
  const PURB urb = slot->request.urb;
  const bool failed = !USBD_SUCCESS(urb->UrbHeader.Status) || irp->IoStatus.Status != STATUS_SUCCESS;
  KIRQL old = DISPATCH_LEVEL;
  if (!failed) KeAcquireSpinLock(&ring->completionLock, &old);
  if (ring->stopping == 0) {
    if (ring->isIn) {
      engine->ProcessIn(slot, failed);
    } else {
      engine->ProcessOut(slot, failed);
    }
  }
  KIRQL slotOld;
  KeAcquireSpinLock(&ring->slotLock, &slotOld);
  if (slot->inUse != 0) {
    slot->inUse = 0;
    // Every slot in use was counted when it was taken, so the count cannot go below zero but
    // through our own fault: report it rather than hide it.
    const LONG left = InterlockedDecrement(&ring->inFlight);
    NT_ASSERT(left >= 0);
  }
  const bool emptied = ring->inFlight == 0;
  KeReleaseSpinLock(&ring->slotLock, slotOld);
  if (ring->stopping != 0 && emptied) KeSetEvent(&ring->cancelEvent, IO_NO_INCREMENT, FALSE);
  if (!failed) KeReleaseSpinLock(&ring->completionLock, old);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void AudioEngine::RaiseFault() {
  if (fault_ == 0) Count(&counters_.faults, 1);
  fault_ = 1;
  KeSetEvent(&syncEvent_, IO_NO_INCREMENT, FALSE);
}

ULONG AudioEngine::SynthesizedFrames() {
  ULONG frames = synthWhole_;
  synthAccumulator_ += synthFraction_;
  if (synthAccumulator_ >= 8000) {
    synthAccumulator_ -= 8000;
    ++frames;
  }
  return frames;
}

ULONG AudioEngine::PacketFrames(const USBD_ISO_PACKET_DESCRIPTOR& packet, bool* isShort) {
  // The bus reports the length; no more than the packet's reserved room is ever read.
  const ULONG length = packet.Length < inRing_.maxPacketBytes ? packet.Length : inRing_.maxPacketBytes;
  const ULONG frames = length / kInBytesPerFrame;
  *isShort = frames < nominalFramesPerPacket_ / 2;
  return *isShort ? SynthesizedFrames() : frames;
}

ULONG AudioEngine::SumFrames(const _URB_ISOCH_TRANSFER& transfer) {
  ULONG sum = 0;
  bool isShort = false;
  for (ULONG i = 0; i < transfer.NumberOfPackets; ++i) sum += PacketFrames(transfer.IsoPacket[i], &isShort);
  return sum;
}

bool AudioEngine::NoteDropout(bool isShort) {
  if (isShort) {
    shortRunSeen_ = 1;
    return false;
  }
  if (shortRunSeen_ == 0) return false;
  shortRunSeen_ = 0;
  return true;
}

void AudioEngine::StreamData(PlaybackTransferSlot* slot, ULONG startFrame) {
  if (fault_ != 0) return;
  const _URB_ISOCH_TRANSFER& transfer = slot->request.urb->UrbIsochronousTransfer;
  bus_.BeginPeriod(startFrame);
  LONG captured = 0;
  ULONG deviceFrames = 0;
  bool gapClosed = false;
  for (ULONG i = 0; i < transfer.NumberOfPackets; ++i) {
    bool isShort = false;
    const ULONG frames = PacketFrames(transfer.IsoPacket[i], &isShort);
    if (NoteDropout(isShort)) gapClosed = true;
    const auto* data = isShort ? silence_ : slot->buffer + transfer.IsoPacket[i].Offset;
    if (isShort) Count(&counters_.bridgedPackets, 1);
    captured += bus_.ProcessCapture(reinterpret_cast<const float*>(data), static_cast<LONG>(frames));
    deviceFrames += frames;
  }
  // The first full packet after a run of short ones: the stream lost its place and must realign,
  // which the watchdog's restart does; this transfer is still carried.
  if (gapClosed) RaiseFault();
  LONG consumed = 0;
  Count(&counters_.carriedInFrames, deviceFrames);
  if (SubmitOut(deviceFrames, true, &consumed)) {
    bus_.EndPeriod(consumed, captured);
  } else {
    Count(&counters_.unmatchedOutTransfers, 1);
  }
  if (fault_ == 0) SubmitIn();
}

bool AudioEngine::Align(ULONG startFrame) {
  Message(SharedMessage::SetInActive);
  const LONG master = static_cast<LONG>(Message(SharedMessage::FindMaster));
  if (master < 0) {
    Message(SharedMessage::SetSyncState, kAligned);
    return false;
  }
  const ULONG masterDevice = static_cast<ULONG>(master);
  if (static_cast<LONG>(MessageFor(masterDevice, SharedMessage::GetSyncState)) < kFirstData) {
    SubmitIn();
    return true;
  }
  const ULONG n = msPerTransfer_;
  const ULONG masterLast = static_cast<ULONG>(MessageFor(masterDevice, SharedMessage::GetLastInFrame));
  const ULONG offset = FrameDistance(startFrame, masterLast) % n;
  if (offset == 0) {
    Message(SharedMessage::SetSyncState, kAligned);
    return false;
  }
  const ULONG packets = kMicroframesPerFrame * (n - offset);
  if (SubmitIn(packets)) {
    compensatingPackets_ = packets;
    Message(SharedMessage::SetSyncState, kCompensating);
  }
  return true;
}

bool AudioEngine::Pair(PlaybackTransferSlot* slot) {
  const _URB_ISOCH_TRANSFER& transfer = slot->request.urb->UrbIsochronousTransfer;
  const ULONG n = msPerTransfer_;
  if (Message(SharedMessage::GetOutActive) == 0) {
    if (SubmitOut(SumFrames(transfer), false, nullptr)) SubmitIn();
    return true;
  }
  const ULONG outStart = static_cast<ULONG>(Message(SharedMessage::GetOutStartFrame));
  const ULONG inStart = static_cast<ULONG>(Message(SharedMessage::GetInStartFrame));
  const ULONG lead = FrameDistance(outStart, inStart);
  if (lead == 0) {
    Message(SharedMessage::SetSyncState, kPaired);
    return false;
  }
  if (!SubmitIn()) return true;
  if (lead > n) {
    Message(SharedMessage::SetOutStartFrame, FrameDistance(outStart, n));
  } else if (lead == n) {
    Message(SharedMessage::SetSyncState, kPaired);
  } else {
    Message(SharedMessage::SetSyncState, kPaired);
    const ULONG packets = kMicroframesPerFrame * (n - lead);
    const ULONG frames = SumFrames(transfer);
    if (frames > 0) SubmitOut(frames * packets / slot->request.packetCount, false, nullptr, packets);
  }
  return true;
}

void AudioEngine::ProcessIn(PlaybackTransferSlot* slot, bool failed) {
  if (failed) RaiseFault();
  if (fault_ != 0) return;
  ClearWatchdog();
  KIRQL old;
  KeAcquireSpinLock(bus_.ListLock(), &old);
  const _URB_ISOCH_TRANSFER& transfer = slot->request.urb->UrbIsochronousTransfer;
  const ULONG startFrame = transfer.StartFrame;
  Message(SharedMessage::SetLastInFrame, startFrame);
  LONG state = static_cast<LONG>(Message(SharedMessage::GetSyncState));
  bool carry = false;
  if (state == kLooking) state = Align(startFrame) ? -1 : kAligned;
  if (state == kCompensating) {
    const bool replaced = SubmitIn();
    state = replaced && transfer.NumberOfPackets == compensatingPackets_ ? kAligned : -1;
    if (state == kAligned) Message(SharedMessage::SetSyncState, kAligned);
  }
  if (state == kAligned) {
    if (SubmitIn()) {
      KeSetEvent(&syncEvent_, IO_NO_INCREMENT, FALSE);
      Message(SharedMessage::SetSyncState, kFirstData);
    }
    state = -1;  // this transfer's data is dropped
  }
  if (state == kFirstData) {
    Message(SharedMessage::SetInStartFrame, startFrame);
    nextInFrame_ = startFrame + transfer.NumberOfPackets / kMicroframesPerFrame;
    Message(SharedMessage::SetSyncState, kPairing);
    state = kPairing;
  }
  if (state == kPairing) {
    carry = !Pair(slot);
  } else if (state == kPaired) {
    Message(SharedMessage::SetSyncState, kRunning);
    carry = true;
  } else if (state == kRunning) {
    carry = true;
  }
  if (carry) StreamData(slot, startFrame);
  KeReleaseSpinLock(bus_.ListLock(), old);
}

void AudioEngine::ProcessOut(PlaybackTransferSlot* slot, bool failed) {
  if (failed) RaiseFault();
  if (fault_ != 0) return;
  const _URB_ISOCH_TRANSFER& transfer = slot->request.urb->UrbIsochronousTransfer;
  const ULONG startFrame = transfer.StartFrame;
  KIRQL old;
  KeAcquireSpinLock(bus_.ListLock(), &old);
  if (Message(SharedMessage::GetOutActive) == 0) {
    Message(SharedMessage::SetOutActive);
    Message(SharedMessage::SetOutStartFrame, startFrame);
    nextOutFrame_ = startFrame + transfer.NumberOfPackets / kMicroframesPerFrame;
  }
  Message(SharedMessage::SetLastOutFrame, startFrame);
  KeReleaseSpinLock(bus_.ListLock(), old);
}

}  // namespace orlanx
