// File objects on devices: open (IRP_MJ_CREATE), last handle closed (IRP_MJ_CLEANUP), last
// reference gone (IRP_MJ_CLOSE), and the synchronous sending the three share.
#include "sim/nt/IoInternal.h"
#include "sim/nt/Object.h"
#include "sim/nt/ZwRegistry.h"

namespace sim::nt {
namespace io_detail {
namespace {

constexpr ULONG kCreateDispositionShift = 24;

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, PFILE_OBJECT related, const std::u16string& rest) {
  const size_t nameBytes = (rest.size() + 1) * sizeof(WCHAR);
  auto* file = static_cast<PFILE_OBJECT>(Objects().Create(*IoFileObjectType, sizeof(FILE_OBJECT) + nameBytes));
  auto* name = reinterpret_cast<PWCHAR>(file + 1);
  std::copy(rest.begin(), rest.end(), name);
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->RelatedFileObject = related;
  file->Flags = FO_SYNCHRONOUS_IO;
  // ReadAccess, WriteAccess and the shared flags stay FALSE: they are set by the share-access
  // routines (IoSetShareAccess), which file systems call and a device driver does not, so a driver
  // that reads them learns nothing on Windows. What the open asked for reaches the driver in its
  // create request.
  file->FileName = {static_cast<USHORT>(rest.size() * sizeof(WCHAR)), static_cast<USHORT>(nameBytes), name};
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  Objects().Reference(device);  // the file keeps its device object alive until its close
  InterlockedIncrement(&device->ReferenceCount);
  return file;
}

// Generic rights as the create request carries them: mapped to the file rights they stand for.
ACCESS_MASK MapFileAccess(ACCESS_MASK access) {
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// A device being removed takes no new opens, like one already deleted.
NTSTATUS CheckOpenable(PDEVICE_OBJECT device) {
  constexpr ULONG kGoing = DOE_DELETE_PENDING | DOE_REMOVE_PENDING | DOE_REMOVE_PROCESSED;
  if ((device->DeviceObjectExtension->ExtensionFlags & kGoing) || (device->Flags & DO_DEVICE_INITIALIZING)) {
    return STATUS_NO_SUCH_DEVICE;
  }
  if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, Process* requestor, KPROCESSOR_MODE mode,
                         ACCESS_MASK access) {
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = NewThreadedPacket(device, false, requestor != nullptr && !requestor->IsSystem() ? requestor : nullptr,
                               mode, file, &event, &iosb);
  irp->Flags = IRP_SYNCHRONOUS_API | (major == IRP_MJ_CREATE ? IRP_CREATE_OPERATION : 0) |
               (major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
  // The simulated objects carry no security descriptors: whatever is asked is granted, and the
  // most an open may ask for is all access.
  ACCESS_MASK granted = MapFileAccess(access) & ~static_cast<ACCESS_MASK>(MAXIMUM_ALLOWED);
  if (access & MAXIMUM_ALLOWED) granted |= FILE_ALL_ACCESS;
  ACCESS_STATE accessState{0, 0, granted, access};
  IO_SECURITY_CONTEXT security{nullptr, &accessState, MapFileAccess(access), FILE_OPEN << kCreateDispositionShift};
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  if (major == IRP_MJ_CREATE) {
    stack->Parameters.Create.SecurityContext = &security;
    stack->Parameters.Create.Options = FILE_OPEN << kCreateDispositionShift;
    stack->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  return Io().CallAndWait(device, irp, &event, &iosb);
}

void OnFileLastHandleClosed(Process* process, void* body) {
  IoManager* io = LiveIo();
  if (io == nullptr) return;
  auto* file = static_cast<PFILE_OBJECT>(body);
  FileRecord* record = io->FindFile(file);
  if (record == nullptr || !record->opened || record->cleanedUp) return;
  record->cleanedUp = true;
  // The driver learns that no handle is left; what it answers does not matter to the closer.
  SendFileRequest(file, IRP_MJ_CLEANUP, process != nullptr ? process : record->requestor, record->mode, 0);
  file->Flags |= FO_CLEANUP_COMPLETE;
}

void OnFileDeleted(void* body) {
  IoManager* io = LiveIo();
  if (io == nullptr) return;
  auto* file = static_cast<PFILE_OBJECT>(body);
  FileRecord* record = io->FindFile(file);
  if (record != nullptr && record->opened) {
    // A file object that never had a handle has had no cleanup yet: it comes before the close.
    if (!record->cleanedUp) OnFileLastHandleClosed(record->requestor, file);
    SendFileRequest(file, IRP_MJ_CLOSE, record->requestor, record->mode, 0);
  }
  io->ForgetFile(file);
  PDEVICE_OBJECT device = file->DeviceObject;
  InterlockedDecrement(&device->ReferenceCount);
  Objects().Dereference(device);
}

}  // namespace io_detail

using namespace io_detail;

NTSTATUS IoManager::CallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  const uint64_t generation = Find(irp)->generation;
  const UCHAR major = IoGetNextIrpStackLocation(irp)->MajorFunction;
  const NTSTATUS status = IofCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    return iosb->Status;
  }
  IrpRecord* record = Find(irp);
  if (record != nullptr && record->generation == generation && record->state == IrpState::InFlight) {
    ReportIrp(DeviceName(device) + " returned from " + MajorName(major) +
              " neither completing the request nor returning STATUS_PENDING");
    irp->UserEvent = nullptr;  // the caller's frame is going away
    irp->UserIosb = nullptr;
  }
  return status;
}

NTSTATUS IoManager::OpenFile(Process* requestor, KPROCESSOR_MODE mode, const std::u16string& path, ACCESS_MASK access,
                             PFILE_OBJECT* file) {
  *file = nullptr;
  std::u16string rest;
  PDEVICE_OBJECT device = ResolveDevice(path, &rest);
  if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  const NTSTATUS status = OpenDeviceObject(requestor, mode, device, file, access, rest);
  Objects().Dereference(device);
  return status;
}

NTSTATUS IoManager::OpenDeviceObject(Process* requestor, KPROCESSOR_MODE mode, PDEVICE_OBJECT device,
                                     PFILE_OBJECT* file, ACCESS_MASK access, const std::u16string& rest) {
  return Open(requestor, mode, device, nullptr, rest, access, file);
}

NTSTATUS IoManager::OpenRelatedFile(Process* requestor, KPROCESSOR_MODE mode, PFILE_OBJECT related,
                                    const std::u16string& rest, PFILE_OBJECT* file, ACCESS_MASK access) {
  *file = nullptr;
  if (related == nullptr || FindFile(related) == nullptr) return STATUS_INVALID_HANDLE;
  return Open(requestor, mode, related->DeviceObject, related, rest, access, file);
}

NTSTATUS IoManager::Open(Process* requestor, KPROCESSOR_MODE mode, PDEVICE_OBJECT device, PFILE_OBJECT related,
                         const std::u16string& rest, ACCESS_MASK access, PFILE_OBJECT* file) {
  RequireIrql(PASSIVE_LEVEL, "open of a device");
  *file = nullptr;
  if (!IsDevice(device)) return STATUS_OBJECT_TYPE_MISMATCH;
  NTSTATUS status = CheckOpenable(device);
  if (!NT_SUCCESS(status)) return status;
  PFILE_OBJECT opened = CreateFileObject(device, related, rest);
  FileRecord& record = TrackFile(opened);
  record.requestor = requestor;
  record.mode = mode;
  status = SendFileRequest(opened, IRP_MJ_CREATE, requestor, mode, access);
  if (!NT_SUCCESS(status)) {
    Objects().Dereference(opened);  // a refused open gets no cleanup and no close
    return status;
  }
  TrackFile(opened).opened = true;
  *file = opened;
  return STATUS_SUCCESS;
}

}  // namespace sim::nt

using namespace sim::nt;

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
  PFILE_OBJECT file = nullptr;
  const NTSTATUS status =
      Io().OpenFile(Processes().System(), KernelMode, FromUnicodeString(ObjectName), DesiredAccess, &file);
  if (!NT_SUCCESS(status)) return status;
  // The handle this call opens internally is closed before it returns: the driver gets its
  // cleanup now and its close when the caller dereferences the file object.
  io_detail::OnFileLastHandleClosed(Processes().System(), file);
  *FileObject = file;
  *DeviceObject = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}
