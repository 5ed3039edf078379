// Work items: each queued item runs its routine on a worker thread of the system process, at
// PASSIVE_LEVEL, holding a reference on its device object meanwhile, as the documented I/O
// manager routines do. A worker thread per item stands in for the system's worker pool.
#include <string>

#include "sim/nt/IoInternal.h"
#include "sim/nt/KernelState.h"

struct IO_WORKITEM {
  PDEVICE_OBJECT device;
  bool queued;  // from IoQueueWorkItem until the routine starts
};

namespace {

// The system's worker threads run in the real-time band: critical items above delayed ones.
constexpr KPRIORITY kDelayedWorkerPriority = 12;
constexpr KPRIORITY kCriticalWorkerPriority = 13;
constexpr ULONG kWorkItemTag = 'kWoI';

void ReportUsage(const std::string& message) {
  sim::CurrentWorld().GetVerifier().Report(sim::Violation::Usage, message);
}

}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  if (DeviceObject == nullptr) {
    ReportUsage("IoAllocateWorkItem without a device object");
    return nullptr;
  }
  // From non-paged pool, as on Windows: an item its driver never frees is a leak at its unload.
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag));
  if (item == nullptr) return nullptr;
  *item = IO_WORKITEM{DeviceObject, false};
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem == nullptr) return;
  if (IoWorkItem->queued) {
    ReportUsage("IoFreeWorkItem of an item still queued");
    return;  // leaked rather than freed under its routine
  }
  ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  if (sim::nt::Me()->irql > DISPATCH_LEVEL) ReportUsage("IoQueueWorkItem above DISPATCH_LEVEL");
  if (IoWorkItem->queued) {
    ReportUsage("IoQueueWorkItem of an item already queued");
    return;
  }
  IoWorkItem->queued = true;
  PDEVICE_OBJECT device = IoWorkItem->device;
  ObReferenceObject(device);
  auto& kernel = sim::nt::Kernel();
  const KPRIORITY priority = QueueType == DelayedWorkQueue ? kDelayedWorkerPriority : kCriticalWorkerPriority;
  sim::SimThread* thread = kernel.world.CreateThread(
      "work item " + std::to_string(kernel.world.Threads().size()), priority,
      [IoWorkItem, WorkerRoutine, Context, device] {
        IoWorkItem->queued = false;
        // The routine may free the item: it is not touched after the call.
        WorkerRoutine(device, Context);
        ObDereferenceObject(device);
      },
      false);
  kernel.systemThreads.insert(thread);
  thread->exitHooks.push_back([thread] { sim::nt::Kernel().systemThreads.erase(thread); });
  kernel.world.StartThread(thread);
}
