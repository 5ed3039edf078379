#pragma once
// Which differences between the requested and the active settings are still waiting, and for
// what: clients to stop (kSettingsChangeWaitsForClients) or a power cycle of the device
// (kSettingsChangeNeedsPowerCycle). The MIDI input mode, the sample width and the rate table
// take no part.
#include "Sys/sysw10/core/ControlProtocol.h"

namespace orlanx {

uint32_t PendingSettingsChanges(const SettingsRecord& requested, const SettingsRecord& active);

}  // namespace orlanx
