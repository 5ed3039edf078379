#include "sim/instrument/InstrumentDescriptors.h"

#include <initializer_list>

namespace sim::instrument {
namespace {

constexpr uint8_t kDeviceType = 1;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kStringType = 3;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kAudioClass = 1;
constexpr uint8_t kAudioControlSubclass = 1;
constexpr uint8_t kAudioStreamingSubclass = 2;
constexpr uint8_t kMidiStreamingSubclass = 3;
constexpr uint8_t kIsoAsync = 0x05;                 // isochronous, asynchronous, data
constexpr uint8_t kIsoAsyncImplicitFeedback = 0x25; // ... that also paces the OUT stream
constexpr uint8_t kBulk = 0x02;
constexpr uint16_t kIeeeFloatFormatTag = 0x0003;

const char* const kStrings[] = {nullptr, "Vexo Audio", "ORLAN-X"};

class Bytes {
 public:
  void Add(std::initializer_list<uint8_t> bytes) {
    for (const uint8_t byte : bytes) out_.push_back(byte);
  }
  void Add16(uint16_t v) { Add({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
  std::vector<uint8_t>& Out() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

void AddInterface(Bytes& b, uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t subclass) {
  b.Add({9, kInterfaceType, number, alt, endpoints, kAudioClass, subclass, 0, 0});
}

void AddEndpoint(Bytes& b, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
  b.Add({7, kEndpointType, address, attributes});
  b.Add16(maxPacket);
  b.Add({interval});
}

struct StreamShape {
  uint8_t interfaceNumber;
  uint8_t terminalLink;
  uint8_t channels;
  uint8_t endpoint;
  uint8_t endpointAttributes;
  uint16_t maxPacketBytes;
  uint16_t rateMask;
  bool rateMaskDescriptor;
};

// Alternate setting 0 (no bandwidth) and 1 (the stream at 48000 Hz, float samples).
void AddStreamingInterface(Bytes& b, const StreamShape& s) {
  AddInterface(b, s.interfaceNumber, 0, 0, kAudioStreamingSubclass);
  AddInterface(b, s.interfaceNumber, 1, 1, kAudioStreamingSubclass);
  b.Add({7, kCsInterface, 0x01, s.terminalLink, 1});  // AS general, one frame of delay
  b.Add16(kIeeeFloatFormatTag);
  b.Add({11, kCsInterface, 0x02, 0x01, s.channels, kBytesPerSample, 32, 1});  // format type I
  b.Add({static_cast<uint8_t>(kStreamRateHz), static_cast<uint8_t>(kStreamRateHz >> 8),
         static_cast<uint8_t>(kStreamRateHz >> 16)});
  if (s.rateMaskDescriptor) {
    b.Add({6, kCsInterface, kRateMaskSubtype, kRateMaskKind});
    b.Add16(s.rateMask);
  }
  AddEndpoint(b, s.endpoint, s.endpointAttributes, s.maxPacketBytes, 1);
  b.Add({7, kCsEndpoint, 0x01, 0x00, 0x00, 0x00, 0x00});  // AS endpoint general
}

void AddMidiAlternate(Bytes& b, uint8_t alt, uint16_t outPacketBytes, uint16_t inPacketBytes) {
  AddInterface(b, kMidiInterface, alt, 2, kMidiStreamingSubclass);
  constexpr uint16_t kClassSpecificBytes = 7 + 8 + 7;
  b.Add({7, kCsInterface, 0x01, 0x00, 0x01});  // MS header, MIDIStreaming 1.0
  b.Add16(kClassSpecificBytes);
  AddEndpoint(b, kMidiOutEndpoint, kBulk, outPacketBytes, 0);
  b.Add({8, kCsEndpoint, 0x01, 4, 1, 2, 3, 4});  // four embedded OUT jacks: cables 0-3
  AddEndpoint(b, kMidiInEndpoint, kBulk, inPacketBytes, 0);
  b.Add({7, kCsEndpoint, 0x01, 3, 5, 6, 7});  // three embedded IN jacks: cables 0-2
}

}  // namespace

InstrumentDescriptors::InstrumentDescriptors(const InstrumentOptions& o) {
  Bytes dev;
  dev.Add({18, kDeviceType});
  dev.Add16(0x0200);            // bcdUSB
  dev.Add({0x00, 0x00, 0x00, 64});  // class per interface, control packets of 64 bytes
  dev.Add16(o.idVendor);
  dev.Add16(o.idProduct);
  dev.Add16(o.bcdDevice);
  dev.Add({1, 2, 0, 1});  // manufacturer, product, no serial number, one configuration
  device_ = std::move(dev.Out());

  const bool hs = !o.fullSpeed;
  Bytes cfg;
  cfg.Add({9, kConfigurationType, 0, 0, 4, kConfigurationValue, 0, 0xC0, 0});  // self-powered
  AddInterface(cfg, kAudioControlInterface, 0, 0, kAudioControlSubclass);
  cfg.Add({10, kCsInterface, 0x01, 0x00, 0x01, 10, 0, 2, kPlaybackInterface, kCaptureInterface});
  AddStreamingInterface(cfg, {kPlaybackInterface, 1, kPlaybackChannels, kPlaybackEndpoint, kIsoAsync,
                              hs ? kPlaybackPacketBytes : kFullSpeedIsoPacketBytes, o.playbackRateMask,
                              o.playbackRateMaskDescriptor});
  AddStreamingInterface(cfg, {kCaptureInterface, 2, kCaptureChannels, kCaptureEndpoint,
                              kIsoAsyncImplicitFeedback, hs ? kCapturePacketBytes : kFullSpeedIsoPacketBytes,
                              o.captureRateMask, o.captureRateMaskDescriptor});
  for (uint8_t alt = 0; alt < 2; ++alt) {
    const uint16_t own = !hs ? kMidiPacketBytesFullSpeed : alt == 0 ? kMidiPacketBytesAlt0 : kMidiPacketBytesAlt1;
    const auto chosen = [&](uint16_t configured) { return hs && configured != 0 ? configured : own; };
    AddMidiAlternate(cfg, alt, chosen(o.midiOutPacketBytes[alt]), chosen(o.midiInPacketBytes[alt]));
  }
  configuration_ = std::move(cfg.Out());
  configuration_[2] = static_cast<uint8_t>(configuration_.size());
  configuration_[3] = static_cast<uint8_t>(configuration_.size() >> 8);
}

std::vector<uint8_t> InstrumentDescriptors::String(uint8_t index) const {
  if (index == 0) return {4, kStringType, 0x09, 0x04};  // English (United States)
  if (index >= sizeof(kStrings) / sizeof(kStrings[0])) return {};
  std::vector<uint8_t> out{0, kStringType};
  for (const char* c = kStrings[index]; *c; ++c) {
    out.push_back(static_cast<uint8_t>(*c));
    out.push_back(0);
  }
  out[0] = static_cast<uint8_t>(out.size());
  return out;
}

uint8_t InstrumentDescriptors::AlternateSettings(uint8_t interfaceNumber) const {
  uint8_t count = 0;
  for (size_t at = 0; at + 4 <= configuration_.size(); at += configuration_[at]) {
    if (configuration_[at + 1] == kInterfaceType && configuration_[at + 2] == interfaceNumber) ++count;
  }
  return count;
}

std::vector<InstrumentDescriptors::Endpoint> InstrumentDescriptors::Endpoints(uint8_t interfaceNumber,
                                                                              uint8_t alternateSetting) const {
  std::vector<Endpoint> out;
  bool inside = false;
  for (size_t at = 0; at + 2 <= configuration_.size(); at += configuration_[at]) {
    const uint8_t* d = &configuration_[at];
    if (d[1] == kInterfaceType) inside = d[2] == interfaceNumber && d[3] == alternateSetting;
    if (inside && d[1] == kEndpointType) out.push_back({d[2], d[3], static_cast<uint16_t>(d[4] | d[5] << 8)});
  }
  return out;
}

}  // namespace sim::instrument
