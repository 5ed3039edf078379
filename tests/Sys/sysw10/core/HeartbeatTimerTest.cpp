// The heartbeat's stop against its own DPC on another processor: once Stop has returned, no
// heartbeat may run and the timer may not be armed, whatever the DPC was doing at the time.
#include <gtest/gtest.h>

#include "Sys/sysw10/core/HeartbeatTimer.h"
#include "sim/testing/SystemThread.h"
#include "sim/testing/WorldTest.h"

namespace orlanx {
namespace {

struct CountingOwner final : HeartbeatOwner {
  void OnHeartbeat(ULONG) override {
    ++beats;
    if (stopped) ++beatsAfterStop;
    timer->Rearm();
  }
  HeartbeatTimer* timer = nullptr;
  LONG beats = 0;
  LONG beatsAfterStop = 0;
  bool stopped = false;
};

class HeartbeatStopRace : public sim::testing::WorldTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(GetParam()); }
};

TEST_P(HeartbeatStopRace, NothingRunsOrStaysArmedAfterStop) {
  // The fine clock tick open streams ask for, so the heartbeat beats every millisecond and the
  // stops below fall at every point of its period.
  ExSetTimerResolution(10000, TRUE);
  for (int round = 0; round < 100; ++round) {
    CountingOwner owner;
    HeartbeatTimer timer(&owner);
    owner.timer = &timer;
    sim::testing::JoinSystemThread(sim::testing::StartSystemThread([&] {
      timer.Start();
      // Stop at a different point of the 1 ms period each round, often while the DPC runs.
      LARGE_INTEGER delay;
      // The first beat comes at the first tick after 800 us, at most 1.8 ms after the start.
      delay.QuadPart = -(18000 + 10000 * (round % 3) + 997 * round % 10000);
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      timer.Stop();
      owner.stopped = true;
    }));
    const LONG beats = owner.beats;
    world().RunFor(sim::Milliseconds(3));
    ASSERT_GT(beats, 0) << "round " << round;
    ASSERT_EQ(owner.beatsAfterStop, 0) << "round " << round << ": a heartbeat ran after Stop returned";
    // A timer left armed would have fired within those 3 ms, into a heartbeat after the stop.
    ASSERT_EQ(owner.beats, beats) << "round " << round;
  }
  ExSetTimerResolution(0, FALSE);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HeartbeatStopRace, ::testing::Range<uint64_t>(1, 33));

}  // namespace
}  // namespace orlanx
