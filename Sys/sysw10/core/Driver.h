#pragma once
// The driver's entry points and driver-wide objects.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

// The driver's own zero-terminated copy of its service key path, or null.
extern PWSTR gRegistryPath;

// Completes a request with `status` and no information; returns the status.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS DispatchRequest(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchShutdown(PDEVICE_OBJECT deviceObject, PIRP irp);
void DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
// Undoes a start of the adapter device: runs when the framework releases the adapter power
// object, and at the end of a start that cannot create it.
class AdapterContext;
void TearDownAdapter(PDEVICE_OBJECT adapter, AdapterContext* context);

}  // namespace orlanx

// The image entry point.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
