#include "sim/instrument/CaptureSource.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/instrument/InstrumentDescriptors.h"

namespace sim::instrument {

CaptureSource::CaptureSource(const InstrumentOptions& options) : options_(options) {
  if (options_.capture == CaptureKind::SoundFile) file_ = ReadSoundFile(options_.soundFile);
  if (options_.capture != CaptureKind::Loopback) return;
  if (options_.loopbackDelayFrames > kMaxLoopbackDelayFrames) {
    throw std::invalid_argument("loopback delay of " + std::to_string(options_.loopbackDelayFrames) +
                                " frames is longer than " + std::to_string(kMaxLoopbackDelayFrames));
  }
  for (const LoopbackRoute& route : options_.loopbackRoutes) {
    if (route.playbackChannel >= kDacChannels || route.captureChannel >= kCaptureChannels) {
      throw std::invalid_argument("loopback route " + std::to_string(route.playbackChannel + 1) + " -> " +
                                  std::to_string(route.captureChannel + 1) + " names a channel the instrument lacks");
    }
  }
  history_.resize(kHistoryFrames);
}

void CaptureSource::FillLoopback(uint64_t frame, float* row) const {
  if (frame < options_.loopbackDelayFrames) return;
  const uint64_t source = frame - options_.loopbackDelayFrames;
  const Played& slot = history_[source % kHistoryFrames];
  if (slot.frame != source) return;  // the DAC was not playing then: silence
  for (const LoopbackRoute& route : options_.loopbackRoutes) row[route.captureChannel] += slot.samples[route.playbackChannel];
}

float CaptureSource::Tone(const InstrumentOptions& options, uint32_t channel, uint64_t frame) {
  const double hz = options.toneBaseHz * (channel + 1);
  // Reduce the phase in whole cycles first so long runs keep their precision.
  const uint64_t periodFrames = kStreamRateHz;  // every tone repeats within one second
  const double t = static_cast<double>(frame % periodFrames) / kStreamRateHz;
  return options.toneAmplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * t));
}

void CaptureSource::OnPlayed(uint64_t firstFrame, const std::vector<DacFrame>& played) {
  if (history_.empty()) return;
  for (size_t i = 0; i < played.size(); ++i) {
    Played& slot = history_[(firstFrame + i) % kHistoryFrames];
    slot.frame = firstFrame + i;
    slot.samples = played[i];
  }
}

void CaptureSource::Fill(uint64_t firstFrame, uint32_t frames, float* out) const {
  std::memset(out, 0, sizeof(float) * kCaptureChannels * frames);
  for (uint32_t i = 0; i < frames; ++i) {
    const uint64_t frame = firstFrame + i;
    float* row = out + static_cast<size_t>(i) * kCaptureChannels;
    switch (options_.capture) {
      case CaptureKind::Silence:
        break;
      case CaptureKind::TestTones:
        for (uint32_t c = 0; c < kCaptureChannels; ++c) row[c] = Tone(options_, c, frame);
        break;
      case CaptureKind::Loopback:
        FillLoopback(frame, row);
        break;
      case CaptureKind::SoundFile: {
        const uint64_t length = file_.Frames();
        if (length == 0) break;
        const float* src = &file_.samples[(frame % length) * file_.channels];
        for (uint32_t c = 0; c < file_.channels && c < kCaptureChannels; ++c) row[c] = src[c];
        break;
      }
    }
  }
}

}  // namespace sim::instrument
