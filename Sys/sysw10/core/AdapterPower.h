#pragma once
// The adapter's power object: the framework announces device power changes through it, and its
// destruction (when the framework lets go of it) tears the device down.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class AdapterContext;

// {C1E0F5A2-6B3D-4E57-8A19-2F4C7D90B3E6}: the interface the miniports query the adapter for.
ORLANX_DEFINE_GUID(IID_IAdapterPower, 0xC1E0F5A2, 0x6B3D, 0x4E57, 0x8A, 0x19, 0x2F, 0x4C, 0x7D, 0x90, 0xB3, 0xE6);

DECLARE_INTERFACE_(IAdapterPower, IUnknown) {
  STDMETHOD(Init)(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject) PURE;
};

class AdapterPower : public IAdapterPower, public IAdapterPowerManagement, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(AdapterPower);
  ~AdapterPower() override;

  // Creates the object for a started adapter device, registers it with the framework and stores
  // its primary interface in the context. Fails only when the object cannot be allocated.
  static NTSTATUS Create(PDEVICE_OBJECT deviceObject, AdapterContext* context);

  STDMETHODIMP Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) override;
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
  STDMETHODIMP QueryPowerChangeState(POWER_STATE newStateQuery) override;
  STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

  DEVICE_POWER_STATE DevicePowerState() const { return devicePowerState_; }

 private:
  void PowerUp();
  void PowerDown(DEVICE_POWER_STATE newState);

  PDEVICE_OBJECT adapter_ = nullptr;
  AdapterContext* context_ = nullptr;
  DEVICE_POWER_STATE devicePowerState_ = PowerDeviceUnspecified;
};

}  // namespace orlanx
