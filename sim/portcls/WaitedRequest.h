#pragma once
// Sends a request whose next stack location the caller filled and waits for it: the completion
// routine hands the packet back (the caller frees or forwards it), and the final status is read
// from it. The framework and the PnP manager send all their own requests this way.
#include "sim/nt/Io.h"

namespace sim::portcls {

inline NTSTATUS CallAndWait(PDEVICE_OBJECT target, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID context) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(target, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

}  // namespace sim::portcls
