// The configuration descriptor comes from the device: whatever its bytes, the validation and
// the capability parsing read nothing outside them and always finish.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Sys/sysw10/core/DescriptorWalker.h"
#include "Sys/sysw10/core/StreamCapabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy lets the address sanitizer see any read past the end.
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  const bool wellFormed = orlanx::IsWellFormedConfiguration(bytes.data(), length);
  orlanx::StreamCapabilities caps;
  orlanx::ParseStreamCapabilities(bytes.data(), length, &caps);
  for (uint32_t k = 0; k < orlanx::kRateIndexCount; ++k) {
    if (caps.playbackRateFlags[k] > 1 || caps.captureRateFlags[k] > 1) __builtin_trap();
    if (!caps.playbackRateFlags[k] && caps.playbackPacketSize[k] != 0) __builtin_trap();
  }
  if (caps.altSettingPerRate[0] != 0 || caps.altSettingPerRate[orlanx::kRateIndexCount - 1] != 0) __builtin_trap();
  (void)wellFormed;
  return 0;
}

// A well-formed descriptor of the instrument's shape to start mutating from.
size_t OrlanxFuzzSeedCount() { return 1; }
std::vector<uint8_t> OrlanxFuzzSeed(size_t) {
  std::vector<uint8_t> d = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
  const std::vector<uint8_t> streaming = {9, 4, 1, 0, 0, 1, 2, 0, 0, 9, 4, 1, 1, 1, 1, 2, 0, 0,
                                          11, 0x24, 2, 1, 6, 4, 24, 1, 0x80, 0xBB, 0,
                                          7, 5, 0x01, 0x05, 192, 0, 1,
                                          6, 0x24, 0xF1, 4, 0x07, 0x00};
  d.insert(d.end(), streaming.begin(), streaming.end());
  d[2] = static_cast<uint8_t>(d.size());
  return d;
}
