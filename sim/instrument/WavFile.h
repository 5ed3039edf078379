#pragma once
// Reads a RIFF/WAVE file into float samples: PCM of 16, 24 or 32 bits and IEEE float of 32 bits.
#include <cstdint>
#include <string>
#include <vector>

namespace sim::instrument {

struct WavData {
  uint32_t channels = 0;
  uint32_t rateHz = 0;
  std::vector<float> samples;  // interleaved, full scale +-1.0
  uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// Throws std::runtime_error with the reason when the file cannot be used.
WavData ReadWavFile(const std::string& path);
WavData ParseWav(const std::vector<uint8_t>& bytes);

}  // namespace sim::instrument
