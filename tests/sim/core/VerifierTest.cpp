#include <gtest/gtest.h>

#include "sim/core/World.h"
#include "sim/testing/WorldTest.h"

namespace sim {
namespace {

class VerifierWorld : public testing::WorldTest {};

TEST_F(VerifierWorld, LockOrderInversionAcrossThreadsIsReportedOnce) {
  int a = 0, b = 0;
  auto takeBoth = [&](const void* first, const void* second) {
    verifier().LockAcquired(first, first == &a ? "A" : "B");
    verifier().LockAcquired(second, second == &a ? "A" : "B");
    verifier().LockReleased(second);
    verifier().LockReleased(first);
  };
  world().CreateThread("ab", 8, [&] { takeBoth(&a, &b); });
  world().CreateThread("ba", 8, [&] { takeBoth(&b, &a); takeBoth(&b, &a); });
  world().RunFor(1);
  ASSERT_EQ(verifier().Count(Violation::LockOrder), 1u);
  EXPECT_NE(verifier().All()[0].message.find("A taken while holding B"), std::string::npos);
  verifier().Expect(Violation::LockOrder, 1);
}

TEST_F(VerifierWorld, RecursionAndForeignReleaseAreMisuse) {
  int lock = 0;
  verifier().LockAcquired(&lock, "L");
  verifier().LockAcquired(&lock, "L");
  verifier().LockReleased(&lock);
  verifier().LockReleased(&lock);
  EXPECT_EQ(verifier().Count(Violation::LockMisuse), 2u);
  verifier().Expect(Violation::LockMisuse, 2);
}

TEST_F(VerifierWorld, UnexpectedCountsBeyondTheExpectedNumber) {
  verifier().Expect(Violation::Usage, 1);
  verifier().Report(Violation::Usage, "first");
  EXPECT_TRUE(verifier().Unexpected().empty());
  verifier().Report(Violation::Usage, "second");
  ASSERT_EQ(verifier().Unexpected().size(), 1u);
  EXPECT_EQ(verifier().Unexpected()[0].message, "second");
  verifier().Expect(Violation::Usage, 2);
}

TEST_F(VerifierWorld, AllocationFailureOnDemandAndByProbability) {
  verifier().FailAllocationAfter(2);
  EXPECT_FALSE(verifier().ShouldFailAllocation());
  EXPECT_FALSE(verifier().ShouldFailAllocation());
  EXPECT_TRUE(verifier().ShouldFailAllocation());
  EXPECT_FALSE(verifier().ShouldFailAllocation());
  verifier().SetAllocationFailureProbability(0.5);
  int failures = 0;
  for (int i = 0; i < 1000; ++i) failures += verifier().ShouldFailAllocation() ? 1 : 0;
  EXPECT_GT(failures, 400);
  EXPECT_LT(failures, 600);
}

}  // namespace
}  // namespace sim
