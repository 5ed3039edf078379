#include "Sys/sysw10/midi/MidiSubdevice.h"

#include "Sys/sysw10/midi/MidiMiniport.h"

namespace orlanx {

NTSTATUS MidiSubdevice::CreateMiniport(MidiMiniport** miniport) {
  *miniport = new (NonPagedPoolNx, MidiMiniport::kPoolTag) MidiMiniport(nullptr);
  if (*miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  (*miniport)->NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

void MidiSubdevice::Attach(MidiMiniport* miniport) {
  miniport_ = miniport;
  miniport->Attach(this);
}

void MidiSubdevice::Configure(MidiTransport* transport, PCWSTR name, MidiOutPortEntry* output,
                              MidiInPortEntry* input) {
  transport_ = transport;
  name_ = name;
  output_ = output;
  input_ = input;
}

NTSTATUS MidiSubdevice::Register(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  PAGED_CODE();
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, CLSID_PortMidi);
  if (!NT_SUCCESS(status)) return status;
  MidiMiniport* miniport = nullptr;
  status = CreateMiniport(&miniport);
  if (NT_SUCCESS(status)) {
    Attach(miniport);
    status = port->Init(deviceObject, irp, static_cast<IMiniportMidi*>(miniport), adapter, nullptr);
  }
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, name_, port);
  miniport_ = nullptr;
  if (miniport != nullptr) miniport->Release();
  port->Release();
  return status;
}

}  // namespace orlanx
