#include "Sys/sysw10/core/DescriptorWalker.h"

namespace orlanx {

const uint8_t* DescriptorWalker::At(uint32_t offset) const {
  if (bytes_ == nullptr || offset >= length_ || length_ - offset < 2) return nullptr;
  const uint8_t descriptorLength = bytes_[offset];
  if (descriptorLength < 2 || descriptorLength > length_ - offset) return nullptr;
  return bytes_ + offset;
}

uint32_t DescriptorWalker::Next(uint32_t offset) const {
  const uint8_t* descriptor = At(offset);
  return descriptor == nullptr ? length_ : offset + descriptor[0];
}

uint32_t DescriptorWalker::FindInterface(uint8_t number, uint8_t alternateSetting) const {
  for (uint32_t offset = 0; offset < length_; offset = Next(offset)) {
    const uint8_t* d = At(offset);
    if (d == nullptr) break;
    if (d[1] == kDescriptorTypeInterface && d[0] >= kInterfaceDescriptorBytes && d[2] == number &&
        d[3] == alternateSetting) {
      return offset;
    }
  }
  return length_;
}

bool IsWellFormedConfiguration(const uint8_t* bytes, uint32_t lengthRead) {
  if (bytes == nullptr || lengthRead < kConfigurationHeaderBytes) return false;
  if (bytes[0] < kConfigurationHeaderBytes || bytes[1] != kDescriptorTypeConfiguration) return false;
  if (DescriptorWalker::ReadU16(bytes + 2) != lengthRead) return false;
  DescriptorWalker walker(bytes, lengthRead);
  uint32_t endpointsOwed = 0;
  uint32_t offset = 0;
  while (offset < lengthRead) {
    const uint8_t* d = walker.At(offset);
    if (d == nullptr) return false;
    if (d[1] == kDescriptorTypeInterface) {
      if (endpointsOwed != 0 || d[0] < kInterfaceDescriptorBytes) return false;
      endpointsOwed = d[4];
    } else if (d[1] == kDescriptorTypeEndpoint) {
      if (d[0] < kEndpointDescriptorBytes) return false;
      if (endpointsOwed != 0) --endpointsOwed;
    }
    offset += d[0];
  }
  return endpointsOwed == 0;
}

}  // namespace orlanx
