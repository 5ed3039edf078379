#pragma once
// The process interface a driver sees: the process object and the calls that name the current or
// requesting process. The simulator's processes behind it are sim/nt/Process.h.
#include "sim/nt/Ke.h"

namespace sim::nt {
class Process;
}

// The process object: a dispatcher object, signalled when the process has ended.
struct EPROCESS_IMPL {
  DISPATCHER_HEADER Header;
  sim::nt::Process* process;
};
using PEPROCESS = EPROCESS_IMPL*;

struct IRP;
PEPROCESS PsGetCurrentProcess();
#define IoGetCurrentProcess PsGetCurrentProcess
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS Process);
// True when the request's originator (the current process without a request) is a 32-bit process.
BOOLEAN IoIs32bitProcess(IRP* Irp);
