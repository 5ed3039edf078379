#include "Sys/sysw10/core/WorkerThread.h"

namespace orlanx {

WorkerThread::WorkerThread() {
  KeInitializeEvent(&stopEvent_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&event1_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&event2_, SynchronizationEvent, FALSE);
  events_[0] = &stopEvent_;
  events_[1] = &event1_;
  events_[2] = &event2_;
}

void WorkerThread::ThreadEntry(PVOID context) {
  static_cast<WorkerThread*>(context)->Body();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void WorkerThread::Body() {
  PAGED_CODE();
  KeSetPriorityThread(KeGetCurrentThread(), kPriority);
  for (;;) {
    const NTSTATUS which =
        KeWaitForMultipleObjects(3, events_, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (which == STATUS_WAIT_0) {
      if (OnStopEvent() == 0) return;
    } else if (which == STATUS_WAIT_1) {
      OnEvent1();
    } else if (which == STATUS_WAIT_2) {
      OnEvent2();
    }
  }
}

bool WorkerThread::Start() {
  PAGED_CODE();
  if (running_ != 0) return false;
  // Nothing left over from before: a stop signalled while no thread ran would end the new thread
  // at once, and a request meant for the old one may no longer apply.
  KeClearEvent(&stopEvent_);
  KeClearEvent(&event1_);
  KeClearEvent(&event2_);
  // A kernel handle: a settings request restarts the MIDI worker in the requesting program's
  // process, whose own threads could otherwise close or replace the handle before it is referenced.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ThreadEntry, this);
  if (!NT_SUCCESS(status)) return false;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // The thread runs but cannot be waited for: ask it to end and let it go.
    KeSetEvent(&stopEvent_, IO_NO_INCREMENT, FALSE);
    return false;
  }
  thread_ = static_cast<PKTHREAD>(object);
  running_ = 1;
  return true;
}

void WorkerThread::Stop() {
  PAGED_CODE();
  KeSetEvent(&stopEvent_, IO_NO_INCREMENT, FALSE);
  if (running_ != 0) {
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
  }
  running_ = 0;
}

}  // namespace orlanx
