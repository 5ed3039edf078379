#pragma once
// An open render pin of an output subdevice: the port hands it the client's bytes, and it feeds
// them through its own parser into the transport's OUT channel on its port's cable.
//
// Up to four streams share one port, and so one cable: their packets go out in the order they
// were written, each stream's messages whole, as applications on one MIDI wire merged by a thru
// box would. A SysEx message of one stream that another stream's message interrupts loses its
// rest: the other message ends it on the cable, and the OUT channel sends no later part of it,
// which on a wire would only play as stray data after the other status byte. Merging SysEx
// messages across streams is the applications' business, not the port's.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/midi/MidiOutParser.h"

namespace orlanx {

class MidiMiniport;
class MidiOutChannel;
struct MidiOutPortEntry;

class MidiOutStream final : public IMiniportMidiStream, public CUnknown {
 public:
  static constexpr ULONG kPoolTag = 'wNcP';  // "PcNw"

  DECLARE_STD_UNKNOWN();
  MidiOutStream(PUNKNOWN outerUnknown, MidiMiniport* miniport, MidiOutPortEntry* entry);
  ~MidiOutStream() override;

  // Takes one of the port's four stream places on the transport; false when none is free.
  bool Open();

  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
  STDMETHODIMP_(NTSTATUS) Read(PVOID bufferAddress, ULONG bufferLength, PULONG bytesRead) override;
  STDMETHODIMP_(NTSTATUS) Write(PVOID bufferAddress, ULONG bytesToWrite, PULONG bytesWritten) override;

 private:
  KSSTATE state_ = KSSTATE_STOP;
  MidiMiniport* miniport_;
  MidiOutPortEntry* entry_;
  MidiOutChannel* channel_ = nullptr;  // set once the stream is open on the transport
  MidiOutParser parser_;
  ULONG cable_ = 0;
};

}  // namespace orlanx
