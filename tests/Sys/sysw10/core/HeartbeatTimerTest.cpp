// The heartbeat's stop against its own DPC on another processor: once Stop has returned, no
// heartbeat may run and the timer may not be armed, whatever the DPC was doing at the time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Sys/sysw10/core/HeartbeatTimer.h"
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
  sim::WorldOptions MakeOptions() override {
    sim::WorldOptions options;
    options.seed = GetParam();
    options.preemption = true;
    options.preemptionProbability = 0.5;
    return options;
  }

  // Runs fn on a system thread and waits for it.
  void OnSystemThread(std::function<void()> fn) {
    auto* owned = new std::function<void()>(std::move(fn));
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                     std::unique_ptr<std::function<void()>> body(
                                         static_cast<std::function<void()>*>(context));
                                     (*body)();
                                   },
                                   owned),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(thread);
  }
};

TEST_P(HeartbeatStopRace, NothingRunsOrStaysArmedAfterStop) {
  for (int round = 0; round < 100; ++round) {
    CountingOwner owner;
    HeartbeatTimer timer(&owner);
    owner.timer = &timer;
    OnSystemThread([&] {
      timer.Start();
      // Stop at a different point of the 800 us period each round, often while the DPC runs.
      LARGE_INTEGER delay;
      delay.QuadPart = -(8000 * (1 + round % 3) + 997 * round % 8000);
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      timer.Stop();
      owner.stopped = true;
    });
    const LONG beats = owner.beats;
    world().RunFor(sim::Milliseconds(3));
    ASSERT_GT(beats, 0) << "round " << round;
    ASSERT_EQ(owner.beatsAfterStop, 0) << "round " << round << ": a heartbeat ran after Stop returned";
    // A timer left armed would have fired within those 3 ms, into a heartbeat after the stop.
    ASSERT_EQ(owner.beats, beats) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HeartbeatStopRace, ::testing::Range<uint64_t>(1, 33));

}  // namespace
}  // namespace orlanx
