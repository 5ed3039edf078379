#pragma once
// Sound files as float samples, through libsndfile: reads every format it knows (WAV of any sample
// format, AIFF, FLAC, Ogg Vorbis and others) and writes WAV. What the capture source plays and
// what the streaming commands record or compare go through here.
#include <cstdint>
#include <string>
#include <vector>

namespace sim::instrument {

struct SoundData {
  uint32_t channels = 0;
  uint32_t rateHz = 0;
  std::vector<float> samples;  // interleaved, full scale +-1.0
  uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// The longest file read into memory, in samples (all channels): 1 GiB of floats.
constexpr uint64_t kMaxSoundFileSamples = uint64_t{1} << 28;

// Both throw std::runtime_error naming the file and the reason when it cannot be used.
SoundData ReadSoundFile(const std::string& path);
// The same from a file's bytes in memory; `name` stands for the file in the messages.
SoundData ReadSoundBytes(const std::vector<uint8_t>& bytes, const std::string& name = "sound data");

enum class WavSampleFormat { Pcm16, Pcm24, Pcm32, Float32 };

// Writes `data` as a WAV file; integer formats clip samples beyond full scale instead of wrapping.
// Throws std::runtime_error naming the file and the reason.
void WriteWavFile(const std::string& path, const SoundData& data, WavSampleFormat format);

}  // namespace sim::instrument
