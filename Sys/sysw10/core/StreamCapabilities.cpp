#include "Sys/sysw10/core/StreamCapabilities.h"

#include "Sys/sysw10/core/DescriptorWalker.h"

namespace orlanx {
namespace {

constexpr uint8_t kFormatTypeSubtype = 2;
constexpr uint8_t kFormatTypeBytes = 11;
constexpr uint8_t kRateMaskSubtype = 0xF1;
constexpr uint8_t kRateMaskBytes = 6;
constexpr uint8_t kRateMaskKind = 4;
constexpr uint32_t kRateMaskBitsUsed = 9;

struct SettingScan {
  bool hasFormat = false;
  bool hasEndpoint = false;
  bool hasMask = false;
  uint16_t maxPacketSize = 0;
  uint16_t rateMask = 0;
};

// Looks through the descriptors that belong to one interface setting: from the one after its
// interface descriptor up to the next interface descriptor or the end.
SettingScan ScanSetting(const DescriptorWalker& walker, uint32_t interfaceOffset) {
  SettingScan scan;
  for (uint32_t offset = walker.Next(interfaceOffset); offset < walker.Length(); offset = walker.Next(offset)) {
    const uint8_t* d = walker.At(offset);
    if (d == nullptr || d[1] == kDescriptorTypeInterface) break;
    if (d[1] == kDescriptorTypeClassInterface && d[0] == kFormatTypeBytes && d[2] == kFormatTypeSubtype) {
      scan.hasFormat = true;
    } else if (d[1] == kDescriptorTypeEndpoint && d[0] >= kEndpointDescriptorBytes && !scan.hasEndpoint) {
      scan.hasEndpoint = true;
      scan.maxPacketSize = DescriptorWalker::ReadU16(d + 4);
    } else if (d[1] == kDescriptorTypeClassInterface && d[0] == kRateMaskBytes && d[2] == kRateMaskSubtype &&
               d[3] == kRateMaskKind && !scan.hasMask) {
      scan.hasMask = true;
      scan.rateMask = DescriptorWalker::ReadU16(d + 4);
    }
  }
  return scan;
}

void ParseInterface(const DescriptorWalker& walker, uint8_t number, uint8_t* flags, uint16_t* packetSizes) {
  const uint32_t offset = walker.FindInterface(number, kStreamingAlternateSetting);
  if (offset >= walker.Length()) return;
  const SettingScan scan = ScanSetting(walker, offset);
  if (!scan.hasFormat || !scan.hasEndpoint || !scan.hasMask || scan.rateMask == 0) return;
  for (uint32_t bit = 0; bit < kRateMaskBitsUsed; ++bit) {
    const bool supported = (scan.rateMask >> bit) & 1u;
    flags[bit + 1] = supported ? 1 : 0;
    packetSizes[bit + 1] = supported ? scan.maxPacketSize : 0;
  }
}

}  // namespace

uint32_t RateIndexOf(uint32_t rateHz) {
  for (uint32_t k = 1; k < kRateIndexCount - 1; ++k) {
    if (kRateByIndex[k] == rateHz) return k;
  }
  return 0;
}

void ParseStreamCapabilities(const uint8_t* configuration, uint32_t lengthBytes, StreamCapabilities* capabilities) {
  *capabilities = StreamCapabilities{};
  DescriptorWalker walker(configuration, lengthBytes);
  ParseInterface(walker, kPlaybackInterface, capabilities->playbackRateFlags, capabilities->playbackPacketSize);
  ParseInterface(walker, kCaptureInterface, capabilities->captureRateFlags, capabilities->capturePacketSize);
  capabilities->interfaceLayout = 0;
  capabilities->hasCapture = 1;
  capabilities->hasPlayback = 1;
  capabilities->reserved = 0;
  for (uint32_t k = 0; k < kRateIndexCount; ++k) capabilities->altSettingPerRate[k] = capabilities->playbackRateFlags[k];
  capabilities->altSettingPerRate[kRateIndexCount - 1] = 0;
}

}  // namespace orlanx
