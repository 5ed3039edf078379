#include "Sys/sysw10/core/ControlDevice.h"

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/Driver.h"
#include "Sys/sysw10/core/RequestRouter.h"

namespace orlanx {
namespace {

// "<prefix><prefix name><number as three digits>" into a wide buffer.
void FormatName(WCHAR* buffer, ULONG chars, PCWSTR prefix, ULONG number, UNICODE_STRING* string) {
  ULONG length = 0;
  for (PCWSTR p = prefix; *p != 0 && length + 1 < chars; ++p) buffer[length++] = *p;
  for (const char* p = kControlNamePrefix; *p != 0 && length + 1 < chars; ++p) buffer[length++] = static_cast<WCHAR>(*p);
  const WCHAR digits[3] = {static_cast<WCHAR>(WIDE('0') + number / 100 % 10),
                           static_cast<WCHAR>(WIDE('0') + number / 10 % 10),
                           static_cast<WCHAR>(WIDE('0') + number % 10)};
  for (WCHAR digit : digits) {
    if (length + 1 < chars) buffer[length++] = digit;
  }
  buffer[length] = 0;
  RtlInitUnicodeString(string, buffer);
}

// An open holds the device object but not yet the context, which may be going: the context is
// read and referenced under the lock its last release takes (AdapterContext::Release).
NTSTATUS OpenControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  // The device has nothing below it to open: a name after the device's own ("\\.\Vexo4471001\x")
  // is refused, so every open is of the device itself, under the device object's security.
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file != nullptr && file->FileName.Length != 0) return CompleteRequest(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  ControlExtension* extension = ControlExtensionOf(deviceObject);
  KIRQL old;
  KeAcquireSpinLock(&extension->contextLock, &old);
  AdapterContext* context = extension->context;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (context != nullptr) {
    status = IsPresent(context->device.State()) ? STATUS_SUCCESS : STATUS_DELETE_PENDING;
    if (NT_SUCCESS(status)) context->AddReference();
  }
  KeReleaseSpinLock(&extension->contextLock, old);
  if (NT_SUCCESS(status)) RecordOpenForWriting(IoGetCurrentIrpStackLocation(irp));
  return CompleteRequest(irp, status);
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DispatchControlRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) return OpenControl(deviceObject, irp);
  // Every other request comes on an open handle, whose reference keeps the context.
  AdapterContext* context = ControlExtensionOf(deviceObject)->context;
  if (context == nullptr) return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
      // The request router completes the request itself.
      KeWaitForSingleObject(&context->requestEvent, Executive, KernelMode, FALSE, nullptr);
      {
        const NTSTATUS status = RouteControlRequest(deviceObject, irp);
        KeSetEvent(&context->requestEvent, IO_NO_INCREMENT, FALSE);
        return status;
      }
    case IRP_MJ_CLOSE:
      context->Release();
      return CompleteRequest(irp, STATUS_SUCCESS);
    default:
      return CompleteRequest(irp, STATUS_NOT_IMPLEMENTED);
  }
}

void ControlDevice::FormatNames(ULONG number) {
  FormatName(deviceNameBuffer_, kNameChars, WIDE("\\Device\\"), number, &deviceName_);
  FormatName(linkNameBuffer_, kNameChars, WIDE("\\DosDevices\\"), number, &linkName_);
}

// Secure open: the device object's security also decides an open of a name below the device,
// which the I/O manager would otherwise leave to the driver.
ULONG ControlDevice::Create(PDRIVER_OBJECT driver, AdapterContext* context) {
  PAGED_CODE();
  for (ULONG number = 1; number <= kMaxControlDevices; ++number) {
    FormatNames(number);
    PDEVICE_OBJECT object = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ControlExtension),
                                           &deviceName_, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                           &object);
    if (!NT_SUCCESS(status)) continue;
    object->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    object->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    auto* extension = ControlExtensionOf(object);
    new (&extension->role) ControlRole();
    KeInitializeSpinLock(&extension->contextLock);
    extension->context = context;
    object_ = object;
    return number;
  }
  return 0;
}

NTSTATUS ControlDevice::CreateLink() {
  if (object_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return IoCreateUnprotectedSymbolicLink(&linkName_, &deviceName_);
}

PKSPIN_LOCK ControlDevice::ContextLock() const {
  return object_ != nullptr ? &ControlExtensionOf(object_)->contextLock : nullptr;
}

void ControlDevice::ForgetContext() {
  if (object_ != nullptr) ControlExtensionOf(object_)->context = nullptr;
}

void ControlDevice::Delete() {
  PAGED_CODE();
  if (object_ == nullptr) return;
  // A failed start deletes the device while the context lives on for a moment; an open that
  // comes in after this must not take a reference on it.
  KIRQL old;
  KeAcquireSpinLock(ContextLock(), &old);
  ForgetContext();
  KeReleaseSpinLock(ContextLock(), old);
  IoDeleteSymbolicLink(&linkName_);
  IoDeleteDevice(object_);
  object_ = nullptr;
}

}  // namespace orlanx
