#pragma once
// An ORLAN-X that also notes, in virtual time, when each MIDI packet reached its OUT endpoint:
// what latency measurements and the MIDI command read. The model itself is left as it is; the
// stamps are taken around it.
#include <vector>

#include "sim/core/World.h"
#include "sim/instrument/Instrument.h"

namespace sim::instrument {

struct MidiArrival {
  VTime time;
  UsbMidiPacket packet;
};

class TimedMidiInstrument : public Instrument {
 public:
  using Instrument::Instrument;

  usb::Handshake BulkOut(uint8_t endpoint, const uint8_t* src, uint32_t bytes) override {
    const size_t before = Midi().ReceivedPackets().size();
    const usb::Handshake handshake = Instrument::BulkOut(endpoint, src, bytes);
    const auto& packets = Midi().ReceivedPackets();
    const VTime now = CurrentWorld().Now();
    for (size_t i = before; i < packets.size(); ++i) arrivals_.push_back(MidiArrival{now, packets[i]});
    return handshake;
  }

  const std::vector<MidiArrival>& Arrivals() const { return arrivals_; }

 private:
  std::vector<MidiArrival> arrivals_;
};

}  // namespace sim::instrument
