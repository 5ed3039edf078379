#include "Sys/sysw10/core/AdapterContext.h"

namespace orlanx {
namespace {
constexpr ULONG kContextTag = 'tCxV';
}  // namespace

AdapterContext::AdapterContext() {
  KeInitializeEvent(&requestEvent, SynchronizationEvent, TRUE);
  device.context = this;
}

AdapterContext::~AdapterContext() = default;

AdapterContext* AdapterContext::Create() {
  PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AdapterContext), kContextTag);
  if (memory == nullptr) return nullptr;
  RtlZeroMemory(memory, sizeof(AdapterContext));
  return new (memory) AdapterContext();
}

LONG AdapterContext::AddReference() { return InterlockedIncrement(&referenceCount); }

LONG AdapterContext::Release() {
  // An open of the control device reads the context from the device's extension and takes its
  // reference under this lock: the drop to zero and the extension forgetting the context are one
  // step against it, so no open revives a count that reached zero or finds a freed context.
  PKSPIN_LOCK lock = control.ContextLock();
  KIRQL old = PASSIVE_LEVEL;
  if (lock != nullptr) KeAcquireSpinLock(lock, &old);
  const LONG count = InterlockedDecrement(&referenceCount);
  if (count == 0) control.ForgetContext();
  if (lock != nullptr) KeReleaseSpinLock(lock, old);
  if (count > 0) return count;
  control.Delete();
  this->~AdapterContext();
  ExFreePoolWithTag(this, kContextTag);
  return count;
}

bool AdapterContext::IsBusy() const {
  return device.IsHighSpeed() && (device.midi.AnyPortOpen() || device.engine.IsRunning());
}

void AdapterContext::OnHeartbeat(ULONG elapsed100ns) {
  if (device.IsHighSpeed() && device.State() == DeviceState::Started) {
    device.midi.OutputErrorTick();
    device.midi.InputErrorTick();
    device.midi.WorkerRetryTick();
    device.engine.Tick(elapsed100ns);
  }
  heartbeat.Rearm();
}

}  // namespace orlanx
