// The column conversions on every instruction set the processor has, against one sample at a time:
// whatever the format, the channel layout, the buffer length, where the buffer lies against the
// pages around it, where the walk starts, how many frames it takes and what the floats and the
// integers are, the wide loops write and read what converting one sample after the other writes
// and reads, touch no byte outside the column, and read nothing outside the buffer (the pages on
// either side of it are inaccessible).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SampleConversion.h"
#include "sim/testing/GuardedPages.h"
#include "sim/testing/HostVectorUnits.h"

namespace {

struct Format {
  uint32_t sampleBytes;
  uint32_t validBits;
};
constexpr Format kFormats[] = {{2, 16}, {3, 24}, {4, 24}, {4, 32}};

// The input's bytes, read in order and then again from the start; zero for an empty input.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return size_ == 0 ? 0 : data_[at_++ % size_]; }
  uint32_t Next32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Next();
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

bool SameBytes(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

uintptr_t Advance(uintptr_t address, uintptr_t begin, uintptr_t end, uint32_t step) {
  return address + step < end ? address + step : begin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const uint8_t shape = in.Next();
  const Format format = kFormats[shape & 3];
  const uint32_t channels = 1 + (shape >> 2 & 3);
  const uint32_t channel = (shape >> 4 & 3) % channels;
  const bool againstEnd = (shape & 0x40) != 0;  // the buffer ends at the page after it, or starts after one
  const uint32_t step = channels * format.sampleBytes;
  const uint32_t bufferFrames = 1 + in.Next() % 160;
  const uint32_t startFrame = in.Next() % bufferFrames;
  const int32_t frames = static_cast<int32_t>(in.Next() | (in.Next() & 1) << 8);  // 0 to 511
  // Floats side by side, a few apart, or one channel of the bus's 32-channel capture frames.
  constexpr uint32_t kSourceStrides[] = {4, 8, 12, 128};
  const uint32_t sourceStride = kSourceStrides[in.Next() % 4];
  const uint32_t misalign = in.Next() % 64;

  const size_t bufferBytes = static_cast<size_t>(bufferFrames) * step;
  sim::testing::GuardedPages pages(bufferBytes + 64);
  uint8_t* const buffer = againstEnd ? pages.End() - bufferBytes : pages.First() + misalign;
  uint8_t* const begin = buffer + channel * format.sampleBytes;
  uint8_t* const end = begin + bufferBytes;
  uint8_t* const start = begin + static_cast<size_t>(startFrame) * step;

  // Floats as raw bits (NaN, infinities and denormals included), the client's buffer as raw bytes.
  // The source holds no float past the last one read, so reading beyond it shows too.
  std::vector<float> source(frames > 0 ? static_cast<size_t>(frames - 1) * sourceStride / sizeof(float) + 1 : 0);
  for (float& sample : source) {
    const uint32_t bits = in.Next32();
    std::memcpy(&sample, &bits, sizeof sample);
  }
  // Every accessible byte around the buffer too, so that a stray write anywhere shows.
  uint8_t* const region = pages.First();
  const size_t regionBytes = static_cast<size_t>(pages.End() - region);
  const size_t offset = static_cast<size_t>(buffer - region);
  std::vector<uint8_t> background(regionBytes);
  for (uint8_t& byte : background) byte = in.Next();

  // One sample after the other on a copy of the region: the model.
  std::vector<uint8_t> expected(background);
  std::vector<float> expectedFloats(static_cast<size_t>(frames > 0 ? frames : 0));
  const uintptr_t copyBase = reinterpret_cast<uintptr_t>(expected.data()) + offset + channel * format.sampleBytes;
  uintptr_t address = copyBase + static_cast<size_t>(startFrame) * step;
  for (int32_t j = 0; j < frames; ++j) {
    uint8_t* at = reinterpret_cast<uint8_t*>(address);
    // Read back what the client had there before this walk writes it.
    ConvertFromPcm(at, at + format.sampleBytes, at, &expectedFloats[static_cast<size_t>(j)], 1, format.sampleBytes,
                   format.sampleBytes, format.validBits);
    address = Advance(address, copyBase, copyBase + bufferBytes, step);
  }
  address = copyBase + static_cast<size_t>(startFrame) * step;
  for (int32_t j = 0; j < frames; ++j) {
    uint8_t* at = reinterpret_cast<uint8_t*>(address);
    ConvertToPcm(at, at + format.sampleBytes, &at, &source[static_cast<size_t>(j) * sourceStride / sizeof(float)], 1,
                 format.sampleBytes, format.sampleBytes, sizeof(float), format.validBits);
    address = Advance(address, copyBase, copyBase + bufferBytes, step);
  }
  const ptrdiff_t expectedCursor = static_cast<ptrdiff_t>(address - copyBase);

  for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
    // Decoding reads the client's samples as they were; mixing adds them to what is there.
    std::copy(background.begin(), background.end(), region);
    std::vector<float> floats(expectedFloats.size(), -1.0f);
    ConvertFromPcm(begin, end, start, floats.data(), frames, step, format.sampleBytes, format.validBits, unit);
    if (!SameBytes(floats.data(), expectedFloats.data(), floats.size() * sizeof(float))) __builtin_trap();
    std::vector<float> mixed(expectedFloats.size(), 0.5f);
    MixFromPcm(begin, end, start, mixed.data(), frames, step, format.sampleBytes, format.validBits, unit);
    for (size_t j = 0; j < mixed.size(); ++j) {
      if (mixed[j] != 0.5f + expectedFloats[j]) __builtin_trap();
    }
    if (!SameBytes(region, background.data(), regionBytes)) __builtin_trap();  // reading wrote nothing

    uint8_t* cursor = start;
    ConvertToPcm(begin, end, &cursor, source.data(), frames, step, format.sampleBytes, sourceStride,
                 format.validBits, unit);
    if (!SameBytes(region, expected.data(), regionBytes)) __builtin_trap();
    if (cursor - begin != expectedCursor) __builtin_trap();
  }
  return 0;
}
