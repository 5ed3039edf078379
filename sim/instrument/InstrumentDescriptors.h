#pragma once
// The ORLAN-X descriptor set, built from the options as the firmware would report it.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/instrument/InstrumentOptions.h"

namespace sim::instrument {

// Endpoint addresses and the shape of the streams.
constexpr uint8_t kPlaybackEndpoint = 0x01;  // isochronous OUT, interface 1
constexpr uint8_t kCaptureEndpoint = 0x82;   // isochronous IN, interface 2
constexpr uint8_t kMidiOutEndpoint = 0x03;   // bulk OUT, interface 3
constexpr uint8_t kMidiInEndpoint = 0x84;    // bulk IN, interface 3
constexpr uint8_t kAudioControlInterface = 0;
constexpr uint8_t kPlaybackInterface = 1;
constexpr uint8_t kCaptureInterface = 2;
constexpr uint8_t kMidiInterface = 3;
constexpr uint32_t kPlaybackChannels = 6;
constexpr uint32_t kCaptureChannels = 32;
constexpr uint32_t kBytesPerSample = 4;  // IEEE 754 single, little-endian
constexpr uint32_t kStreamRateHz = 48000;
constexpr uint8_t kConfigurationValue = 1;

// Maximum packet sizes. High-speed isochronous IN reserves a full 1024-byte microframe slot;
// playback carries at most 8 frames of 6 channels. MIDI alternate setting 1 uses short bulk
// packets so that input reaches the host sooner.
constexpr uint16_t kCapturePacketBytes = 1024;
constexpr uint16_t kPlaybackPacketBytes = 8 * kPlaybackChannels * kBytesPerSample;
constexpr uint16_t kMidiPacketBytesAlt0 = 512;
constexpr uint16_t kMidiPacketBytesAlt1 = 64;
constexpr uint16_t kMidiPacketBytesFullSpeed = 64;
constexpr uint16_t kFullSpeedIsoPacketBytes = 1023;

// Class-specific descriptor type and the vendor subtype that carries the rate mask.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr uint8_t kRateMaskSubtype = 0xF1;
constexpr uint8_t kRateMaskKind = 4;

class InstrumentDescriptors {
 public:
  explicit InstrumentDescriptors(const InstrumentOptions& options);

  const std::vector<uint8_t>& Device() const { return device_; }
  const std::vector<uint8_t>& Configuration() const { return configuration_; }
  // String descriptor `index` (0: the language list), empty when there is none.
  std::vector<uint8_t> String(uint8_t index) const;

  // Number of alternate settings of an interface, and the endpoints of one of them.
  uint8_t AlternateSettings(uint8_t interfaceNumber) const;
  struct Endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacketBytes;
  };
  std::vector<Endpoint> Endpoints(uint8_t interfaceNumber, uint8_t alternateSetting) const;

 private:
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
};

}  // namespace sim::instrument
