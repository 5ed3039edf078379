#pragma once
// Faults of a plugged instrument named the way a command line names them, one per spec:
// KIND@TIME[+DURATION][xCOUNT], times a number with a unit of s, ms or us ("2.5s", "300ms").
//
//   empty-in@T[+D]   IN packets carry nothing from T for D (default 1 ms)
//   short-in@T[+D]   IN packets carry two frames (fewer than half a packet) from T for D
//   xact-in@T[+D]    every transaction on the capture endpoint fails on the wire from T for D
//   xact-out@T[+D]   the same on the playback endpoint
//   fail-in@T[xN]    the first N (default 1) capture transfers that start at or after T fail whole
//   fail-out@T[xN]   the same on the playback endpoint
//   unplug@T[+W]     the cable comes out at T; the hub reports it W later (default: at once)
#include <string>

#include "sim/usb/DeviceFaults.h"

namespace sim::instrument {

// Adds the fault `spec` names to `faults`; throws std::invalid_argument naming what is wrong.
void AddFault(const std::string& spec, usb::DeviceFaults& faults);

// "300ms" and the like in virtual time; throws std::invalid_argument.
VTime ParseDuration(const std::string& text);

}  // namespace sim::instrument
