// The MIDI OUT flow control against an instrument whose outputs send at DIN speed (3125 bytes a
// second a cable): the OUT endpoint NAKs for long stretches, so a bulk request stays pending for
// hundreds of milliseconds while the streams keep writing.
#include <gtest/gtest.h>

#include "MidiWorld.h"

namespace orlanx::testing {
namespace {

// Note-ons numbered 0, 1, 2, ... in their two data bytes, so a gap, a repeat or a swap shows.
std::vector<UCHAR> NumberedNotes(UCHAR channel, size_t count) {
  std::vector<UCHAR> notes;
  for (size_t i = 0; i < count; ++i) {
    notes.insert(notes.end(), {static_cast<UCHAR>(0x90 | channel), static_cast<UCHAR>(i % 128),
                               static_cast<UCHAR>(i / 128 % 128)});
  }
  return notes;
}

// The numbers of the notes a cable carried, in arrival order (-1 for a byte that is not one).
std::vector<long> NoteNumbers(const std::vector<uint8_t>& bytes, UCHAR channel) {
  std::vector<long> numbers;
  for (size_t at = 0; at + 3 <= bytes.size(); at += 3) {
    numbers.push_back(bytes[at] == (0x90 | channel) ? bytes[at + 1] + bytes[at + 2] * 128L : -1);
  }
  return numbers;
}

class MidiDinPaced : public MidiWorld {
 protected:
  sim::WorldOptions MakeOptions() override {
    sim::WorldOptions options;
    options.preemption = true;  // streams, completions, halts and the port's services interleave
    return options;
  }
  void PlugPaced() {
    sim::instrument::InstrumentOptions options;
    options.midiDinPacing = true;
    options.midiDinFifoBytes = 64;
    Plug(options);
  }
  bool Drained(std::initializer_list<sim::clients::MidiClient*> clients) {
    for (auto* client : clients) {
      if (client->OutputPin()->PendingBytes() != 0) return false;
    }
    return Transport().Output().QueuedPackets() == 0;
  }
};

// A SysEx dump on one port and dense notes on two others against outputs that take a second and
// more to send them: every byte Write reported taken reaches its cable once and in order, and a
// request the device NAKs for hundreds of milliseconds is never taken for a failed one (no error
// episode, no pipe reset).
TEST_F(MidiDinPaced, SlowOutputsGetEveryTakenByteOnceAndInOrderWithoutAnErrorEpisode) {
  PlugPaced();
  auto dumper = OpenClient(1, 0);
  auto fast = OpenClient(2, 0);
  auto slow = OpenClient(3, 0);
  std::vector<UCHAR> dump(3000);
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<UCHAR>((i * 37 + i / 128) & 0x7F);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  ASSERT_EQ(dumper->Send(dump), STATUS_SUCCESS);
  const std::vector<UCHAR> fastNotes = NumberedNotes(1, 400), slowNotes = NumberedNotes(2, 100);
  for (size_t ms = 0; ms < 400; ++ms) {
    ASSERT_EQ(fast->Send({fastNotes.begin() + 3 * ms, fastNotes.begin() + 3 * ms + 3}), STATUS_SUCCESS);
    if (ms % 4 == 0) {
      ASSERT_EQ(slow->Send({slowNotes.begin() + 3 * ms / 4, slowNotes.begin() + 3 * ms / 4 + 3}), STATUS_SUCCESS);
    }
    RunMs(1);
    ASSERT_FALSE(Transport().Output().InError()) << "at " << ms << " ms";
    ASSERT_EQ(Transport().Output().ErrorTicks(), 0);
  }
  ASSERT_TRUE(world().RunUntil([&] { return Drained({dumper.get(), fast.get(), slow.get()}); }, sim::Seconds(5)));
  RunMs(300);  // the last request waits for the endpoint buffer
  const auto& midi = Instrument().Midi();
  EXPECT_TRUE(midi.Received(0) == dump) << midi.Received(0).size() << " of " << dump.size() << " dump bytes";
  EXPECT_EQ(Hex(midi.Received(1)), Hex(fastNotes));
  EXPECT_EQ(Hex(midi.Received(2)), Hex(slowNotes));
  EXPECT_EQ(dumper->OutputPin()->BytesTaken() + fast->OutputPin()->BytesTaken() + slow->OutputPin()->BytesTaken(),
            dump.size() + fastNotes.size() + slowNotes.size());
  EXPECT_EQ(midi.MalformedPackets(), 0u);
  EXPECT_EQ(CountUrbs(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, OutPipe()), 0u);
  EXPECT_GT(world().Now(), sim::Seconds(1)) << "the outputs really were slow";
  dumper->Close();
  fast->Close();
  slow->Close();
}

// Sleeping while a request waits on the NAKing endpoint cancels it: what it held is lost (at most
// one request, 128 packets) but nothing is sent twice or out of order, and the rest follows the
// wake.
TEST_F(MidiDinPaced, ASleepWhileTheDeviceNaksLosesAtMostTheRequestAndNeverRepeatsOrReorders) {
  PlugPaced();
  auto a = OpenClient(1, 0);
  auto b = OpenClient(2, 0);
  constexpr size_t kNotes = 800;
  const std::vector<UCHAR> notesA = NumberedNotes(0, kNotes), notesB = NumberedNotes(1, kNotes);
  ASSERT_EQ(a->Send(notesA), STATUS_SUCCESS);
  ASSERT_EQ(b->Send(notesB), STATUS_SUCCESS);
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  constexpr int kSleeps = 3;
  for (int k = 0; k < kSleeps; ++k) {
    RunMs(37 + k * 11);
    ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
    RunMs(3);
    ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  }
  ASSERT_TRUE(world().RunUntil([&] { return Drained({a.get(), b.get()}); }, sim::Seconds(10)));
  RunMs(300);
  size_t arrived = 0;
  for (UCHAR cable = 0; cable < 2; ++cable) {
    SCOPED_TRACE(cable);
    const std::vector<long> numbers = NoteNumbers(Instrument().Midi().Received(cable), cable);
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_GT(numbers[i], numbers[i - 1]) << "note " << i;
    if (!numbers.empty()) {
      EXPECT_EQ(numbers.back(), static_cast<long>(kNotes) - 1) << "the end of the stream arrived";
    }
    arrived += numbers.size();
  }
  EXPECT_LT(arrived, 2 * kNotes) << "a sleep found a request waiting";
  EXPECT_GE(arrived, 2 * kNotes - kSleeps * 128);
  a->Close();
  b->Close();
}

// A request waiting on the NAKing endpoint when the device is pulled, with its stream open or
// closed and a stop refused meanwhile (the framework does not stop an adapter that does not
// rebalance), is cancelled and completed once (the verifier counts requests and their
// completions), and the removal finishes instead of waiting for the device to drain.
class MidiDinPacedTeardown : public MidiDinPaced, public ::testing::WithParamInterface<bool> {};

TEST_P(MidiDinPacedTeardown, CompletesTheWaitingRequestOnce) {
  const bool pulled = GetParam();
  PlugPaced();
  auto client = OpenClient(1, 0);
  ASSERT_EQ(client->Send(NumberedNotes(0, 3000)), STATUS_SUCCESS);
  RunMs(50);
  ASSERT_GT(Transport().Output().QueuedPackets(), 1000u) << "a request is waiting on the device";
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  if (pulled) {
    machine().Unplug(0);
    RunMs(20);
    client->Close();
  } else {
    client->Close();
    EXPECT_EQ(pnp.Stop(Node()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Node()->state, sim::portcls::PnpManager::NodeState::Started);
    RunMs(20);
    machine().Unplug(0);
  }
  RunMs(50);
  EXPECT_EQ(Node()->state, sim::portcls::PnpManager::NodeState::Removed);
}

INSTANTIATE_TEST_SUITE_P(StopOrPull, MidiDinPacedTeardown, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pulled" : "StopRefused"; });

}  // namespace
}  // namespace orlanx::testing
