// PcNewPort: the port classes this framework offers.
#include "sim/portcls/MidiInterfaces.h"
#include "sim/portcls/PortMidi.h"
#include "sim/portcls/PortWaveCyclic.h"
#include "sim/portcls/WaveCyclicInterfaces.h"

namespace {

template <class Port, class Interface>
NTSTATUS CreatePort(PPORT* outPort, ULONG tag) {
  auto* port = new (NonPagedPoolNx, tag) Port(nullptr);
  if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *outPort = static_cast<Interface*>(port);
  port->AddRef();
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
  *outPort = nullptr;
  if (IsEqualGUID(classId, CLSID_PortWaveCyclic)) {
    return CreatePort<sim::portcls::CPortWaveCyclic, IPortWaveCyclic>(outPort, 'WtoP');
  }
  if (IsEqualGUID(classId, CLSID_PortMidi)) return CreatePort<sim::portcls::CPortMidi, IPortMidi>(outPort, 'MtoP');
  // WaveRT, WavePci, topology and DirectMusic ports exist on Windows; this system uses none.
  return STATUS_INVALID_PARAMETER;
}
