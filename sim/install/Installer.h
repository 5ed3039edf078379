#pragma once
// What the installation package leaves in the registry: the read-only defaults and installation
// values under the driver's class key, and each device's INF path in its driver key.
#include "sim/core/World.h"
#include "sim/nt/IoManager.h"

namespace sim::install {

struct InstallOptions {
  uint32_t defaultRateHz = 48000;
  // Per-rate defaults "As32" .. "As384" (extra latency in samples).
  uint32_t perRateDefaults[9] = {90, 94, 97, 110, 112, 139, 145, 278, 290};
  std::u16string folder = u"C:\\Program Files\\ORLAN-X";
  std::u16string version = u"1.0.0";
  std::u16string copyright = u"(C) ORLAN-X";
  std::u16string infName = u"oem7.inf";
};

// Writes the installation defaults (DrvFreq, As32..As384, the folder as the default value,
// "version", "copyright").
void InstallDriverPackage(World& world, const InstallOptions& options = {});
// Gives a new device (instance: its number among the machine's devices) its hardware and driver
// keys, with "InfPath" in the driver key.
void AssignDeviceKeys(World& world, PDEVICE_OBJECT pdo, uint32_t instance, const InstallOptions& options = {});

}  // namespace sim::install
