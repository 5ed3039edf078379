#include "Sys/sysw10/asio/SyncHub.h"

namespace orlanx {

SyncHub* gSyncHub = nullptr;
AsioClientTable* gAsioClientTable = nullptr;

namespace {
constexpr ULONG kInitialGroupRateHz = 44100;
SyncHub gSyncHubStorage;
AsioClientTable gAsioClientTableStorage;
}  // namespace

void InitializeAsioGroup() {
  if (gSyncHub == nullptr) {
    RtlZeroMemory(&gSyncHubStorage, sizeof(gSyncHubStorage));
    KeInitializeSpinLock(&gSyncHubStorage.lock);
    KeInitializeSpinLock(&gSyncHubStorage.periodLock);
    gSyncHubStorage.groupRateHz = kInitialGroupRateHz;
    gSyncHub = &gSyncHubStorage;
  }
  if (gAsioClientTable == nullptr) {
    RtlZeroMemory(&gAsioClientTableStorage, sizeof(gAsioClientTableStorage));
    gAsioClientTable = &gAsioClientTableStorage;
  }
}

void ClearAsioGroup() {
  gSyncHub = nullptr;
  gAsioClientTable = nullptr;
  RtlZeroMemory(&gAsioClientTableStorage, sizeof(gAsioClientTableStorage));
}

}  // namespace orlanx
