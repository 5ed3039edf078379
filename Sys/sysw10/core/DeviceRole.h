#pragma once
// The tag behind the framework's reserved area of both device objects the driver owns, so one
// dispatch routine can tell the adapter device from the control device.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class AdapterContext;

class DeviceRole {
 public:
  virtual ULONG IsControlDevice() const = 0;
  virtual ULONG IsAdapterDevice() const = 0;

 protected:
  ~DeviceRole() = default;
};

class AdapterRole final : public DeviceRole {
 public:
  ULONG IsControlDevice() const override { return 0; }
  ULONG IsAdapterDevice() const override { return 1; }
};

class ControlRole final : public DeviceRole {
 public:
  ULONG IsControlDevice() const override { return 1; }
  ULONG IsAdapterDevice() const override { return 0; }
};

// What follows the reserved area in the adapter device's extension.
struct AdapterExtension {
  AdapterRole role;
  AdapterContext* context;  // null until a start succeeds, and again from its teardown on
  PDRIVER_OBJECT driverObject;
  PDEVICE_OBJECT physicalDeviceObject;
  // The framework handles open on the adapter, each with the context its create referenced
  // (DriverEntry.cpp): a handle may outlive the start it was opened under. The lock also keeps a
  // create's reading and referencing of `context` apart from the teardown's forgetting it.
  KSPIN_LOCK handleLock;
  LIST_ENTRY handles;
};

// The adapter's extension stops naming `context`; a context a later start put there stays. Under
// the handle lock, under which a create reads the context and takes its reference: once this is
// done, no create can reach the context through the adapter any more.
inline void ForgetContext(AdapterExtension* extension, AdapterContext* context) {
  KIRQL old;
  KeAcquireSpinLock(&extension->handleLock, &old);
  if (extension->context == context) extension->context = nullptr;
  KeReleaseSpinLock(&extension->handleLock, old);
}

// What follows the reserved area in the control device's extension.
struct ControlExtension {
  ControlRole role;
  // Null once the context's last reference is gone. The device object can outlive the context:
  // an open that got past the I/O manager's delete-pending check holds the object until its
  // create is done, and only finds out here that the context went in the meantime.
  AdapterContext* context;
  // Held while an open reads `context` and takes its reference, and while the last reference is
  // dropped and `context` cleared, so an open either holds the context or finds it gone.
  KSPIN_LOCK contextLock;
};

// The role tag of either kind of device, or null when the object has no extension.
inline DeviceRole* RoleOf(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  return reinterpret_cast<DeviceRole*>(static_cast<PUCHAR>(device->DeviceExtension) +
                                       PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

inline AdapterExtension* AdapterExtensionOf(PDEVICE_OBJECT device) {
  return reinterpret_cast<AdapterExtension*>(static_cast<PUCHAR>(device->DeviceExtension) +
                                             PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

inline ControlExtension* ControlExtensionOf(PDEVICE_OBJECT device) {
  return reinterpret_cast<ControlExtension*>(static_cast<PUCHAR>(device->DeviceExtension) +
                                             PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

}  // namespace orlanx
