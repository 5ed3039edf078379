#include "Sys/sysw10/core/RequestRouter.h"

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/DeviceRole.h"

namespace orlanx {
namespace {

// The families in the order they are asked; each answers from its own table.
using FindInFamily = const RouteEntry* (*)(ULONG code);
constexpr FindInFamily kFamilies[] = {FindDeviceRoute, FindClockRoute, FindAsioRoute};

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
  for (const FindInFamily find : kFamilies) {
    if (const RouteEntry* route = find(code)) return route;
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
