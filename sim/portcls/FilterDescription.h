#pragma once
// Human-readable descriptions of what a subdevice offers: its streaming pins and their formats.
#include <string>

#include "sim/portcls/PcDescriptors.h"

namespace sim::portcls {

// "render  PCM 1-2 ch 16-16 bit 48000-48000 Hz", one per streaming pin range, joined by "; ".
std::string DescribeStreamingPins(const PCFILTER_DESCRIPTOR& filter);

}  // namespace sim::portcls
