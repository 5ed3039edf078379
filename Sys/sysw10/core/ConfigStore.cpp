#include "Sys/sysw10/core/ConfigStore.h"

#include "Sys/sysw10/core/SharedMessages.h"

#include "Sys/sysw10/core/RegistryAccess.h"
#include "Sys/sysw10/core/SettingsComparison.h"

namespace orlanx {

ConfigStore gConfigStore;
SharedDeviceTable* gSharedDeviceTable = nullptr;

namespace {

// Initial rows; the millisecond and microframe columns are given values, not computed ones.
constexpr RateTableEntry kInitialRateTable[kRateTableRows] = {
    {32000, 90, -32, 3, 0, 23, 0},   {44100, 94, -44, 2, 0, 17, 0},   {48000, 97, -48, 2, 0, 16, 0},
    {88200, 110, -88, 1, 0, 10, 0},  {96000, 112, -96, 1, 0, 9, 0},   {176400, 139, -176, 1, 0, 6, 0},
    {192000, 145, -192, 1, 0, 6, 0}, {352800, 278, -352, 1, 0, 6, 0}, {384000, 290, -384, 1, 0, 6, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

// Registry value names of the rows above, in the same order.
constexpr PCWSTR kRateValueNames[ConfigStore::kRatesInTable] = {
    WIDE("As32"), WIDE("As44"), WIDE("As48"), WIDE("As88"), WIDE("As96"), WIDE("As176"), WIDE("As192"), WIDE("As352"), WIDE("As384"),
};

constexpr ULONG kLow16 = 0xFFFF;

// Holds the table's settings lock for its scope.
class SettingsLockHeld {
 public:
  explicit SettingsLockHeld(SharedDeviceTable* table) : table_(table) {
    KeWaitForSingleObject(&table_->settingsLock, Executive, KernelMode, FALSE, nullptr);
  }
  ~SettingsLockHeld() { KeSetEvent(&table_->settingsLock, IO_NO_INCREMENT, FALSE); }
  SettingsLockHeld(const SettingsLockHeld&) = delete;
  SettingsLockHeld& operator=(const SettingsLockHeld&) = delete;

 private:
  SharedDeviceTable* table_;
};

// Holds the table's spin lock for its scope: every copy into or out of the two records is made
// under it, so that the commit of a stopping client, at dispatch level, never meets a record half
// written.
class RecordsLockHeld {
 public:
  explicit RecordsLockHeld(SharedDeviceTable* table) : table_(table) { KeAcquireSpinLock(&table_->lock, &old_); }
  ~RecordsLockHeld() { KeReleaseSpinLock(&table_->lock, old_); }
  RecordsLockHeld(const RecordsLockHeld&) = delete;
  RecordsLockHeld& operator=(const RecordsLockHeld&) = delete;

 private:
  SharedDeviceTable* table_;
  KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace

void ConfigStore::Initialize(PCWSTR registryPath, SharedDeviceTable* table) {
  registryPath_ = registryPath;
  table_ = table;
  RtlCopyMemory(rateTable_, kInitialRateTable, sizeof(rateTable_));
}

void ConfigStore::DefaultOptions(SettingsRecord* record) {
  auto* options = reinterpret_cast<PUCHAR>(record) + kSettingsOptionsOffset;
  RtlZeroMemory(options, sizeof(SettingsRecord) - kSettingsOptionsOffset);
  record->BufSize2 = kDefaultBufSize2;
  record->asio32Bit = 1;
  record->offsetOneEnabled = 1;
  record->offsetTwoEnabled = 1;
  record->restartOptionOne = 1;
}

void ConfigStore::InitializeRecords() {
  RtlZeroMemory(table_, sizeof(*table_));
  DefaultOptions(&table_->active);
  DefaultOptions(&table_->requested);
  RtlCopyMemory(table_->active.rateTable, kInitialRateTable, sizeof(kInitialRateTable));
  RtlCopyMemory(table_->requested.rateTable, kInitialRateTable, sizeof(kInitialRateTable));
  table_->activeClientCount = 0;
  table_->commitWaiter = nullptr;
  KeInitializeSpinLock(&table_->lock);
  KeInitializeEvent(&table_->settingsLock, SynchronizationEvent, TRUE);
  KeInitializeSpinLock(&table_->syncLock);
  for (ULONG device = 0; device < kSyncDevices; ++device) ClearSyncRecords(table_, device);
}

// Parameters\<child> below the service key, creating both as needed; null when impossible.
HANDLE ConfigStore::OpenParametersChild(PCWSTR childName) {
  PAGED_CODE();
  if (registryPath_ == nullptr) return nullptr;
  HANDLE service = RegistryAccess::OpenKey(nullptr, registryPath_, false);
  if (service == nullptr) return nullptr;
  HANDLE parameters = RegistryAccess::OpenKey(service, WIDE("Parameters"), true);
  RegistryAccess::CloseKey(service);
  if (parameters == nullptr) return nullptr;
  HANDLE child = RegistryAccess::OpenKey(parameters, childName, true);
  RegistryAccess::CloseKey(parameters);
  return child;
}

HANDLE ConfigStore::OpenDeviceKey(USHORT instanceIndex) {
  PAGED_CODE();
  WCHAR name[] = WIDE("Device0");
  name[6] = static_cast<WCHAR>(u'0' + (instanceIndex % 10));
  return OpenParametersChild(name);
}

void ConfigStore::LoadRates(HANDLE common) {
  PAGED_CODE();
  HANDLE defaults = nullptr;
  bool defaultsOpened = false;
  for (ULONG row = 0; row < kRatesInTable; ++row) {
    ULONG value = 0;
    bool found = RegistryAccess::ReadDword(common, kRateValueNames[row], &value);
    if (!found) {
      if (!defaultsOpened) {
        defaults = RegistryAccess::OpenKey(nullptr, kDefaultsKeyPath, false);
        defaultsOpened = true;
      }
      found = RegistryAccess::ReadDword(defaults, kRateValueNames[row], &value);
      if (found && common != nullptr) RegistryAccess::WriteDword(common, kRateValueNames[row], value);
    }
    if (found) SetRateRow(static_cast<ULONG>(kInitialRateTable[row].rate), value);
  }
  RegistryAccess::CloseKey(defaults);
}

// The row is read at dispatch level by the shared message function: it changes under the lock.
void ConfigStore::SetRateRow(ULONG rateHz, ULONG extraLatency) {
  const RecordsLockHeld held(table_);
  for (RateTableEntry& entry : rateTable_) {
    if (static_cast<ULONG>(entry.rate) != rateHz) continue;
    entry.extraLatency = static_cast<int32_t>(extraLatency);
    entry.extraLatencyMs = static_cast<int32_t>(extraLatency * 1000u / rateHz);
    entry.extraLatencyMicroframes = static_cast<int32_t>(extraLatency * 8000u / rateHz);
  }
}

void ConfigStore::LoadSettings() {
  PAGED_CODE();
  const SettingsLockHeld held(table_);
  SettingsRecord loaded;
  DefaultOptions(&loaded);
  HANDLE common = OpenParametersChild(WIDE("Common"));
  if (common != nullptr) {
    // A value that is missing keeps its default.
    const auto read = [common](PCWSTR name, uint32_t* option) {
      ULONG value = 0;
      if (RegistryAccess::ReadDword(common, name, &value)) *option = value;
    };
    read(WIDE("BufSize2"), &loaded.BufSize2);
    read(WIDE("AsioSmaller"), &loaded.AsioSmaller);
    read(WIDE("FsSyncOff"), &loaded.FsSyncOff);
    read(WIDE("MidiInLite"), &loaded.MidiInLite);
    LimitStoredOptions(&loaded);
  }
  {
    const RecordsLockHeld records(table_);
    if (table_->activeClientCount <= 0) {
      const auto* source = reinterpret_cast<const UCHAR*>(&loaded) + kSettingsOptionsOffset;
      const SIZE_T bytes = sizeof(SettingsRecord) - kSettingsOptionsOffset;
      RtlCopyMemory(reinterpret_cast<PUCHAR>(&table_->active) + kSettingsOptionsOffset, source, bytes);
      RtlCopyMemory(reinterpret_cast<PUCHAR>(&table_->requested) + kSettingsOptionsOffset, source, bytes);
    }
  }
  LoadRates(common);
  RegistryAccess::CloseKey(common);
  const RecordsLockHeld records(table_);
  RtlCopyMemory(table_->requested.rateTable, rateTable_, sizeof(rateTable_));
}

void ConfigStore::SaveSettings() {
  const SettingsLockHeld held(table_);
  SaveRequested();
}

bool ConfigStore::WriteRequested(const UCHAR* written, ULONG* pendingChanges) {
  const SettingsLockHeld held(table_);
  bool committed = false;
  {
    // The record is kept as the program sent it: it reads back what it wrote, and each value is
    // bounded where the driver uses it.
    const RecordsLockHeld records(table_);
    RtlCopyMemory(&table_->requested, written, sizeof(SettingsRecord));
    committed = CommitLocked();
    *pendingChanges = PendingSettingsChanges(table_->requested, table_->active);
  }
  SaveRequested();
  return committed;
}

void ConfigStore::CopyRequested(UCHAR* out) {
  const RecordsLockHeld held(table_);
  RtlCopyMemory(out, &table_->requested, sizeof(SettingsRecord));
}

ULONG ConfigStore::PendingChanges() {
  const RecordsLockHeld held(table_);
  return PendingSettingsChanges(table_->requested, table_->active);
}

void ConfigStore::SaveRequested() {
  PAGED_CODE();
  HANDLE common = OpenParametersChild(WIDE("Common"));
  if (common == nullptr) return;
  SettingsRecord requested;
  {
    const RecordsLockHeld held(table_);
    requested = table_->requested;
  }
  RegistryAccess::WriteDword(common, WIDE("BufSize2"), requested.BufSize2);
  RegistryAccess::WriteDword(common, WIDE("AsioSmaller"), requested.AsioSmaller != 0 ? 1 : 0);
  RegistryAccess::WriteDword(common, WIDE("FsSyncOff"), requested.FsSyncOff);
  RegistryAccess::WriteDword(common, WIDE("MidiInLite"), requested.MidiInLite);
  RegistryAccess::CloseKey(common);
}

bool ConfigStore::CommitLocked() {
  if (table_->activeClientCount > 0) return false;
  RtlCopyMemory(&table_->active, &table_->requested, kSettingsCommitBytes);
  return true;
}

void ConfigStore::ClientStarted() {
  const RecordsLockHeld held(table_);
  ++table_->activeClientCount;
}

bool ConfigStore::ClientStopped() {
  const RecordsLockHeld held(table_);
  const LONG clients = --table_->activeClientCount;
  // A client waiting for the others to stop is the one left running.
  if (clients == 1 && table_->commitWaiter != nullptr) KeSetEvent(table_->commitWaiter, IO_NO_INCREMENT, FALSE);
  return clients <= 0 && CommitLocked();
}

void ConfigStore::SetCommitWaiter(PKEVENT waiter) {
  const RecordsLockHeld held(table_);
  table_->commitWaiter = waiter;
}

void ConfigStore::LimitStoredOptions(SettingsRecord* record) {
  record->BufSize2 &= kLow16;
  if (record->BufSize2 > kMaxBufSize2) record->BufSize2 = kMaxBufSize2;
  record->AsioSmaller &= kLow16;
  record->FsSyncOff &= kLow16;
  record->MidiInLite &= kLow16;
}

ULONG ConfigStore::ReadDeviceRate(USHORT instanceIndex) {
  PAGED_CODE();
  HANDLE device = OpenDeviceKey(instanceIndex);
  if (device == nullptr) return 0;
  ULONG rate = 0;
  if (RegistryAccess::ReadDword(device, WIDE("DrvFreq"), &rate) && rate != 0) {
    RegistryAccess::CloseKey(device);
    return rate;
  }
  HANDLE defaults = RegistryAccess::OpenKey(nullptr, kDefaultsKeyPath, false);
  const bool found = RegistryAccess::ReadDword(defaults, WIDE("DrvFreq"), &rate);
  RegistryAccess::CloseKey(defaults);
  if (found) RegistryAccess::WriteDword(device, WIDE("DrvFreq"), rate);
  RegistryAccess::CloseKey(device);
  return found ? rate : 0;
}

void ConfigStore::WriteDeviceRate(USHORT instanceIndex, ULONG rateHz) {
  PAGED_CODE();
  HANDLE device = OpenDeviceKey(instanceIndex);
  RegistryAccess::WriteDword(device, WIDE("DrvFreq"), rateHz);
  RegistryAccess::CloseKey(device);
}

ULONG ConfigStore::EffectiveMidiInputMode() const {
  const RecordsLockHeld held(table_);
  const SettingsRecord& active = table_->active;
  return active.midiInLiteOverrideEnabled != 0 ? active.midiInLiteOverride : active.MidiInLite;
}

}  // namespace orlanx
