// The OUT parser names each packet's part of a SysEx message as it builds it; the OUT channel
// decides by that alone whether a packet of a message that lost a part may still go out.
#include <gtest/gtest.h>

#include <vector>

#include "Sys/sysw10/midi/MidiOutParser.h"

namespace orlanx {
namespace {

struct Emitted {
  MidiPacket packet;
  SysExPart part;
  bool realTime;
};

std::vector<Emitted> Parse(std::initializer_list<UCHAR> bytes) {
  MidiOutParser parser;
  parser.Reset(1);
  std::vector<Emitted> out;
  MidiOutPacket packets[MidiOutParser::kMaxPacketsPerByte];
  for (const UCHAR byte : bytes) {
    const ULONG emitted = parser.Put(byte, packets);
    for (ULONG i = 0; i < emitted; ++i) out.push_back({packets[i].packet, packets[i].part, packets[i].realTime});
  }
  return out;
}

Emitted P(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3, SysExPart part, bool realTime = false) {
  return {MakeMidiPacket(b0, b1, b2, b3), part, realTime};
}

TEST(MidiOutParser, NamesEachPacketsPartOfASysExMessage) {
  using S = SysExPart;
  struct Case {
    const char* name;
    std::vector<Emitted> got, expected;
  };
  const Case cases[] = {
      {"a long message", Parse({0xF0, 1, 2, 3, 4, 5, 6, 0xF7}),
       {P(0x14, 0xF0, 1, 2, S::Start), P(0x14, 3, 4, 5, S::Continues), P(0x16, 6, 0xF7, 0, S::Ends)}},
      {"a message in one packet", Parse({0xF0, 1, 0xF7}), {P(0x17, 0xF0, 1, 0xF7, S::Whole)}},
      {"one ended by a status byte", Parse({0xF0, 1, 2, 3, 0x90}),
       {P(0x14, 0xF0, 1, 2, S::Start), P(0x16, 3, 0xF7, 0, S::Ends)}},
      {"a clock byte inside", Parse({0xF0, 0xF8, 1, 2, 0xF7}),
       {P(0x1F, 0xF8, 0, 0, S::None, true), P(0x14, 0xF0, 1, 2, S::Start), P(0x15, 0xF7, 0, 0, S::Ends)}},
      {"a tune request closing one", Parse({0xF0, 1, 0xF6}),
       {P(0x17, 0xF0, 1, 0xF7, S::Whole), P(0x15, 0xF6, 0, 0, S::None)}},
      {"no SysEx at all", Parse({0x90, 0x3C, 0x64, 0xF6}),
       {P(0x19, 0x90, 0x3C, 0x64, S::None), P(0x15, 0xF6, 0, 0, S::None)}},
      {"a second message after the first", Parse({0xF0, 1, 2, 3, 0xF7, 0xF0, 4, 5, 6, 0xF7}),
       {P(0x14, 0xF0, 1, 2, S::Start), P(0x16, 3, 0xF7, 0, S::Ends), P(0x14, 0xF0, 4, 5, S::Start),
        P(0x16, 6, 0xF7, 0, S::Ends)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.size(), c.expected.size());
    for (size_t i = 0; i < c.got.size(); ++i) {
      EXPECT_EQ(c.got[i].packet, c.expected[i].packet) << "packet " << i;
      EXPECT_EQ(c.got[i].part, c.expected[i].part) << "packet " << i;
      EXPECT_EQ(c.got[i].realTime, c.expected[i].realTime) << "packet " << i;
    }
  }
}

}  // namespace
}  // namespace orlanx
