#include "sim/portcls/PortMidi.h"

#include "sim/portcls/AdapterState.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/KsObjects.h"
#include "sim/portcls/MidiPin.h"

namespace sim::portcls {

CPortMidi::~CPortMidi() { ReleaseChildren(); }

STDMETHODIMP CPortMidi::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IPort) || IsEqualGUID(interfaceId, IID_IPortMidi)) {
    *object = static_cast<IPortMidi*>(this);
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

STDMETHODIMP_(NTSTATUS) CPortMidi::Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport,
                                        PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) {
  if (binding_.Bound()) return STATUS_INVALID_DEVICE_REQUEST;
  if (unknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
  PMINIPORTMIDI miniport = nullptr;
  NTSTATUS status = unknownMiniport->QueryInterface(IID_IMiniportMidi, reinterpret_cast<PVOID*>(&miniport));
  if (!NT_SUCCESS(status)) return status;
  // The group the miniport hands back here is the one it will notify for the port's render
  // streams; the port keeps it as if it had been registered.
  PSERVICEGROUP group = nullptr;
  status = miniport->Init(unknownAdapter, resourceList, this, &group);
  if (NT_SUCCESS(status)) status = binding_.Bind(deviceObject, miniport);
  if (NT_SUCCESS(status)) {
    miniport_ = miniport;
    if (group != nullptr && registeredGroup_ == nullptr) RegisterServiceGroup(group);
  }
  if (group != nullptr) group->Release();
  miniport->Release();
  return status;
}

STDMETHODIMP_(NTSTATUS) CPortMidi::GetDeviceProperty(int, ULONG, PVOID, PULONG) {
  sim::NotImplemented("IPort::GetDeviceProperty");
}

STDMETHODIMP_(NTSTATUS) CPortMidi::NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) {
  sim::NotImplemented("IPort::NewRegistryKey");
}

STDMETHODIMP_(void) CPortMidi::Notify(PSERVICEGROUP serviceGroup) {
  if (serviceGroup != nullptr) {
    serviceGroup->RequestService();
  } else if (registeredGroup_ != nullptr) {
    registeredGroup_->RequestService();
  }
}

STDMETHODIMP_(void) CPortMidi::RegisterServiceGroup(PSERVICEGROUP serviceGroup) {
  if (serviceGroup == registeredGroup_) return;
  if (serviceGroup != nullptr) serviceGroup->AddRef();
  if (registeredGroup_ != nullptr) registeredGroup_->Release();
  registeredGroup_ = serviceGroup;
}

STDMETHODIMP_(NTSTATUS) CPortMidi::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) {
  return AudioDevices::Of(sim::CurrentWorld()).Unregister(deviceObject, unknown);
}

NTSTATUS CPortMidi::DataIntersection(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format) {
  return binding_.Intersect(pinId, clientRange, format);
}

NTSTATUS CPortMidi::OpenMidiPin(ULONG pinId, const KSDATAFORMAT* format, MidiPin** pin) {
  *pin = nullptr;
  if (AdapterStateOf(binding_.Device()) != nullptr) return OpenMidiPinFile(binding_.Device(), this, pinId, format, pin);
  return CreateMidiPin(pinId, format, pin);
}

NTSTATUS CPortMidi::CreateMidiPin(ULONG pinId, const KSDATAFORMAT* format, MidiPin** pin) {
  *pin = nullptr;
  if (miniport_ == nullptr) return STATUS_DEVICE_REMOVED;
  bool capture = false;
  NTSTATUS status = binding_.CheckOpen(pinId, format, &capture);
  if (!NT_SUCCESS(status)) return status;
  auto* created = new (NonPagedPoolNx, 'nPcP') MidiPin(nullptr);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  created->AddRef();
  status = created->Open(miniport_, static_cast<IPortMidi*>(this), registeredGroup_, pinId, capture,
                         format);
  if (!NT_SUCCESS(status)) {
    created->Release();
    return status;
  }
  *pin = created;
  return STATUS_SUCCESS;
}

void CPortMidi::ReleaseChildren() {
  miniport_ = nullptr;
  RegisterServiceGroup(nullptr);
  binding_.Unbind();
}

}  // namespace sim::portcls
