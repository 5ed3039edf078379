// The driver's platform header compiles against the simulated kernel, and its helpers behave as
// their real counterparts do.
#include "Sys/sysw10/core/Platform.h"

#include <gtest/gtest.h>

#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

class Platform : public IoTest {};

TEST_F(Platform, WideLiteralsAreThePlatformsCharacters) {
  const WCHAR name[] = WIDE("Common");
  UNICODE_STRING unicode;
  RtlInitUnicodeString(&unicode, name);
  EXPECT_EQ(unicode.Length, 12);
}

TEST_F(Platform, ProbeAndLockForWriteTakesOnlyTheCallersWritableMemory) {
  Process* other = Processes().Create("other.exe", false);
  void* own = app->Allocate(4096);
  void* readOnly = app->Allocate(4096, /*writable=*/false);
  void* foreign = other->Allocate(4096);
  ProcessAttach attach(app);
  PMDL mdl = IoAllocateMdl(own, 4096, FALSE, FALSE, nullptr);
  ASSERT_TRUE(ProbeAndLockForWrite(mdl));
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  for (void* bad : {readOnly, foreign}) {
    mdl = IoAllocateMdl(bad, 4096, FALSE, FALSE, nullptr);
    EXPECT_FALSE(ProbeAndLockForWrite(mdl));
    IoFreeMdl(mdl);
  }
  EXPECT_EQ(app->PageLocks(), 0);
}

// A routine that may be paged out must not run above APC_LEVEL, and an invariant the driver
// asserts must hold: the verifier hears of each break, and of nothing else.
TEST_F(Platform, PagedCodeAndAssertionsReportOnlyWhatIsBroken) {
  struct Case {
    const char* what;
    KIRQL irql;
    bool invariant;
    size_t irqlReports;
    size_t assertionReports;
  };
  const Case cases[] = {
      {"passive, invariant holds", PASSIVE_LEVEL, true, 0, 0},
      {"APC level is still pageable", APC_LEVEL, true, 0, 0},
      {"dispatch level", DISPATCH_LEVEL, true, 1, 0},
      {"invariant broken", PASSIVE_LEVEL, false, 0, 1},
  };
  verifier().Expect(sim::Violation::Irql);
  verifier().Expect(sim::Violation::Assertion);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t irqlBefore = verifier().Count(sim::Violation::Irql);
    const size_t assertionsBefore = verifier().Count(sim::Violation::Assertion);
    KIRQL old;
    KeRaiseIrql(c.irql, &old);
    PAGED_CODE();
    NT_ASSERT(c.invariant);
    KeLowerIrql(old);
    EXPECT_EQ(verifier().Count(sim::Violation::Irql) - irqlBefore, c.irqlReports);
    EXPECT_EQ(verifier().Count(sim::Violation::Assertion) - assertionsBefore, c.assertionReports);
  }
  const auto& last = verifier().All().back();
  EXPECT_NE(last.message.find("NT_ASSERT(c.invariant)"), std::string::npos) << last.message;
  EXPECT_NE(last.message.find("PlatformTest.cpp"), std::string::npos) << last.message;
}

}  // namespace
}  // namespace sim::nt::testing
