#pragma once
// Latency samples in virtual time summed up as median, 99th percentile and maximum: one way of
// reading them for the benchmarks and the command line alike, so that the same label means the
// same figure in both.
#include <cstddef>
#include <vector>

#include "sim/core/VirtualTime.h"

namespace sim::clients {

struct LatencySummary {
  VTime p50 = 0, p99 = 0, max = 0;
  size_t count = 0;
};

// All zero for no samples. A percentile is the sample nearest its rank.
LatencySummary Summarise(std::vector<VTime> samples);

}  // namespace sim::clients
