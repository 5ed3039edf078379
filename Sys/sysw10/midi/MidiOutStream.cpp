#include "Sys/sysw10/midi/MidiOutStream.h"

#include "Sys/sysw10/midi/MidiMiniport.h"
#include "Sys/sysw10/midi/MidiSubdevice.h"
#include "Sys/sysw10/midi/MidiTransport.h"

namespace orlanx {

MidiOutStream::MidiOutStream(PUNKNOWN outerUnknown, MidiMiniport* miniport, MidiOutPortEntry* entry)
    : CUnknown(outerUnknown), miniport_(miniport), entry_(entry) {
  miniport_->AddRef();
}

MidiOutStream::~MidiOutStream() {
  if (channel_ != nullptr) channel_->CloseStream(entry_);
  miniport_->Release();
}

STDMETHODIMP MidiOutStream::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IUnknown)) {
    *object = static_cast<IUnknown*>(static_cast<IMiniportMidiStream*>(this));
  } else if (IsEqualGUID(interfaceId, IID_IMiniportMidiStream)) {
    *object = static_cast<IMiniportMidiStream*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return STATUS_SUCCESS;
}

bool MidiOutStream::Open() {
  MidiOutChannel& channel = miniport_->Subdevice()->Transport()->Output();
  if (!channel.OpenStream(entry_)) return false;
  channel_ = &channel;
  cable_ = entry_->cable;
  parser_.Reset(cable_);
  return true;
}

STDMETHODIMP_(NTSTATUS) MidiOutStream::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) MidiOutStream::SetState(KSSTATE state) {
  // Output goes out in any state; whether it leaves the device is the transport's business.
  state_ = state;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiOutStream::Read(PVOID, ULONG, PULONG bytesRead) {
  *bytesRead = 0;
  return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) MidiOutStream::Write(PVOID bufferAddress, ULONG bytesToWrite, PULONG bytesWritten) {
  *bytesWritten = 0;
  if (channel_ == nullptr) return STATUS_SUCCESS;
  *bytesWritten = channel_->Write(&parser_, static_cast<const UCHAR*>(bufferAddress), bytesToWrite);
  return STATUS_SUCCESS;
}

}  // namespace orlanx
