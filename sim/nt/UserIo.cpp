#include "sim/nt/Object.h"
#include "sim/nt/UserIo.h"

#include "sim/nt/IoInternal.h"

namespace sim::nt {
namespace {

// One call from user mode into the kernel: the thread runs attached to the process, and a
// thread of the process is counted as inside the kernel, so that terminating the process waits
// for it to come back (and ends it then).
class KernelCall {
 public:
  explicit KernelCall(Process* process)
      : process_(process),
        thread_(sim::CurrentWorld().CurrentThread()),
        own_(thread_->process == process),
        attach_(process) {
    if (own_) process_->EnterKernel(thread_);
  }
  ~KernelCall() {
    if (own_) process_->LeaveKernel(thread_, /*unwinding=*/true);
  }
  KernelCall(const KernelCall&) = delete;
  KernelCall& operator=(const KernelCall&) = delete;

  // Back at the user-mode boundary. A thread whose process is being terminated ends here.
  NTSTATUS Return(NTSTATUS status) {
    if (own_) {
      own_ = false;
      process_->LeaveKernel(thread_, /*unwinding=*/false);
    }
    return status;
  }

 private:
  Process* process_;
  sim::SimThread* thread_;
  bool own_;
  ProcessAttach attach_;
};

constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL;

bool AccessAllows(ULONG code, ACCESS_MASK granted) {
  const ULONG needed = ACCESS_FROM_CTL_CODE(code);
  if ((needed & FILE_READ_ACCESS) && !(granted & kReadRights)) return false;
  if ((needed & FILE_WRITE_ACCESS) && !(granted & kWriteRights)) return false;
  return true;
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::u16string UserIo::ToNtPath(const std::u16string& path) {
  for (const std::u16string prefix : {u"\\\\.\\", u"\\\\?\\"}) {
    if (StartsWith(path, prefix) && path.size() > prefix.size()) return u"\\??\\" + path.substr(prefix.size());
  }
  if (!path.empty() && path[0] == u'\\' && !StartsWith(path, u"\\\\")) return path;
  return {};
}

NTSTATUS UserIo::Open(Process* process, const std::u16string& path, ACCESS_MASK access, HANDLE* handle) {
  *handle = nullptr;
  KernelCall call(process);
  if (process->Terminating()) return call.Return(STATUS_PROCESS_IS_TERMINATING);
  const std::u16string ntPath = ToNtPath(path);
  if (ntPath.empty()) return call.Return(STATUS_OBJECT_NAME_INVALID);
  PFILE_OBJECT file = nullptr;
  const NTSTATUS status = Io().OpenFile(process, UserMode, ntPath, access, &file);
  if (!NT_SUCCESS(status)) return call.Return(status);
  file->Flags |= FO_HANDLE_CREATED;
  *handle = Objects().InsertHandle(process, file, access);
  Objects().Dereference(file);  // the handle holds the file object now
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UserIo::DeviceIoControl(Process* process, HANDLE handle, ULONG code, void* input, ULONG inputLength,
                                 void* output, ULONG outputLength, ULONG* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  KernelCall call(process);
  ACCESS_MASK granted = 0;
  void* body = Objects().LookupHandle(process, handle, &granted);
  if (body == nullptr || ObjectManager::HeaderOf(body)->type != *IoFileObjectType) {
    return call.Return(STATUS_INVALID_HANDLE);
  }
  if (!AccessAllows(code, granted)) return call.Return(STATUS_ACCESS_DENIED);
  auto* file = static_cast<PFILE_OBJECT>(body);
  Objects().Reference(file);  // a close on another thread must not pull it away mid-request
  // A handle opened for synchronous I/O takes one request at a time: the next caller waits until
  // the one before has completed, as the I/O manager serialises them on the file object's lock.
  const bool serialised = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
  if (serialised) {
    // Counted as waiting before looking, so a release in between always signals.
    ++file->Waiters;
    while (file->Busy != 0) KeWaitForSingleObject(&file->Lock, Executive, UserMode, FALSE, nullptr);
    --file->Waiters;
    file->Busy = 1;
  }
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = io_detail::NewThreadedPacket(device, false, process, UserMode, file, &event, &iosb);
  irp->Flags = IRP_SYNCHRONOUS_API;
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  NTSTATUS status =
      io_detail::PrepareControlBuffers(irp, code, input, inputLength, output, outputLength, UserMode);
  if (NT_SUCCESS(status)) {
    status = Io().CallAndWait(device, irp, &event, &iosb);
    if (!NT_ERROR(status) && bytesReturned != nullptr) *bytesReturned = static_cast<ULONG>(iosb.Information);
  } else {
    Io().ReleasePacket(irp);
  }
  if (serialised) {
    file->Busy = 0;
    if (file->Waiters != 0) KeSetEvent(&file->Lock, IO_NO_INCREMENT, FALSE);
  }
  Objects().Dereference(file);
  return call.Return(status);
}

NTSTATUS UserIo::Close(Process* process, HANDLE handle) {
  KernelCall call(process);
  void* body = Objects().LookupHandle(process, handle);
  if (body == nullptr) return call.Return(STATUS_INVALID_HANDLE);
  return call.Return(Objects().CloseHandle(process, handle));
}

}  // namespace sim::nt
