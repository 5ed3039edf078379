#pragma once
// The OUT half of the MIDI transport: the four output ports write their streams' bytes through
// their parsers into one shared packet ring, and the channel sends the ring to the MIDI OUT
// endpoint with at most one bulk request in flight, batching up to one maximum packet per request.
#include "Sys/sysw10/midi/MidiChannel.h"
#include "Sys/sysw10/midi/MidiOutParser.h"
#include "Sys/sysw10/midi/MidiPacketRing.h"

namespace orlanx {

// Whether queued packets may leave: `Resuming` keeps them queued until the device is back in D0.
enum class MidiOutState : LONG { Running = 0, Resuming = 1, Stopped = 2 };

struct MidiOutPortEntry {
  LONG openCount;  // open streams of the port, changed under the channel lock
  ULONG cable;
};

class MidiOutChannel final : public MidiChannel {
 public:
  static constexpr LONG kMaxStreamsPerPort = 4;

  // Binds the pipe, fills the port entries, empties the ring and sets `Running`.
  void Initialize(PipeObject* pipe, UsbDevice* device);
  MidiOutPortEntry* PortEntry(ULONG port) { return port < kMidiOutputPorts ? &ports_[port] : nullptr; }

  // A stream opens on the port: fails when the port already has its four streams. A successful
  // open holds a timer-resolution reference until the close.
  bool OpenStream(MidiOutPortEntry* entry);
  void CloseStream(MidiOutPortEntry* entry);

  // Runs the stream's parser over the bytes while the ring has room and queues the packets;
  // returns how many bytes were taken (the rest is for the caller to offer again).
  ULONG Write(MidiOutParser* parser, const UCHAR* bytes, ULONG count);

  void SetState(MidiOutState state);
  // The system is working again: output restarts at the next device power-up.
  void MarkResuming();
  MidiOutState State() const { return state_; }
  // Back to `Running`; what stayed queued is sent.
  void Restart();
  // The worker's recovery after an error: cancel, reset the pipe, drop what was queued.
  void Recover();

  bool AnyPortOpen() const;
  ULONG QueuedPackets() const { return ring_.Used(); }

 private:
  // Where the SysEx message that the device receives on a cable stands.
  enum class WireSysEx : UCHAR { Closed, Open, Broken };

  // With the lock held: sends what is queued unless the channel is in error.
  void Submit(ChannelLock& lock);
  // With the lock held, as a packet leaves the ring for a request: false for a part of a SysEx
  // message whose start the device did not get, or which lost a part on the way.
  bool Admit(const MidiOutPacket& queued);
  // With the lock held: packets of these cables were thrown away (the ring emptied, or a request
  // failed or was cancelled), so a SysEx message open on one of them has lost a part.
  void Lose(ULONG cables);
  // Empties the ring: nothing queued is sent.
  void DiscardQueued();
  ULONG PacketsPerRequest() const;
  void OnCompletion(BulkTransferSlot* slot) override;

  MidiPacketRing ring_;
  MidiOutState state_ = MidiOutState::Stopped;
  WireSysEx wire_[16] = {};
  ULONG inFlightCables_ = 0;  // the cables of the packets in the pending request
  MidiOutPortEntry ports_[kMidiOutputPorts] = {};
};

}  // namespace orlanx
