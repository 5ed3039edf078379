#pragma once
// The read-only view of a device that the audio engine and the ASIO service hold: speed,
// sample rates, stream capabilities and the shared message function.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/SharedDeviceTable.h"
#include "Sys/sysw10/core/StreamCapabilities.h"

namespace orlanx {

class UsbDevice;

// The shared message function: an operation number and up to four arguments.
using DeviceServiceFunction = LONG_PTR (*)(PVOID context, ULONG operation, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3,
                                           ULONG_PTR a4);

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  // Forwards to the owning device.
  virtual void NotifySettingsChanged();
  // Calls the shared message function under the service lock (so at dispatch level); 0 while none
  // is installed.
  LONG_PTR CallService(ULONG operation, ULONG_PTR a1 = 0, ULONG_PTR a2 = 0, ULONG_PTR a3 = 0, ULONG_PTR a4 = 0);
  // Installs the shared message function and its context under the service lock.
  void InstallService(DeviceServiceFunction function, PVOID context);

  DeviceServiceFunction service = nullptr;
  PVOID serviceContext = nullptr;
  KSPIN_LOCK serviceLock = 0;
  ULONG reserved = 0;
  SharedDeviceTable* settings = nullptr;
  ULONG highSpeed = 0;
  ULONG clockWord = 0;
  ULONG usbStreamRate = 44100;
  ULONG currentRate = 44100;
  ULONG pendingRate = 44100;
  StreamCapabilities capabilities = {};
  UsbDevice* owner = nullptr;
  ULONG instanceIndex = 0;
};

}  // namespace orlanx
