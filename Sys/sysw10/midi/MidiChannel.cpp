#include "Sys/sysw10/midi/MidiChannel.h"

#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {

MidiChannel::MidiChannel() {
  KeInitializeSpinLock(&lock_);
  KeInitializeEvent(&done_, NotificationEvent, FALSE);
  slot_.owner = this;
}

void MidiChannel::Bind(PipeObject* pipe, UsbDevice* device) {
  pipe_ = pipe;
  device_ = device;
  error_ = 0;
  stopping_ = 0;
  pending_ = 0;
  errorTicks_ = 0;
  slot_.inUse = 0;
}

bool MidiChannel::AllocateTransfers() {
  slot_.stackSize = static_cast<CCHAR>(device_->lowerDevice->StackSize + 1);
  slot_.irp = device_->AllocateRequest();
  if (slot_.irp == nullptr) return false;
  if (!slot_.AllocateUrb() || !slot_.AllocateBuffer(kTransferBufferBytes)) {
    FreeTransfers();
    return false;
  }
  return true;
}

void MidiChannel::FreeTransfers() {
  if (slot_.irp != nullptr) IoFreeIrp(slot_.irp);
  slot_.irp = nullptr;
  if (slot_.HasUrb()) slot_.FreeUrb();
  if (slot_.HasBuffer()) slot_.FreeBuffer();
  slot_.inUse = 0;
}

BulkTransferSlot* MidiChannel::TakeFreeSlot() {
  if (pending_ >= kMaxInFlight || slot_.inUse != 0 || slot_.irp == nullptr) return nullptr;
  InterlockedIncrement(&pending_);
  slot_.inUse = 1;
  return &slot_;
}

void MidiChannel::ReleaseSlot(BulkTransferSlot* slot) {
  // Each take is released once, by the completion of its request: anything else is our own fault.
  NT_ASSERT(slot->inUse != 0);
  if (slot->inUse == 0) return;
  slot->inUse = 0;
  const LONG pending = InterlockedDecrement(&pending_);
  NT_ASSERT(pending >= 0);
  if (pending < 0) InterlockedExchange(&pending_, 0);
}

bool MidiChannel::Send(BulkTransferSlot* slot, ULONG transferFlags, ULONG length, ChannelLock& lock) {
  PIRP irp = slot->irp;
  IoReuseIrp(irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = slot->urb;
  IoSetCompletionRoutine(irp, CompletionRoutine, slot, TRUE, TRUE, TRUE);
  RtlZeroMemory(slot->urb, static_cast<SIZE_T>(slot->urbBytes));
  UsbBuildInterruptOrBulkTransferRequest(slot->urb, static_cast<USHORT>(slot->urbBytes), pipe_->Handle(),
                                         slot->buffer, nullptr, length, transferFlags, nullptr);
  lock.Release();
  const NTSTATUS status = IoCallDriver(device_->lowerDevice, irp);
  lock.Acquire();
  if (NT_SUCCESS(status)) return true;
  // A request that fails at once was completed with its error: its completion routine has
  // released the slot, which another sender may have taken since.
  error_ = 1;
  return false;
}

bool MidiChannel::TransferSucceeded(PIRP irp, const URB* urb) {
  // The URB is zeroed before each transfer, so its status reads as success when the request
  // failed before the bus looked at it: the request's own status must agree.
  return NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(urb->UrbHeader.Status);
}

bool MidiChannel::FinishCompletion(BulkTransferSlot* slot, bool failed) {
  if (failed && stopping_ == 0) error_ = 1;
  ReleaseSlot(slot);
  if (stopping_ != 0) {
    if (pending_ == 0) KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
    return false;
  }
  return error_ == 0;
}

NTSTATUS MidiChannel::CompletionRoutine(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* slot = static_cast<BulkTransferSlot*>(context);
  static_cast<MidiChannel*>(slot->owner)->OnCompletion(slot);
  // The request belongs to the slot and is sent again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void MidiChannel::CancelAndWait() {
  PAGED_CODE();
  KeClearEvent(&done_);
  LONG pending = 0;
  bool busy = false;
  {
    ChannelLock lock(&lock_);
    pending = pending_;
    busy = slot_.inUse != 0;
    stopping_ = 1;
  }
  if (pending > 0) {
    if (busy) IoCancelIrp(slot_.irp);
    KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
  }
  ChannelLock lock(&lock_);
  stopping_ = 0;
}

void MidiChannel::Halt() {
  PAGED_CODE();
  CancelAndWait();
  if (error_ == 0) return;
  if (device_->IsPortConnected()) device_->ResetPipe(pipe_->Handle());
  ChannelLock lock(&lock_);
  ClearError();
}

bool MidiChannel::ErrorTick() {
  ChannelLock lock(&lock_);
  if (stopping_ != 0 || error_ == 0 || errorTicks_ >= kErrorTicksBeforeRecovery) return false;
  return ++errorTicks_ == kErrorTicksBeforeRecovery;
}

bool MidiChannel::RecoveryDue() {
  ChannelLock lock(&lock_);
  return stopping_ == 0 && error_ != 0 && errorTicks_ >= kErrorTicksBeforeRecovery;
}

bool MidiChannel::ResetForRecovery() {
  PAGED_CODE();
  CancelAndWait();
  if (!device_->IsPortConnected()) return false;
  return device_->ResetPipe(pipe_->Handle());
}

}  // namespace orlanx
