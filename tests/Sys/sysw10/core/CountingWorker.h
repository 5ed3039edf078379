#pragma once
// A worker thread that counts the requests of its first event. Its member is defined in a source
// built as the driver is, without run-time type information: its virtual table is made there, and
// never in a test, where it would name the type information of the driver's class, which the
// driver does not have.
#include "Sys/sysw10/core/WorkerThread.h"

namespace orlanx::testing {

class CountingWorker final : public WorkerThread {
 public:
  void OnEvent1() override;
  LONG event1Calls = 0;
};

}  // namespace orlanx::testing
