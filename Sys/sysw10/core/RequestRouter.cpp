#include "Sys/sysw10/core/RequestRouter.h"

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/RequestFamilies.h"

namespace orlanx {
namespace {

using F = RequestFamily;

// Every code the control device answers and the family that answers it. A code missing here is
// refused without asking any family.
constexpr RouteEntry kRoutes[] = {
    {IOCTL_GET_INF_PATH, F::Device, false},
    {IOCTL_GET_DEVICE_BUSY, F::Device, false},
    {IOCTL_GET_HOST_CONTROLLER_NAME, F::Device, false},
    {IOCTL_GET_CHANNEL_COUNTS, F::Device, false},
    {IOCTL_GET_HIGH_SPEED, F::Device, false},
    {IOCTL_DEVICE_RESERVED, F::Device, false},
    {IOCTL_GET_RESERVED_ZERO, F::Device, false},
    {IOCTL_GET_SETTINGS, F::Device, false},
    {IOCTL_SET_SETTINGS, F::Device, true},
    {IOCTL_GET_SETTINGS_STATUS, F::Device, false},
    {IOCTL_GET_DEVICE_RELEASE, F::Device, false},
    {IOCTL_GET_DEVICE_RELEASE_NUMBER, F::Device, false},
    {0x222050, F::Clock, false},
    {0x222320, F::Clock, false},
    {0x222324, F::Clock, false},
    {0x222328, F::Clock, true},
    {0x22232C, F::Clock, false},
    {0x222340, F::Clock, false},
    {0x222344, F::Clock, false},
    {0x222348, F::Clock, false},
    {0x22211C, F::Asio, false},
    {0x222120, F::Asio, false},
    {0x222124, F::Asio, false},
    {0x222128, F::Asio, false},
    {0x22212C, F::Asio, false},
    {0x222130, F::Asio, false},
    {0x222134, F::Asio, false},
    {0x222138, F::Asio, false},
    {0x22213C, F::Asio, false},
    {0x222140, F::Asio, false},
    {0x222144, F::Asio, false},
    {0x222150, F::Asio, false},
    {0x222154, F::Asio, false},
    {0x222158, F::Asio, false},
    {0x22215C, F::Asio, false},
    {0x222160, F::Asio, false},
    {0x222167, F::Asio, false},  // METHOD_NEITHER
    {0x2223E8, F::Asio, false},
    {0x2223EC, F::Asio, false},
    {0x2223F0, F::Asio, false},
    {0x2223F4, F::Asio, false},
    {0x222644, F::Asio, false},
};

constexpr bool RoutesAreWellFormed() {
  for (const RouteEntry& route : kRoutes) {
    if (route.code >> 16 != 0x22 || ((route.code >> 14) & 3) != 0) return false;  // FILE_ANY_ACCESS
    const bool neither = ControlMethod(route.code) == kMethodNeither;
    if (ControlMethod(route.code) != kMethodBuffered && !(neither && route.code == 0x222167)) return false;
    for (const RouteEntry& other : kRoutes) {
      if (&other != &route && other.code == route.code) return false;
    }
  }
  return true;
}
static_assert(RoutesAreWellFormed(), "one row per code, device type 0x22, any access, buffered but for 0x222167");
static_assert(sizeof(kRoutes) / sizeof(kRoutes[0]) == 12 + 8 + 22);

// The part of a buffered request's system buffer past the input is not initialised by the I/O
// manager, yet the whole output length goes back to the caller. Zeroing it first means the caller
// only ever gets back what it sent or what the driver wrote, whatever a handler leaves alone.
void ClearOutputTail(PIRP irp, PIO_STACK_LOCATION stack) {
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputBytes = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputBytes = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  if (ControlMethod(code) != kMethodBuffered || buffer == nullptr || outputBytes <= inputBytes) return;
  RtlZeroMemory(static_cast<PUCHAR>(buffer) + inputBytes, outputBytes - inputBytes);
}

// The control device's file objects are its own, so their FsContext2 is free to say how they
// were opened. The file object's WriteAccess cannot: only the share-access routines set it, which
// file systems call, and it stays FALSE on a device driver's file objects.
PVOID const kOpenedForWriting = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(1));

// A state-changing request needs a handle opened for writing.
bool MayChangeState(PIO_STACK_LOCATION stack) {
  PFILE_OBJECT file = stack->FileObject;
  return file != nullptr && file->FsContext2 == kOpenedForWriting;
}

NTSTATUS Dispatch(AdapterContext& context, const RouteEntry& route, PIRP irp) {
  UsbDevice& device = context.device;
  switch (route.family) {
    case RequestFamily::Device:
      return HandleDeviceRequest(device, irp);
    case RequestFamily::Clock:
      return HandleClockRequest(device.engine, irp);
    case RequestFamily::Asio:
      if (!device.IsHighSpeed()) return STATUS_NOT_IMPLEMENTED;
      return HandleAsioRequest(device.engine, irp);
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

void RecordOpenForWriting(PIO_STACK_LOCATION createStack) {
  PFILE_OBJECT file = createStack->FileObject;
  if (file == nullptr) return;
  // What the access check granted, not what was asked: an open for MAXIMUM_ALLOWED asks for no
  // right by name and may still be granted writing, and a right asked for is not always granted.
  const PIO_SECURITY_CONTEXT security = createStack->Parameters.Create.SecurityContext;
  const PACCESS_STATE accessState = security != nullptr ? security->AccessState : nullptr;
  const ACCESS_MASK granted = accessState != nullptr ? accessState->PreviouslyGrantedAccess : 0;
  file->FsContext2 = (granted & FILE_WRITE_DATA) != 0 ? kOpenedForWriting : nullptr;
}

const RouteEntry* FindRoute(ULONG code) {
  for (const RouteEntry& route : kRoutes) {
    if (route.code == code) return &route;
  }
  return nullptr;
}

NTSTATUS RouteControlRequest(PDEVICE_OBJECT controlDevice, PIRP irp) {
  if (irp == nullptr || controlDevice == nullptr || controlDevice->DeviceExtension == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  AdapterContext* context = ControlExtensionOf(controlDevice)->context;
  if (context == nullptr) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ClearOutputTail(irp, stack);
  const RouteEntry* route = FindRoute(stack->Parameters.DeviceIoControl.IoControlCode);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (route != nullptr && route->changesState && !MayChangeState(stack)) {
    status = STATUS_ACCESS_DENIED;
  } else if (route != nullptr) {
    status = Dispatch(*context, *route, irp);
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace orlanx
