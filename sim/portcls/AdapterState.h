#pragma once
// What the framework keeps per adapter device, found by the adapter's device object.
#include "sim/portcls/PortCls.h"

namespace sim::portcls {

struct AdapterState {
  PDEVICE_OBJECT device = nullptr;        // the adapter device (functional device object)
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;         // what the adapter device is attached to
  PCPFNSTARTDEVICE startDevice = nullptr;
  IAdapterPowerManagement* power = nullptr;  // held from PcRegisterAdapterPowerManagement
  IAdapterPnpManagement* pnp = nullptr;      // held from PcRegisterAdapterPnpManagement
  bool stopPending = false;                  // a query-stop succeeded; new creates wait
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  bool started = false;
};

// The framework's state of an adapter device, or null for any other device object.
AdapterState* AdapterStateOf(PDEVICE_OBJECT device);

}  // namespace sim::portcls
