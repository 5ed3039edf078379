// Random MIDI byte streams, seeded from the world's seed, written on all four output ports at once:
// what the instrument decodes on each cable must be what a reference MIDI parser, written here
// from the MIDI rules alone, derives from the stream. The streams mix running status, real-time
// bytes anywhere (inside SysEx too), SysEx cut short by a status byte, stray data, undefined and
// incomplete messages, and arrive in pieces.
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "sim/core/Random.h"

namespace orlanx::testing {
namespace {

// What a USB-MIDI link must deliver for a MIDI byte stream, in the order it can deliver it:
// real-time bytes at once, every other message once it is complete and with its status byte,
// SysEx in the threes an event packet carries and its remainder when it ends. A SysEx message
// ended by any status byte is closed with an F7.
class ReferenceMidiParser {
 public:
  void Feed(uint8_t byte) {
    if (byte >= 0xF8) {
      out_.push_back(byte);
    } else if (byte >= 0x80) {
      Status(byte);
    } else {
      Data(byte);
    }
  }
  const std::vector<uint8_t>& Out() const { return out_; }

 private:
  static size_t DataBytesOf(uint8_t status) {
    switch (status & 0xF0) {
      case 0xC0:
      case 0xD0: return 1;
      case 0xF0: return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
      default: return 2;
    }
  }

  void Status(uint8_t byte) {
    if (inSysEx_) {
      held_.push_back(0xF7);
      out_.insert(out_.end(), held_.begin(), held_.end());
      held_.clear();
      inSysEx_ = false;
      running_ = 0;
      if (byte == 0xF7) return;
    } else if (byte == 0xF7) {
      return;  // ends nothing; whatever was being built goes on
    }
    held_.clear();
    running_ = 0;
    if (byte == 0xF0) {
      inSysEx_ = true;
      held_.push_back(byte);
    } else if (byte == 0xF6) {
      out_.push_back(byte);
    } else if (DataBytesOf(byte) > 0) {
      running_ = byte;
    }
  }

  void Data(uint8_t byte) {
    if (inSysEx_) {
      held_.push_back(byte);
      if (held_.size() == 3) {
        out_.insert(out_.end(), held_.begin(), held_.end());
        held_.clear();
      }
      return;
    }
    if (running_ == 0) return;
    held_.push_back(byte);
    if (held_.size() < DataBytesOf(running_)) return;
    out_.push_back(running_);
    out_.insert(out_.end(), held_.begin(), held_.end());
    held_.clear();
    if (running_ >= 0xF0) running_ = 0;  // System Common has no running status
  }

  std::vector<uint8_t> out_;
  std::vector<uint8_t> held_;
  uint8_t running_ = 0;
  bool inSysEx_ = false;
};

TEST(ReferenceMidiParser, FollowsTheMidiRules) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  for (const Case& c : {Case{{0x90, 0x3C, 0x64, 0x3E, 0x64}, {0x90, 0x3C, 0x64, 0x90, 0x3E, 0x64}},
                        Case{{0xF0, 0x01, 0xF8, 0x02, 0x03, 0xF7}, {0xF8, 0xF0, 0x01, 0x02, 0x03, 0xF7}},
                        Case{{0xF0, 0x01, 0x02, 0x03, 0x90, 0x3C}, {0xF0, 0x01, 0x02, 0x03, 0xF7}},
                        Case{{0x90, 0x3C, 0xF7, 0x64}, {0x90, 0x3C, 0x64}},
                        Case{{0xF2, 0x01, 0x02, 0x03, 0xF5, 0x40}, {0xF2, 0x01, 0x02}}}) {
    ReferenceMidiParser parser;
    for (uint8_t b : c.in) parser.Feed(b);
    EXPECT_EQ(Hex(parser.Out()), Hex(c.out));
  }
}

// A random stream of MIDI: mostly well-formed messages, with every kind of disorder mixed in.
std::vector<UCHAR> RandomStream(sim::Random& rng, size_t targetBytes) {
  std::vector<UCHAR> s;
  auto data = [&] { return static_cast<UCHAR>(rng.Below(0x80)); };
  while (s.size() < targetBytes) {
    const uint64_t kind = rng.Below(100);
    if (kind < 35) {  // channel message, often in running status
      if (rng.Chance(0.6)) s.push_back(static_cast<UCHAR>(0x80 + rng.Below(0x70)));
      const size_t n = rng.Below(3);
      for (size_t i = 0; i < n; ++i) s.push_back(data());
    } else if (kind < 45) {
      s.push_back(static_cast<UCHAR>(0xF8 + rng.Below(8)));  // real time, defined or not
    } else if (kind < 65) {  // SysEx, ended by F7, by another status byte, or running on
      s.push_back(0xF0);
      const size_t n = rng.Below(24);
      for (size_t i = 0; i < n; ++i) s.push_back(rng.Chance(0.1) ? static_cast<UCHAR>(0xF8 + rng.Below(8)) : data());
      if (rng.Chance(0.6)) s.push_back(0xF7);
    } else if (kind < 80) {  // System Common, complete or not, and the undefined ones
      s.push_back(static_cast<UCHAR>(0xF1 + rng.Below(7)));
      const size_t n = rng.Below(3);
      for (size_t i = 0; i < n; ++i) s.push_back(data());
    } else {
      s.push_back(data());  // stray data
    }
  }
  return s;
}

class MidiRandomStreams : public MidiWorld {
 protected:
  void SetUp() override {
    MidiWorld::SetUp();
    Plug();
  }
};

TEST_F(MidiRandomStreams, EveryCableCarriesWhatTheReferenceParserDerives) {
  constexpr int kRounds = 500;  // four streams each
  sim::Random rng(world().Seed() * 7919 + 17);
  const auto& midi = Instrument().Midi();
  for (int round = 0; round < kRounds; ++round) {
    std::unique_ptr<sim::clients::MidiClient> clients[4];
    std::vector<UCHAR> streams[4];
    size_t before[4];
    for (int port = 0; port < 4; ++port) {
      clients[port] = OpenClient(port + 1, 0);
      streams[port] = RandomStream(rng, 20 + rng.Below(300));
      before[port] = midi.Received(static_cast<uint8_t>(port)).size();
    }
    // Each stream in up to four pieces, the ports taking turns, a little time between pieces.
    for (size_t piece = 0; piece < 4; ++piece) {
      for (int port = 0; port < 4; ++port) {
        const std::vector<UCHAR>& s = streams[port];
        const size_t from = s.size() * piece / 4, to = s.size() * (piece + 1) / 4;
        if (to > from) {
          ASSERT_EQ(clients[port]->Send({s.begin() + from, s.begin() + to}), STATUS_SUCCESS);
        }
      }
      world().RunFor(static_cast<sim::VTime>(rng.Below(sim::Microseconds(400))));
    }
    RunMs(3);
    for (int port = 0; port < 4; ++port) {
      clients[port]->Close();
      ReferenceMidiParser reference;
      for (UCHAR b : streams[port]) reference.Feed(b);
      const auto& got = midi.Received(static_cast<uint8_t>(port));
      ASSERT_EQ(Hex({got.begin() + static_cast<std::ptrdiff_t>(before[port]), got.end()}), Hex(reference.Out()))
          << "round " << round << ", cable " << port << ", stream " << Hex(streams[port]);
    }
  }
  EXPECT_EQ(midi.PartialPackets(), 0u);
  EXPECT_EQ(midi.MalformedPackets(), 0u) << "packets whose code index number does not fit their bytes";
}

}  // namespace
}  // namespace orlanx::testing
