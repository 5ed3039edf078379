#include "Sys/sysw10/core/RequestRouter.h"

namespace orlanx {

// No family answers yet: every code is unknown. The output length is reported whatever the
// outcome, as every request of this device does.
NTSTATUS RouteControlRequest(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const NTSTATUS status = STATUS_INVALID_PARAMETER;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace orlanx
