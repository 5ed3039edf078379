// Device-control requests and the other packets a caller builds and waits for: buffers by
// transfer method, as the I/O manager prepares them.
#include <algorithm>
#include <cstdlib>

#include "sim/nt/IoInternal.h"
#include "sim/nt/UserIo.h"

namespace sim::nt {
namespace io_detail {
namespace {

// The input at the start; the rest is not initialised on Windows, so here it holds a marker that
// tests look for in what comes back to the caller. From the pool, so that it fails like any other
// allocation when resources run low; null then.
PVOID CopyToSystemBuffer(PVOID input, ULONG inputLength, ULONG size) {
  auto* buffer = static_cast<UCHAR*>(AllocateSystemBuffer(size));
  if (buffer == nullptr) return nullptr;
  const ULONG copied = input != nullptr ? std::min(inputLength, size) : 0;
  if (copied > 0) std::memcpy(buffer, input, copied);
  std::memset(buffer + copied, kUninitialisedBufferByte, size - copied);
  return buffer;
}

// Describes and locks the caller's output buffer of a direct-I/O request.
NTSTATUS LockOutputBuffer(PIRP irp, PVOID output, ULONG outputLength, KPROCESSOR_MODE mode, LOCK_OPERATION operation) {
  PMDL mdl = AllocateMdl(output, outputLength);
  if (ProbeAndLock(mdl, mode, operation)) {
    irp->MdlAddress = mdl;
    return STATUS_SUCCESS;
  }
  IoFreeMdl(mdl);
  return STATUS_ACCESS_VIOLATION;
}

// Undoes LockOutputBuffer.
void UnlockOutputBuffer(PIRP irp) {
  PMDL mdl = irp->MdlAddress;
  if (mdl == nullptr) return;
  irp->MdlAddress = nullptr;
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

bool CallerBuffersAreItsOwn(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength) {
  const Process* caller = Processes().Current();
  const ULONG method = METHOD_FROM_CTL_CODE(code);
  if (method == METHOD_NEITHER) {
    // The driver probes these itself; only a missing buffer with a length is refused here.
    return (input != nullptr || inputLength == 0) && (output != nullptr || outputLength == 0);
  }
  if (!caller->MayAccess(input, inputLength, false)) return false;
  if (method == METHOD_BUFFERED) return caller->MayAccess(output, outputLength, true);
  return output != nullptr || outputLength == 0;
}

}  // namespace

PVOID AllocateSystemBuffer(ULONG bytes) { return ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kSystemBufferTag); }

void FreeSystemBuffer(PIRP irp) {
  if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
  irp->AssociatedIrp.SystemBuffer = nullptr;
  irp->Flags &= ~(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER);
}

NTSTATUS PrepareControlBuffers(PIRP irp, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                               ULONG outputLength, KPROCESSOR_MODE mode) {
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  Io().Find(irp)->outputLength = outputLength;
  // A user-mode caller's buffers are probed for the lengths it claims before the driver sees
  // anything: the input for reading whenever the I/O manager copies it, the output for writing
  // when the system buffer is copied back to it (a direct output is probed by its lock).
  if (mode == UserMode && !CallerBuffersAreItsOwn(code, input, inputLength, output, outputLength)) {
    return STATUS_ACCESS_VIOLATION;
  }
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      // One system buffer serves both ways: it holds the input, the driver writes its output over
      // it, and completion copies Information bytes back to the caller's output buffer.
      const ULONG size = std::max(inputLength, outputLength);
      if (size > 0) {
        irp->AssociatedIrp.SystemBuffer = CopyToSystemBuffer(input, inputLength, size);
        if (irp->AssociatedIrp.SystemBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength > 0 ? IRP_INPUT_OPERATION : 0);
      }
      irp->UserBuffer = output;
      return STATUS_SUCCESS;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
      // The output first: when it cannot be locked, the packet is left holding nothing.
      if (outputLength > 0) {
        const LOCK_OPERATION operation = METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
        const NTSTATUS status = LockOutputBuffer(irp, output, outputLength, mode, operation);
        if (!NT_SUCCESS(status)) return status;
      }
      if (inputLength > 0) {
        irp->AssociatedIrp.SystemBuffer = CopyToSystemBuffer(input, inputLength, inputLength);
        if (irp->AssociatedIrp.SystemBuffer == nullptr) {
          UnlockOutputBuffer(irp);
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      return STATUS_SUCCESS;
    }
    default:  // METHOD_NEITHER: the driver gets the caller's own pointers
      stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
      irp->UserBuffer = output;
      return STATUS_SUCCESS;
  }
}

}  // namespace io_detail
}  // namespace sim::nt

using namespace sim::nt;
using namespace sim::nt::io_detail;

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  RequireIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
  PIRP irp = NewThreadedPacket(DeviceObject, true, Processes().Current(), KernelMode, nullptr, Event, IoStatusBlock);
  if (irp == nullptr) return nullptr;
  IoGetNextIrpStackLocation(irp)->MajorFunction =
      InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  const NTSTATUS status = PrepareControlBuffers(irp, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                                OutputBufferLength, KernelMode);
  if (!NT_SUCCESS(status)) {
    Io().ReleasePacket(irp);
    return nullptr;
  }
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  RequireIrql(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
  PIRP irp = NewThreadedPacket(DeviceObject, true, Processes().Current(), KernelMode, nullptr, Event, IoStatusBlock);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = static_cast<UCHAR>(MajorFunction);
  if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) return irp;
  if (DeviceObject->Flags & DO_BUFFERED_IO) {
    irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(std::max<ULONG>(Length, 1));
    if (irp->AssociatedIrp.SystemBuffer == nullptr) {
      Io().ReleasePacket(irp);
      return nullptr;
    }
    std::memset(irp->AssociatedIrp.SystemBuffer, 0, std::max<ULONG>(Length, 1));
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (MajorFunction == IRP_MJ_WRITE) {
      std::memcpy(irp->AssociatedIrp.SystemBuffer, Buffer, Length);
    } else {
      irp->Flags |= IRP_INPUT_OPERATION;
      Io().Find(irp)->outputLength = Length;
    }
  } else if (DeviceObject->Flags & DO_DIRECT_IO) {
    PMDL mdl = AllocateMdl(Buffer, Length);
    ProbeAndLock(mdl, KernelMode, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
    irp->MdlAddress = mdl;
  }
  irp->UserBuffer = Buffer;
  stack->Parameters.Read.Length = Length;
  if (StartingOffset != nullptr) stack->Parameters.Read.ByteOffset = *StartingOffset;
  return irp;
}
