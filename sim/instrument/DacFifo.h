#pragma once
// The playback converter's FIFO. OUT packets push frames in; the DAC pulls frames at the device
// clock once `startFrames` have gathered. It counts what a listener would hear: frames the DAC
// wanted but did not get (underruns), frames that did not fit (overruns) and how often each began.
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim::instrument {

constexpr uint32_t kDacChannels = 6;
using DacFrame = std::array<float, kDacChannels>;

struct DacCounters {
  uint64_t framesIn = 0;
  uint64_t framesPlayed = 0;     // real frames the DAC converted
  uint64_t underrunFrames = 0;   // silence the DAC had to play after it started
  uint64_t underrunEvents = 0;   // runs of underrun frames
  uint64_t overrunFrames = 0;    // frames dropped because the FIFO was full
  uint64_t overrunEvents = 0;    // packets that lost frames that way
  uint64_t malformedPackets = 0; // packets that were not a whole number of frames
};

class DacFifo {
 public:
  DacFifo(uint32_t startFrames, uint32_t capacityFrames);

  // One OUT packet of interleaved little-endian floats, 6 channels.
  void Push(const uint8_t* bytes, uint32_t length);
  // The DAC converts `frames` frames; returns what it played (silence where it had none). The
  // first `waitFrames` of them come before the DAC is due to start: silence that takes nothing
  // from the FIFO and is no underrun.
  void Play(uint32_t frames, std::vector<DacFrame>& played, uint32_t waitFrames = 0);

  // The stream stopped (its interface left the streaming setting): what was queued is dropped and
  // the DAC waits for its start level again; the counters go on.
  void Reset();

  bool Started() const { return started_; }
  uint32_t LevelFrames() const { return static_cast<uint32_t>(fifo_.size()); }
  const DacCounters& Counters() const { return counters_; }

 private:
  uint32_t startFrames_;
  uint32_t capacityFrames_;
  std::deque<DacFrame> fifo_;
  bool started_ = false;
  bool inUnderrun_ = false;
  DacCounters counters_;
};

}  // namespace sim::instrument
