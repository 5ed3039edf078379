#include "sim/instrument/DinOutputs.h"

#include <algorithm>

#include "sim/instrument/UsbMidiCodec.h"

namespace sim::instrument {

// A FIFO smaller than one packet could never pass anything on: it holds at least one.
DinOutputs::DinOutputs(uint32_t fifoBytesPerCable) : fifoPackets_(std::max(1u, fifoBytesPerCable / kPacketBytes)) {}

void DinOutputs::Take(const uint8_t* bytes, uint32_t length) {
  for (uint32_t at = 0; at + kPacketBytes <= length; at += kPacketBytes) {
    endpoint_.push_back({static_cast<uint8_t>(bytes[at] >> 4), MidiBytesForCodeIndex(bytes[at])});
  }
  MoveFromEndpoint();
}

void DinOutputs::MoveFromEndpoint() {
  while (!endpoint_.empty()) {
    const Queued packet = endpoint_.front();
    Cable& cable = cables_[packet.cable];
    if (cable.fifo.size() >= fifoPackets_) return;  // the head waits, and everything behind it
    const VTime start = std::max(now_, cable.lineFreeAt);
    cable.lineFreeAt = start + static_cast<VTime>(packet.midiBytes) * kByteTime;
    cable.fifo.push_back({packet.midiBytes, cable.lineFreeAt});
    endpoint_.pop_front();
  }
}

void DinOutputs::AdvanceTo(VTime now) {
  if (now < now_) return;
  // Event by event: each packet that leaves a wire frees room the endpoint buffer may move into,
  // and a packet moved onto an idle wire starts at that moment, not at `now`.
  for (;;) {
    MoveFromEndpoint();
    VTime next = kVTimeNever;
    for (const Cable& cable : cables_) {
      if (!cable.fifo.empty()) next = std::min(next, cable.fifo.front().doneAt);
    }
    if (next > now) break;
    now_ = std::max(now_, next);
    for (Cable& cable : cables_) {
      while (!cable.fifo.empty() && cable.fifo.front().doneAt <= now_) {
        cable.bytesSent += cable.fifo.front().midiBytes;
        cable.fifo.pop_front();
      }
    }
  }
  now_ = now;
}

VTime DinOutputs::NextChangeAt() const {
  if (endpoint_.empty()) return now_;
  const Cable& blocking = cables_[endpoint_.front().cable];
  return blocking.fifo.empty() ? now_ : blocking.fifo.front().doneAt;
}

}  // namespace sim::instrument
