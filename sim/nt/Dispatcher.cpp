// Dispatcher objects and waits: events, mutexes, semaphores, and any header other parts of the
// simulator signal (threads, processes, timers). Waiters are satisfied in the order they began
// to wait, as the kernel does for waits of equal priority.
#include <algorithm>
#include <string>

#include "sim/nt/KernelState.h"
#include "sim/nt/Object.h"

using sim::Violation;
using sim::nt::Kernel;
using sim::nt::Me;
using sim::nt::Waiter;

namespace sim::nt {

KernelState& Kernel() { return sim::CurrentWorld().Get<KernelState>(); }

sim::SimThread* Me() { return sim::CurrentWorld().CurrentThread(); }

std::string DescribeObject(const void* object) {
  auto& names = Kernel().objectNames;
  auto it = names.find(object);
  if (it != names.end()) return it->second;
  if (auto* header = ObjectManager::HeaderOf(object); header != nullptr && !header->name.empty()) {
    return ToUtf8(header->name);
  }
  const auto* dispatcher = static_cast<const DISPATCHER_HEADER*>(object);
  switch (dispatcher->Type) {
    case kNotificationEvent: return "notification event";
    case kSynchronizationEvent: return "synchronization event";
    case kMutex: return "mutex";
    case kSemaphore: return "semaphore";
    case kThread: {
      auto* thread = reinterpret_cast<const KTHREAD_IMPL*>(object);
      return "thread '" + (thread->thread ? thread->thread->Name() : std::string("?")) + "'";
    }
    case kProcess: return "process";
    case kNotificationTimer:
    case kSynchronizationTimer: return "timer";
  }
  return "object";
}

void NameObject(const void* object, const char* name) { Kernel().objectNames[object] = name; }

void InitializeDispatcherHeader(DISPATCHER_HEADER* header, DispatcherKind kind, LONG state) {
  header->Type = kind;
  header->SignalState = state;
  header->WaitList = nullptr;
}

}  // namespace sim::nt

namespace {

bool IsSignalledFor(DISPATCHER_HEADER* header, sim::SimThread* thread) {
  if (header->Type == sim::nt::kMutex) {
    auto* mutex = reinterpret_cast<KMUTEX*>(header);
    return header->SignalState > 0 || mutex->OwnerThread == sim::nt::ThreadObjectOf(thread);
  }
  return header->SignalState > 0;
}

// Takes what a satisfied wait takes from the object.
void Consume(DISPATCHER_HEADER* header, sim::SimThread* thread) {
  switch (header->Type) {
    case sim::nt::kSynchronizationEvent:
    case sim::nt::kSynchronizationTimer: header->SignalState = 0; break;
    case sim::nt::kSemaphore: --header->SignalState; break;
    case sim::nt::kMutex: {
      auto* mutex = reinterpret_cast<KMUTEX*>(header);
      mutex->OwnerThread = sim::nt::ThreadObjectOf(thread);
      ++mutex->Recursion;
      header->SignalState = 0;
      break;
    }
    default: break;
  }
}

// Index of the object that satisfies the wait, -1 when it cannot be satisfied now.
int Satisfiable(const std::vector<DISPATCHER_HEADER*>& objects, WAIT_TYPE type, sim::SimThread* thread) {
  if (type == WaitAny) {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (IsSignalledFor(objects[i], thread)) return static_cast<int>(i);
    }
    return -1;
  }
  for (auto* object : objects) {
    if (!IsSignalledFor(object, thread)) return -1;
  }
  return 0;
}

void ConsumeFor(const std::vector<DISPATCHER_HEADER*>& objects, WAIT_TYPE type, int index, sim::SimThread* thread) {
  if (type == WaitAny) {
    Consume(objects[static_cast<size_t>(index)], thread);
  } else {
    for (auto* object : objects) Consume(object, thread);
  }
}

void Unregister(Waiter* waiter) {
  auto& table = Kernel().waiters;
  for (auto* object : waiter->objects) {
    auto it = table.find(object);
    if (it == table.end()) continue;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
    if (list.empty()) table.erase(it);
  }
}

// Offers a newly signalled object to its waiters, first come first served.
void SatisfyWaiters(DISPATCHER_HEADER* header) {
  auto& kernel = Kernel();
  for (;;) {
    auto it = kernel.waiters.find(header);
    if (it == kernel.waiters.end()) return;
    Waiter* chosen = nullptr;
    int index = -1;
    for (Waiter* waiter : it->second) {
      index = Satisfiable(waiter->objects, waiter->type, waiter->thread);
      if (index >= 0) {
        chosen = waiter;
        break;
      }
    }
    if (chosen == nullptr) return;
    ConsumeFor(chosen->objects, chosen->type, index, chosen->thread);
    Unregister(chosen);
    kernel.world.Wake(chosen->thread, index);
  }
}

sim::VTime DeadlineOf(PLARGE_INTEGER timeout) {
  if (timeout == nullptr) return sim::kVTimeNever;
  auto& world = Kernel().world;
  if (timeout->QuadPart < 0) return world.Now() - timeout->QuadPart;
  LARGE_INTEGER systemNow;
  KeQuerySystemTime(&systemNow);
  return world.Now() + std::max<LONGLONG>(0, timeout->QuadPart - systemNow.QuadPart);
}

NTSTATUS WaitFor(std::vector<DISPATCHER_HEADER*> objects, WAIT_TYPE type, PLARGE_INTEGER timeout) {
  auto& kernel = Kernel();
  // Also where a wait that is satisfied at once does not block: other processors run meanwhile.
  kernel.world.SwitchPoint();
  sim::SimThread* me = Me();
  const bool poll = timeout != nullptr && timeout->QuadPart == 0;
  if (!poll && me->irql > APC_LEVEL) {
    kernel.world.GetVerifier().Report(Violation::Irql, "wait on " + sim::nt::DescribeObject(objects[0]) +
                                                          " at IRQL " + std::to_string(me->irql));
  }
  int index = Satisfiable(objects, type, me);
  if (index >= 0) {
    ConsumeFor(objects, type, index, me);
    return STATUS_WAIT_0 + index;
  }
  if (poll) return STATUS_TIMEOUT;
  Waiter waiter{me, objects, type};
  for (auto* object : objects) kernel.waiters[object].push_back(&waiter);
  std::string what = std::string(objects.size() > 1 ? (type == WaitAll ? "all of " : "any of ") : "") +
                     sim::nt::DescribeObject(objects[0]);
  for (size_t i = 1; i < objects.size(); ++i) what += ", " + sim::nt::DescribeObject(objects[i]);
  int64_t status;
  try {
    status = kernel.world.Block(std::move(what), DeadlineOf(timeout));
  } catch (...) {
    Unregister(&waiter);
    throw;
  }
  if (status == sim::kWaitTimedOut) {
    Unregister(&waiter);
    return STATUS_TIMEOUT;
  }
  return STATUS_WAIT_0 + static_cast<NTSTATUS>(status);
}

}  // namespace

void sim::nt::SignalObject(DISPATCHER_HEADER* header, LONG state) {
  header->SignalState = state;
  SatisfyWaiters(header);
}

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  sim::nt::InitializeDispatcherHeader(&event->Header,
                                      type == NotificationEvent ? sim::nt::kNotificationEvent
                                                                : sim::nt::kSynchronizationEvent,
                                      state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  if (Me()->irql > DISPATCH_LEVEL) {
    Kernel().world.GetVerifier().Report(Violation::Irql, "KeSetEvent above DISPATCH_LEVEL");
  }
  const LONG previous = event->Header.SignalState;
  sim::nt::SignalObject(&event->Header, 1);
  Kernel().world.SwitchPoint();
  return previous;
}

LONG KeResetEvent(PRKEVENT event) {
  Kernel().world.SwitchPoint();
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PRKEVENT event) {
  Kernel().world.SwitchPoint();
  event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT event) { return event->Header.SignalState; }

LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
  const LONG previous = KeSetEvent(event, increment, wait);
  event->Header.SignalState = 0;
  return previous;
}

void KeInitializeMutex(PKMUTEX mutex, ULONG) {
  sim::nt::InitializeDispatcherHeader(&mutex->Header, sim::nt::kMutex, 1);
  mutex->OwnerThread = nullptr;
  mutex->Recursion = 0;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
  if (mutex->OwnerThread != KeGetCurrentThread() || mutex->Recursion == 0) {
    Kernel().world.GetVerifier().Report(Violation::LockMisuse, "KeReleaseMutex by a thread that does not own it");
    return 0;
  }
  if (--mutex->Recursion == 0) {
    mutex->OwnerThread = nullptr;
    sim::nt::SignalObject(&mutex->Header, 1);
  }
  return 0;
}

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit) {
  sim::nt::InitializeDispatcherHeader(&semaphore->Header, sim::nt::kSemaphore, count);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  const LONG previous = semaphore->Header.SignalState;
  if (adjustment <= 0 || previous + adjustment > semaphore->Limit) {
    Kernel().world.GetVerifier().Report(Violation::Usage, "KeReleaseSemaphore beyond the semaphore's limit");
    return previous;
  }
  sim::nt::SignalObject(&semaphore->Header, previous + adjustment);
  return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  return WaitFor({static_cast<DISPATCHER_HEADER*>(object)}, WaitAny, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlocks) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && waitBlocks == nullptr)) {
    Kernel().world.GetVerifier().Report(Violation::Usage, "KeWaitForMultipleObjects with " + std::to_string(count) +
                                                              " objects and no wait block array");
  }
  std::vector<DISPATCHER_HEADER*> headers;
  for (ULONG i = 0; i < count; ++i) headers.push_back(static_cast<DISPATCHER_HEADER*>(objects[i]));
  return WaitFor(std::move(headers), type, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  auto& kernel = Kernel();
  if (Me()->irql > APC_LEVEL) {
    kernel.world.GetVerifier().Report(Violation::Irql, "KeDelayExecutionThread at IRQL " + std::to_string(Me()->irql));
  }
  kernel.world.Block("KeDelayExecutionThread", DeadlineOf(interval));
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  Kernel().world.Burn(sim::Microseconds(microseconds), "KeStallExecutionProcessor");
}

namespace {
sim::nt::ObjectType gEventType{"Event"};
POBJECT_TYPE gEventTypePointer = &gEventType;
}  // namespace
POBJECT_TYPE* ExEventObjectType = &gEventTypePointer;
