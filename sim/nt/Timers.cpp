// DPCs, kernel timers and time. A queued DPC and a timer expiry are world events: they run on
// a processor's interrupt thread at DISPATCH_LEVEL, a DPC at once and a timer at the first clock
// tick at or after its due time (the tick is the timer resolution: 15.625 ms unless someone
// raised it). A DPC runs on the processor that queued it (or the one it targets); a timer expires
// on a processor the seed picks.
#include <algorithm>
#include <string>

#include "sim/nt/KernelState.h"

using sim::Violation;
using sim::nt::Kernel;

namespace {

// 2026-01-01 00:00 UTC as a FILETIME, so system times are plausible and the same in every run.
constexpr LONGLONG kSystemTimeAtBoot = 134116992000000000LL;

void ExpireTimer(PKTIMER timer);

// Timer and DPC calls are made at DISPATCH_LEVEL at most.
void RequireDispatchLevelAtMost(const char* routine) {
  const KIRQL irql = sim::nt::Me()->irql;
  if (irql <= DISPATCH_LEVEL) return;
  Kernel().world.GetVerifier().Report(
      Violation::Irql, std::string(routine) + " at IRQL " + std::to_string(irql) + " above DISPATCH_LEVEL");
}

// The processor a DPC is queued to: its target, else the processor queueing it; a thread outside
// DPC level runs on a processor the seed picks.
int ProcessorForDpc(const KDPC* dpc) {
  if (dpc->Number != 0) return dpc->Number - 1;
  return Kernel().world.CurrentProcessor();
}

// Timers are looked at by the clock interrupt only, so a due time between two ticks waits for the
// later one. Ticks fall on whole multiples of the current resolution.
sim::VTime ClockTickAtOrAfter(sim::VTime time) {
  const sim::VTime tick = Kernel().timerResolution;
  return (time + tick - 1) / tick * tick;
}

void ScheduleExpiry(PKTIMER timer) {
  auto& kernel = Kernel();
  const sim::VTime due = std::max(static_cast<sim::VTime>(timer->DueTime), kernel.world.Now());
  const auto id = kernel.world.At(ClockTickAtOrAfter(due), [timer] { ExpireTimer(timer); }, "timer");
  kernel.setTimers[timer] = id;
  timer->EventId = id;
}

void ArmTimer(PKTIMER timer, sim::VTime due) {
  timer->DueTime = static_cast<ULONGLONG>(due);
  ScheduleExpiry(timer);
}

// A new resolution moves the ticks: every set timer expires at the first tick of the new grid at
// or after its due time (or now, for one whose due time passed while it waited for a tick).
void MoveSetTimersToTheTick() {
  for (auto& [timer, id] : Kernel().setTimers) {
    Kernel().world.Cancel(id);
    ScheduleExpiry(timer);
  }
}

void ExpireTimer(PKTIMER timer) {
  auto& kernel = Kernel();
  // Expiry is DPC-level work, which KeFlushQueuedDpcs waits for like a running DPC: a timer taken
  // off the set timers but whose DPC is not queued yet (another processor may run between the two)
  // must not let a flush return before that DPC has run.
  ++kernel.runningDpcs;
  struct Done {
    ~Done() { --Kernel().runningDpcs; }
  } done;
  kernel.setTimers.erase(timer);
  timer->EventId = 0;
  PKDPC dpc = timer->Dpc;
  // The next period counts from this expiry, so a period shorter than the tick does not pile up
  // expiries on one tick.
  if (timer->Period > 0) ArmTimer(timer, kernel.world.Now() + sim::Milliseconds(timer->Period));
  sim::nt::SignalObject(&timer->Header, 1);
  if (dpc != nullptr) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    KeInsertQueueDpc(dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.u.LowPart)),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(now.u.HighPart))));
  }
}

BOOLEAN CancelTimer(PKTIMER timer) {
  auto& kernel = Kernel();
  kernel.world.SwitchPoint();
  auto it = kernel.setTimers.find(timer);
  if (it == kernel.setTimers.end()) return FALSE;
  kernel.world.Cancel(it->second);
  kernel.setTimers.erase(it);
  timer->EventId = 0;
  return TRUE;
}

}  // namespace

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  std::memset(dpc, 0, sizeof(*dpc));
  dpc->Type = 19;  // DpcObject
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

void KeSetTargetProcessorDpc(PKDPC dpc, CCHAR number) { dpc->Number = static_cast<USHORT>(number + 1); }

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
  auto& kernel = Kernel();
  RequireDispatchLevelAtMost("KeInsertQueueDpc");
  kernel.world.SwitchPoint();
  if (kernel.queuedDpcs.count(dpc) != 0) return FALSE;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  const auto id = kernel.world.At(kernel.world.Now(), [dpc] {
    Kernel().queuedDpcs.erase(dpc);
    dpc->DpcData = 0;
    const PXSTATE_SAVE mark = sim::nt::InnermostExtendedSave();
    sim::SimThread* const self = sim::nt::Me();
    const size_t locksHeld = self->heldLocks.size();
    ++Kernel().runningDpcs;
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    --Kernel().runningDpcs;
    sim::nt::EndOfExtendedStateSaves(mark, "a DPC routine returned");
    if (self->heldLocks.size() > locksHeld) {
      Kernel().world.GetVerifier().Report(Violation::LockMisuse, "a DPC routine returned holding " +
                                                                     self->heldLocks.back().lockClass);
    }
  }, "DPC", ProcessorForDpc(dpc));
  kernel.queuedDpcs[dpc] = id;
  dpc->DpcData = id;
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
  auto& kernel = Kernel();
  kernel.world.SwitchPoint();
  auto it = kernel.queuedDpcs.find(dpc);
  if (it == kernel.queuedDpcs.end()) return FALSE;
  kernel.world.Cancel(it->second);
  kernel.queuedDpcs.erase(it);
  dpc->DpcData = 0;
  return TRUE;
}

void KeFlushQueuedDpcs() {
  auto& kernel = Kernel();
  if (sim::nt::Me()->irql > PASSIVE_LEVEL) {
    kernel.world.GetVerifier().Report(Violation::Irql, "KeFlushQueuedDpcs above PASSIVE_LEVEL");
  }
  // Queued DPCs are due now; the interrupt thread outranks us, so one turn lets them all run. One
  // that is running already may have been switched away from (preemption) and is waited for too.
  while (!kernel.queuedDpcs.empty() || kernel.runningDpcs > 0) kernel.world.Burn(0, "KeFlushQueuedDpcs");
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  std::memset(timer, 0, sizeof(*timer));
  sim::nt::InitializeDispatcherHeader(
      &timer->Header, type == NotificationTimer ? sim::nt::kNotificationTimer : sim::nt::kSynchronizationTimer, 0);
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  auto& kernel = Kernel();
  RequireDispatchLevelAtMost("KeSetTimer");
  const BOOLEAN wasSet = CancelTimer(timer);
  sim::VTime due;
  if (dueTime.QuadPart < 0) {
    due = kernel.world.Now() - dueTime.QuadPart;
  } else {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    due = kernel.world.Now() + std::max<LONGLONG>(0, dueTime.QuadPart - now.QuadPart);
  }
  timer->Header.SignalState = 0;
  timer->Period = periodMs;
  timer->Dpc = dpc;
  ArmTimer(timer, due);
  return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  RequireDispatchLevelAtMost("KeCancelTimer");
  return CancelTimer(timer);
}

BOOLEAN KeReadStateTimer(PKTIMER timer) { return timer->Header.SignalState != 0; }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(sim::CurrentWorld().Now()); }

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  currentTime->QuadPart = kSystemTimeAtBoot + sim::CurrentWorld().Now();
}

ULONG KeQueryTimeIncrement() { return sim::nt::KernelState::kDefaultTimerResolution; }

void KeQueryTickCount(PLARGE_INTEGER tickCount) {
  tickCount->QuadPart = sim::CurrentWorld().Now() / KeQueryTimeIncrement();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency != nullptr) frequency->QuadPart = sim::kVTimeSecond;
  LARGE_INTEGER value;
  value.QuadPart = sim::CurrentWorld().Now();
  return value;
}

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
  auto& kernel = Kernel();
  const ULONG before = kernel.timerResolution;
  if (sim::nt::Me()->irql > APC_LEVEL) {
    kernel.world.GetVerifier().Report(Violation::Irql, "ExSetTimerResolution above APC_LEVEL");
  }
  if (setResolution) {
    ++kernel.timerResolutionRequests;
    const ULONG wanted = std::max(desiredTime, sim::nt::KernelState::kMinimumTimerResolution);
    kernel.timerResolution = std::min(kernel.timerResolution, wanted);
  } else if (kernel.timerResolutionRequests == 0) {
    kernel.world.GetVerifier().Report(Violation::Usage, "ExSetTimerResolution(FALSE) without a request outstanding");
  } else if (--kernel.timerResolutionRequests == 0) {
    kernel.timerResolution = sim::nt::KernelState::kDefaultTimerResolution;
  }
  if (kernel.timerResolution != before) MoveSetTimersToTheTick();
  return kernel.timerResolution;
}

ULONG sim::nt::CurrentTimerResolution() { return Kernel().timerResolution; }
ULONG sim::nt::TimerResolutionRequests() { return Kernel().timerResolutionRequests; }
