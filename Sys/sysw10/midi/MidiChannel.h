#pragma once
// What the OUT and IN halves of the MIDI transport share: one bulk transfer slot kept for the
// channel's life, at most one request in flight, the error flag and its tick counter that lead to
// recovery, the stopping flag and done event of a cancel, and the spin lock that guards it all.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/TransferSlot.h"

namespace orlanx {

class PipeObject;
class UsbDevice;

// Holds a channel's spin lock; the submit path lets go of it only around the call to the bus.
class ChannelLock {
 public:
  explicit ChannelLock(PKSPIN_LOCK lock) : lock_(lock) { Acquire(); }
  ~ChannelLock() {
    if (held_) Release();
  }
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

  void Acquire() {
    KeAcquireSpinLock(lock_, &irql_);
    held_ = true;
  }
  void Release() {
    held_ = false;
    KeReleaseSpinLock(lock_, irql_);
  }

 private:
  PKSPIN_LOCK lock_;
  KIRQL irql_ = PASSIVE_LEVEL;
  bool held_ = false;
};

class MidiChannel {
 public:
  static constexpr SIZE_T kTransferBufferBytes = 512;
  static constexpr LONG kMaxInFlight = 1;
  static constexpr LONG kErrorTicksBeforeRecovery = 100;

  MidiChannel();
  virtual ~MidiChannel() = default;

  // Binds the channel to its pipe and device; clears the flags and the counters.
  void Bind(PipeObject* pipe, UsbDevice* device);
  // The slot's request, URB and transfer buffer. On failure nothing stays allocated.
  bool AllocateTransfers();
  void FreeTransfers();

  // Cancels the request in flight and waits until it is back.
  void CancelAndWait();
  // Cancel and wait; a channel in error gets its pipe reset (while the device is still there) and
  // loses the error. It sends nothing more until it is restarted.
  void Halt();
  // One heartbeat: a channel in error counts towards its recovery. True when the count just
  // reached the point where the worker must recover the channel.
  bool ErrorTick();

  // True when the channel has been in error long enough to be recovered and still is: a
  // recovery that was asked for while no worker could take it is still owed.
  bool RecoveryDue();

  bool InError() const { return error_ != 0; }
  LONG ErrorTicks() const { return errorTicks_; }

 protected:
  // Takes the free slot (nothing in flight, slot idle); null when there is none.
  BulkTransferSlot* TakeFreeSlot();
  // The slot is idle again and no longer counts as pending.
  void ReleaseSlot(BulkTransferSlot* slot);
  // Prepares the slot's request and URB for a bulk transfer of `length` bytes of its buffer and
  // sends it, letting go of the lock around the call. False (and the channel in error) when the
  // bus refused it.
  bool Send(BulkTransferSlot* slot, ULONG transferFlags, ULONG length, ChannelLock& lock);
  // The common part of a completion, under the lock: records a failure, frees the slot and
  // finishes a cancel. True when the channel should submit again.
  bool FinishCompletion(BulkTransferSlot* slot, bool failed);
  // Recovery's first half, at passive level: cancel, then reset the pipe. False when the device is
  // gone or the reset failed; the channel then stays in error.
  bool ResetForRecovery();
  void ClearError() {
    error_ = 0;
    errorTicks_ = 0;
  }
  // The transfer's outcome: the request and its URB both succeeded.
  static bool TransferSucceeded(PIRP irp, const URB* urb);

  virtual void OnCompletion(BulkTransferSlot* slot) = 0;

  KSPIN_LOCK lock_ = 0;
  PipeObject* pipe_ = nullptr;
  UsbDevice* device_ = nullptr;
  volatile LONG error_ = 0;
  volatile LONG stopping_ = 0;
  volatile LONG pending_ = 0;
  LONG errorTicks_ = 0;
  KEVENT done_;
  BulkTransferSlot slot_;

 private:
  _IRQL_requires_max_(DISPATCH_LEVEL)
  static NTSTATUS CompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context);
};

}  // namespace orlanx
