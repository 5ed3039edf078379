#pragma once
// An open capture pin of an input subdevice: its receiver collects what arrives on the port's
// cable while the pin runs, and the port reads it out whenever the stream notifies it.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/midi/MidiInReceiver.h"

namespace orlanx {

class MidiMiniport;
struct MidiInPortEntry;

class MidiInStream final : public IMiniportMidiStream, public MidiInputSink, public CUnknown {
 public:
  static constexpr ULONG kPoolTag = 'wNcP';  // "PcNw"

  DECLARE_STD_UNKNOWN();
  MidiInStream(PUNKNOWN outerUnknown, MidiMiniport* miniport, MidiInPortEntry* entry);
  ~MidiInStream() override;

  // Takes one of the port's four stream places and a receiver; false when neither is to be had.
  bool Open();

  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
  STDMETHODIMP_(NTSTATUS) Read(PVOID bufferAddress, ULONG bufferLength, PULONG bytesRead) override;
  STDMETHODIMP_(NTSTATUS) Write(PVOID bufferAddress, ULONG bytesToWrite, PULONG bytesWritten) override;

  // From the IN completion, with the IN channel's lock held: the port reads what arrived.
  void NotifyInput() override;

 private:
  KSSTATE state_ = KSSTATE_STOP;
  MidiMiniport* miniport_;
  MidiInPortEntry* entry_;
  MidiInReceiver* receiver_ = nullptr;
};

}  // namespace orlanx
