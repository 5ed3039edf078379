#pragma once
// The streaming operations of the shared message function (SharedTableService): the buffer level's
// transfer geometry, the ASIO latency halves and the sync slots that let several devices align
// their streams on one USB frame grid. A device calls it with its service lock held, so it only
// takes spin locks.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/SharedDeviceTable.h"

namespace orlanx {

enum class SharedMessage : ULONG {
  DelayFirstHalf = 0,
  DelaySecondHalf = 1,
  AsioOffsets = 2,
  TransferGeometry = 3,  // msPerTransfer * transfersInFlight
  MsPerTransfer = 4,
  TransfersInFlight = 5,
  ClientOpened = 6,  // answered by the settings part of the service
  ClientClosed = 7,
  ClearSync = 10,
  FindMaster = 11,
  GetInActive = 12,
  SetInActive = 13,
  ClearIn = 14,
  SetSyncState = 15,
  GetSyncState = 16,
  SetLastInFrame = 17,
  GetLastInFrame = 18,
  SetInStartFrame = 19,
  GetInStartFrame = 20,
  GetOutActive = 21,
  SetOutActive = 22,
  ClearOut = 23,
  SetLastOutFrame = 24,
  GetLastOutFrame = 25,
  SetOutStartFrame = 26,
  GetOutStartFrame = 27,
  Nothing = 28,
};

constexpr LONG kSyncStateCleared = -1;
constexpr LONG kSyncStateRunning = 6;

// The buffer level of the active settings, bounded to the tables' ten rows.
ULONG BufferLevel(const SharedDeviceTable* table);
ULONG MsPerTransferAt(ULONG level);
ULONG TransfersInFlightAt(ULONG level);

void ClearSyncRecords(SharedDeviceTable* table, ULONG device);

// The streaming operations; context: the SharedDeviceTable, a: the device number. Any other
// operation answers 0.
LONG_PTR StreamingMessage(PVOID context, ULONG message, ULONG_PTR a, ULONG_PTR b);

}  // namespace orlanx
