#pragma once
// The driver's persistent configuration: the registry layout below the service key, the
// installation defaults, the per-rate latency table and the settings records of the shared
// device table. One instance serves every device of the driver.
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/SharedDeviceTable.h"

namespace orlanx {

class ConfigStore {
 public:
  // The defaults key the installation writes (only ever read).
  static constexpr const WCHAR* kDefaultsKeyPath =
      WIDE("\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5E2D7C41-0B3A-4F6E-9D21-7A64C3B8E0F5}\\VXCF9917");
  static constexpr ULONG kDefaultBufSize2 = 5;
  static constexpr ULONG kMaxBufSize2 = 9;
  static constexpr ULONG kRatesInTable = 9;

  // registryPath: the driver's own copy of the service key path, or null (defaults only).
  void Initialize(PCWSTR registryPath, SharedDeviceTable* table);
  // Both records get the option defaults and the initial rate table; count 0; both locks ready.
  void InitializeRecords();

  // Passive level. Each holds the table's settings lock for its whole work, so that a load from the
  // registry never falls between a program's write and its save.
  void LoadSettings();
  void SaveSettings();
  // Stores a record a program wrote, as it was sent, commits it when no client runs, and saves it,
  // as one step; true when it was committed. `pendingChanges` gets the changes still waiting
  // (PendingSettingsChanges) as they stood at the end of that step.
  bool WriteRequested(const UCHAR* written, ULONG* pendingChanges);
  // At any level up to dispatch: the records are only ever copied under the table's spin lock.
  // A copy of the requested record, never one half written.
  void CopyRequested(UCHAR* out);
  // The changes the requested record still waits with (PendingSettingsChanges).
  ULONG PendingChanges();
  // A client started or stopped streaming. The last one to stop commits what waited for it (true
  // when it did); the stop that leaves one client signals the commit waiter.
  void ClientStarted();
  bool ClientStopped();
  // The event of a client that waits for the others to stop; null for none.
  void SetCommitWaiter(PKEVENT waiter);
  // The device's sample rate in Hz, from its key or the installation defaults; 0 when none.
  ULONG ReadDeviceRate(USHORT instanceIndex);
  void WriteDeviceRate(USHORT instanceIndex, ULONG rateHz);
  // Nonzero selects alternate setting 1 of the MIDI interface.
  ULONG EffectiveMidiInputMode() const;

  RateTableEntry* RateTable() { return rateTable_; }
  SharedDeviceTable* Table() const { return table_; }

  static void DefaultOptions(SettingsRecord* record);

 private:
  // The options the registry keeps, as loading takes them: 16 bits each, the buffer level at
  // most kMaxBufSize2.
  static void LimitStoredOptions(SettingsRecord* record);
  // Copies the requested record into the active one when no client runs; true when it did. With
  // the table's spin lock held.
  bool CommitLocked();
  void SaveRequested();
  void SetRateRow(ULONG rateHz, ULONG extraLatency);
  HANDLE OpenParametersChild(PCWSTR childName);  // Parameters\<child>, created as needed
  HANDLE OpenDeviceKey(USHORT instanceIndex);
  void LoadRates(HANDLE common);

  PCWSTR registryPath_ = nullptr;
  SharedDeviceTable* table_ = nullptr;
  RateTableEntry rateTable_[kRateTableRows] = {};
};

// The driver-wide instance.
extern ConfigStore gConfigStore;

}  // namespace orlanx
