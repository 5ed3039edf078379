// The ASIO family is routed already, so that user-mode programs get a definite answer for every
// code; until its handlers exist every code of it is refused.
#include "Sys/sysw10/core/RequestFamilies.h"

namespace orlanx {

NTSTATUS HandleAsioRequest(AudioEngine&, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }

}  // namespace orlanx
