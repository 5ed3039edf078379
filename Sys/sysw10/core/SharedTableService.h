#pragma once
// The shared message function every device's information view holds: operations on the
// driver-wide SharedDeviceTable by number, each with up to four arguments. It is always called
// under the view's service lock, so at dispatch level: no operation waits or touches the registry.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

// Operation numbers of the client count and the commit waiter.
enum SharedTableOperation : ULONG {
  kClientStarted = 6,     // a client started streaming; returns 1
  kClientStopped = 7,     // a client stopped; returns 1 when that committed waiting settings
  kSetCommitWaiter = 8,   // a3: the event to signal when one client is left running
  kClearCommitWaiter = 9,
};

// context: the SharedDeviceTable. The streaming operations go on to StreamingMessage; an
// operation neither knows answers 0.
LONG_PTR SharedTableService(PVOID context, ULONG operation, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4);

}  // namespace orlanx
