// Work items as the documented I/O manager routines run them: at PASSIVE_LEVEL on a system
// thread, queued from a DPC as well, with the device object held until the routine returns.
#include <gtest/gtest.h>

#include "sim/nt/Object.h"
#include "sim/testing/SystemThread.h"
#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

class WorkItems : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    device = driver.CreateDevice(u"\\Device\\Vexo4471001");
    ASSERT_NE(device, nullptr);
  }
  void TearDown() override {
    IoDeleteDevice(device);
    IoTest::TearDown();
  }

  TestDriver driver{u"Vexo4471"};
  PDEVICE_OBJECT device = nullptr;
};

struct WorkRun {
  PIO_WORKITEM item = nullptr;
  PDEVICE_OBJECT device = nullptr;
  KIRQL irql = HIGH_LEVEL;
  LONG references = 0;
  int runs = 0;
};

void Routine(PDEVICE_OBJECT device, PVOID context) {
  auto* run = static_cast<WorkRun*>(context);
  run->device = device;
  run->irql = KeGetCurrentIrql();
  run->references = sim::nt::ObjectManager::HeaderOf(device)->pointerCount;
  ++run->runs;
}

TEST_F(WorkItems, AnItemQueuedFromADpcRunsAtPassiveLevelHoldingItsDevice) {
  WorkRun run;
  run.item = IoAllocateWorkItem(device);
  ASSERT_NE(run.item, nullptr);
  const LONG idle = sim::nt::ObjectManager::HeaderOf(device)->pointerCount;
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
    auto* queued = static_cast<WorkRun*>(context);
    IoQueueWorkItem(queued->item, Routine, DelayedWorkQueue, queued);
  }, &run);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  world().RunFor(sim::Milliseconds(1));
  EXPECT_EQ(run.runs, 1);
  EXPECT_EQ(run.device, device);
  EXPECT_EQ(run.irql, PASSIVE_LEVEL);
  EXPECT_EQ(run.references, idle + 1) << "the device is held while the routine runs";
  EXPECT_EQ(sim::nt::ObjectManager::HeaderOf(device)->pointerCount, idle);
  IoFreeWorkItem(run.item);
}

TEST_F(WorkItems, AnItemQueuedTwiceOrFreedWhileQueuedIsReported) {
  WorkRun run;
  run.item = IoAllocateWorkItem(device);
  ASSERT_NE(run.item, nullptr);
  IoQueueWorkItem(run.item, Routine, DelayedWorkQueue, &run);
  IoQueueWorkItem(run.item, Routine, DelayedWorkQueue, &run);
  IoFreeWorkItem(run.item);
  EXPECT_EQ(verifier().Count(sim::Violation::Usage), 2u);
  verifier().Expect(sim::Violation::Usage, 2);
  world().RunFor(sim::Milliseconds(1));
  EXPECT_EQ(run.runs, 1);
  IoFreeWorkItem(run.item);
}

}  // namespace
}  // namespace sim::nt::testing
