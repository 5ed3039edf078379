// The clock and ASIO families are routed already, so that user-mode programs get a definite
// answer for every code; until their handlers exist every code of theirs is refused.
#include "Sys/sysw10/core/RequestFamilies.h"

namespace orlanx {

NTSTATUS HandleClockRequest(AudioEngine&, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }

NTSTATUS HandleAsioRequest(AudioEngine&, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }

}  // namespace orlanx
