#pragma once
// The rules a driver writes into its code: the IRQL a routine runs at, which routines run only at
// PASSIVE_LEVEL (and may be paged out), and the invariants that hold unless the driver itself is
// wrong. On the real platform the annotations are read by code analysis and the checks are active
// in checked builds; on the simulated machine PAGED_CODE and a failed NT_ASSERT always report to
// the verifier, which fails the test. Neither repairs anything: execution goes on as it would on a
// free build.
#include "sim/nt/NtTypes.h"

// --- IRQL annotations (read by code analysis only) -----------------------------------------------
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_requires_(irql)
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_requires_same_

namespace sim::nt {
// Reports a routine that may be paged out running above APC_LEVEL.
void CheckPagedCode(const char* routine);
// Reports an invariant that did not hold.
void ReportAssertion(const char* expression, const char* file, int line);
}  // namespace sim::nt

#define PAGED_CODE() ::sim::nt::CheckPagedCode(__func__)
#define NT_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : ::sim::nt::ReportAssertion(#expression, __FILE__, __LINE__))
