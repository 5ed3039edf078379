#pragma once
// Driver-wide coordination of the ASIO group across devices. Its operations come with the ASIO
// service; the driver's entry sets it up and its unload clears it.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

struct SyncHub {
  KSPIN_LOCK lock;        // guards the group
  KSPIN_LOCK periodLock;  // guards the published period
  ULONG groupRateHz;
};

// Eight per-device records of the ASIO group, 40 bytes each.
struct AsioClientRecord {
  UCHAR bytes[40];
};
static_assert(sizeof(AsioClientRecord) == 40);

struct AsioClientTable {
  AsioClientRecord records[8];
};

extern SyncHub* gSyncHub;
extern AsioClientTable* gAsioClientTable;

// DriverEntry: set up once (zeroed, locks ready, group rate 44100). Unload: cleared.
void InitializeAsioGroup();
void ClearAsioGroup();

}  // namespace orlanx
