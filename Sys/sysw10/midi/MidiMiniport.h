#pragma once
// The miniport behind each MIDI subdevice: it describes the subdevice's filter, keeps the port,
// its service group and the adapter's interface, and opens the streams that carry bytes to and
// from the MIDI transport.
#include "Sys/sysw10/core/AdapterPower.h"
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class MidiSubdevice;

class MidiMiniport final : public IMiniportMidi, public CUnknown {
 public:
  static constexpr ULONG kPoolTag = 'rCcP';  // "PcCr"

  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(MidiMiniport);
  ~MidiMiniport() override;

  // IMiniport
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                                ULONG outputBufferLength, PVOID resultantFormat,
                                                PULONG resultantFormatLength) override;
  // IMiniportMidi
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTMIDI port,
                               PSERVICEGROUP* serviceGroup) override;
  STDMETHODIMP_(void) Service() override {}
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                    ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                                    PSERVICEGROUP* serviceGroup) override;

  void Attach(MidiSubdevice* subdevice) { subdevice_ = subdevice; }
  MidiSubdevice* Subdevice() const { return subdevice_; }
  PPORTMIDI Port() const { return port_; }
  PSERVICEGROUP ServiceGroup() const { return serviceGroup_; }

 private:
  NTSTATUS NewCaptureStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown, PSERVICEGROUP* serviceGroup);
  NTSTATUS NewRenderStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown);
  void ReleaseInterfaces();

  PPORTMIDI port_ = nullptr;
  PSERVICEGROUP serviceGroup_ = nullptr;
  IAdapterPower* adapter_ = nullptr;  // keeps the device's teardown waiting for the miniport
  MidiSubdevice* subdevice_ = nullptr;
};

}  // namespace orlanx
