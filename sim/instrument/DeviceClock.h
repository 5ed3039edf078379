#pragma once
// The instrument's 48000 Hz sample clock as seen from the bus: how many frames the converters
// have produced by the start of each 125 us microframe. The clock runs `ppm` fast or slow against
// the bus and its phase wobbles by up to `jitterFrames`; the wobble never accumulates, so the
// frames per microframe (5, 6 or 7) average to the device's true rate.
#include <cstdint>

namespace sim::instrument {

class DeviceClock {
 public:
  DeviceClock(uint32_t rateHz, double ppm, double jitterFrames, uint64_t seed);

  // Frames produced before microframe `microframe` starts.
  uint64_t FramesBefore(uint64_t microframe) const;
  // Frames the converters produce during one microframe.
  uint32_t FramesIn(uint64_t microframe) const {
    return static_cast<uint32_t>(FramesBefore(microframe + 1) - FramesBefore(microframe));
  }
  // The device's true rate in frames per second.
  double RateHz() const { return framesPerMicroframe_ * 8000.0; }

 private:
  double Jitter(uint64_t microframe) const;

  long double framesPerMicroframe_;
  double jitterFrames_;
  uint64_t seed_;
};

}  // namespace sim::instrument
