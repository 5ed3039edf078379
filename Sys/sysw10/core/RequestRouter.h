#pragma once
// Routing of control-device requests to their families, and their completion.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/RequestFamilies.h"

namespace orlanx {

// Notes on a control-device open whether it was granted write access, which the requests that
// change state need. Called for every successful create of the control device.
void RecordOpenForWriting(PIO_STACK_LOCATION createStack);

// The routing entry of a code, from its family's table, or null when the code is not one of this
// device's.
const RouteEntry* FindRoute(ULONG code);

// Completes the request (Information is always its output length), except when the request is
// null or the device carries no context: STATUS_INVALID_PARAMETER then, without completion.
NTSTATUS RouteControlRequest(PDEVICE_OBJECT controlDevice, PIRP irp);

}  // namespace orlanx
