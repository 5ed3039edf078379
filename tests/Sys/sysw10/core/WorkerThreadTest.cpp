// The worker thread's life as its owners use it: a stop while no thread runs must not end the
// thread a later start begins, and a start after a stop dispatches events again.
#include <gtest/gtest.h>

#include "sim/testing/SystemThread.h"
#include "sim/testing/WorldTest.h"
#include "tests/Sys/sysw10/core/CountingWorker.h"

namespace orlanx {
namespace {

using testing::CountingWorker;

using WorkerThreadLife = sim::testing::WorldTest;

TEST_F(WorkerThreadLife, AStartAfterAStopOfNoThreadRunsUntilStopped) {
  CountingWorker worker;
  sim::testing::JoinSystemThread(sim::testing::StartSystemThread([&] {
    worker.Stop();  // nothing runs yet: the stop event stays set
    worker.SignalEvent1();  // a request meant for a thread that no longer exists
    ASSERT_TRUE(worker.Start());
  }));
  world().RunFor(sim::Milliseconds(1));
  EXPECT_EQ(worker.event1Calls, 0) << "a left-over request reached the new thread";
  sim::testing::JoinSystemThread(sim::testing::StartSystemThread([&] { worker.SignalEvent1(); }));
  world().RunFor(sim::Milliseconds(1));
  EXPECT_EQ(worker.event1Calls, 1) << "the new thread ended at once on the old stop";
  sim::testing::JoinSystemThread(sim::testing::StartSystemThread([&] {
    worker.Stop();
    EXPECT_FALSE(worker.IsRunning());
    // Stopped and started again: the thread serves once more.
    ASSERT_TRUE(worker.Start());
    worker.SignalEvent1();
  }));
  world().RunFor(sim::Milliseconds(1));
  EXPECT_EQ(worker.event1Calls, 2);
  sim::testing::JoinSystemThread(sim::testing::StartSystemThread([&] { worker.Stop(); }));
}

}  // namespace
}  // namespace orlanx
