#pragma once
// The calling thread's last-error value, and the translation of kernel status codes into it.
#include "sim/win32/Win32Types.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// The Win32 error code Windows reports for a status (ntdll's RtlNtStatusToDosError):
// ERROR_MR_MID_NOT_FOUND for a status it has no code for.
ULONG RtlNtStatusToDosError(NTSTATUS Status);

namespace sim::win32 {
// Sets the last error from a status and returns FALSE: the tail of every failing call.
BOOL FailWithStatus(NTSTATUS status);
}  // namespace sim::win32
