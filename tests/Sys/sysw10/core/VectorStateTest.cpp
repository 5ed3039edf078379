// Choice of the streaming instruction set and the saving of wide register state around it, on
// simulated processors of three widths.
#include "Sys/sysw10/core/VectorState.h"

#include <gtest/gtest.h>

#include "sim/testing/HostVectorUnits.h"
#include "sim/testing/WorldTest.h"

namespace {

class VectorState : public sim::testing::WorldTest {};

TEST_F(VectorState, SelectsTheWidestUnitTheProcessorHas) {
  const std::vector<VectorUnit> host = sim::testing::HostVectorUnits();
  const bool hostAvx2 = host.size() > 1;
  const bool hostAvx512 = host.size() > 2;
  const struct {
    sim::nt::ProcessorWidth width;
    VectorUnit expected;
  } cases[] = {
      {sim::nt::ProcessorWidth::Sse2, VectorUnit::Sse2},
      {sim::nt::ProcessorWidth::Avx2, hostAvx2 ? VectorUnit::Avx2Fma : VectorUnit::Sse2},
      {sim::nt::ProcessorWidth::Avx512,
       hostAvx512 ? VectorUnit::Avx512 : (hostAvx2 ? VectorUnit::Avx2Fma : VectorUnit::Sse2)},
  };
  for (const auto& c : cases) {
    sim::nt::LimitProcessorWidth(c.width);
    EXPECT_EQ(SelectVectorUnit(), c.expected) << "processor width " << static_cast<int>(c.width);
  }
}

TEST_F(VectorState, ScopeHoldsTheUnitsStateAtDispatchLevelAndRestoresIt) {
  const VectorUnit unit = SelectVectorUnit();
  const ULONG64 wide = RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX | XSTATE_MASK_AVX512);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  {
    VectorStateScope baseline(VectorUnit::Sse2);
    EXPECT_EQ(baseline.Unit(), VectorUnit::Sse2);
    EXPECT_EQ(sim::nt::SavedExtendedState(), 0u) << "the baseline saves nothing";
    VectorStateScope scope(unit);
    EXPECT_EQ(scope.Unit(), unit);
    if (unit != VectorUnit::Sse2) {
      EXPECT_NE(sim::nt::SavedExtendedState() & XSTATE_MASK_AVX, 0u);
      EXPECT_EQ(sim::nt::SavedExtendedState() & ~wide, 0u) << "only enabled features are saved";
    }
  }
  EXPECT_EQ(sim::nt::SavedExtendedState(), 0u);
  KeLowerIrql(old);
}

// A unit whose state the system does not enable, or a save that fails for want of memory, leaves
// the scope on the baseline: the wide loops never run without their state saved.
TEST_F(VectorState, ScopeFallsBackToTheBaselineWhereItCannotSave) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  sim::nt::LimitProcessorWidth(sim::nt::ProcessorWidth::Avx2);
  {
    VectorStateScope scope(VectorUnit::Avx512);
    EXPECT_EQ(scope.Unit(), VectorUnit::Sse2) << "no AVX-512 state enabled";
    EXPECT_EQ(sim::nt::SavedExtendedState(), 0u);
  }
  if (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != 0) {
    verifier().FailAllocationAfter(0);
    {
      VectorStateScope scope(VectorUnit::Avx2Fma);
      EXPECT_EQ(scope.Unit(), VectorUnit::Sse2) << "the save failed";
      EXPECT_EQ(sim::nt::SavedExtendedState(), 0u);
    }
    verifier().StopFailingAllocations();
  }
  KeLowerIrql(old);
}

TEST_F(VectorState, SavesAboveDispatchLevelAndRestoresOutOfOrderAreReported) {
  verifier().Expect(sim::Violation::Irql, 1);
  verifier().Expect(sim::Violation::Usage, 1);
  XSTATE_SAVE outer;
  XSTATE_SAVE inner;
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
  KeRestoreExtendedProcessorState(&outer);  // inner is still open: refused
  KeRestoreExtendedProcessorState(&inner);
  KeRestoreExtendedProcessorState(&outer);
  EXPECT_EQ(sim::nt::SavedExtendedState(), 0u);

  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
  KeRestoreExtendedProcessorState(&outer);
  KeLowerIrql(old);
}

// A save must not name state the system does not enable.
TEST_F(VectorState, SavingStateTheSystemDoesNotEnableIsReported) {
  verifier().Expect(sim::Violation::Usage, 1);
  sim::nt::LimitProcessorWidth(sim::nt::ProcessorWidth::Avx2);
  XSTATE_SAVE save;
  EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX | XSTATE_MASK_AVX512, &save), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sim::nt::SavedExtendedState(), 0u);
}

// A save the DPC routine or system thread forgets to restore would leave the next code on that
// processor with the wrong register state: the end of either reports it.
TEST_F(VectorState, SavesLeftOpenByADpcOrASystemThreadAreReported) {
  verifier().Expect(sim::Violation::Usage, 2);
  static XSTATE_SAVE forgotten;
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &forgotten); },
                  nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();

  static XSTATE_SAVE alsoForgotten;
  HANDLE thread;
  ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr,
                                 [](PVOID) { KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &alsoForgotten); }, nullptr),
            STATUS_SUCCESS);
  world().RunFor(sim::Milliseconds(1));
  ZwClose(thread);
  const auto& reports = verifier().All();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].message.find("a DPC routine returned with extended processor state still saved"),
            std::string::npos);
  EXPECT_NE(reports[1].message.find("a system thread ended with extended processor state still saved"),
            std::string::npos);
}

}  // namespace
