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

void AdapterContext::OpenAdapterHandle() {
  AddReference();
  InterlockedIncrement(&adapterHandles);
}

// The teardown and a close may run at once: each writes its own count first and then reads the
// other's, so at least one of them sees both and the extension forgets the context at least once.
bool AdapterContext::CloseAdapterHandle() {
  return InterlockedDecrement(&adapterHandles) == 0 && InterlockedCompareExchange(&tornDown, 0, 0) != 0;
}

bool AdapterContext::MarkTornDown() {
  InterlockedExchange(&tornDown, 1);
  return InterlockedCompareExchange(&adapterHandles, 0, 0) == 0;
}

LONG AdapterContext::Release() {
  const LONG count = InterlockedDecrement(&referenceCount);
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
    device.engine.Tick(elapsed100ns);
  }
  heartbeat.Rearm();
}

}  // namespace orlanx
