#include "sim/win32/FileApi.h"

#include <string>

#include "sim/core/World.h"
#include "sim/nt/Process.h"
#include "sim/nt/UserIo.h"
#include "sim/win32/LastError.h"

namespace {

using sim::nt::Process;
using sim::nt::UserIo;

// The user-mode process the calling thread belongs to. Win32 exists only in user mode: a call
// from a kernel or test thread is a mistake of the caller, not something to answer.
Process* CallingProcess(const char* call) {
  Process* process = sim::nt::Processes().Current();
  if (process == nullptr || process->IsSystem()) {
    sim::NotImplemented((std::string(call) + " from a thread that belongs to no user-mode process").c_str());
  }
  return process;
}

bool IsPseudoInvalid(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

HANDLE OpenDevice(const char* call, const std::u16string& name, DWORD access, DWORD disposition, DWORD flags) {
  Process* process = CallingProcess(call);
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Devices are opened, never created; files other than devices do not exist on this machine.
  if (disposition != OPEN_EXISTING) sim::NotImplemented("CreateFile with a disposition other than OPEN_EXISTING");
  if (flags & FILE_FLAG_OVERLAPPED) sim::NotImplemented("CreateFile with FILE_FLAG_OVERLAPPED");
  HANDLE handle = nullptr;
  const NTSTATUS status = UserIo::Open(process, name, access, &handle);
  if (!NT_SUCCESS(status)) {
    sim::win32::FailWithStatus(status);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
  // Device names are plain ASCII; the ANSI code page widens them unchanged.
  std::u16string name;
  for (const char* p = lpFileName; p != nullptr && *p != 0; ++p) name += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return OpenDevice("CreateFileA", name, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
  const std::u16string name = lpFileName != nullptr ? std::u16string(lpFileName) : std::u16string();
  return OpenDevice("CreateFileW", name, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  Process* process = CallingProcess("DeviceIoControl");
  if (lpOverlapped != nullptr) sim::NotImplemented("DeviceIoControl with an OVERLAPPED structure");
  if (lpBytesReturned == nullptr) {
    // Without an OVERLAPPED the count is written through the pointer whatever happens: on Windows
    // the call faults in the caller.
    sim::CurrentWorld().GetVerifier().Report(sim::Violation::Usage,
                                             "DeviceIoControl without an OVERLAPPED and with a null lpBytesReturned");
    return sim::win32::FailWithStatus(STATUS_ACCESS_VIOLATION);
  }
  if (IsPseudoInvalid(hDevice)) return sim::win32::FailWithStatus(STATUS_INVALID_HANDLE);
  ULONG returned = 0;
  const NTSTATUS status = UserIo::DeviceIoControl(process, hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                  lpOutBuffer, nOutBufferSize, &returned);
  // The count is reported for warnings too (STATUS_BUFFER_OVERFLOW: as much as fitted).
  *lpBytesReturned = returned;
  if (!NT_SUCCESS(status)) return sim::win32::FailWithStatus(status);
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  Process* process = CallingProcess("CloseHandle");
  if (IsPseudoInvalid(hObject)) return sim::win32::FailWithStatus(STATUS_INVALID_HANDLE);
  const NTSTATUS status = UserIo::Close(process, hObject);
  if (!NT_SUCCESS(status)) return sim::win32::FailWithStatus(status);
  return TRUE;
}
