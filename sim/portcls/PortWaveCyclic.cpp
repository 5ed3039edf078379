#include "sim/portcls/PortWaveCyclic.h"

#include "sim/portcls/AdapterState.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/KsObjects.h"
#include "sim/portcls/DmaChannel.h"
#include "sim/portcls/WavePin.h"

namespace sim::portcls {

STDMETHODIMP CPortWaveCyclic::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IPort) || IsEqualGUID(interfaceId, IID_IPortWaveCyclic)) {
    *object = static_cast<IPortWaveCyclic*>(this);
  } else if (IsEqualGUID(interfaceId, IID_IUnregisterSubdevice)) {
    *object = static_cast<IUnregisterSubdevice*>(this);
  } else if (IsEqualGUID(interfaceId, IID_ISubdeviceSim)) {
    *object = static_cast<ISubdevice*>(this);
  } else {
    return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
  }
  AddRef();
  return STATUS_SUCCESS;
}

// The miniport is initialised with this port, then described; a port binds one miniport once.
STDMETHODIMP_(NTSTATUS) CPortWaveCyclic::Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport,
                                              PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) {
  if (binding_.Bound()) return STATUS_INVALID_DEVICE_REQUEST;
  if (unknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
  PMINIPORTWAVECYCLIC miniport = nullptr;
  NTSTATUS status = unknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&miniport));
  if (!NT_SUCCESS(status)) return status;
  status = miniport->Init(unknownAdapter, resourceList, this);
  if (NT_SUCCESS(status)) status = binding_.Bind(deviceObject, miniport);
  if (NT_SUCCESS(status)) {
    miniport_ = miniport;  // held by the binding once registered
  }
  miniport->Release();
  return status;
}

STDMETHODIMP_(NTSTATUS) CPortWaveCyclic::GetDeviceProperty(int, ULONG, PVOID, PULONG) {
  sim::NotImplemented("IPort::GetDeviceProperty");
}

STDMETHODIMP_(NTSTATUS) CPortWaveCyclic::NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) {
  sim::NotImplemented("IPort::NewRegistryKey");
}

STDMETHODIMP_(void) CPortWaveCyclic::Notify(PSERVICEGROUP serviceGroup) {
  if (serviceGroup != nullptr) serviceGroup->RequestService();
}

STDMETHODIMP_(NTSTATUS) CPortWaveCyclic::NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG,
                                                            BOOLEAN, int) {
  sim::NotImplemented("IPortWaveCyclic::NewSlaveDmaChannel");
}

STDMETHODIMP_(NTSTATUS) CPortWaveCyclic::NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown,
                                                             PRESOURCELIST, ULONG maximumLength, BOOLEAN, BOOLEAN,
                                                             int, int) {
  *dmaChannel = nullptr;
  auto* channel = new (NonPagedPoolNx, 'cDcP') CDmaChannel(outerUnknown, maximumLength);
  if (channel == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *dmaChannel = static_cast<IDmaChannel*>(channel);
  channel->AddRef();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CPortWaveCyclic::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) {
  return AudioDevices::Of(sim::CurrentWorld()).Unregister(deviceObject, unknown);
}

NTSTATUS CPortWaveCyclic::DataIntersection(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format) {
  return binding_.Intersect(pinId, clientRange, format);
}

void CPortWaveCyclic::ReleaseChildren() {
  miniport_ = nullptr;
  binding_.Unbind();
}

NTSTATUS CPortWaveCyclic::OpenWavePin(ULONG pinId, const KSDATAFORMAT* format, WavePin** pin) {
  *pin = nullptr;
  if (AdapterStateOf(binding_.Device()) != nullptr) return OpenWavePinFile(binding_.Device(), this, pinId, format, pin);
  return NewPin(pinId, format, true, pin);
}

NTSTATUS CPortWaveCyclic::CreateWavePin(ULONG pinId, const KSDATAFORMAT* format, WavePin** pin) {
  return NewPin(pinId, format, false, pin);
}

// The instance is counted before the miniport sees the open and uncounted when its stream closes,
// so a pin the descriptors allow once cannot be open twice, even while the first one closes.
NTSTATUS CPortWaveCyclic::NewPin(ULONG pinId, const KSDATAFORMAT* format, bool withoutFilter, WavePin** pin) {
  *pin = nullptr;
  if (miniport_ == nullptr) return STATUS_DEVICE_REMOVED;
  bool capture = false;
  NTSTATUS status = binding_.CheckOpen(pinId, format, &capture);
  if (!NT_SUCCESS(status)) return status;
  status = binding_.ClaimInstance(pinId, withoutFilter);
  if (!NT_SUCCESS(status)) return status;
  auto* created = new (NonPagedPoolNx, 'nPcP') WavePin(nullptr);
  if (created == nullptr) {
    binding_.ReleaseInstance(pinId);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  created->AddRef();
  status = created->Open(miniport_, static_cast<IPortWaveCyclic*>(this), pinId, capture, format);
  if (!NT_SUCCESS(status)) {
    created->Release();
    binding_.ReleaseInstance(pinId);
    return status;
  }
  // The pin holds this port until its stream has closed, so the hooks never outlive it.
  created->SetPortHooks({[this, pinId](const KSDATAFORMAT& next) {
                           bool captureNext = false;
                           return binding_.CheckOpen(pinId, &next, &captureNext);
                         },
                         [this, pinId] { binding_.ReleaseInstance(pinId); }});
  *pin = created;
  return STATUS_SUCCESS;
}

}  // namespace sim::portcls
