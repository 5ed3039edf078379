#pragma once
// The IN half of the MIDI transport: one bulk IN request always pending on the MIDI IN endpoint;
// each completed transfer is split into event packets, and the MIDI bytes of each packet go to
// every running stream of the input port its cable maps to.
#include "Sys/sysw10/midi/MidiChannel.h"
#include "Sys/sysw10/midi/MidiInReceiver.h"

namespace orlanx {

struct MidiInPortEntry {
  MidiInReceiver* head;     // the port's open streams, in the order they opened
  LONG openCount;  // changed under the channel lock
  ULONG portIndex;
  bool inSysEx;  // the port's last message began or continued a SysEx message that has not ended
};

class MidiInChannel final : public MidiChannel {
 public:
  static constexpr LONG kMaxStreamsPerPort = 4;

  // Binds the pipe and fills the port entries (no receivers).
  void Initialize(PipeObject* pipe, UsbDevice* device);
  MidiInPortEntry* PortEntry(ULONG port) { return port < kMidiInputPorts ? &ports_[port] : nullptr; }

  // Submits the IN request unless one is pending or the channel is in error.
  void Kick();

  // A stream opens on the port: a receiver of its own, or null when the port already has its
  // four streams or no memory is left. The open holds a timer-resolution reference.
  MidiInReceiver* OpenStream(MidiInPortEntry* entry, MidiInputSink* owner);
  // Unlinks and frees the receiver; one that is not on the port's list changes nothing.
  void CloseStream(MidiInPortEntry* entry, MidiInReceiver* receiver);
  ULONG Read(MidiInReceiver* receiver, PUCHAR buffer, ULONG count);
  static void SetRunning(MidiInReceiver* receiver, bool running) { receiver->SetRunning(running); }

  // The worker's recovery after an error: cancel, reset the pipe, submit again.
  void Recover();

  bool AnyPortOpen() const;

 private:
  void Submit(ChannelLock& lock);
  // Bytes an IN request asks for: one packet of the endpoint, bounded by the transfer buffer.
  ULONG RequestBytes() const;
  void OnCompletion(BulkTransferSlot* slot) override;
  // One packet of a completed transfer, with the lock held.
  void Deliver(MidiPacket packet);

  MidiInPortEntry ports_[kMidiInputPorts] = {};
};

}  // namespace orlanx
