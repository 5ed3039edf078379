#include "sim/testing/KnownGap.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace sim::testing {
namespace {

void GapStillOpen() {
  KNOWN_GAP("one is not two") { EXPECT_EQ(1, 2); }
}

void GapClosed() {
  KNOWN_GAP("one is one") { EXPECT_EQ(1, 1); }
}

void FatalInsideTheGap() {
  KNOWN_GAP("a fault in the block") {
    EXPECT_EQ(1, 2);
    ASSERT_EQ(3, 4) << "fatal";
  }
}

// What each use of the marker leaves in the test's results.
TEST(KnownGap, PassesWhileTheGapIsOpenAndFailsOnceItClosesOrOnAFatalFault) {
  struct Case {
    const char* name;
    void (*run)();
    int failures;
    const char* message;
  };
  const Case cases[] = {
      {"open gap", GapStillOpen, 0, ""},
      {"closed gap", GapClosed, 1, "is closed"},
      {"fatal failure inside", FatalInsideTheGap, 1, "fatal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter capture(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      c.run();
    }
    ASSERT_EQ(results.size(), c.failures);
    if (c.failures > 0) {
      EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.message), std::string::npos)
          << results.GetTestPartResult(0).message();
    }
  }
}

}  // namespace
}  // namespace sim::testing
