#include "sim/instrument/DeviceClock.h"

#include <cmath>

namespace sim::instrument {

DeviceClock::DeviceClock(uint32_t rateHz, double ppm, double jitterFrames, uint64_t seed)
    : framesPerMicroframe_(static_cast<long double>(rateHz) * (1.0L + ppm * 1e-6L) / 8000.0L),
      jitterFrames_(jitterFrames < 0 ? 0 : (jitterFrames > 0.49 ? 0.49 : jitterFrames)),
      seed_(seed) {}

// A pure function of the microframe so that the clock can be read in any order and replays
// exactly from the seed.
double DeviceClock::Jitter(uint64_t microframe) const {
  uint64_t z = seed_ ^ (microframe * 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  const double unit = static_cast<double>(z >> 11) * 0x1.0p-53;  // [0, 1)
  return (unit * 2.0 - 1.0) * jitterFrames_;
}

uint64_t DeviceClock::FramesBefore(uint64_t microframe) const {
  if (microframe == 0) return 0;
  const long double phase = static_cast<long double>(microframe) * framesPerMicroframe_ + Jitter(microframe);
  return phase <= 0 ? 0 : static_cast<uint64_t>(std::floor(phase));
}

}  // namespace sim::instrument
