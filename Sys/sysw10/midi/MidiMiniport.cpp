#include "Sys/sysw10/midi/MidiMiniport.h"

#include "Sys/sysw10/midi/MidiFilterDescriptors.h"
#include "Sys/sysw10/midi/MidiInStream.h"
#include "Sys/sysw10/midi/MidiOutStream.h"
#include "Sys/sysw10/midi/MidiSubdevice.h"

namespace orlanx {

MidiMiniport::~MidiMiniport() { ReleaseInterfaces(); }

void MidiMiniport::ReleaseInterfaces() {
  if (serviceGroup_ != nullptr) serviceGroup_->Release();
  serviceGroup_ = nullptr;
  if (port_ != nullptr) port_->Release();
  port_ = nullptr;
  // Last: the adapter's interface may be what keeps the device from being torn down.
  if (adapter_ != nullptr) adapter_->Release();
  adapter_ = nullptr;
}

STDMETHODIMP MidiMiniport::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IUnknown)) {
    *object = static_cast<IUnknown*>(static_cast<IMiniportMidi*>(this));
  } else if (IsEqualGUID(interfaceId, IID_IMiniport) || IsEqualGUID(interfaceId, IID_IMiniportMidi)) {
    *object = static_cast<IMiniportMidi*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
  const bool output = subdevice_ != nullptr && subdevice_->OutputEntry() != nullptr;
  const bool input = subdevice_ != nullptr && subdevice_->InputEntry() != nullptr;
  const PCFILTER_DESCRIPTOR* filter = nullptr;
  if (output && input) {
    filter = &kMidiBothFilter;
  } else if (output) {
    filter = &kMidiOutputFilter;
  } else if (input) {
    filter = &kMidiInputFilter;
  }
  *outFilterDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(filter);
  return filter != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) MidiMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
  return STATUS_NOT_IMPLEMENTED;  // the framework's own intersection serves MIDI ranges
}

STDMETHODIMP_(NTSTATUS) MidiMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTMIDI port,
                                           PSERVICEGROUP* serviceGroup) {
  PAGED_CODE();
  *serviceGroup = nullptr;
  port->AddRef();
  port_ = port;
  NTSTATUS status = PcNewServiceGroup(&serviceGroup_, nullptr);
  if (!NT_SUCCESS(status)) {
    if (serviceGroup_ == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    ReleaseInterfaces();
    return status;
  }
  *serviceGroup = serviceGroup_;
  serviceGroup_->AddRef();
  port_->RegisterServiceGroup(serviceGroup_);
  status = unknownAdapter != nullptr
               ? unknownAdapter->QueryInterface(IID_IAdapterPower, reinterpret_cast<PVOID*>(&adapter_))
               : STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    (*serviceGroup)->Release();
    *serviceGroup = nullptr;
    ReleaseInterfaces();
  }
  return status;
}

STDMETHODIMP_(NTSTATUS) MidiMiniport::NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE,
                                                ULONG, BOOLEAN capture, PKSDATAFORMAT,
                                                PSERVICEGROUP* serviceGroup) {
  PAGED_CODE();
  *stream = nullptr;
  *serviceGroup = nullptr;
  if (subdevice_ == nullptr) return STATUS_INVALID_PARAMETER;
  return capture ? NewCaptureStream(stream, outerUnknown, serviceGroup) : NewRenderStream(stream, outerUnknown);
}

NTSTATUS MidiMiniport::NewCaptureStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown,
                                        PSERVICEGROUP* serviceGroup) {
  PAGED_CODE();
  MidiInPortEntry* entry = subdevice_->InputEntry();
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (NonPagedPoolNx, MidiInStream::kPoolTag) MidiInStream(outerUnknown, this, entry);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  created->NonDelegatingAddRef();
  const NTSTATUS status = created->Open() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    *stream = created;
    created->AddRef();
    *serviceGroup = serviceGroup_;
    serviceGroup_->AddRef();
  }
  // The creation reference goes last: a stream that could not open is destroyed here.
  created->NonDelegatingRelease();
  return status;
}

NTSTATUS MidiMiniport::NewRenderStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown) {
  PAGED_CODE();
  MidiOutPortEntry* entry = subdevice_->OutputEntry();
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (NonPagedPoolNx, MidiOutStream::kPoolTag) MidiOutStream(outerUnknown, this, entry);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  created->NonDelegatingAddRef();
  const NTSTATUS status = created->Open() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    *stream = created;
    created->AddRef();
  }
  created->NonDelegatingRelease();
  return status;
}

}  // namespace orlanx
