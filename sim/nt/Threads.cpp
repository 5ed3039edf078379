// System threads and thread objects. A thread object is an object-manager object whose header
// is signalled when the thread ends; the running thread holds one reference on it until then.
#include <string>

#include "sim/nt/KernelState.h"
#include "sim/nt/Object.h"
#include "sim/nt/Process.h"

using sim::Violation;
using sim::nt::Kernel;
using sim::nt::Me;

namespace {

sim::nt::ObjectType gThreadType{"Thread"};
sim::nt::ObjectType gProcessType{"Process"};
POBJECT_TYPE gThreadTypePointer = &gThreadType;
POBJECT_TYPE gProcessTypePointer = &gProcessType;
constexpr int kDefaultSystemThreadPriority = 8;

PKTHREAD NewThreadObject(sim::SimThread* thread) {
  auto& kernel = Kernel();
  auto* object = static_cast<PKTHREAD>(sim::nt::Objects().Create(&gThreadType, sizeof(KTHREAD_IMPL)));
  sim::nt::InitializeDispatcherHeader(&object->Header, sim::nt::kThread, 0);
  object->thread = thread;
  object->exitStatus = STATUS_PENDING;
  thread->kernelObject = object;
  kernel.threadObjects[thread] = object;
  // The thread's own reference, dropped when it ends.
  thread->exitHooks.push_back([thread, object] {
    auto& k = Kernel();
    if (thread->irql != PASSIVE_LEVEL) {
      k.world.GetVerifier().Report(Violation::Irql, "thread '" + thread->Name() + "' ended at IRQL " +
                                                        std::to_string(thread->irql));
    }
    if (!thread->heldLocks.empty()) {
      k.world.GetVerifier().Report(Violation::LockMisuse, "thread '" + thread->Name() + "' ended holding " +
                                                              thread->heldLocks.front().lockClass);
    }
    if (object->exitStatus == STATUS_PENDING) object->exitStatus = STATUS_SUCCESS;
    object->thread = nullptr;
    k.threadObjects.erase(thread);
    thread->kernelObject = nullptr;
    sim::nt::SignalObject(&object->Header, 1);
    sim::nt::Objects().Dereference(object);
  });
  return object;
}

struct ThreadExit {
  NTSTATUS status;
};

}  // namespace

POBJECT_TYPE* PsThreadType = &gThreadTypePointer;
POBJECT_TYPE* PsProcessType = &gProcessTypePointer;

sim::SimThread* sim::nt::SimThreadOf(PKTHREAD thread) { return thread == nullptr ? nullptr : thread->thread; }

PKTHREAD sim::nt::ThreadObjectOf(sim::SimThread* thread) {
  if (thread == nullptr) return nullptr;
  if (thread->kernelObject != nullptr) return static_cast<PKTHREAD>(thread->kernelObject);
  return NewThreadObject(thread);
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES attributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID startContext) {
  auto& kernel = Kernel();
  if (Me()->irql != PASSIVE_LEVEL) {
    kernel.world.GetVerifier().Report(Violation::Irql, "PsCreateSystemThread above PASSIVE_LEVEL");
  }
  if (kernel.world.GetVerifier().ShouldFailAllocation()) return STATUS_INSUFFICIENT_RESOURCES;
  static_cast<void>(processHandle);
  const std::string name = "system thread " + std::to_string(kernel.world.Threads().size());
  // Held until its object and the caller's handle exist: run at once, it could end and free its
  // object before the handle takes its reference.
  sim::SimThread* thread = kernel.world.CreateThread(name, kDefaultSystemThreadPriority, [startRoutine, startContext] {
    try {
      startRoutine(startContext);
    } catch (const ThreadExit& exit) {
      auto* object = static_cast<PKTHREAD>(Me()->kernelObject);
      if (object != nullptr) object->exitStatus = exit.status;
    }
    sim::nt::EndOfExtendedStateSaves(nullptr, "a system thread ended");
  }, false);
  // The thread stops counting as running before its object is signalled: the signal (and the
  // dereference after it) are switch points, where a waiter may run on, and its driver may unload.
  kernel.systemThreads.insert(thread);
  thread->exitHooks.push_back([thread] { Kernel().systemThreads.erase(thread); });
  PKTHREAD object = NewThreadObject(thread);
  // As for every handle: without OBJ_KERNEL_HANDLE it goes into the handle table of the process the
  // caller runs in, where that process's own threads can use or close it.
  const bool kernelHandle = attributes != nullptr && (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
  sim::nt::Process* current = kernel.world.Get<sim::nt::ProcessTable>().Current();
  sim::nt::Process* table = (kernelHandle || current == nullptr || current->IsSystem()) ? nullptr : current;
  *threadHandle = sim::nt::Objects().InsertHandle(table, object, desiredAccess ? desiredAccess : THREAD_ALL_ACCESS);
  if (clientId != nullptr) {
    clientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4));
    clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->Id() * 4));
  }
  kernel.world.StartThread(thread);
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  if (Me()->process != nullptr) {
    Kernel().world.GetVerifier().Report(Violation::Usage, "PsTerminateSystemThread on a user thread");
  }
  throw ThreadExit{exitStatus};
}

PKTHREAD KeGetCurrentThread() { return sim::nt::ThreadObjectOf(Me()); }
PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }
HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Me()->Id() * 4)); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  sim::SimThread* target = sim::nt::SimThreadOf(thread);
  if (target == nullptr) return 0;
  const KPRIORITY old = target->Priority();
  Kernel().world.SetPriority(target, priority);
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  sim::SimThread* target = sim::nt::SimThreadOf(thread);
  return target == nullptr ? 0 : target->Priority();
}

// Interlocked operations: each is a switch point, where a preempting world may let another
// processor run first.
namespace {
template <class T, class F>
T Interlocked(T volatile* target, F op) {
  sim::CurrentWorld().SwitchPoint();
  T old = *target;
  *target = op(old);
  return old;
}
}  // namespace

LONG InterlockedIncrement(LONG volatile* a) { return Interlocked(a, [](LONG v) { return v + 1; }) + 1; }
LONG InterlockedDecrement(LONG volatile* a) { return Interlocked(a, [](LONG v) { return v - 1; }) - 1; }
LONG InterlockedExchange(LONG volatile* t, LONG value) { return Interlocked(t, [value](LONG) { return value; }); }
LONG InterlockedExchangeAdd(LONG volatile* a, LONG value) {
  return Interlocked(a, [value](LONG v) { return v + value; });
}
LONG InterlockedCompareExchange(LONG volatile* d, LONG exchange, LONG comparand) {
  return Interlocked(d, [=](LONG v) { return v == comparand ? exchange : v; });
}
LONG InterlockedOr(LONG volatile* d, LONG value) { return Interlocked(d, [value](LONG v) { return v | value; }); }
LONG InterlockedAnd(LONG volatile* d, LONG value) { return Interlocked(d, [value](LONG v) { return v & value; }); }
LONG64 InterlockedIncrement64(LONG64 volatile* a) { return Interlocked(a, [](LONG64 v) { return v + 1; }) + 1; }
LONG64 InterlockedDecrement64(LONG64 volatile* a) { return Interlocked(a, [](LONG64 v) { return v - 1; }) - 1; }
LONG64 InterlockedExchange64(LONG64 volatile* t, LONG64 value) {
  return Interlocked(t, [value](LONG64) { return value; });
}
LONG64 InterlockedExchangeAdd64(LONG64 volatile* a, LONG64 value) {
  return Interlocked(a, [value](LONG64 v) { return v + value; });
}
LONG64 InterlockedCompareExchange64(LONG64 volatile* d, LONG64 exchange, LONG64 comparand) {
  return Interlocked(d, [=](LONG64 v) { return v == comparand ? exchange : v; });
}
PVOID InterlockedExchangePointer(PVOID volatile* t, PVOID value) {
  return Interlocked(t, [value](PVOID) { return value; });
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* d, PVOID exchange, PVOID comparand) {
  return Interlocked(d, [=](PVOID v) { return v == comparand ? exchange : v; });
}
void KeMemoryBarrier() {}
