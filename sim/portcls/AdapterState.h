#pragma once
// What the framework keeps per adapter device, reached through the first word of the
// framework's reserved area in the device extension.
#include <functional>
#include <string>
#include <vector>

#include "sim/portcls/PortCls.h"

namespace sim::portcls {

struct AdapterState {
  static constexpr uint32_t kMagic = 0x50434144;  // 'PCAD'
  uint32_t magic = kMagic;
  PDEVICE_OBJECT device = nullptr;        // the adapter device (functional device object)
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;         // what the adapter device is attached to
  PCPFNSTARTDEVICE startDevice = nullptr;
  ULONG maxObjects = 0;
  IAdapterPowerManagement* power = nullptr;  // held from PcRegisterAdapterPowerManagement
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
  bool started = false;
  bool surpriseRemoved = false;
  bool removed = false;
  // Run, newest first, when the device stops or goes (subdevices unregister here), before the
  // framework lets go of the adapter's power object.
  std::vector<std::function<void()>> onStop;
  // Every call the framework made into the adapter's power object, for tests: "Query D3",
  // "Change D0", "Capabilities", "Release".
  std::vector<std::string> powerCalls;
};

// The framework's state of an adapter device, or null for any other device object.
AdapterState* AdapterStateOf(PDEVICE_OBJECT device);

}  // namespace sim::portcls
