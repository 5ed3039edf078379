#pragma once
// The MIDI port: binds a MIDI miniport, offers its filter as a subdevice, opens byte-stream pins
// through the miniport's streams and services them when the miniport notifies.
#include "sim/portcls/MidiInterfaces.h"
#include "sim/portcls/PortBinding.h"
#include "sim/portcls/Subdevice.h"

namespace sim::portcls {

class CPortMidi : public IPortMidi, public IUnregisterSubdevice, public ISubdevice, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(CPortMidi);
  ~CPortMidi() override;

  // IPort
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                               PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) override;
  STDMETHODIMP_(NTSTATUS) GetDeviceProperty(int, ULONG, PVOID, PULONG) override;
  STDMETHODIMP_(NTSTATUS) NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) override;
  // IPortMidi
  STDMETHODIMP_(void) Notify(PSERVICEGROUP serviceGroup) override;
  STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP serviceGroup) override;
  // IUnregisterSubdevice
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override;
  // ISubdevice
  SubdeviceKind Kind() override { return SubdeviceKind::Midi; }
  const PCFILTER_DESCRIPTOR* Descriptor() override { return binding_.Descriptor(); }
  NTSTATUS DataIntersection(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format) override;
  NTSTATUS OpenWavePin(ULONG, const KSDATAFORMAT*, WavePin**) override { return STATUS_INVALID_DEVICE_REQUEST; }
  NTSTATUS OpenMidiPin(ULONG pinId, const KSDATAFORMAT* format, MidiPin** pin) override;
  NTSTATUS CreateWavePin(ULONG, const KSDATAFORMAT*, WavePin**) override { return STATUS_INVALID_DEVICE_REQUEST; }
  NTSTATUS CreateMidiPin(ULONG pinId, const KSDATAFORMAT* format, MidiPin** pin) override;
  void OnRegistered() override { binding_.Hold(); }
  void ReleaseChildren() override;

 private:
  PortBinding binding_;
  PMINIPORTMIDI miniport_ = nullptr;
  PSERVICEGROUP registeredGroup_ = nullptr;
};

}  // namespace sim::portcls
