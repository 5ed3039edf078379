#pragma once
// Driver-wide state shared by every device: the settings in force and the settings requested by
// user-mode programs, with the count of running clients that holds a commit back.
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

// The driver-wide alignment records of one device's two streams (the sync slots).
constexpr ULONG kSyncDevices = 8;
struct StreamSyncRecord {
  LONG active;      // IN: taking part in alignment; OUT: its first transfer completed
  LONG syncState;   // IN: the alignment state, -1 when cleared; OUT: not used (-1)
  ULONG startFrame; // USB frame the stream started carrying data at
  ULONG lastFrame;  // start frame of the stream's most recently completed transfer
};

struct SharedDeviceTable {
  SettingsRecord active;     // in force; its rate table part is not used
  SettingsRecord requested;  // last loaded or written by a user-mode program
  LONG activeClientCount;    // running clients; no commit while above 0
  PKEVENT commitWaiter;      // a client waiting for the last other client to stop
  // Guards activeClientCount and commitWaiter, and every copy into or out of the two records and
  // the driver's per-rate table: a client's stop commits at dispatch level.
  KSPIN_LOCK lock;
  // Held (a synchronization event, PASSIVE_LEVEL) by every load of the records from the registry,
  // every write of a program's record with its commit and save, and every save: a start on one
  // device must not load the registry's old values over a write another device has taken but not
  // saved yet. Taken before the spin lock, never inside it.
  KEVENT settingsLock;
  // Per device number, guarded by syncLock (taken inside a device's service lock).
  StreamSyncRecord syncIn[kSyncDevices];
  StreamSyncRecord syncOut[kSyncDevices];
  KSPIN_LOCK syncLock;
};

// Published by DriverEntry, cleared by the unload routine.
extern SharedDeviceTable* gSharedDeviceTable;

}  // namespace orlanx
