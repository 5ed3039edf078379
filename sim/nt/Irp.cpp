// Request packets: allocation and reuse, sending to a driver, completion with its routines, and
// cancellation. Every rule the verifier checks about packets is enforced here.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/nt/IoInternal.h"

namespace sim::nt {
namespace io_detail {
namespace {

std::string Describe(const IRP* irp) {
  char text[32];
  std::snprintf(text, sizeof(text), "IRP %p", static_cast<const void*>(irp));
  return text;
}

// True while the packet is out of its owner's hands: sent and not back, or in the completion
// routines of another thread.
bool InFlight(const IrpRecord& record) {
  if (record.state == IrpState::InFlight) return true;
  return record.state == IrpState::Completing && record.completer != sim::CurrentWorld().CurrentThread();
}

bool ShouldInvoke(const IRP* irp, UCHAR control) {
  if (NT_SUCCESS(irp->IoStatus.Status) && (control & SL_INVOKE_ON_SUCCESS)) return true;
  if (!NT_SUCCESS(irp->IoStatus.Status) && (control & SL_INVOKE_ON_ERROR)) return true;
  return irp->Cancel && (control & SL_INVOKE_ON_CANCEL);
}

// What the I/O manager leaves of a stack location once the walk has passed it.
void ClearStackLocation(PIO_STACK_LOCATION stack) {
  stack->MinorFunction = 0;
  stack->Flags = 0;
  stack->Control &= SL_ERROR_RETURNED;
  stack->Parameters.Others.Argument1 = nullptr;
  stack->Parameters.Others.Argument2 = nullptr;
  stack->Parameters.Others.Argument3 = nullptr;
  stack->FileObject = nullptr;
}

bool CheckCompletable(PIRP irp, IrpRecord* record) {
  if (record == nullptr) {
    ReportIrp("IoCompleteRequest of " + Describe(irp) + ", which is freed or was never allocated (completed twice?)");
    return false;
  }
  if (record->state == IrpState::Completed || record->state == IrpState::Completing) {
    ReportIrp(Describe(irp) + " completed twice");
    return false;
  }
  if (record->state == IrpState::Idle) {
    ReportIrp("IoCompleteRequest of " + Describe(irp) + ", which was never sent to a driver");
    return false;
  }
  if (irp->CurrentLocation > irp->StackCount) {
    ReportIrp(Describe(irp) + " completed with no stack location of a driver left (completed twice?)");
    return false;
  }
  if (irp->IoStatus.Status == STATUS_PENDING) ReportIrp(Describe(irp) + " completed with status STATUS_PENDING");
  if (irp->CancelRoutine != nullptr) ReportIrp(Describe(irp) + " completed with its cancel routine still set");
  return true;
}

// A dispatch routine at work on a packet and the stack location it was given. When the completion
// walk passes that location while the routine still runs, the location's pending mark is kept
// here; the walk clears it.
struct DispatchFrame {
  PIRP irp;
  uint64_t generation;
  CHAR location;
  bool walked;
  bool markedPending;
};

// The frames of every thread, since another thread may complete the packet while a dispatch
// routine is switched away.
std::vector<DispatchFrame*>& DispatchFrames() {
  static std::vector<DispatchFrame*> frames;
  return frames;
}

class DispatchScope {
 public:
  explicit DispatchScope(DispatchFrame* frame) : frame_(frame) { DispatchFrames().push_back(frame); }
  ~DispatchScope() {
    auto& frames = DispatchFrames();
    frames.erase(std::find(frames.begin(), frames.end(), frame_));
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  DispatchFrame* frame_;
};

PIO_STACK_LOCATION StackLocation(PIRP irp, CHAR location) {
  return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}

// A dispatch routine returns STATUS_PENDING exactly when its stack location was marked pending.
void CheckPendingAgrees(PIRP irp, const std::string& dispatch, bool returnedPending, bool marked) {
  if (returnedPending && !marked) {
    ReportIrp(dispatch + " returned STATUS_PENDING for " + Describe(irp) + " without IoMarkIrpPending");
  } else if (!returnedPending && marked) {
    ReportIrp(dispatch + " marked " + Describe(irp) + " pending but returned a status other than STATUS_PENDING");
  }
}

// The walk is about to clear the current stack location: its pending mark is final now.
void NoteLocationLeft(PIRP irp, uint64_t generation, const IO_STACK_LOCATION* stack) {
  const bool marked = (stack->Control & SL_PENDING_RETURNED) != 0;
  for (DispatchFrame* frame : DispatchFrames()) {
    if (frame->irp == irp && frame->generation == generation && frame->location == irp->CurrentLocation) {
      frame->walked = true;
      frame->markedPending = marked;
    }
  }
  IrpRecord* record = Io().Find(irp);
  if (record == nullptr || record->generation != generation) return;
  auto& checks = record->pendingChecks;
  for (auto it = checks.begin(); it != checks.end();) {
    if (it->location != irp->CurrentLocation) {
      ++it;
      continue;
    }
    const PendingCheck check = *it;
    it = checks.erase(it);
    CheckPendingAgrees(irp, check.dispatch, check.returnedPending, marked);
  }
}

// At the return of a dispatch routine: checked now when the walk has passed its location, else
// when it does.
void CheckPendingReturned(PDEVICE_OBJECT device, UCHAR major, const DispatchFrame& frame, NTSTATUS status) {
  const std::string dispatch = DeviceName(device) + " in " + MajorName(major);
  if (frame.walked) {
    CheckPendingAgrees(frame.irp, dispatch, status == STATUS_PENDING, frame.markedPending);
    return;
  }
  IrpRecord* record = Io().Find(frame.irp);
  if (record == nullptr || record->generation != frame.generation) return;
  record->pendingChecks.push_back(PendingCheck{frame.location, status == STATUS_PENDING, dispatch});
}

// True when the device already holds the packet: its stack location is the current one or one
// above it, which the packet has not come back through yet.
bool HeldBy(PIRP irp, PDEVICE_OBJECT device) {
  for (CHAR location = irp->CurrentLocation; location <= irp->StackCount; ++location) {
    if (StackLocation(irp, location)->DeviceObject == device) return true;
  }
  return false;
}

enum class Walk { Finished, Halted, LeftAlone };

// Runs the completion routines from the current stack location up. The routine of a location was
// set by the driver of the location above it and runs with that driver's device object.
Walk RunCompletionRoutines(PIRP irp, uint64_t generation) {
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    NoteLocationLeft(irp, generation, stack);
    IoSkipCurrentIrpStackLocation(irp);
    const bool atTop = irp->CurrentLocation > irp->StackCount;
    if (!ShouldInvoke(irp, stack->Control) || stack->CompletionRoutine == nullptr) {
      if (irp->PendingReturned && !atTop) IoMarkIrpPending(irp);
      ClearStackLocation(stack);
      continue;
    }
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    ClearStackLocation(stack);
    PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    Io().Find(irp)->inRoutine = true;
    const NTSTATUS result = routine(device, irp, context);
    IrpRecord* record = Io().Find(irp);
    if (record != nullptr) record->inRoutine = false;
    if (record == nullptr || record->generation != generation) {
      // The routine freed or reused its packet (and perhaps sent it again): hands off.
      if (result != STATUS_MORE_PROCESSING_REQUIRED) {
        ReportIrp("completion routine reused or freed " + Describe(irp) +
                  " without returning STATUS_MORE_PROCESSING_REQUIRED");
      }
      return Walk::LeftAlone;
    }
    if (record->freePending) {
      // Freed by the routine, or by a thread it woke (the documented wait for an IRP of one's own):
      // either way the walk must stop here.
      if (result != STATUS_MORE_PROCESSING_REQUIRED) {
        ReportIrp(Describe(irp) + " was freed during its completion routine, which did not return "
                  "STATUS_MORE_PROCESSING_REQUIRED");
      }
      Io().ReleasePacket(irp);
      return Walk::LeftAlone;
    }
    if (result == STATUS_MORE_PROCESSING_REQUIRED) return Walk::Halted;
    if (record->state != IrpState::Completing) {
      ReportIrp("completion routine sent " + Describe(irp) + " on without returning STATUS_MORE_PROCESSING_REQUIRED");
      return Walk::LeftAlone;
    }
  }
  return Walk::Finished;
}

}  // namespace

void InitializePacket(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  std::memset(irp, 0, packetSize);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

PIRP NewThreadedPacket(PDEVICE_OBJECT device, bool countsAsAllocation, Process* requestor, KPROCESSOR_MODE mode,
                       PFILE_OBJECT file, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = Io().AllocatePacket(device->StackSize, countsAsAllocation);
  if (irp == nullptr) return nullptr;
  IrpRecord& record = *Io().Find(irp);
  record.threaded = true;
  record.requestor = requestor;
  irp->RequestorMode = mode;
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  irp->Tail.Overlay.OriginalFileObject = file;
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  return irp;
}

void FinishThreadedPacket(PIRP irp, IrpRecord& record) {
  const NTSTATUS status = irp->IoStatus.Status;
  if (irp->Flags & IRP_BUFFERED_IO) {
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status)) {
      ULONG_PTR bytes = irp->IoStatus.Information;
      if (bytes > record.outputLength) {
        ReportIrp(Describe(irp) + " completed with Information " + std::to_string(bytes) +
                  " larger than its output buffer of " + std::to_string(record.outputLength) + " bytes");
        bytes = record.outputLength;
      }
      if (bytes > 0) std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    FreeSystemBuffer(irp);
  }
  for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
  irp->MdlAddress = nullptr;
  // A synchronous error is returned by IoCallDriver itself: the caller's status block and event
  // are only touched for success, warnings, and requests that went pending. The packet is freed
  // before the event is set, as Windows finishes it in the requesting thread before that thread's
  // wait returns: the woken caller may run on at once (on another processor) to the driver's
  // unload, which must find no packet of its own still allocated.
  PKEVENT event = nullptr;
  if (!NT_ERROR(status) || irp->PendingReturned) {
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    event = irp->UserEvent;
  }
  Io().ReleasePacket(irp);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace io_detail
}  // namespace sim::nt

using namespace sim::nt;
using namespace sim::nt::io_detail;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  PIRP irp = Io().AllocatePacket(StackSize, true);
  if (irp != nullptr && ChargeQuota) irp->AllocationFlags |= IRP_QUOTA_CHARGED;
  return irp;
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  IrpRecord* existing = Io().Find(Irp);
  if (existing != nullptr && InFlight(*existing)) ReportIrp("IoInitializeIrp on " + Describe(Irp) + " still in flight");
  if (PacketSize < IoSizeOfIrp(StackSize)) {
    sim::CurrentWorld().GetVerifier().Report(sim::Violation::Usage,
                                             "IoInitializeIrp with a packet too small for its stack size");
  }
  const bool allocated = existing != nullptr && existing->allocated;
  InitializePacket(Irp, PacketSize, StackSize);
  Io().ResetRecord(Irp, allocated);
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  IrpRecord* record = Io().Find(Irp);
  if (record == nullptr) {
    ReportIrp("IoReuseIrp of " + Describe(Irp) + ", which is freed or was never allocated");
    return;
  }
  if (InFlight(*record)) ReportIrp("IoReuseIrp of " + Describe(Irp) + " still in flight");
  const UCHAR allocationFlags = Irp->AllocationFlags;
  const bool allocated = record->allocated;
  InitializePacket(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = allocationFlags;
  Irp->IoStatus.Status = Iostatus;
  Io().ResetRecord(Irp, allocated);
}

void IoFreeIrp(PIRP Irp) {
  IrpRecord* record = Io().Find(Irp);
  if (record == nullptr) {
    ReportIrp("IoFreeIrp of " + Describe(Irp) + ", which is already freed or was never allocated");
    return;
  }
  if (!record->allocated) {
    ReportIrp("IoFreeIrp of " + Describe(Irp) + ", which IoAllocateIrp did not allocate");
    return;
  }
  if (record->state == IrpState::Completing && record->inRoutine) {
    // From a completion routine, or from a thread its routine woke while the routine still runs:
    // freed when the routine returns, which must end the walk (STATUS_MORE_PROCESSING_REQUIRED).
    record->freePending = true;
    return;
  }
  if (InFlight(*record)) {
    ReportIrp("IoFreeIrp of " + Describe(Irp) + " still in flight");
    record->freePending = true;  // kept until it comes back, so the lower driver does not crash
    return;
  }
  if (record->state == IrpState::Completing) {
    record->freePending = true;  // from its own completion routine: freed when the routine returns
    return;
  }
  Io().ReleasePacket(Irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  RequireIrql(DISPATCH_LEVEL, "IoCallDriver");
  sim::CurrentWorld().SwitchPoint();  // the call down the stack may meet another processor's work
  IrpRecord* record = Io().Find(Irp);
  if (record == nullptr) {
    ReportIrp("IoCallDriver with " + Describe(Irp) + ", which is freed or was never allocated");
    return STATUS_INVALID_PARAMETER;
  }
  if (!IsDevice(DeviceObject)) {
    sim::CurrentWorld().GetVerifier().Report(sim::Violation::Usage, "IoCallDriver to an object that is no device");
    return STATUS_INVALID_PARAMETER;
  }
  if (record->state == IrpState::Completed) {
    ReportIrp("IoCallDriver with completed " + Describe(Irp) + " (reuse it with IoReuseIrp first)");
  }
  if (record->state == IrpState::InFlight && HeldBy(Irp, DeviceObject)) {
    // Sent again before it came back: the second dispatch would take a stack location the first
    // still uses. Refused, so that the packet stays as the first send left it.
    ReportIrp("IoCallDriver to " + DeviceName(DeviceObject) + " with " + Describe(Irp) +
              ", which is still in flight there");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (Irp->CurrentLocation <= 1) {
    ReportIrp("IoCallDriver to " + DeviceName(DeviceObject) + " with " + Describe(Irp) +
              ", which has no stack location left (stack size " + std::to_string(Irp->StackCount) + ")");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;
  record->state = IrpState::InFlight;
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    ReportIrp("IoCallDriver with major function " + std::to_string(stack->MajorFunction));
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  DispatchFrame frame{Irp, record->generation, Irp->CurrentLocation, false, false};
  DispatchScope scope(&frame);
  const UCHAR major = stack->MajorFunction;
  const NTSTATUS status = DeviceObject->DriverObject->MajorFunction[major](DeviceObject, Irp);
  CheckPendingReturned(DeviceObject, major, frame, status);
  return status;
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  RequireIrql(DISPATCH_LEVEL, "IoCompleteRequest");
  IrpRecord* record = Io().Find(Irp);
  if (!CheckCompletable(Irp, record)) return;
  record->state = IrpState::Completing;
  record->completer = sim::CurrentWorld().CurrentThread();
  const uint64_t generation = record->generation;
  const Walk walk = RunCompletionRoutines(Irp, generation);
  if (walk == Walk::LeftAlone) return;
  record = Io().Find(Irp);
  if (walk == Walk::Halted) {
    // Unless the routine already sent it on again, the packet is back in its driver's hands.
    if (record->state == IrpState::Completing) {
      record->state = IrpState::Halted;
      record->completer = nullptr;
    }
    return;
  }
  record->completer = nullptr;
  record->state = IrpState::Completed;
  if (record->threaded) {
    FinishThreadedPacket(Irp, *record);
  } else if (record->freePending) {
    Io().ReleasePacket(Irp);
  } else {
    ReportIrp(Describe(Irp) + " has no waiting caller (IoAllocateIrp or IoInitializeIrp) and was completed to the "
              "top: its completion routine must return STATUS_MORE_PROCESSING_REQUIRED");
  }
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
  IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
  return STATUS_SUCCESS;
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(Io().CancelLock(), Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(Io().CancelLock(), Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
  RequireIrql(DISPATCH_LEVEL, "IoCancelIrp");
  if (Io().Find(Irp) == nullptr) {
    ReportIrp("IoCancelIrp of " + Describe(Irp) + ", which is freed or was never allocated");
    return FALSE;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  Irp->CancelIrql = irql;
  // The cancel routine releases the cancel spin lock itself.
  routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
  auto& verifier = sim::CurrentWorld().GetVerifier();
  if (verifier.IsHeldByCurrentThread(Io().CancelLock())) {
    verifier.Report(sim::Violation::LockMisuse, "cancel routine returned holding the cancel spin lock");
    IoReleaseCancelSpinLock(irql);
  }
  return TRUE;
}

PEPROCESS IoGetRequestorProcess(PIRP Irp) {
  IrpRecord* record = Io().Find(Irp);
  return record != nullptr && record->requestor != nullptr ? record->requestor->Object() : nullptr;
}

ULONG IoGetRequestorProcessId(PIRP Irp) {
  IrpRecord* record = Io().Find(Irp);
  return record != nullptr && record->requestor != nullptr ? record->requestor->Id() : 0;
}

BOOLEAN IoIs32bitProcess(IRP* Irp) {
  if (Irp == nullptr) return Processes().Current()->Is32Bit();
  IrpRecord* record = Io().Find(Irp);
  return record != nullptr && record->requestor != nullptr && record->requestor->Is32Bit();
}
