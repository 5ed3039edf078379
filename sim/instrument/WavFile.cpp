#include "sim/instrument/WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim::instrument {
namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

float DecodeSample(const uint8_t* p, uint16_t format, uint16_t bits) {
  if (format == 3 && bits == 32) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  switch (bits) {
    case 16: return static_cast<int16_t>(Le16(p)) / 32768.0f;
    case 24: return static_cast<int32_t>(p[0] << 8 | p[1] << 16 | static_cast<uint32_t>(p[2]) << 24) / 2147483648.0f;
    case 32: return static_cast<int32_t>(Le32(p)) / 2147483648.0f;
    default: return 0.0f;
  }
}

}  // namespace

WavData ParseWav(const std::vector<uint8_t>& b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error("not a RIFF/WAVE file");
  }
  uint16_t format = 0, bits = 0;
  WavData out;
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = Le32(&b[at + 4]);
    const uint8_t* body = &b[at + 8];
    if (at + 8 + size > b.size()) throw std::runtime_error("chunk runs past the end of the file");
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16) {
      format = Le16(body);
      if (format == 0xFFFE && size >= 40) format = Le16(body + 24);  // WAVE_FORMAT_EXTENSIBLE
      out.channels = Le16(body + 2);
      out.rateHz = Le32(body + 4);
      bits = Le16(body + 14);
      haveFormat = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      if (!haveFormat || out.channels == 0) throw std::runtime_error("data chunk before a usable fmt chunk");
      if (!((format == 1 && (bits == 16 || bits == 24 || bits == 32)) || (format == 3 && bits == 32))) {
        throw std::runtime_error("unsupported sample format");
      }
      const uint32_t step = bits / 8;
      for (uint32_t i = 0; i + step <= size; i += step) {
        out.samples.push_back(DecodeSample(body + i, format, bits));
      }
      out.samples.resize(out.Frames() * out.channels);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk");
}

WavData ReadWavFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseWav(bytes);
}

}  // namespace sim::instrument
