#pragma once
// Routing of control-device requests to their families. Completes the request.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

NTSTATUS RouteControlRequest(PDEVICE_OBJECT controlDevice, PIRP irp);

}  // namespace orlanx
