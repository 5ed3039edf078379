// The instrument's USB-MIDI codec against the USB MIDI 1.0 class definition.
#include <gtest/gtest.h>

#include "sim/instrument/UsbMidiCodec.h"

namespace sim::instrument {
namespace {

struct EncodeCase {
  const char* what;
  uint8_t cable;
  std::vector<uint8_t> bytes;
  std::vector<UsbMidiPacket> packets;
};

TEST(UsbMidiEncoder, PacksMessagesAsTheClassDefinitionSays) {
  const EncodeCase cases[] = {
      {"note on with running status", 2, {0x90, 0x3C, 0x64, 0x3E, 0x64}, {{0x29, 0x90, 0x3C, 0x64}, {0x29, 0x90, 0x3E, 0x64}}},
      {"program change keeps running status", 0, {0xC5, 0x10, 0x20}, {{0x0C, 0xC5, 0x10, 0}, {0x0C, 0xC5, 0x20, 0}}},
      {"sysex of six bytes", 0, {0xF0, 1, 2, 3, 4, 0xF7}, {{0x04, 0xF0, 1, 2}, {0x07, 3, 4, 0xF7}}},
      {"sysex ending after a whole group", 0, {0xF0, 1, 2, 0xF7}, {{0x04, 0xF0, 1, 2}, {0x05, 0xF7, 0, 0}}},
      {"sysex ending with one byte pending", 0, {0xF0, 1, 2, 3, 0xF7}, {{0x04, 0xF0, 1, 2}, {0x06, 3, 0xF7, 0}}},
      {"clock inside sysex goes out at once", 0, {0xF0, 1, 0xF8, 2, 3, 0xF7},
       {{0x0F, 0xF8, 0, 0}, {0x04, 0xF0, 1, 2}, {0x06, 3, 0xF7, 0}}},
      {"song position", 1, {0xF2, 0x00, 0x10, 0x05}, {{0x13, 0xF2, 0x00, 0x10}}},
      {"MTC quarter frame and song select", 0, {0xF1, 0x21, 0xF3, 0x05}, {{0x02, 0xF1, 0x21, 0}, {0x02, 0xF3, 0x05, 0}}},
      {"tune request", 3, {0xF6}, {{0x35, 0xF6, 0, 0}}},
      {"data before any status is dropped", 0, {0x40, 0x90, 0x40, 0x7F}, {{0x09, 0x90, 0x40, 0x7F}}},
      {"undefined F4 clears running status", 0, {0x90, 0x40, 0x7F, 0xF4, 0x41, 0x7F}, {{0x09, 0x90, 0x40, 0x7F}}},
      {"pitch bend on cable 15", 15, {0xE3, 0x00, 0x40}, {{0xFE, 0xE3, 0x00, 0x40}}},
  };
  for (const auto& c : cases) {
    UsbMidiEncoder encoder(c.cable);
    std::vector<UsbMidiPacket> out;
    encoder.Put(c.bytes, out);
    EXPECT_EQ(out, c.packets) << c.what;
  }
}

TEST(UsbMidiEncoder, CompletesAMessageSplitAcrossCalls) {
  UsbMidiEncoder encoder(0);
  std::vector<UsbMidiPacket> out;
  encoder.Put({0x80, 0x3C}, out);
  EXPECT_TRUE(out.empty());
  encoder.Put(std::vector<uint8_t>{0x00}, out);
  EXPECT_EQ(out, (std::vector<UsbMidiPacket>{{0x08, 0x80, 0x3C, 0x00}}));
}

TEST(UsbMidiDecoder, TakesAsManyBytesAsTheCodeIndexSays) {
  struct Case {
    UsbMidiPacket packet;
    uint8_t cable;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {{0x09, 0x90, 0x3C, 0x64}, 0, {0x90, 0x3C, 0x64}}, {{0x1F, 0xF8, 0, 0}, 1, {0xF8}},
      {{0x2C, 0xC0, 0x05, 0}, 2, {0xC0, 0x05}},           {{0x06, 0x03, 0xF7, 0}, 0, {0x03, 0xF7}},
      {{0x00, 0x90, 0x3C, 0x64}, 0, {}},                   {{0x41, 0x90, 0x3C, 0x64}, 4, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(DecodeUsbMidiPacket(c.packet, out), c.cable);
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace sim::instrument
