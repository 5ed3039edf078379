#include "Sys/sysw10/core/ControlDevice.h"

#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/DeviceRole.h"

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

}  // namespace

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
