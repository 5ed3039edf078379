// A megabyte SysEx dump through one output port while the three others play notes: the ports share
// one packet ring, so the dump keeps it full and the notes must wait their turn without a byte of
// anything the driver took being lost or reordered on its cable.
#include <gtest/gtest.h>

#include "MidiWorld.h"

namespace orlanx::testing {
namespace {

class MidiLoad : public MidiWorld {
 protected:
  sim::WorldOptions MakeOptions() override {
    sim::WorldOptions options;
    options.preemption = true;  // streams, completions and the port's services interleave anywhere
    return options;
  }
  void SetUp() override {
    MidiWorld::SetUp();
    Plug();
  }
};

TEST_F(MidiLoad, AMegabyteDumpOnOnePortAndNotesOnThreeOthersAllArriveInOrder) {
  constexpr size_t kDumpBytes = 1 << 20;
  std::vector<UCHAR> dump(kDumpBytes);
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<UCHAR>((i * 37 + i / 128) & 0x7F);
  dump.front() = 0xF0;
  dump.back() = 0xF7;

  auto dumper = OpenClient(1, 0);
  std::unique_ptr<sim::clients::MidiClient> players[3];
  for (int i = 0; i < 3; ++i) players[i] = OpenClient(i + 2, 0);
  ASSERT_EQ(dumper->Send(dump), STATUS_SUCCESS);
  std::vector<UCHAR> played[3];
  // Notes every millisecond on each of the three ports, in running status, while the dump runs.
  for (int ms = 0; ms < 300; ++ms) {
    for (int i = 0; i < 3; ++i) {
      const std::vector<UCHAR> note = ms == 0 ? std::vector<UCHAR>{static_cast<UCHAR>(0x90 + i), 0x3C, 0x64}
                                              : std::vector<UCHAR>{static_cast<UCHAR>(ms & 0x7F), 0x64};
      ASSERT_EQ(players[i]->Send(note), STATUS_SUCCESS);
      played[i].insert(played[i].end(), note.begin(), note.end());
    }
    RunMs(1);
  }
  const auto& midi = Instrument().Midi();
  ASSERT_TRUE(world().RunUntil([&] { return midi.Received(0).size() >= dump.size(); }, sim::Seconds(5)))
      << midi.Received(0).size() << " of " << dump.size() << " dump bytes arrived";
  RunMs(5);
  EXPECT_EQ(dumper->OutputPin()->BytesTaken(), dump.size());
  EXPECT_TRUE(midi.Received(0) == dump) << "the dump arrived whole and in order";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(players[i]->OutputPin()->BytesTaken(), played[i].size());
    // The instrument sees every note with its status byte.
    std::vector<UCHAR> expected;
    for (size_t at = 1; at + 1 < played[i].size(); at += 2) {
      expected.insert(expected.end(), {static_cast<UCHAR>(0x90 + i), played[i][at], played[i][at + 1]});
    }
    EXPECT_EQ(Hex(midi.Received(static_cast<uint8_t>(i + 1))), Hex(expected)) << "cable " << i + 1;
  }
  dumper->Close();
  for (auto& player : players) player->Close();
}

}  // namespace
}  // namespace orlanx::testing
