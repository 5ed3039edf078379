#pragma once
// The instrument's MIDI outputs as a real device paces them: an OUT transaction lands in the
// endpoint buffer, its packets move in order into the FIFO of their cable's output, and each
// output sends its MIDI bytes on a 31250 baud wire, ten bits (320 us) a byte. While a packet
// waits for room in its cable's FIFO, the endpoint buffer stays occupied, so the endpoint NAKs
// and every other cable waits too, as on firmware with one endpoint buffer. Everything runs on
// the virtual time it is given; nothing here reads a clock.
#include <cstdint>
#include <deque>

#include "sim/core/VirtualTime.h"

namespace sim::instrument {

class DinOutputs {
 public:
  static constexpr VTime kByteTime = 3200;  // 10 bits at 31250 baud, in 100 ns units
  static constexpr uint32_t kPacketBytes = 4;

  // `fifoBytesPerCable` counts event packets (four bytes each) waiting for or on the wire.
  explicit DinOutputs(uint32_t fifoBytesPerCable);

  // Plays the outputs forward to `now`; an earlier time changes nothing.
  void AdvanceTo(VTime now);
  // The endpoint buffer is free: an OUT transaction would be taken (ACK) rather than NAKed.
  bool CanTake() const { return endpoint_.empty(); }
  // Takes a transaction's whole packets into the endpoint buffer (a trailing partial one is not
  // a packet) and moves what fits into the FIFOs at once.
  void Take(const uint8_t* bytes, uint32_t length);
  // When the endpoint buffer can next make progress: now when it is free, else when the FIFO
  // that blocks it frees a packet's room.
  VTime NextChangeAt() const;

  // MIDI bytes each output has finished sending by the time last advanced to.
  uint64_t BytesSent(uint8_t cable) const { return cables_[cable & 0x0F].bytesSent; }
  // When the output's wire falls quiet with what it holds now.
  VTime QuietAt(uint8_t cable) const { return cables_[cable & 0x0F].lineFreeAt; }

 private:
  struct Queued {
    uint8_t cable;
    uint32_t midiBytes;
  };
  struct OnWire {
    uint32_t midiBytes;
    VTime doneAt;  // its last bit has left; its room in the FIFO is free again
  };
  struct Cable {
    std::deque<OnWire> fifo;
    VTime lineFreeAt = 0;
    uint64_t bytesSent = 0;
  };

  // Moves packets from the endpoint buffer into their FIFOs, in order, while there is room.
  void MoveFromEndpoint();

  uint32_t fifoPackets_;
  VTime now_ = 0;
  std::deque<Queued> endpoint_;
  Cable cables_[16];
};

}  // namespace sim::instrument
