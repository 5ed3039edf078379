// IRQL and spin locks. The IRQL is a property of the running sim thread; spin locks raise it to
// DISPATCH_LEVEL and a contended lock makes the acquirer spin (block) until the holder releases.
#include <cstring>
#include <string>

#include "sim/nt/DriverSpecs.h"
#include "sim/nt/KernelState.h"

using sim::Violation;
using sim::nt::Kernel;
using sim::nt::Me;

namespace {

void ReportIrql(const std::string& message) { Kernel().world.GetVerifier().Report(Violation::Irql, message); }

ULONG_PTR OwnerValue(sim::SimThread* thread) { return static_cast<ULONG_PTR>(thread->Id()) + 1; }

const char* ClassOf(PKSPIN_LOCK lock) {
  auto& classes = Kernel().spinLockClasses;
  auto it = classes.find(lock);
  return it == classes.end() ? nullptr : it->second.c_str();
}

void TakeSpinLock(PKSPIN_LOCK lock) {
  auto& kernel = Kernel();
  kernel.world.SwitchPoint();
  sim::SimThread* me = Me();
  if (*lock == OwnerValue(me)) {
    kernel.world.GetVerifier().Report(Violation::LockMisuse, "spin lock acquired recursively (would hang forever)");
    return;
  }
  while (*lock != 0) {
    kernel.spinners[lock].push_back(me);
    kernel.world.Block("spin lock held by another thread");
  }
  *lock = OwnerValue(me);
  kernel.world.GetVerifier().LockAcquired(lock, ClassOf(lock));
}

void DropSpinLock(PKSPIN_LOCK lock) {
  auto& kernel = Kernel();
  if (*lock != OwnerValue(Me())) {
    kernel.world.GetVerifier().Report(Violation::LockMisuse, "spin lock released by a thread that does not hold it");
    return;
  }
  kernel.world.GetVerifier().LockReleased(lock);
  *lock = 0;
  auto it = kernel.spinners.find(lock);
  if (it != kernel.spinners.end()) {
    for (sim::SimThread* spinner : it->second) kernel.world.Wake(spinner);
    kernel.spinners.erase(it);
  }
}

}  // namespace

KIRQL KeGetCurrentIrql() { return Me()->irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  sim::SimThread* me = Me();
  if (newIrql < me->irql) {
    ReportIrql("KeRaiseIrql to " + std::to_string(newIrql) + " below the current IRQL " + std::to_string(me->irql));
  }
  *oldIrql = me->irql;
  me->irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  sim::SimThread* me = Me();
  if (newIrql > me->irql) {
    ReportIrql("KeLowerIrql to " + std::to_string(newIrql) + " above the current IRQL " + std::to_string(me->irql));
  }
  // A spin lock is held at DISPATCH_LEVEL until it is released: below that, the holder can be
  // preempted by a thread that then spins on it.
  if (newIrql < DISPATCH_LEVEL && !me->heldLocks.empty()) {
    Kernel().world.GetVerifier().Report(sim::Violation::LockMisuse, "IRQL lowered below DISPATCH_LEVEL while holding " +
                                                                        me->heldLocks.back().lockClass);
  }
  me->irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  if (Me()->irql > DISPATCH_LEVEL) ReportIrql("KeAcquireSpinLock above DISPATCH_LEVEL");
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  TakeSpinLock(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  if (Me()->irql != DISPATCH_LEVEL) ReportIrql("KeReleaseSpinLock while not at DISPATCH_LEVEL");
  DropSpinLock(lock);
  Kernel().world.SwitchPoint();  // another processor may take the lock the moment it is free
  KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (Me()->irql < DISPATCH_LEVEL) ReportIrql("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  TakeSpinLock(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  if (Me()->irql < DISPATCH_LEVEL) ReportIrql("KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL");
  DropSpinLock(lock);
  Kernel().world.SwitchPoint();
}

void sim::nt::NameSpinLock(PKSPIN_LOCK lock, const char* lockClass) { Kernel().spinLockClasses[lock] = lockClass; }

void sim::nt::CheckPagedCode(const char* routine) {
  const KIRQL irql = Me()->irql;
  if (irql > APC_LEVEL) {
    ReportIrql(std::string("pageable routine ") + routine + " ran at IRQL " + std::to_string(irql));
  }
}

void sim::nt::ReportAssertion(const char* expression, const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  if (slash != nullptr) file = slash + 1;
  const std::string where = std::string(file) + ":" + std::to_string(line);
  Kernel().world.GetVerifier().Report(sim::Violation::Assertion,
                                      std::string("NT_ASSERT(") + expression + ") failed at " + where);
}
