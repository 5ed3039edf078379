#include "Sys/sysw10/midi/MidiInStream.h"

#include "Sys/sysw10/midi/MidiMiniport.h"
#include "Sys/sysw10/midi/MidiSubdevice.h"
#include "Sys/sysw10/midi/MidiTransport.h"

namespace orlanx {
namespace {
MidiInChannel& InputOf(MidiMiniport* miniport) { return miniport->Subdevice()->Transport()->Input(); }
}  // namespace

MidiInStream::MidiInStream(PUNKNOWN outerUnknown, MidiMiniport* miniport, MidiInPortEntry* entry)
    : CUnknown(outerUnknown), miniport_(miniport), entry_(entry) {
  miniport_->AddRef();
}

MidiInStream::~MidiInStream() {
  if (receiver_ != nullptr) InputOf(miniport_).CloseStream(entry_, receiver_);
  miniport_->Release();
}

STDMETHODIMP MidiInStream::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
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

bool MidiInStream::Open() {
  receiver_ = InputOf(miniport_).OpenStream(entry_, this);
  return receiver_ != nullptr;
}

STDMETHODIMP_(NTSTATUS) MidiInStream::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) MidiInStream::SetState(KSSTATE state) {
  if (state == state_) return STATUS_SUCCESS;
  state_ = state;
  // Collecting starts at RUN and ends at STOP; a pause keeps it going, and what is queued stays
  // readable after the stop.
  if (state == KSSTATE_RUN) MidiInChannel::SetRunning(receiver_, true);
  if (state == KSSTATE_STOP) MidiInChannel::SetRunning(receiver_, false);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiInStream::Read(PVOID bufferAddress, ULONG bufferLength, PULONG bytesRead) {
  *bytesRead = InputOf(miniport_).Read(receiver_, static_cast<PUCHAR>(bufferAddress), bufferLength);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiInStream::Write(PVOID, ULONG, PULONG bytesWritten) {
  *bytesWritten = 0;
  return STATUS_UNSUCCESSFUL;
}

void MidiInStream::NotifyInput() { miniport_->Port()->Notify(miniport_->ServiceGroup()); }

}  // namespace orlanx
