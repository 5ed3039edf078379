// The driver's reading of the device's configuration descriptor: stream capabilities from the
// streaming interfaces' alternate setting 1, and the bounds that keep a malformed device out.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Sys/sysw10/core/DescriptorWalker.h"
#include "Sys/sysw10/core/StreamCapabilities.h"

namespace orlanx {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a configuration descriptor out of parts; wTotalLength and bNumInterfaces are filled in.
struct ConfigBuilder {
  Bytes bytes = Header();
  static Bytes Header() {
    static const uint8_t kHeader[] = {9, 2, 0, 0, 0, 1, 0, 0x80, 50};
    return Bytes(kHeader, kHeader + sizeof kHeader);
  }
  ConfigBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    Add({9, 4, number, alternate, endpoints, 1, 2, 0, 0});
    return *this;
  }
  ConfigBuilder& FormatType() { return Add({11, 0x24, 2, 1, 32, 4, 24, 1, 0x80, 0xBB, 0}); }
  ConfigBuilder& RateMask(uint16_t mask) { return Add({6, 0x24, 0xF1, 4, uint8_t(mask), uint8_t(mask >> 8)}); }
  ConfigBuilder& Endpoint(uint8_t address, uint16_t maxPacket) {
    return Add({7, 5, address, 0x05, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 1});
  }
  ConfigBuilder& Add(std::initializer_list<uint8_t> part) {
    for (const uint8_t byte : part) bytes.push_back(byte);
    return *this;
  }
  ConfigBuilder& StreamingInterface(uint8_t number, uint16_t mask, uint16_t maxPacket) {
    Interface(number, 0, 0).Interface(number, 1, 1).FormatType().Endpoint(number == 1 ? 0x01 : 0x82, maxPacket);
    if (mask != 0xFFFF) RateMask(mask);
    return *this;
  }
  Bytes Build() {
    Bytes out = bytes;
    out[2] = uint8_t(out.size());
    out[3] = uint8_t(out.size() >> 8);
    return out;
  }
};

StreamCapabilities Parse(const Bytes& bytes) {
  StreamCapabilities caps;
  ParseStreamCapabilities(bytes.data(), uint32_t(bytes.size()), &caps);
  return caps;
}

std::vector<int> Flags(const uint8_t (&flags)[kRateIndexCount]) { return std::vector<int>(flags, flags + kRateIndexCount); }
std::vector<int> Sizes(const uint16_t (&sizes)[kRateIndexCount]) { return std::vector<int>(sizes, sizes + kRateIndexCount); }

TEST(StreamCapabilities, RateMaskSelectsRatesAndPacketSizes) {
  const auto caps = Parse(ConfigBuilder().StreamingInterface(1, 0x0007, 192).StreamingInterface(2, 0x0104, 1024).Build());
  EXPECT_EQ(Flags(caps.playbackRateFlags), (std::vector<int>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Sizes(caps.playbackPacketSize), (std::vector<int>{0, 192, 192, 192, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Flags(caps.altSettingPerRate), (std::vector<int>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Flags(caps.captureRateFlags), (std::vector<int>{0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Sizes(caps.capturePacketSize), (std::vector<int>{0, 0, 0, 1024, 0, 0, 0, 0, 0, 1024, 0}));
  EXPECT_EQ(caps.hasCapture, 1);
  EXPECT_EQ(caps.hasPlayback, 1);
}

TEST(StreamCapabilities, BitsAboveTheNinthRateAreIgnored) {
  const auto caps = Parse(ConfigBuilder().StreamingInterface(1, 0xFE01, 192).Build());
  EXPECT_EQ(Flags(caps.playbackRateFlags), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StreamCapabilities, MissingPiecesLeaveTheInterfaceWithoutRates) {
  struct Case {
    const char* what;
    Bytes config;
  };
  const Case cases[] = {
      {"no rate mask descriptor", ConfigBuilder().StreamingInterface(2, 0xFFFF, 1024).Build()},
      {"zero rate mask", ConfigBuilder().StreamingInterface(2, 0x0000, 1024).Build()},
      {"no format type", ConfigBuilder().Interface(2, 1, 1).Endpoint(0x82, 1024).RateMask(4).Build()},
      {"no endpoint", ConfigBuilder().Interface(2, 1, 0).FormatType().RateMask(4).Build()},
      {"mask only on setting 0", ConfigBuilder().Interface(2, 0, 1).FormatType().Endpoint(0x82, 1024).RateMask(4).Build()},
      {"mask after the next interface", ConfigBuilder().Interface(2, 1, 1).FormatType().Endpoint(0x82, 64)
                                            .Interface(3, 0, 0).RateMask(4).Build()},
  };
  for (const auto& c : cases) {
    const auto caps = Parse(c.config);
    EXPECT_EQ(Flags(caps.captureRateFlags), std::vector<int>(kRateIndexCount, 0)) << c.what;
    EXPECT_EQ(caps.hasCapture, 1) << c.what;
  }
}

TEST(StreamCapabilities, RateIndexOfKnownAndUnknownRates) {
  EXPECT_EQ(RateIndexOf(32000), 1u);
  EXPECT_EQ(RateIndexOf(48000), 3u);
  EXPECT_EQ(RateIndexOf(384000), 9u);
  EXPECT_EQ(RateIndexOf(22050), 0u);
  EXPECT_EQ(RateIndexOf(0), 0u);
}

TEST(ConfigurationDescriptor, MalformedDescriptorsAreRejected) {
  const Bytes good = ConfigBuilder().StreamingInterface(1, 7, 192).StreamingInterface(2, 7, 1024).Build();
  EXPECT_TRUE(IsWellFormedConfiguration(good.data(), uint32_t(good.size())));
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t lengthRead;
  };
  Bytes zeroLength = good;
  zeroLength[9] = 0;
  Bytes overlong = good;
  overlong[good.size() - 6] = 200;  // the last descriptor claims to run past the end
  Bytes shortTotal = good;
  shortTotal[2] = uint8_t(good.size() - 1);
  const Bytes missingEndpoint = ConfigBuilder().Interface(1, 1, 2).FormatType().Endpoint(0x01, 192).Build();
  const Bytes notConfiguration = Bytes{9, 4, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"zero bLength", zeroLength, uint32_t(good.size())},
      {"bLength past the end", overlong, uint32_t(good.size())},
      {"wTotalLength disagrees with the bytes read", shortTotal, uint32_t(good.size())},
      {"fewer bytes read than wTotalLength", good, uint32_t(good.size() - 3)},
      {"interface claims more endpoints than follow", missingEndpoint, uint32_t(missingEndpoint.size())},
      {"header of another type", notConfiguration, 9},
      {"shorter than a header", Bytes{9, 2, 5}, 3},
  };
  for (const auto& c : cases) EXPECT_FALSE(IsWellFormedConfiguration(c.bytes.data(), c.lengthRead)) << c.what;
}

TEST(ConfigurationDescriptor, ParsingStopsAtABrokenDescriptorWithoutReadingPastIt) {
  Bytes bytes = ConfigBuilder().Interface(2, 1, 1).FormatType().Endpoint(0x82, 1024).RateMask(4).Build();
  bytes[9 + 9] = 0;  // the format type descriptor's bLength
  const auto caps = Parse(bytes);
  EXPECT_EQ(Flags(caps.captureRateFlags), std::vector<int>(kRateIndexCount, 0));
}

}  // namespace
}  // namespace orlanx
