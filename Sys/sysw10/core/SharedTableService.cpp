#include "Sys/sysw10/core/SharedTableService.h"

#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/SharedMessages.h"

namespace orlanx {
namespace {

struct ServiceCall {
  ULONG_PTR a1;
  ULONG_PTR a2;
  ULONG_PTR a3;
  ULONG_PTR a4;
};

LONG_PTR ClientStarted(const ServiceCall&) {
  gConfigStore.ClientStarted();
  return 1;
}

LONG_PTR ClientStopped(const ServiceCall&) { return gConfigStore.ClientStopped() ? 1 : 0; }

LONG_PTR SetCommitWaiter(const ServiceCall& call) {
  gConfigStore.SetCommitWaiter(reinterpret_cast<PKEVENT>(call.a3));
  return 1;
}

LONG_PTR ClearCommitWaiter(const ServiceCall&) {
  gConfigStore.SetCommitWaiter(nullptr);
  return 1;
}

struct ServiceOperation {
  ULONG operation;
  LONG_PTR (*handler)(const ServiceCall& call);
};

constexpr ServiceOperation kOperations[] = {
    {kClientStarted, ClientStarted},
    {kClientStopped, ClientStopped},
    {kSetCommitWaiter, SetCommitWaiter},
    {kClearCommitWaiter, ClearCommitWaiter},
};

}  // namespace

LONG_PTR SharedTableService(PVOID context, ULONG operation, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4) {
  // The table is driver-wide, and the store is the one that keeps it.
  if (context == nullptr || context != gConfigStore.Table()) return 0;
  for (const ServiceOperation& entry : kOperations) {
    if (entry.operation == operation) return entry.handler(ServiceCall{a1, a2, a3, a4});
  }
  return StreamingMessage(context, operation, a1, a2);
}

}  // namespace orlanx
