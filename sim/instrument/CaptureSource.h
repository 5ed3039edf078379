#pragma once
// What the instrument's 32 capture channels hear. Frames are numbered on the device clock, the
// same numbering the DAC plays on, so loopback is an exact delay.
#include <cstdint>
#include <vector>

#include "sim/instrument/DacFifo.h"
#include "sim/instrument/InstrumentOptions.h"
#include "sim/instrument/SoundFile.h"

namespace sim::instrument {

// The longest loopback delay the source remembers enough played frames for.
constexpr uint32_t kMaxLoopbackDelayFrames = 8192;

class CaptureSource {
 public:
  // Throws std::invalid_argument for a loopback the instrument cannot be built with (a route to
  // a channel it does not have, a delay beyond kMaxLoopbackDelayFrames), and what ReadSoundFile
  // throws for a sound file it cannot read.
  explicit CaptureSource(const InstrumentOptions& options);

  // The DAC played `played` starting at device frame `firstFrame`.
  void OnPlayed(uint64_t firstFrame, const std::vector<DacFrame>& played);
  // Writes `frames` frames of 32 interleaved channels starting at device frame `firstFrame`.
  void Fill(uint64_t firstFrame, uint32_t frames, float* out) const;

  // The sample a test tone channel carries at a device frame (tests compare against it).
  static float Tone(const InstrumentOptions& options, uint32_t channel, uint64_t frame);

 private:
  void FillLoopback(uint64_t frame, float* row) const;

  // Twice the longest delay: a packet's frames and the DAC's catch-up always fit beside it.
  static constexpr uint32_t kHistoryFrames = 2 * kMaxLoopbackDelayFrames;
  struct Played {
    uint64_t frame = UINT64_MAX;
    DacFrame samples{};
  };

  InstrumentOptions options_;
  SoundData file_;
  std::vector<Played> history_;
};

}  // namespace sim::instrument
