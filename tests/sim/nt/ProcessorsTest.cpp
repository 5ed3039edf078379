// DPC-level work on more than one processor: DPCs queued to different processors run at once and
// interleave at the switch points the seed picks, so that data two DPCs share without the lock
// that guards it is caught by some seed, and never when the lock is taken.
#include <gtest/gtest.h>

#include "sim/core/World.h"
#include "sim/nt/Ke.h"
#include "sim/testing/SystemThread.h"

namespace {

constexpr int kAddsPerDpc = 50;
constexpr uint64_t kSeeds = 8;

// A counter two DPCs add to. The planted fault is the read-modify-write without the lock; the
// interlocked count between the read and the write is only the switch point where another
// processor may come in.
struct SharedCounter {
  KSPIN_LOCK lock;
  bool locked;
  LONG steps;
  int value;
};

void AddMany(PKDPC, PVOID context, PVOID, PVOID) {
  auto* counter = static_cast<SharedCounter*>(context);
  for (int i = 0; i < kAddsPerDpc; ++i) {
    if (counter->locked) KeAcquireSpinLockAtDpcLevel(&counter->lock);
    const int seen = counter->value;
    InterlockedIncrement(&counter->steps);
    counter->value = seen + 1;
    if (counter->locked) KeReleaseSpinLockFromDpcLevel(&counter->lock);
  }
}

struct PairRun {
  int value;          // the counter once both DPCs have run
  uint64_t handOvers;  // the run's fingerprint: equal seeds, equal runs
};

// One DPC targeted at each of the first two processors of a preemptive world.
PairRun RunPair(uint64_t seed, int processors, bool locked) {
  sim::WorldOptions options = sim::testing::PreemptiveOptions(seed);
  options.processors = processors;
  sim::World world(options);
  SharedCounter counter{0, locked, 0, 0};
  KeInitializeSpinLock(&counter.lock);
  KDPC dpcs[2];
  for (int p = 0; p < 2; ++p) {
    KeInitializeDpc(&dpcs[p], AddMany, &counter);
    KeSetTargetProcessorDpc(&dpcs[p], static_cast<CCHAR>(p));
    KeInsertQueueDpc(&dpcs[p], nullptr, nullptr);
  }
  KeFlushQueuedDpcs();
  const auto unexpected = world.GetVerifier().Unexpected();
  EXPECT_TRUE(unexpected.empty()) << world.GetVerifier().Describe(unexpected);
  return {counter.value, world.HandOvers()};
}

// How many of the seeds lose an addition.
int SeedsLosingAnAddition(int processors, bool locked) {
  int losing = 0;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    if (RunPair(seed, processors, locked).value != 2 * kAddsPerDpc) ++losing;
  }
  return losing;
}

TEST(Processors, ASeedFindsTwoDpcsSharingACounterWithoutItsLock) {
  struct Case {
    const char* what;
    int processors;
    bool locked;
    bool lossExpected;
  };
  const Case cases[] = {
      {"two processors, no lock", 2, false, true},
      {"two processors, the lock taken", 2, true, false},
      {"one processor runs one DPC at a time", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int losing = SeedsLosingAnAddition(c.processors, c.locked);
    if (c.lossExpected) {
      EXPECT_GT(losing, 0);
    } else {
      EXPECT_EQ(losing, 0);
    }
  }
}

TEST(Processors, TheSameSeedInterleavesTheSameWay) {
  for (uint64_t seed : {3u, 7u}) {
    const PairRun first = RunPair(seed, 2, false);
    const PairRun again = RunPair(seed, 2, false);
    EXPECT_EQ(first.value, again.value) << "seed " << seed;
    EXPECT_EQ(first.handOvers, again.handOvers) << "seed " << seed;
  }
}

}  // namespace
