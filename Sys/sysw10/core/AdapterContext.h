#pragma once
// Everything the driver keeps for one started device, in one non-paged allocation that lives
// from the start until its last reference goes: the started device, every open handle of the
// control device, every framework handle of the adapter and the ASIO state each hold one.
#include "Sys/sysw10/core/ControlDevice.h"
#include "Sys/sysw10/core/HeartbeatTimer.h"
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {

struct IAdapterPower;

class AdapterContext final : public HeartbeatOwner {
 public:
  // A constructed context from non-paged pool, or null.
  static AdapterContext* Create();

  void OnHeartbeat(ULONG elapsed100ns) override;
  LONG AddReference();
  // At zero: the control device and its link go, and the context is freed.
  LONG Release();

  // True when the device runs at high speed and a MIDI port is open or the audio engine runs. A
  // full-speed device has neither, so it is never busy.
  bool IsBusy() const;

  PDRIVER_OBJECT driverObject = nullptr;
  PDEVICE_OBJECT physicalDeviceObject = nullptr;
  PDEVICE_OBJECT lowerDeviceObject = nullptr;
  USHORT instanceIndex = 0;
  UsbDevice device;
  HeartbeatTimer heartbeat{this};
  ControlDevice control;
  IAdapterPower* powerInterface = nullptr;
  volatile LONG referenceCount = 0;
  KEVENT requestEvent;  // one control request at a time per device

 private:
  AdapterContext();
  ~AdapterContext();
};

}  // namespace orlanx
