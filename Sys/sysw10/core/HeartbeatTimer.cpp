#include "Sys/sysw10/core/HeartbeatTimer.h"

namespace orlanx {

BOOLEAN HeartbeatTimer::Start() {
  if (active_ != 0) return TRUE;
  KeInitializeTimer(&timer_);
  KeInitializeDpc(&dpc_, DpcRoutine, owner_);
  dueTime_ = kDueTime100ns;
  active_ = 1;
  owner_->lastHeartbeatTime = KeQueryInterruptTime();
  LARGE_INTEGER due;
  due.QuadPart = dueTime_;
  return KeSetTimer(&timer_, due, &dpc_);
}

void HeartbeatTimer::Rearm() {
  if (active_ == 0) return;
  LARGE_INTEGER due;
  due.QuadPart = dueTime_;
  KeSetTimer(&timer_, due, &dpc_);
}

void HeartbeatTimer::Stop() {
  if (active_ == 0) return;
  active_ = 0;
  KeCancelTimer(&timer_);
  // A DPC that was already queued still runs once (and does not re-arm); wait for it.
  KeFlushQueuedDpcs();
}

void HeartbeatTimer::DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* owner = static_cast<HeartbeatOwner*>(context);
  if (owner == nullptr) return;
  const ULONGLONG now = KeQueryInterruptTime();
  const ULONG elapsed = static_cast<ULONG>(now) - static_cast<ULONG>(owner->lastHeartbeatTime);
  owner->OnHeartbeat(elapsed);
  owner->lastHeartbeatTime = now;
}

}  // namespace orlanx
