#include "Sys/sysw10/core/SettingsComparison.h"

namespace orlanx {
namespace {

bool Flag(uint32_t value) { return value != 0; }

// An offset counts when its switch changed, or when it is on in both and its value changed.
bool OffsetDiffers(uint32_t requestedEnabled, int32_t requestedValue, uint32_t activeEnabled, int32_t activeValue) {
  if (Flag(requestedEnabled) != Flag(activeEnabled)) return true;
  return Flag(requestedEnabled) && requestedValue != activeValue;
}

}  // namespace

uint32_t PendingSettingsChanges(const SettingsRecord& requested, const SettingsRecord& active) {
  const bool waits =
      OffsetDiffers(requested.offsetOneEnabled, requested.offsetOneValue, active.offsetOneEnabled,
                    active.offsetOneValue) ||
      OffsetDiffers(requested.offsetTwoEnabled, requested.offsetTwoValue, active.offsetTwoEnabled,
                    active.offsetTwoValue) ||
      requested.BufSize2 != active.BufSize2 || Flag(requested.optionFlag) != Flag(active.optionFlag) ||
      Flag(requested.AsioSmaller) != Flag(active.AsioSmaller) || requested.FsSyncOff != active.FsSyncOff;
  const bool needsPowerCycle =
      requested.restartOptionOne != active.restartOptionOne || requested.restartOptionTwo != active.restartOptionTwo;
  return (waits ? kSettingsChangeWaitsForClients : 0) | (needsPowerCycle ? kSettingsChangeNeedsPowerCycle : 0);
}

}  // namespace orlanx
