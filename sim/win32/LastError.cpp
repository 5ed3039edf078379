#include "sim/win32/LastError.h"

namespace {

// Every sim thread is a host thread of its own, so the host's thread-local storage gives each
// its own last error, as the thread environment block does on Windows.
thread_local DWORD tLastError = ERROR_SUCCESS;

struct StatusMapping {
  NTSTATUS status;
  ULONG error;
};

// The statuses the simulated system produces and the codes Windows maps them to.
constexpr StatusMapping kMappings[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_NOT_READY},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_PROCESS_IS_TERMINATING, ERROR_ACCESS_DENIED},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
};

}  // namespace

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }

ULONG RtlNtStatusToDosError(NTSTATUS Status) {
  // An error status built from a Win32 code (facility 7) carries that code in its low word.
  const ULONG value = static_cast<ULONG>(Status);
  if ((value & 0xFFFF0000u) == 0xC0070000u) return value & 0xFFFFu;
  for (const StatusMapping& mapping : kMappings) {
    if (mapping.status == Status) return mapping.error;
  }
  return ERROR_MR_MID_NOT_FOUND;
}

namespace sim::win32 {

BOOL FailWithStatus(NTSTATUS status) {
  SetLastError(RtlNtStatusToDosError(status));
  return FALSE;
}

}  // namespace sim::win32
