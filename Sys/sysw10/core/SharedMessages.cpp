#include "Sys/sysw10/core/SharedMessages.h"

namespace orlanx {
namespace {

constexpr ULONG kLevels = 10;
constexpr ULONG kMsPerTransfer[kLevels] = {1, 1, 1, 1, 2, 3, 3, 4, 5, 10};
constexpr ULONG kTransfersInFlight[kLevels] = {2, 3, 3, 4, 4, 4, 4, 4, 5, 7};
// A latency beyond a second of the fastest rate is no latency a device has: the registry's value
// is held to it before it feeds a report.
constexpr LONG kMaxExtraLatencyFrames = 384000;

LONG ExtraLatencyFor(const SharedDeviceTable* table, ULONG rateHz) {
  for (const RateTableEntry& row : table->active.rateTable) {
    if (row.rate == 0) break;
    if (static_cast<ULONG>(row.rate) != rateHz) continue;
    if (row.extraLatency < 0) return 0;
    return row.extraLatency > kMaxExtraLatencyFrames ? kMaxExtraLatencyFrames : row.extraLatency;
  }
  return 0;
}

LONG_PTR LatencyHalf(const SharedDeviceTable* table, SharedMessage message, ULONG rateHz) {
  const LONG delay = ExtraLatencyFor(table, rateHz);
  if (message == SharedMessage::DelayFirstHalf) return (delay + 1) / 2;
  const ULONG level = BufferLevel(table);
  const ULONG64 transferFrames =
      (static_cast<ULONG64>(rateHz) * MsPerTransferAt(level) * TransfersInFlightAt(level) + 500) / 1000;
  return delay / 2 + static_cast<LONG_PTR>(transferFrames);
}

// Among active IN records other than `self`: the first running one, else the first with the
// strictly highest state; -1 when none is active.
LONG_PTR FindMaster(const SharedDeviceTable* table, ULONG self) {
  LONG best = -1;
  LONG bestState = kSyncStateCleared;
  for (ULONG device = 0; device < kSyncDevices; ++device) {
    const StreamSyncRecord& record = table->syncIn[device];
    if (device == self || record.active == 0) continue;
    if (record.syncState == kSyncStateRunning) return device;
    if (best < 0 || record.syncState > bestState) {
      best = static_cast<LONG>(device);
      bestState = record.syncState;
    }
  }
  return best;
}

LONG_PTR SyncMessage(SharedDeviceTable* table, SharedMessage message, ULONG device, ULONG_PTR b) {
  if (message == SharedMessage::FindMaster) return FindMaster(table, device);
  if (device >= kSyncDevices) return message == SharedMessage::GetSyncState ? kSyncStateCleared : 0;
  StreamSyncRecord& in = table->syncIn[device];
  StreamSyncRecord& out = table->syncOut[device];
  const ULONG frame = static_cast<ULONG>(b);
  switch (message) {
    case SharedMessage::ClearSync: ClearSyncRecords(table, device); return 0;
    case SharedMessage::GetInActive: return in.active;
    case SharedMessage::SetInActive: in.active = 1; return 0;
    case SharedMessage::ClearIn: in = {0, kSyncStateCleared, 0, 0}; return 0;
    case SharedMessage::SetSyncState: {
      const LONG state = static_cast<LONG>(b);
      in.syncState = state > kSyncStateRunning ? kSyncStateRunning : state;
      return 0;
    }
    case SharedMessage::GetSyncState: return in.syncState;
    case SharedMessage::SetLastInFrame: in.lastFrame = frame; return 0;
    case SharedMessage::GetLastInFrame: return in.lastFrame;
    case SharedMessage::SetInStartFrame: in.startFrame = frame; return 0;
    case SharedMessage::GetInStartFrame: return in.startFrame;
    case SharedMessage::GetOutActive: return out.active;
    case SharedMessage::SetOutActive: out.active = 1; return 0;
    case SharedMessage::ClearOut: out = {0, kSyncStateCleared, 0, 0}; return 0;
    case SharedMessage::SetLastOutFrame: out.lastFrame = frame; return 0;
    case SharedMessage::GetLastOutFrame: return out.lastFrame;
    case SharedMessage::SetOutStartFrame: out.startFrame = frame; return 0;
    case SharedMessage::GetOutStartFrame: return out.startFrame;
    default: return 0;
  }
}

}  // namespace

ULONG BufferLevel(const SharedDeviceTable* table) {
  const ULONG level = table != nullptr ? table->active.BufSize2 : 5;
  return level < kLevels ? level : kLevels - 1;
}

ULONG MsPerTransferAt(ULONG level) { return kMsPerTransfer[level < kLevels ? level : kLevels - 1]; }

ULONG TransfersInFlightAt(ULONG level) { return kTransfersInFlight[level < kLevels ? level : kLevels - 1]; }

void ClearSyncRecords(SharedDeviceTable* table, ULONG device) {
  if (device >= kSyncDevices) return;
  table->syncIn[device] = {0, kSyncStateCleared, 0, 0};
  table->syncOut[device] = {0, kSyncStateCleared, 0, 0};
}

LONG_PTR StreamingMessage(PVOID context, ULONG message, ULONG_PTR a, ULONG_PTR b) {
  auto* table = static_cast<SharedDeviceTable*>(context);
  if (table == nullptr) return 0;
  const auto kind = static_cast<SharedMessage>(message);
  const ULONG level = BufferLevel(table);
  switch (kind) {
    case SharedMessage::DelayFirstHalf:
    case SharedMessage::DelaySecondHalf:
      return LatencyHalf(table, kind, static_cast<ULONG>(a));
    case SharedMessage::AsioOffsets:
    case SharedMessage::Nothing:
      return 0;
    case SharedMessage::TransferGeometry: return MsPerTransferAt(level) * TransfersInFlightAt(level);
    case SharedMessage::MsPerTransfer: return MsPerTransferAt(level);
    case SharedMessage::TransfersInFlight: return TransfersInFlightAt(level);
    default:
      break;
  }
  if (message < static_cast<ULONG>(SharedMessage::ClearSync) || message > static_cast<ULONG>(SharedMessage::Nothing)) {
    return 0;
  }
  KIRQL old;
  KeAcquireSpinLock(&table->syncLock, &old);
  const LONG_PTR result = SyncMessage(table, kind, static_cast<ULONG>(a), b);
  KeReleaseSpinLock(&table->syncLock, old);
  return result;
}

}  // namespace orlanx
