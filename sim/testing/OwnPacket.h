#pragma once
// Sending a request packet of the test's own, as a driver above the target would: the test
// allocates it, a completion routine stops its completion at the test's level, and the test frees
// it. For targets that complete the request before the call returns.
#include "sim/nt/Io.h"

namespace sim::testing {

// Sends a packet to `device` with its next stack location set up by `fill`; returns the status
// it completed with.
template <class Fill>
NTSTATUS SendOwnPacket(PDEVICE_OBJECT device, Fill fill) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  fill(IoGetNextIrpStackLocation(irp));
  IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
                         TRUE, TRUE, TRUE);
  IofCallDriver(device, irp);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

}  // namespace sim::testing
