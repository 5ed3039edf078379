#include "sim/instrument/SoundFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim::instrument {
namespace {

struct CloseSoundFile {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFileHandle = std::unique_ptr<SNDFILE, CloseSoundFile>;

// A file's bytes served to libsndfile's virtual I/O: reads and seeks stay inside them.
struct MemoryFile {
  const std::vector<uint8_t>* bytes;
  sf_count_t at = 0;

  sf_count_t Size() const { return static_cast<sf_count_t>(bytes->size()); }
  static MemoryFile& Of(void* user) { return *static_cast<MemoryFile*>(user); }
};

sf_count_t MemoryLength(void* user) { return MemoryFile::Of(user).Size(); }

sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  MemoryFile& file = MemoryFile::Of(user);
  const sf_count_t base = whence == SEEK_CUR ? file.at : whence == SEEK_END ? file.Size() : 0;
  file.at = std::clamp<sf_count_t>(base + offset, 0, file.Size());
  return file.at;
}

sf_count_t MemoryRead(void* to, sf_count_t count, void* user) {
  MemoryFile& file = MemoryFile::Of(user);
  const sf_count_t n = std::clamp<sf_count_t>(count, 0, file.Size() - file.at);
  if (n > 0) std::memcpy(to, file.bytes->data() + file.at, static_cast<size_t>(n));
  file.at += n;
  return n;
}

sf_count_t MemoryWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t MemoryTell(void* user) { return MemoryFile::Of(user).at; }

[[noreturn]] void Fail(const std::string& what, const std::string& reason) {
  throw std::runtime_error(what + ": " + reason);
}

SoundData ReadOpened(SNDFILE* opened, const SF_INFO& info, const std::string& name) {
  const std::string what = "cannot read " + name;
  if (opened == nullptr) Fail(what, sf_strerror(nullptr));
  SoundFileHandle file(opened);
  if (info.channels <= 0 || info.samplerate <= 0) Fail(what, "it has no channels or no sample rate");
  const uint64_t channels = static_cast<uint64_t>(info.channels);
  const uint64_t frames = static_cast<uint64_t>(std::max<sf_count_t>(info.frames, 0));
  if (frames > kMaxSoundFileSamples / channels) {
    Fail(what, "longer than " + std::to_string(kMaxSoundFileSamples) + " samples");
  }
  SoundData data;
  data.channels = static_cast<uint32_t>(channels);
  data.rateHz = static_cast<uint32_t>(info.samplerate);
  data.samples.resize(frames * channels);
  const sf_count_t got = sf_readf_float(file.get(), data.samples.data(), static_cast<sf_count_t>(frames));
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) Fail(what, sf_strerror(file.get()));
  // The header may promise more frames than the file holds; keep what was there.
  data.samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * channels);
  return data;
}

int SubtypeOf(WavSampleFormat format) {
  switch (format) {
    case WavSampleFormat::Pcm16: return SF_FORMAT_PCM_16;
    case WavSampleFormat::Pcm24: return SF_FORMAT_PCM_24;
    case WavSampleFormat::Pcm32: return SF_FORMAT_PCM_32;
    case WavSampleFormat::Float32: return SF_FORMAT_FLOAT;
  }
  return SF_FORMAT_FLOAT;
}

}  // namespace

SoundData ReadSoundFile(const std::string& path) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  return ReadOpened(file, info, path);
}

SoundData ReadSoundBytes(const std::vector<uint8_t>& bytes, const std::string& name) {
  SF_VIRTUAL_IO io = {MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  MemoryFile memory{&bytes};
  SF_INFO info = {};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  return ReadOpened(file, info, name);
}

void WriteWavFile(const std::string& path, const SoundData& data, WavSampleFormat format) {
  const std::string what = "cannot write " + path;
  if (data.channels == 0 || data.rateHz == 0) Fail(what, "no channels or no sample rate");
  if (data.samples.size() % data.channels != 0) Fail(what, "the samples are not whole frames");
  SF_INFO info = {};
  info.channels = static_cast<int>(data.channels);
  info.samplerate = static_cast<int>(data.rateHz);
  info.format = SF_FORMAT_WAV | SubtypeOf(format);
  if (!sf_format_check(&info)) Fail(what, "libsndfile cannot write this WAV format");
  SoundFileHandle file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) Fail(what, sf_strerror(nullptr));
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t frames = static_cast<sf_count_t>(data.Frames());
  if (sf_writef_float(file.get(), data.samples.data(), frames) != frames) Fail(what, sf_strerror(file.get()));
  // Closing writes the header's final sizes; its failure loses the file as surely as a short write.
  if (sf_close(file.release()) != 0) Fail(what, "the file could not be completed");
}

}  // namespace sim::instrument
