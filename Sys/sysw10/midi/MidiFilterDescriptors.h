#pragma once
// The filters the MIDI miniports describe to the port: one streaming pin (render or capture) with
// its bridge pin, or both pairs. No nodes, no automation tables, no categories.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

// Pin 0 takes the client's bytes, pin 1 is the cable leaving the filter.
extern const PCFILTER_DESCRIPTOR kMidiOutputFilter;
// Pin 1 is the cable entering the filter, pin 0 hands its bytes to the client.
extern const PCFILTER_DESCRIPTOR kMidiInputFilter;
// Pins 0 and 1 as the output filter, pins 2 and 3 as the input filter.
extern const PCFILTER_DESCRIPTOR kMidiBothFilter;

}  // namespace orlanx
