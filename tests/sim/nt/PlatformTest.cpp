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

}  // namespace
}  // namespace sim::nt::testing
