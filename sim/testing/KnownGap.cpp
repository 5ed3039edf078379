#include "sim/testing/KnownGap.h"

#include <cstdio>

namespace sim::testing {

KnownGap::KnownGap(const char* what, const char* file, int line) : what_(what), file_(file), line_(line) {
  capture_.emplace(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures_);
}

KnownGap::~KnownGap() {
  // The real reporter comes back first, so that what follows is counted.
  capture_.reset();
  int broken = 0;
  for (int i = 0; i < failures_.size(); ++i) {
    const ::testing::TestPartResult& failure = failures_.GetTestPartResult(i);
    // A fatal failure inside the block ends the test: it is a fault, not the gap.
    if (failure.fatally_failed()) {
      ADD_FAILURE_AT(failure.file_name() ? failure.file_name() : file_, failure.line_number()) << failure.message();
      continue;
    }
    ++broken;
  }
  if (broken > 0) {
    std::printf("[ KNOWN GAP ] %s:%d: %s (%d expectation%s not met, as expected)\n", file_, line_, what_.c_str(),
                broken, broken == 1 ? "" : "s");
    ::testing::Test::RecordProperty("known_gap", what_);
    return;
  }
  if (failures_.size() == 0) {
    ADD_FAILURE_AT(file_, line_) << "the known gap \"" << what_
                                 << "\" is closed: the simulator models it now, take the marker away";
  }
}

}  // namespace sim::testing
