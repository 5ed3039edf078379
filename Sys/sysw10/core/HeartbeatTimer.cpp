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
  PAGED_CODE();
  if (active_ == 0) return;
  InterlockedExchange(&active_, 0);
  KeCancelTimer(&timer_);
  // A DPC that was already queued still runs once (and does not re-arm); wait for it.
  KeFlushQueuedDpcs();
  // On another processor a DPC may have read `active_` just before it was cleared and armed the
  // timer again after the cancel; the flush has waited for it. Cancel that arming too: a DPC it
  // queued meanwhile finds the heartbeat stopped, and the second flush waits for it as well.
  KeCancelTimer(&timer_);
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
