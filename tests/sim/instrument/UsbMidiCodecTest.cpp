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

// The checker takes each sequence in order on a fresh receiver; `bad` marks the packets a strict
// receiver rejects.
TEST(UsbMidiPacketChecker, RejectsPacketsWhoseCodeIndexDoesNotFitTheirBytes) {
  struct Case {
    const char* what;
    std::vector<UsbMidiPacket> packets;
    std::vector<bool> bad;
  };
  const Case cases[] = {
      {"every well-formed class",
       {{0x09, 0x90, 0x3C, 0x64}, {0x0A, 0xA0, 0x3C, 0x40}, {0x0C, 0xC5, 0x10, 0}, {0x0D, 0xD0, 0x7F, 0},
        {0x02, 0xF1, 0x21, 0}, {0x03, 0xF2, 0x00, 0x10}, {0x05, 0xF6, 0, 0}, {0x0F, 0xF8, 0, 0},
        {0x06, 0xF0, 0xF7, 0}, {0x07, 0xF0, 0x01, 0xF7}},
       {false, false, false, false, false, false, false, false, false, false}},
      {"a SysEx in three parts, a clock inside",
       {{0x04, 0xF0, 1, 2}, {0x0F, 0xF8, 0, 0}, {0x04, 3, 4, 5}, {0x05, 0xF7, 0, 0}}, {false, false, false, false}},
      {"the wrong class for the status",
       {{0x09, 0xA0, 0x3C, 0x40}, {0x09, 0xC0, 0x05, 0}, {0x02, 0x90, 0x3C, 0}, {0x04, 0x90, 0x3C, 0x64}},
       {true, true, true, true}},
      {"a non-zero unused byte, a status where data belongs", {{0x0C, 0xC0, 0x05, 0x7F}, {0x09, 0x90, 0x3C, 0xF7}},
       {true, true}},
      {"continuing and ending without a start, or after a note ended it",
       {{0x04, 1, 2, 3}, {0x05, 0xF7, 0, 0}, {0x04, 0xF0, 1, 2}, {0x09, 0x90, 0x3C, 0x64}, {0x06, 3, 0xF7, 0}},
       {true, true, false, false, true}},
      {"SysEx state is per cable", {{0x04, 0xF0, 1, 2}, {0x19, 0x90, 0x3C, 0x64}, {0x06, 3, 0xF7, 0}},
       {false, false, false}},
      {"reserved code index numbers", {{0x00, 0, 0, 0}, {0x01, 0, 0, 0}}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsbMidiPacketChecker checker;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      EXPECT_EQ(!checker.Check(c.packets[i]), c.bad[i]) << "packet " << i;
    }
  }
}

}  // namespace
}  // namespace sim::instrument
