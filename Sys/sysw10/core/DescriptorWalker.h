#pragma once
// Bounded walking of a USB configuration descriptor. The device is outside input: every step is
// checked against the bytes actually read, never against lengths the descriptors claim.
#include <stddef.h>
#include <stdint.h>

namespace orlanx {

constexpr uint8_t kDescriptorTypeDevice = 1;
constexpr uint8_t kDescriptorTypeConfiguration = 2;
constexpr uint8_t kDescriptorTypeInterface = 4;
constexpr uint8_t kDescriptorTypeEndpoint = 5;
constexpr uint8_t kDescriptorTypeClassInterface = 0x24;

constexpr uint32_t kConfigurationHeaderBytes = 9;
constexpr uint32_t kInterfaceDescriptorBytes = 9;
constexpr uint32_t kEndpointDescriptorBytes = 7;

class DescriptorWalker {
 public:
  DescriptorWalker(const uint8_t* bytes, uint32_t lengthBytes) : bytes_(bytes), length_(lengthBytes) {}

  // The descriptor at `offset`, or null when no whole descriptor (bLength >= 2, inside the
  // bytes) starts there.
  const uint8_t* At(uint32_t offset) const;
  // Offset of the descriptor after the one at `offset`; the length when there is none.
  uint32_t Next(uint32_t offset) const;
  // Offset of the interface descriptor with this number and alternate setting, or the length.
  uint32_t FindInterface(uint8_t number, uint8_t alternateSetting) const;
  uint32_t Length() const { return length_; }

  static uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

 private:
  const uint8_t* bytes_;
  uint32_t length_;
};

// A configuration descriptor is well-formed when its header is whole, wTotalLength equals the
// bytes read, every descriptor has a bLength of at least 2 and ends inside the bytes, and every
// interface descriptor is followed by at least as many endpoint descriptors as it claims before
// the next interface descriptor.
bool IsWellFormedConfiguration(const uint8_t* bytes, uint32_t lengthRead);

}  // namespace orlanx
