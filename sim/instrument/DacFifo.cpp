#include "sim/instrument/DacFifo.h"

#include <cstring>

namespace sim::instrument {

DacFifo::DacFifo(uint32_t startFrames, uint32_t capacityFrames)
    : startFrames_(startFrames), capacityFrames_(capacityFrames < 1 ? 1 : capacityFrames) {}

void DacFifo::Push(const uint8_t* bytes, uint32_t length) {
  constexpr uint32_t kFrameBytes = kDacChannels * sizeof(float);
  if (length % kFrameBytes != 0) ++counters_.malformedPackets;
  const uint32_t frames = length / kFrameBytes;
  bool lost = false;
  for (uint32_t i = 0; i < frames; ++i) {
    ++counters_.framesIn;
    if (fifo_.size() >= capacityFrames_) {
      ++counters_.overrunFrames;
      lost = true;
      continue;
    }
    DacFrame frame;
    std::memcpy(frame.data(), bytes + i * kFrameBytes, kFrameBytes);
    fifo_.push_back(frame);
  }
  if (lost) ++counters_.overrunEvents;
}

void DacFifo::Reset() {
  fifo_.clear();
  started_ = false;
  inUnderrun_ = false;
}

void DacFifo::Play(uint32_t frames, std::vector<DacFrame>& played, uint32_t waitFrames) {
  played.assign(waitFrames < frames ? waitFrames : frames, DacFrame{});
  if (played.size() == frames) return;
  if (!started_ && fifo_.size() >= startFrames_ && !fifo_.empty()) started_ = true;
  for (uint32_t i = static_cast<uint32_t>(played.size()); i < frames; ++i) {
    if (started_ && !fifo_.empty()) {
      played.push_back(fifo_.front());
      fifo_.pop_front();
      ++counters_.framesPlayed;
      inUnderrun_ = false;
      continue;
    }
    played.push_back(DacFrame{});
    if (!started_) continue;
    ++counters_.underrunFrames;
    if (!inUnderrun_) ++counters_.underrunEvents;
    inUnderrun_ = true;
  }
}

}  // namespace sim::instrument
