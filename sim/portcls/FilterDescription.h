#pragma once
// Reading what a subdevice offers from its filter descriptor: its pins, the pin a client
// connects to, and human-readable descriptions of the streaming pins and their formats.
#include <string>

#include "sim/portcls/PcDescriptors.h"

namespace sim::portcls {

// Pin `pinId` of the filter; the miniport's pin descriptors lie PinSize bytes apart.
inline const PCPIN_DESCRIPTOR& PinAt(const PCFILTER_DESCRIPTOR& filter, ULONG pinId) {
  return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Pins) +
                                                    pinId * filter.PinSize);
}

// A pin that has instances (a streaming pin); a bridge pin has none.
inline bool IsStreamingPin(const KSPIN_DESCRIPTOR& pin) {
  return pin.Communication == KSPIN_COMMUNICATION_SINK || pin.Communication == KSPIN_COMMUNICATION_BOTH;
}

// The first sink pin with data flowing that way: what a client opens.
bool FindSinkPin(const PCFILTER_DESCRIPTOR& filter, KSPIN_DATAFLOW flow, ULONG* pinId);

// "render  PCM 1-2 ch 16-16 bit 48000-48000 Hz", one per streaming pin range, joined by "; ".
std::string DescribeStreamingPins(const PCFILTER_DESCRIPTOR& filter);

}  // namespace sim::portcls
