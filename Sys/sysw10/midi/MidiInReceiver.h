#pragma once
// What one open input stream collects: a byte ring that the IN channel fills with whole messages
// and the stream's reads drain. The IN channel's lock guards the ring; the running flag is written
// without it.
#include "Sys/sysw10/midi/MidiInDecoder.h"

namespace orlanx {

// The open input stream a receiver belongs to: told whenever a message was written for it.
class MidiInputSink {
 public:
  virtual void NotifyInput() = 0;

 protected:
  ~MidiInputSink() = default;
};

class MidiInReceiver {
 public:
  static constexpr ULONG kRingBytes = 10240;

  // From non-paged pool, with an empty ring and not running; null when the pool has no memory.
  static MidiInReceiver* Create(MidiInputSink* owner);
  static void Destroy(MidiInReceiver* receiver);

  // Writes the message whole or not at all while running; false when it was dropped for this
  // receiver. A SysEx message that loses a part (no room, or the receiver not running) is dropped
  // up to its end, so a reader never sees one spliced together from pieces around a gap, nor the
  // tail of one without its start.
  bool Accept(const MidiInMessage& message);
  // For a receiver that joins its port's list: whether the port is inside a SysEx message, whose
  // rest it then drops.
  void JoinMidway(bool inSysEx) { droppingSysEx_ = inSysEx; }
  // Copies up to `count` bytes out of the ring; returns how many.
  ULONG Read(PUCHAR buffer, ULONG count);

  ULONG Used() const { return write_ >= read_ ? write_ - read_ : write_ + kRingBytes - read_; }
  // Bytes that can still be written: one slot always stays free, so a full ring is not empty.
  ULONG Room() const { return kRingBytes - 1 - Used(); }
  bool IsRunning() const { return running_ != 0; }
  void SetRunning(bool running) { running_ = running ? 1 : 0; }
  MidiInputSink* Owner() const { return owner_; }

  MidiInReceiver* next = nullptr;  // the next receiver of the same port

 private:
  explicit MidiInReceiver(MidiInputSink* owner) : owner_(owner) {}
  void Write(const UCHAR* bytes, ULONG count);

  ULONG write_ = 0;
  ULONG read_ = 0;
  volatile LONG running_ = 0;
  bool droppingSysEx_ = false;  // a part of the current SysEx message was not taken
  MidiInputSink* owner_;
  UCHAR ring_[kRingBytes] = {};
};

}  // namespace orlanx
