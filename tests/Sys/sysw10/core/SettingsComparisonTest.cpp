// The offset pairs, whose values count only while switched on in both records.
#include <gtest/gtest.h>

#include "Sys/sysw10/core/SettingsComparison.h"

namespace orlanx {
namespace {

TEST(SettingsComparison, AnOffsetValueCountsOnlyWhileOnInBoth) {
  struct Case {
    uint32_t requestedEnabled, activeEnabled;
    int32_t requestedValue, activeValue;
    uint32_t expected;
  } cases[] = {
      {1, 1, 5, 0, 1}, {0, 0, 5, 0, 0}, {1, 0, 0, 0, 1}, {0, 1, 0, 0, 1}, {3, 1, 7, 7, 0}, {1, 1, -1, -1, 0},
  };
  for (const Case& c : cases) {
    for (int pair = 0; pair < 2; ++pair) {
      SettingsRecord requested = {}, active = {};
      (pair == 0 ? requested.offsetOneEnabled : requested.offsetTwoEnabled) = c.requestedEnabled;
      (pair == 0 ? active.offsetOneEnabled : active.offsetTwoEnabled) = c.activeEnabled;
      (pair == 0 ? requested.offsetOneValue : requested.offsetTwoValue) = c.requestedValue;
      (pair == 0 ? active.offsetOneValue : active.offsetTwoValue) = c.activeValue;
      EXPECT_EQ(PendingSettingsChanges(requested, active), c.expected)
          << "pair " << pair << " enabled " << c.requestedEnabled << "/" << c.activeEnabled << " values "
          << c.requestedValue << "/" << c.activeValue;
    }
  }
}

}  // namespace
}  // namespace orlanx
