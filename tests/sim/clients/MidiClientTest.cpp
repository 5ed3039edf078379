// MIDI through the port: bytes written by a client reach a render stream that takes only a few at
// a time, come back through the capture stream, and arrive in order with virtual-time stamps.
#include <gtest/gtest.h>

#include "sim/clients/MidiClient.h"
#include "sim/testing/WorldTest.h"
#include "tests/sim/portcls/TestMidiMiniport.h"

namespace {

using sim::clients::MidiClient;
using sim::clients::MidiClientOptions;
using testminiports::MidiMiniportLog;

class MidiClientTest : public sim::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    ASSERT_EQ(testminiports::RegisterTestMidi(reinterpret_cast<PDEVICE_OBJECT>(&deviceStorage_), u"Midi1-1", log_),
              STATUS_SUCCESS);
  }
  static MidiClientOptions Loop() {
    MidiClientOptions options;
    options.output = "Midi1-1";
    options.input = "Midi1-1";
    return options;
  }

  int deviceStorage_ = 0;
  MidiMiniportLog log_;
};

TEST_F(MidiClientTest, BytesRoundTripInOrderThroughAStreamThatTakesOnlyPartOfEachWrite) {
  MidiClient client(Loop());
  ASSERT_EQ(client.Open(), STATUS_SUCCESS);
  std::vector<UCHAR> sent;
  for (UCHAR note = 0; note < 10; ++note) {
    const std::vector<UCHAR> message = {0x90, static_cast<UCHAR>(60 + note), 100};
    ASSERT_EQ(client.Send(message), STATUS_SUCCESS);
    sent.insert(sent.end(), message.begin(), message.end());
  }
  world().RunFor(sim::Milliseconds(20));
  client.Close();

  EXPECT_EQ(log_.taken, sent);
  EXPECT_EQ(client.ReceivedBytes(), sent);
  ASSERT_FALSE(log_.offeredPerWrite.empty());
  EXPECT_EQ(log_.offeredPerWrite.front(), sent.size());
  EXPECT_EQ(log_.takenPerWrite.front(), log_.fifoBytes) << "the first write took only part";
  // 30 bytes through a 4-byte FIFO drained every millisecond: the last leave in the 7th ms.
  EXPECT_EQ(client.Received().back().time, sim::Milliseconds(7));
  EXPECT_EQ(client.Received().front().time, 0);
}

TEST_F(MidiClientTest, CaptureIsReadUntilEmptyAtEveryNotification) {
  log_.fifoBytes = 600;  // the render stream takes everything: 600 bytes wait to be read at once
  MidiClient client(Loop());
  ASSERT_EQ(client.Open(), STATUS_SUCCESS);
  std::vector<UCHAR> sysex(600, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  world().RunFor(sim::Milliseconds(2));
  ASSERT_EQ(client.Send(sysex), STATUS_SUCCESS);
  world().RunFor(sim::Milliseconds(3));
  EXPECT_TRUE(log_.loopback.empty());
  EXPECT_EQ(client.ReceivedBytes(), sysex);
  ASSERT_GT(client.Received().size(), 1u) << "more than one Read's worth";
  for (const auto& chunk : client.Received()) EXPECT_EQ(chunk.time, sim::Milliseconds(2)) << "all in one service";
  client.Close();
}

TEST_F(MidiClientTest, ClosingReleasesEveryStream) {
  MidiClient client(Loop());
  ASSERT_EQ(client.Open(), STATUS_SUCCESS);
  client.Close();
  EXPECT_EQ(log_.streamsDestroyed, 2u);
}

}  // namespace
