#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/testing/WorldTest.h"

namespace sim {
namespace {

// Three workers that alternate between switch points and short sleeps; the trace of who ran
// when is the run's fingerprint.
std::vector<std::string> RunWorkers(uint64_t seed, bool preemption) {
  WorldOptions options;
  options.seed = seed;
  options.preemption = preemption;
  options.preemptionProbability = 0.5;
  options.traceSwitches = true;
  World world(options);
  int shared = 0;
  for (int w = 0; w < 3; ++w) {
    world.CreateThread("worker" + std::to_string(w), 8, [&world, &shared, w] {
      for (int i = 0; i < 20; ++i) {
        world.SwitchPoint();
        ++shared;
        char text[32];
        std::snprintf(text, sizeof text, "w%d step %d", w, i);
        world.Trace(text);
        if (i % 5 == 4) world.Burn(Microseconds(100 + 10 * w));
      }
    });
  }
  world.RunFor(Milliseconds(10));
  EXPECT_EQ(shared, 60);
  return world.TraceLog();
}

TEST(Scheduler, SameSeedGivesSameTrace) {
  if (std::getenv("ORLANX_SEED") != nullptr) GTEST_SKIP() << "compares fixed seeds";
  EXPECT_EQ(RunWorkers(7, true), RunWorkers(7, true));
  EXPECT_EQ(RunWorkers(7, false), RunWorkers(7, false));
}

TEST(Scheduler, DifferentSeedsWithPreemptionInterleaveDifferently) {
  if (std::getenv("ORLANX_SEED") != nullptr) GTEST_SKIP() << "compares fixed seeds";
  EXPECT_NE(RunWorkers(1, true), RunWorkers(2, true));
  // Without preemption the seed does not change the order.
  EXPECT_EQ(RunWorkers(1, false), RunWorkers(2, false));
}

class SchedulerWorld : public testing::WorldTest {};

TEST_F(SchedulerWorld, VirtualTimeAdvancesOnlyWhenAllAreBlocked) {
  VTime seenByWorker = -1;
  world().CreateThread("sleeper", 8, [&] {
    world().Burn(Milliseconds(3));
    seenByWorker = world().Now();
  });
  world().RunFor(Milliseconds(5));
  EXPECT_EQ(seenByWorker, Milliseconds(3));
  EXPECT_EQ(world().Now(), Milliseconds(5));
}

TEST_F(SchedulerWorld, TimedEventsRunInDueOrderOnTheInterruptThread) {
  std::vector<std::string> order;
  for (int due : {5, 1, 3, 3, 2}) {
    world().At(Microseconds(due), [&, due] {
      order.push_back(std::to_string(due) + "@" + std::to_string(world().Now()) + " irql" +
                      std::to_string(world().CurrentThread()->irql));
    });
  }
  const auto cancelled = world().At(Microseconds(4), [&] { order.push_back("cancelled"); });
  EXPECT_TRUE(world().Cancel(cancelled));
  world().RunFor(Microseconds(10));
  EXPECT_EQ(order, (std::vector<std::string>{"1@10 irql2", "2@20 irql2", "3@30 irql2", "3@30 irql2", "5@50 irql2"}));
}

TEST_F(SchedulerWorld, HigherPriorityReadyThreadRunsFirst) {
  std::vector<std::string> order;
  world().CreateThread("low", 4, [&] { order.push_back("low"); });
  world().CreateThread("high", 16, [&] { order.push_back("high"); });
  world().CreateThread("mid", 8, [&] { order.push_back("mid"); });
  world().RunFor(1);
  EXPECT_EQ(order, (std::vector<std::string>{"high", "mid", "low"}));
}

TEST_F(SchedulerWorld, WakeDeliversStatusAndTimeoutReportsIt) {
  int64_t woken = 0, timedOut = 0;
  SimThread* waiter = world().CreateThread("waiter", 8, [&] {
    woken = world().Block("first wait");
    timedOut = world().Block("second wait", world().Now() + Milliseconds(1));
  });
  world().RunFor(1);
  EXPECT_EQ(waiter->GetState(), SimThread::State::Blocked);
  EXPECT_EQ(waiter->WaitingOn(), "first wait");
  EXPECT_TRUE(world().Wake(waiter, 42));
  world().RunFor(Milliseconds(2));
  EXPECT_EQ(woken, 42);
  EXPECT_EQ(timedOut, kWaitTimedOut);
  EXPECT_EQ(waiter->GetState(), SimThread::State::Finished);
}

TEST_F(SchedulerWorld, DeadlockNamesEveryBlockedThread) {
  world().CreateThread("alpha", 8, [&] { world().Block("event B"); });
  world().CreateThread("beta", 8, [&] { world().Block("event A"); });
  try {
    world().Block("the test waits forever");
    FAIL() << "no deadlock reported";
  } catch (const WorldAborted& aborted) {
    const std::string report = aborted.what();
    EXPECT_NE(report.find("'alpha' [blocked] waiting on event B"), std::string::npos) << report;
    EXPECT_NE(report.find("'beta' [blocked] waiting on event A"), std::string::npos) << report;
    EXPECT_NE(report.find("seed"), std::string::npos);
  }
  EXPECT_TRUE(world().Deadlocked());
  verifier().Expect(Violation::Deadlock, 1);
}

TEST_F(SchedulerWorld, EndKillsBlockedThreadsAndRunsExitHooks) {
  int hooks = 0;
  for (int i = 0; i < 3; ++i) {
    SimThread* t = world().CreateThread("forever" + std::to_string(i), 8, [&] { world().Block("nothing"); });
    t->exitHooks.push_back([&] { ++hooks; });
  }
  world().RunFor(Milliseconds(1));
  EndWorld();
  EXPECT_EQ(hooks, 3);
}

TEST_F(SchedulerWorld, KillEndsBlockedReadyAndCallingThreads) {
  int hooks = 0;
  bool selfKillReturned = false;
  int readySteps = 0;
  SimThread* blocked = world().CreateThread("blocked", 8, [&] { world().Block("nothing"); });
  // Yields forever: it is ready (not blocked) whenever another thread runs.
  SimThread* ready = world().CreateThread("ready", 8, [&] {
    for (;;) {
      ++readySteps;
      world().Yield();
    }
  });
  SimThread* killer = world().CreateThread("killer", 8, [&] {
    world().Kill(ready);
    world().Kill(world().CurrentThread());
    selfKillReturned = true;
  });
  for (SimThread* t : {blocked, ready, killer}) t->exitHooks.push_back([&] { ++hooks; });
  world().RunFor(Milliseconds(1));
  world().Kill(blocked);
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(hooks, 3);
  EXPECT_FALSE(selfKillReturned);
  EXPECT_EQ(readySteps, 1);
  for (SimThread* t : {blocked, ready, killer}) EXPECT_EQ(t->GetState(), SimThread::State::Finished);
}

size_t HostMappings() {
  std::ifstream maps("/proc/self/maps");
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

// A worker restarted over and over (one long run) must not keep a host stack per ended thread
// until the world ends: the host refuses new mappings after some tens of thousands.
TEST_F(SchedulerWorld, EndedThreadsGiveBackTheirHostStacks) {
  constexpr int kRestarts = 400;
  const size_t before = HostMappings();
  for (int i = 0; i < kRestarts; ++i) {
    SimThread* worker = world().CreateThread("worker", 8, [&] { world().Burn(Microseconds(10)); });
    world().RunUntil([worker] { return worker->GetState() == SimThread::State::Finished; }, Milliseconds(1));
  }
  world().RunFor(1);
  EXPECT_LT(HostMappings(), before + kRestarts / 4);
}

TEST_F(SchedulerWorld, EscapedExceptionIsReported) {
  world().CreateThread("thrower", 8, [] { throw std::runtime_error("boom"); });
  world().RunFor(1);
  EXPECT_EQ(verifier().Count(Violation::ThreadCrash), 1u);
  verifier().Expect(Violation::ThreadCrash, 1);
}

TEST(SchedulerPacing, RealTimeFollowsTheWallClock) {
  WorldOptions options;
  options.pacing = Pacing::RealTime;
  options.realTimeScale = 10.0;  // 10 virtual ms per wall ms
  const auto start = std::chrono::steady_clock::now();
  World world(options);
  world.RunFor(Milliseconds(200));
  const auto wall = std::chrono::steady_clock::now() - start;
  EXPECT_GE(wall, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace sim
