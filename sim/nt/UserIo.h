#pragma once
// User-mode access to devices, as the Win32 file and device-control calls reach the I/O manager:
// open a device by name into the process's handle table, send device-control requests through
// the handle, close it. The Win32 layer's CreateFile, DeviceIoControl and CloseHandle sit on this.
//
// Each call runs in the context of the given process (the calling thread is attached to it), so
// drivers see that process as the requestor: PsGetCurrentProcess, IoIs32bitProcess, user-mode
// probes of METHOD_NEITHER buffers. A thread of a process that is terminated while inside one of
// these calls ends when the call returns, as on Windows.
#include <string>

#include "sim/nt/Io.h"
#include "sim/nt/Process.h"

namespace sim::nt {

// What the part of a METHOD_BUFFERED system buffer past the input holds when the driver gets the
// request. Windows leaves those bytes uninitialised (whatever the pool held before); the
// simulator fills them with this byte so a test can tell when a driver hands them back unwritten.
constexpr UCHAR kUninitialisedBufferByte = 0xCB;

class UserIo {
 public:
  // Opens "\\.\Name" (or an NT path such as "\Device\X" or "\??\X"): IRP_MJ_CREATE goes to the
  // device; on success the handle is in the process's table. STATUS_OBJECT_NAME_NOT_FOUND when no
  // such name exists; the driver's failure (for example STATUS_DELETE_PENDING) is returned as is.
  static NTSTATUS Open(Process* process, const std::u16string& path, ACCESS_MASK access, HANDLE* handle);

  // Sends a device-control request and waits for it. The transfer method of the code decides
  // what the driver sees:
  // - METHOD_BUFFERED: one system buffer of max(input, output) bytes holding the input (the rest
  //   holds kUninitialisedBufferByte); after
  //   completion the first IoStatus.Information bytes of it (never more than the output length)
  //   are copied to `output`, unless the request failed with an error status.
  // - METHOD_IN_DIRECT / METHOD_OUT_DIRECT: the input in a system buffer, the output described by
  //   an MDL locked against the process's memory (STATUS_ACCESS_VIOLATION when it is not the
  //   process's).
  // - METHOD_NEITHER: the caller's own pointers, in Parameters.DeviceIoControl.Type3InputBuffer
  //   and Irp->UserBuffer.
  // `bytesReturned` gets IoStatus.Information unless the status is an error. Buffers of the
  // buffered method are copied, not checked against the process's memory, so callers may pass
  // any memory of their own (their stack, their heap).
  static NTSTATUS DeviceIoControl(Process* process, HANDLE handle, ULONG code, void* input, ULONG inputLength,
                                  void* output, ULONG outputLength, ULONG* bytesReturned);

  // Closes the handle: IRP_MJ_CLEANUP when it was the last handle to the file object,
  // IRP_MJ_CLOSE when its last reference goes (at once, unless a driver still references it).
  static NTSTATUS Close(Process* process, HANDLE handle);

  // "\\.\X" and "\\?\X" to "\??\X"; an NT path stays as it is; empty for anything else.
  static std::u16string ToNtPath(const std::u16string& path);
};

}  // namespace sim::nt
