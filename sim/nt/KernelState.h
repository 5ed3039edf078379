#pragma once
// Simulator-side state of the kernel dispatcher: who waits on which object, which thread spins on
// which lock, the timer resolution requests. One per world.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/Ke.h"

struct KTHREAD_IMPL {
  DISPATCHER_HEADER Header;  // signalled when the thread has ended
  sim::SimThread* thread;
  NTSTATUS exitStatus;
};

namespace sim::nt {

struct Waiter {
  sim::SimThread* thread;
  std::vector<DISPATCHER_HEADER*> objects;
  WAIT_TYPE type;
};

class KernelState : public sim::WorldComponent {
 public:
  explicit KernelState(sim::World& world) : world(world) {}

  sim::World& world;
  std::map<DISPATCHER_HEADER*, std::vector<Waiter*>> waiters;  // FIFO per object
  std::map<const void*, std::string> objectNames;
  std::map<PKSPIN_LOCK, std::vector<sim::SimThread*>> spinners;
  std::map<PKSPIN_LOCK, std::string> spinLockClasses;
  std::map<sim::SimThread*, PKTHREAD> threadObjects;
  std::set<sim::SimThread*> systemThreads;  // made by PsCreateSystemThread and not ended yet
  std::map<PKDPC, sim::World::EventId> queuedDpcs;
  int runningDpcs = 0;  // DPC routines started and not yet returned (preemption can switch inside one)
  std::map<PKTIMER, sim::World::EventId> setTimers;
  std::map<sim::SimThread*, PXSTATE_SAVE> extendedSaves;  // innermost save per thread
  int processorWidthLimit = 2;                            // ProcessorWidth, widest allowed
  ULONG timerResolutionRequests = 0;
  ULONG timerResolution = kDefaultTimerResolution;

  static constexpr ULONG kDefaultTimerResolution = 156250;  // 15.625 ms
  static constexpr ULONG kMinimumTimerResolution = 5000;    // 0.5 ms
};

KernelState& Kernel();  // of the current world
// The sim thread behind a thread object, and the thread object of a sim thread (created lazily).
sim::SimThread* SimThreadOf(PKTHREAD thread);
PKTHREAD ThreadObjectOf(sim::SimThread* thread);
sim::SimThread* Me();
std::string DescribeObject(const void* object);

// The current thread's innermost extended-state save (nullptr for none). A DPC routine or a system
// thread must restore every save it made before it returns: EndOfExtendedStateSaves reports the
// saves still open beyond `mark`, the innermost save when it began, and drops them.
PXSTATE_SAVE InnermostExtendedSave();
void EndOfExtendedStateSaves(PXSTATE_SAVE mark, const char* what);

}  // namespace sim::nt
