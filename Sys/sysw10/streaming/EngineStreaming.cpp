// Starting and stopping the streams (worker thread) and building the transfers (worker thread and
// completion context).
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/UsbDevice.h"
#include "Sys/sysw10/streaming/AudioEngine.h"

namespace orlanx {
namespace {

constexpr ULONG kMicroframesPerFrame = 8;
constexpr ULONG kUsbdStatusUnset = 0xFFFFFFFF;
constexpr LONG kSyncStateLooking = 0;

}  // namespace

void AudioEngine::PrepareCounters() {
  const ULONG rate = info_->usbStreamRate;
  nominalFramesPerPacket_ = rate / 1000 / kMicroframesPerFrame;
  msRemainder_ = rate % 1000;
  msAccumulator_ = 0;
  const ULONG perSecond = rate - rate / 1000;
  synthWhole_ = perSecond / 8000;
  synthFraction_ = perSecond % 8000;
  synthAccumulator_ = 0;
  fault_ = 0;
  shortRunSeen_ = 0;
  nextInFrame_ = 0;
  nextOutFrame_ = 0;
  compensatingPackets_ = 0;
}

bool AudioEngine::AllocateRing(TransferRing& ring) {
  const CCHAR stackSize = static_cast<CCHAR>(device_->lowerDevice->StackSize + 1);
  const ULONG channels = ring.bytesPerFrame / sizeof(float);
  for (PlaybackTransferSlot& slot : ring.slots) {
    slot.inUse = 0;
    slot.stackSize = stackSize;
    slot.irp = IoAllocateIrp(stackSize, FALSE);
    if (slot.irp == nullptr || !slot.AllocateIsoUrb(msPerTransfer_, 1, channels)) return false;
  }
  ring.inFlight = 0;
  ring.stopping = 0;
  ring.nextSlot = 0;
  return true;
}

void AudioEngine::FreeRing(TransferRing& ring) {
  for (PlaybackTransferSlot& slot : ring.slots) {
    if (slot.irp != nullptr) IoFreeIrp(slot.irp);
    slot.irp = nullptr;
    slot.FreeUrb();
    slot.inUse = 0;
  }
  ring.inFlight = 0;
}

// The IN endpoint's packet size for the current rate, held to what a slot's buffer gives each of
// a transfer's packets; 0 when not one frame fits.
static ULONG BoundedInPacketBytes(const DeviceInfo& info, ULONG packets, ULONG bufferBytes) {
  ULONG bytes = info.capabilities.capturePacketSize[RateIndexOf(info.currentRate)];
  const ULONG room = packets != 0 ? bufferBytes / packets : 0;
  if (bytes > room) bytes = room;
  return bytes / 128 * 128;
}

bool AudioEngine::StartStreaming() {
  PAGED_CODE();
  msPerTransfer_ = static_cast<ULONG>(Message(SharedMessage::MsPerTransfer));
  transfersInFlight_ = static_cast<ULONG>(Message(SharedMessage::TransfersInFlight));
  PrepareCounters();
  Message(SharedMessage::ClearSync);
  Message(SharedMessage::SetSyncState, kSyncStateLooking);
  bus_.SetFrameSizes(outRing_.bytesPerFrame, inRing_.bytesPerFrame);
  const ULONG packets = msPerTransfer_ * kMicroframesPerFrame;
  inRing_.maxPacketBytes = BoundedInPacketBytes(*info_, packets, static_cast<ULONG>(inRing_.slots[0].bufferBytes));
  if (inRing_.maxPacketBytes == 0 || !AllocateRing(inRing_) || !AllocateRing(outRing_)) {
    FreeRing(inRing_);
    FreeRing(outRing_);
    return false;
  }
  if (!capturePipe_->SelectForCurrentRate()) {
    FreeRing(inRing_);
    FreeRing(outRing_);
    return false;
  }
  if (!playbackPipe_->SelectForCurrentRate()) {
    StopRing(inRing_);
    FreeRing(inRing_);
    FreeRing(outRing_);
    return false;
  }
  if (!Prime()) {
    StopStreaming();
    return false;
  }
  Count(&counters_.starts, 1);
  return true;
}

ULONG AudioEngine::FramesForMilliseconds(ULONG ms) {
  ULONG frames = 0;
  for (ULONG i = 0; i < ms; ++i) {
    frames += info_->usbStreamRate / 1000;
    msAccumulator_ += msRemainder_;
    if (msAccumulator_ >= 1000) {
      msAccumulator_ -= 1000;
      ++frames;
    }
  }
  return frames;
}

bool AudioEngine::Prime() {
  PAGED_CODE();
  KeClearEvent(&syncEvent_);
  for (ULONG i = 0; i < transfersInFlight_; ++i) {
    if (!SubmitIn()) return false;
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -kPrimingTimeout100ns;
  if (KeWaitForSingleObject(&syncEvent_, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) return false;
  if (fault_ != 0) return true;  // the watchdog restarts the engine
  for (ULONG i = 0; i < transfersInFlight_; ++i) {
    if (!SubmitOut(FramesForMilliseconds(msPerTransfer_), false, nullptr)) return false;
  }
  return true;
}

void AudioEngine::StopRing(TransferRing& ring) {
  PAGED_CODE();
  KeInitializeEvent(&ring.cancelEvent, NotificationEvent, FALSE);
  KIRQL old;
  KeAcquireSpinLock(&ring.completionLock, &old);
  ring.stopping = 1;
  const LONG inFlight = ring.inFlight;
  KeReleaseSpinLock(&ring.completionLock, old);
  if (inFlight > 0) {
    for (PlaybackTransferSlot& slot : ring.slots) {
      if (slot.inUse != 0 && slot.irp != nullptr) IoCancelIrp(slot.irp);
    }
    KeWaitForSingleObject(&ring.cancelEvent, Executive, KernelMode, FALSE, nullptr);
  }
  ring.stopping = 0;
  ring.pipe->Deselect();
}

void AudioEngine::StopStreaming() {
  PAGED_CODE();
  StopRing(inRing_);
  StopRing(outRing_);
  KIRQL old;
  KeAcquireSpinLock(bus_.ListLock(), &old);
  Message(SharedMessage::ClearSync);
  KeReleaseSpinLock(bus_.ListLock(), old);
  KeSetEvent(&syncEvent_, IO_NO_INCREMENT, FALSE);
  FreeRing(inRing_);
  FreeRing(outRing_);
  fault_ = 0;
  shortRunSeen_ = 0;
}

// The next free slot after the one taken last, not the first free one: a slot whose completion
// routine has just given it back may still be inside that routine on another processor, and its
// IRP is not to be reused before the routine has returned. Going round the ring, a slot comes up
// again only after every other free one.
PlaybackTransferSlot* AudioEngine::TakeSlot(TransferRing& ring) {
  PlaybackTransferSlot* taken = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&ring.slotLock, &old);
  if (static_cast<ULONG>(ring.inFlight) < ring.inFlightLimit) {
    for (ULONG step = 0; step < TransferRing::kSlots; ++step) {
      const ULONG index = (ring.nextSlot + step) % TransferRing::kSlots;
      PlaybackTransferSlot& slot = ring.slots[index];
      if (slot.inUse != 0 || slot.irp == nullptr) continue;
      slot.inUse = 1;
      InterlockedIncrement(&ring.inFlight);
      ring.nextSlot = (index + 1) % TransferRing::kSlots;
      taken = &slot;
      break;
    }
  }
  KeReleaseSpinLock(&ring.slotLock, old);
  return taken;
}

void AudioEngine::PrepareIrp(PlaybackTransferSlot* slot) {
  IoReuseIrp(slot->irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(slot->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = slot->request.urb;
  IoSetCompletionRoutine(slot->irp, OnTransferComplete, slot, TRUE, TRUE, TRUE);
  RtlZeroMemory(slot->request.urb, slot->request.urbSizeBytes);
}

bool AudioEngine::Send(TransferRing& ring, PlaybackTransferSlot* slot) {
  ULONG& next = ring.isIn ? nextInFrame_ : nextOutFrame_;
  slot->engine[0] = device_->QueryBusFrame();
  slot->engine[1] = next;
  next += slot->request.urb->UrbIsochronousTransfer.NumberOfPackets / kMicroframesPerFrame;
  // A failure on the way down completes the request through the completion routine, which gives
  // the slot back.
  return !NT_ERROR(IofCallDriver(device_->lowerDevice, slot->irp));
}

bool AudioEngine::SubmitIn(ULONG packetsOverride) {
  PlaybackTransferSlot* slot = TakeSlot(inRing_);
  if (slot == nullptr) return false;
  PrepareIrp(slot);
  const ULONG packets = packetsOverride != 0 ? packetsOverride : slot->request.packetCount;
  const ULONG packetBytes = inRing_.maxPacketBytes;
  _URB_ISOCH_TRANSFER& transfer = slot->request.urb->UrbIsochronousTransfer;
  transfer.Hdr.Length = static_cast<USHORT>(slot->request.urbSizeBytes);
  transfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  transfer.PipeHandle = capturePipe_->Handle();
  transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  transfer.StartFrame = 0;
  transfer.NumberOfPackets = packets;
  for (ULONG i = 0; i < packets; ++i) {
    transfer.IsoPacket[i].Offset = i * packetBytes;
    transfer.IsoPacket[i].Length = 0;
    transfer.IsoPacket[i].Status = kUsbdStatusUnset;
  }
  transfer.TransferBuffer = slot->buffer;
  transfer.TransferBufferLength = packets * packetBytes;
  RtlZeroMemory(slot->buffer, transfer.TransferBufferLength);
  return Send(inRing_, slot);
}

bool AudioEngine::SubmitOut(ULONG frames, bool fromClients, LONG* consumed, ULONG packetsOverride) {
  if (consumed != nullptr) *consumed = 0;
  if (frames == 0) return true;
  PlaybackTransferSlot* slot = TakeSlot(outRing_);
  if (slot == nullptr) return false;
  PrepareIrp(slot);
  const ULONG packets = packetsOverride != 0 ? packetsOverride : slot->request.packetCount;
  // The count comes from what the device sent; the buffer bounds what may be built from it.
  const ULONG capacity = static_cast<ULONG>(slot->bufferBytes / outRing_.bytesPerFrame);
  if (frames > capacity) {
    frames = capacity;
    Count(&counters_.unmatchedOutTransfers, 1);
  }
  _URB_ISOCH_TRANSFER& transfer = slot->request.urb->UrbIsochronousTransfer;
  transfer.Hdr.Length = static_cast<USHORT>(slot->request.urbSizeBytes);
  transfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  transfer.PipeHandle = playbackPipe_->Handle();
  transfer.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
  transfer.StartFrame = 0;
  transfer.NumberOfPackets = packets;
  if (fromClients) {
    const LONG taken = bus_.ProcessPlayback(reinterpret_cast<float*>(slot->buffer), static_cast<LONG>(frames));
    if (consumed != nullptr) *consumed = taken;
  } else {
    RtlZeroMemory(slot->buffer, frames * outRing_.bytesPerFrame);
  }
  // Packet i ends at frame floor((i + 1) * f / n): the frames spread as evenly as whole frames
  // allow, the extra ones going to the later packets of each share.
  ULONG start = 0;
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG end = static_cast<ULONG>((static_cast<ULONG64>(i) + 1) * frames / packets) * outRing_.bytesPerFrame;
    transfer.IsoPacket[i].Offset = start;
    transfer.IsoPacket[i].Length = end - start;
    transfer.IsoPacket[i].Status = kUsbdStatusUnset;
    start = end;
  }
  transfer.TransferBuffer = slot->buffer;
  transfer.TransferBufferLength = start;
  slot->outFrames = frames;
  Count(fromClients ? &counters_.carriedOutFrames : &counters_.silentOutFrames, frames);
  return Send(outRing_, slot);
}

}  // namespace orlanx
