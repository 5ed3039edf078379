#include "sim/instrument/MidiFunction.h"

namespace sim::instrument {

MidiFunction::MidiFunction(bool echo) : echo_(echo) {
  for (uint8_t cable = 0; cable < 16; ++cable) encoders_.emplace_back(cable);
}

void MidiFunction::ReceiveOut(const uint8_t* bytes, uint32_t length) {
  if (length % 4 != 0) ++partialPackets_;
  for (uint32_t at = 0; at + 4 <= length; at += 4) {
    const UsbMidiPacket packet{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
    receivedPackets_.push_back(packet);
    if (!checker_.Check(packet)) ++malformedPackets_;
    std::vector<uint8_t> midi;
    const uint8_t cable = DecodeUsbMidiPacket(packet, midi);
    received_[cable].insert(received_[cable].end(), midi.begin(), midi.end());
    if (echo_) inQueue_.push_back(packet);
  }
}

std::vector<uint8_t> MidiFunction::TakeIn(uint32_t maxBytes) {
  std::vector<uint8_t> out;
  while (!inQueue_.empty() && out.size() + 4 <= maxBytes) {
    const UsbMidiPacket& p = inQueue_.front();
    out.insert(out.end(), p.begin(), p.end());
    inQueue_.pop_front();
  }
  return out;
}

void MidiFunction::Inject(uint8_t cable, const std::vector<uint8_t>& bytes) {
  std::vector<UsbMidiPacket> packets;
  encoders_[cable & 0x0F].Put(bytes, packets);
  InjectPackets(packets);
}

void MidiFunction::InjectPackets(const std::vector<UsbMidiPacket>& packets) {
  inQueue_.insert(inQueue_.end(), packets.begin(), packets.end());
}

}  // namespace sim::instrument
