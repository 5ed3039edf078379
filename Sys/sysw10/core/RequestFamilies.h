#pragma once
// The three families of control-device requests. Each takes its target object and the request,
// works on the request's system buffer and returns a status; the router completes the request.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class AudioEngine;
class UsbDevice;

// Identity, busy state, channel counts and the driver's settings.
NTSTATUS HandleDeviceRequest(UsbDevice& device, PIRP irp);
// Sample clock and rate.
NTSTATUS HandleClockRequest(AudioEngine& engine, PIRP irp);
// The ASIO service (high speed only; the router keeps these codes from full-speed devices).
NTSTATUS HandleAsioRequest(AudioEngine& engine, PIRP irp);

}  // namespace orlanx
