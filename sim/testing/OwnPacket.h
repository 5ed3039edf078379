#pragma once
// Sending a request packet of the test's own, as a driver above the target would: the test
// allocates it, sends it and waits for it as the framework sends its own (CallAndWait), and frees
// it.
#include "sim/nt/Io.h"
#include "sim/portcls/WaitedRequest.h"

namespace sim::testing {

// Sends a packet to `device` with its next stack location set up by `fill`; returns the status
// it completed with.
template <class Fill>
NTSTATUS SendOwnPacket(PDEVICE_OBJECT device, Fill fill) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  fill(IoGetNextIrpStackLocation(irp));
  const NTSTATUS status = sim::portcls::CallAndWait(device, irp);
  IoFreeIrp(irp);
  return status;
}

}  // namespace sim::testing
