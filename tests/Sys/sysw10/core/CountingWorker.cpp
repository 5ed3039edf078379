#include "tests/Sys/sysw10/core/CountingWorker.h"

namespace orlanx::testing {

void CountingWorker::OnEvent1() { ++event1Calls; }

}  // namespace orlanx::testing
