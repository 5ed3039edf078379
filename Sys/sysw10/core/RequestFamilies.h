#pragma once
// The three families of control-device requests. Each family's table is the one list of its codes:
// every row carries what the router needs (the family and whether the code changes state) beside
// what the family needs, and the router finds a code by asking the families. Each handler takes
// its target object and the request, works on the request's system buffer and returns a status;
// the router completes the request.
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class AudioEngine;
class UsbDevice;

enum class RequestFamily : ULONG { Device, Clock, Asio };

struct RouteEntry {
  ULONG code;
  RequestFamily family;
  // The request changes the driver's state: the handle must have been opened for writing.
  bool changesState;
};

// Every code of the control device is of device type 0x22 with any access and buffered, but for
// the one ASIO code without buffers.
constexpr bool RouteCodeIsWellFormed(ULONG code) {
  if (code >> 16 != 0x22 || ((code >> 14) & 3) != 0) return false;  // FILE_ANY_ACCESS
  return ControlMethod(code) == kMethodBuffered || code == IOCTL_ASIO_NOP;
}

// A family's rows are well formed and name each code once. `row` gives a row's routing part.
template <class Row, size_t kCount, class RouteOf>
constexpr bool FamilyTableIsWellFormed(const Row (&rows)[kCount], RequestFamily family, RouteOf routeOf) {
  for (size_t i = 0; i < kCount; ++i) {
    const RouteEntry& route = routeOf(rows[i]);
    if (!RouteCodeIsWellFormed(route.code) || route.family != family) return false;
    for (size_t j = 0; j < i; ++j) {
      if (routeOf(rows[j]).code == route.code) return false;
    }
  }
  return true;
}

// The routing part of a family's row for a code, or null when the family does not answer it.
const RouteEntry* FindDeviceRoute(ULONG code);
const RouteEntry* FindClockRoute(ULONG code);
const RouteEntry* FindAsioRoute(ULONG code);

// Identity, busy state, channel counts and the driver's settings.
NTSTATUS HandleDeviceRequest(UsbDevice& device, PIRP irp);
// Sample clock and rate.
NTSTATUS HandleClockRequest(AudioEngine& engine, PIRP irp);
// The ASIO service (high speed only; the router keeps these codes from full-speed devices).
NTSTATUS HandleAsioRequest(AudioEngine& engine, PIRP irp);

}  // namespace orlanx
