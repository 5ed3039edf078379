#include "sim/clients/Latencies.h"

#include <algorithm>

namespace sim::clients {

LatencySummary Summarise(std::vector<VTime> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double fraction) {
    return samples[static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5)];
  };
  return {at(0.5), at(0.99), samples.back(), samples.size()};
}

}  // namespace sim::clients
