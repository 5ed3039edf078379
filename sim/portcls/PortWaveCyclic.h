#pragma once
// The WaveCyclic port: binds a WaveCyclic miniport, offers its filter as a subdevice, opens pins
// through the miniport's streams and turns the miniport's Notify into service of those pins.
#include "sim/portcls/PortBinding.h"
#include "sim/portcls/Subdevice.h"
#include "sim/portcls/WaveCyclicInterfaces.h"

namespace sim::portcls {

class CPortWaveCyclic : public IPortWaveCyclic, public IUnregisterSubdevice, public ISubdevice, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(CPortWaveCyclic);

  // IPort
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                               PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) override;
  STDMETHODIMP_(NTSTATUS) GetDeviceProperty(int, ULONG, PVOID, PULONG) override;
  STDMETHODIMP_(NTSTATUS) NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) override;
  // IPortWaveCyclic
  STDMETHODIMP_(void) Notify(PSERVICEGROUP serviceGroup) override;
  STDMETHODIMP_(NTSTATUS) NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                             int) override;
  STDMETHODIMP_(NTSTATUS) NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown,
                                              PRESOURCELIST resourceList, ULONG maximumLength,
                                              BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses, int dmaWidth,
                                              int dmaSpeed) override;
  // IUnregisterSubdevice
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override;
  // ISubdevice
  SubdeviceKind Kind() override { return SubdeviceKind::Wave; }
  const PCFILTER_DESCRIPTOR* Descriptor() override { return binding_.Descriptor(); }
  NTSTATUS DataIntersection(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format) override;
  NTSTATUS OpenWavePin(ULONG pinId, const KSDATAFORMAT* format, WavePin** pin) override;
  NTSTATUS OpenMidiPin(ULONG, const KSDATAFORMAT*, MidiPin**) override { return STATUS_INVALID_DEVICE_REQUEST; }
  NTSTATUS CreateWavePin(ULONG pinId, const KSDATAFORMAT* format, WavePin** pin) override;
  NTSTATUS CreateMidiPin(ULONG, const KSDATAFORMAT*, MidiPin**) override { return STATUS_INVALID_DEVICE_REQUEST; }
  void OnRegistered() override { binding_.Hold(); }
  void ReleaseChildren() override;

 private:
  NTSTATUS NewPin(ULONG pinId, const KSDATAFORMAT* format, bool withoutFilter, WavePin** pin);

  PortBinding binding_;
  PMINIPORTWAVECYCLIC miniport_ = nullptr;  // the binding's miniport through its WaveCyclic interface
};

}  // namespace sim::portcls
