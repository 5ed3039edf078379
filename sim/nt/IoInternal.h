#pragma once
// Private to the I/O manager's source files: the object bodies it keeps in the object manager and
// the helpers its files share. Nothing outside sim/nt/ includes this.
#include <string>

#include "sim/nt/IoManager.h"

namespace sim::nt {

namespace io_detail {
// Object bodies hold only plain data: whatever owns heap memory lives in the IoManager, keyed by
// the body, so a body can go with or without its type's delete hook having run.
constexpr size_t kMaxObjectPath = 260;

// The body of a driver object: the documented object, then its extension and names.
struct DriverBody {
  DRIVER_OBJECT object;
  DRIVER_EXTENSION extension;
  WCHAR name[kMaxObjectPath];     // \Driver\<service>
  WCHAR service[kMaxObjectPath];  // the service key name
};
ObjectType* DriverType();
DriverBody* DriverBodyOf(PDRIVER_OBJECT driver);  // null when it is no driver object of ours

// The body behind a symbolic link object.
struct SymbolicLink {
  USHORT targetLength;  // characters
  WCHAR target[kMaxObjectPath];
};
ObjectType* SymbolicLinkType();
// "\DosDevices\X" and "\??\X" name the same link as "\GLOBAL??\X".
std::u16string CanonicalLinkPath(const std::u16string& path);
// Follows symbolic links from an NT path to the named object: returns the device object, with a
// reference the caller drops, and the rest of the path after its name; or null.
PDEVICE_OBJECT ResolveDevice(const std::u16string& path, std::u16string* rest);
bool IsDevice(const void* body);
bool DeletePending(PDEVICE_OBJECT device);
std::string DeviceName(PDEVICE_OBJECT device);  // for reports
std::string MajorName(UCHAR major);
// Reports a call made above the highest IRQL its documentation allows.
void RequireIrql(KIRQL highest, const char* what);
void ReportIrp(const std::string& message);
// Sends create, cleanup or close for a file object and waits for it.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, Process* requestor, KPROCESSOR_MODE mode,
                         ACCESS_MASK access);
// Fills the next stack location's device-control parameters and the packet's buffers by the
// transfer method of the code: one system buffer (buffered), a system buffer and a locked MDL
// (direct), or the caller's pointers (neither). On failure the packet is left holding nothing.
NTSTATUS PrepareControlBuffers(PIRP irp, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                               ULONG outputLength, KPROCESSOR_MODE mode);
// The system buffer of a buffered request, from the pool (it fails under low resources: null),
// and its release with the packet's buffered-I/O flags.
constexpr ULONG kSystemBufferTag = 0x62537249;  // 'IrSb'
PVOID AllocateSystemBuffer(ULONG bytes);
void FreeSystemBuffer(PIRP irp);
// An MDL for [address, address+length) from the I/O manager itself (no fault injection).
PMDL AllocateMdl(PVOID address, ULONG length);
// A packet for a caller that waits on `event`, sent for `requestor` in `mode` (through `file` when
// there is one); the I/O manager finishes and frees it. Null when a counted allocation fails.
PIRP NewThreadedPacket(PDEVICE_OBJECT device, bool countsAsAllocation, Process* requestor, KPROCESSOR_MODE mode,
                       PFILE_OBJECT file, PKEVENT event, PIO_STATUS_BLOCK iosb);
// The I/O manager's own end of a packet built for a waiting caller: copy back, unlock, signal, free.
void FinishThreadedPacket(PIRP irp, IrpRecord& record);
void OnFileLastHandleClosed(Process* process, void* body);
void OnFileDeleted(void* body);
void OnDeviceDeleted(void* body);
void OnDriverDeleted(void* body);
// Zeroes a packet and sets its stack up (IoInitializeIrp without the verifier's checks).
void InitializePacket(PIRP irp, USHORT packetSize, CCHAR stackSize);
// The I/O manager of the current world while it runs, null once the world has ended.
IoManager* LiveIo();
}  // namespace io_detail

}  // namespace sim::nt
