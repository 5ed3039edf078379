#include "Sys/sysw10/core/AdapterPower.h"

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/Driver.h"

namespace orlanx {
namespace {
constexpr ULONG kPowerTag = 'wPxV';
}  // namespace

NTSTATUS AdapterPower::Create(PDEVICE_OBJECT deviceObject, AdapterContext* context) {
  auto* power = new (NonPagedPoolNx, kPowerTag) AdapterPower(nullptr);
  if (power == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  power->NonDelegatingAddRef();
  IAdapterPower* primary = nullptr;
  NTSTATUS status = power->NonDelegatingQueryInterface(IID_IAdapterPower, reinterpret_cast<PVOID*>(&primary));
  if (NT_SUCCESS(status)) status = primary->Init(nullptr, deviceObject);
  if (NT_SUCCESS(status)) {
    PcRegisterAdapterPowerManagement(static_cast<IAdapterPower*>(power), deviceObject);
  }
  context->powerInterface = primary;
  power->NonDelegatingRelease();
  return STATUS_SUCCESS;
}

AdapterPower::~AdapterPower() {
  if (context_ != nullptr) TearDownAdapter(adapter_, context_);
}

STDMETHODIMP AdapterPower::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IAdapterPower)) {
    *object = static_cast<IAdapterPower*>(this);
  } else if (IsEqualGUID(interfaceId, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return STATUS_SUCCESS;
}

STDMETHODIMP AdapterPower::Init(PRESOURCELIST, PDEVICE_OBJECT deviceObject) {
  adapter_ = deviceObject;
  context_ = AdapterExtensionOf(deviceObject)->context;
  devicePowerState_ = PowerDeviceD0;
  return STATUS_SUCCESS;
}

STDMETHODIMP AdapterPower::QueryPowerChangeState(POWER_STATE newStateQuery) {
  const DEVICE_POWER_STATE state = newStateQuery.DeviceState;
  return (state >= PowerDeviceD0 && state <= PowerDeviceD3) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP AdapterPower::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
  capabilities->SurpriseRemovalOK = TRUE;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) AdapterPower::PowerChangeState(POWER_STATE newState) {
  const DEVICE_POWER_STATE state = newState.DeviceState;
  if (state == devicePowerState_ || context_ == nullptr) return;
  if (state == PowerDeviceD0) {
    PowerUp();
  } else if (state >= PowerDeviceD1 && state <= PowerDeviceD3) {
    PowerDown(state);
  }
}

void AdapterPower::PowerUp() {
  PAGED_CODE();
  devicePowerState_ = PowerDeviceD0;
  UsbDevice& device = context_->device;
  // Pulled while asleep: the surprise removal follows. A query that could not be made for want of
  // memory says nothing about the cable, and the device resumes.
  if (device.QueryPort() == UsbDevice::PortState::NotConnected) return;
  if (device.IsHighSpeed()) {
    KeWaitForSingleObject(&device.midiEvent, Executive, KernelMode, FALSE, nullptr);
    device.midi.Resume();
    KeSetEvent(&device.midiEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(device.engine.CommandEvent(), Executive, KernelMode, FALSE, nullptr);
    const ULONG resumed = device.engine.Resume();
    KeSetEvent(device.engine.CommandEvent(), IO_NO_INCREMENT, FALSE);
    if (resumed == 0) {
      KeWaitForSingleObject(device.engine.CommandEvent(), Executive, KernelMode, FALSE, nullptr);
      device.engine.Suspend();
      KeSetEvent(device.engine.CommandEvent(), IO_NO_INCREMENT, FALSE);
    }
  }
  if (device.State() == DeviceState::SystemResumed || device.State() == DeviceState::PoweredDown) {
    device.SetState(DeviceState::Started);
  }
  context_->heartbeat.Start();
}

void AdapterPower::PowerDown(DEVICE_POWER_STATE newState) {
  PAGED_CODE();
  devicePowerState_ = newState;
  UsbDevice& device = context_->device;
  context_->heartbeat.Stop();
  gConfigStore.SaveSettings();
  if (device.State() == DeviceState::Started || device.State() == DeviceState::SystemResumed) {
    device.SetState(DeviceState::PoweredDown);
  }
  if (device.IsHighSpeed()) {
    KeWaitForSingleObject(device.engine.CommandEvent(), Executive, KernelMode, FALSE, nullptr);
    device.engine.Suspend();
    KeSetEvent(device.engine.CommandEvent(), IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&device.midiEvent, Executive, KernelMode, FALSE, nullptr);
    device.midi.Halt();
    KeSetEvent(&device.midiEvent, IO_NO_INCREMENT, FALSE);
  }
}

}  // namespace orlanx
