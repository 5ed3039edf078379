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
// tests look for in what comes back to the caller.
PVOID CopyToSystemBuffer(PVOID input, ULONG inputLength, ULONG size) {
  auto* buffer = static_cast<UCHAR*>(std::malloc(size));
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

}  // namespace

NTSTATUS PrepareControlBuffers(PIRP irp, IrpRecord& record, ULONG code, PVOID input, ULONG inputLength,
                               PVOID output, ULONG outputLength, KPROCESSOR_MODE mode) {
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  record.outputLength = outputLength;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      // One system buffer serves both ways: it holds the input, the driver writes its output over
      // it, and completion copies Information bytes back to the caller's output buffer.
      const ULONG size = std::max(inputLength, outputLength);
      if (size > 0) {
        irp->AssociatedIrp.SystemBuffer = CopyToSystemBuffer(input, inputLength, size);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength > 0 ? IRP_INPUT_OPERATION : 0);
      }
      irp->UserBuffer = output;
      return STATUS_SUCCESS;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
      if (inputLength > 0) {
        irp->AssociatedIrp.SystemBuffer = CopyToSystemBuffer(input, inputLength, inputLength);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (outputLength == 0) return STATUS_SUCCESS;
      const LOCK_OPERATION operation = METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
      return LockOutputBuffer(irp, output, outputLength, mode, operation);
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

namespace {

// A packet for a caller that waits on `event`: the I/O manager finishes and frees it.
PIRP NewThreadedPacket(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
  PIRP irp = Io().AllocatePacket(device->StackSize, true);
  if (irp == nullptr) return nullptr;
  IrpRecord& record = *Io().Find(irp);
  record.threaded = true;
  record.requestor = Processes().Current();
  irp->RequestorMode = KernelMode;
  irp->UserIosb = ioStatus;
  irp->UserEvent = event;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  return irp;
}

}  // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  RequireIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
  PIRP irp = NewThreadedPacket(DeviceObject, Event, IoStatusBlock);
  if (irp == nullptr) return nullptr;
  IrpRecord& record = *Io().Find(irp);
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  const NTSTATUS status = PrepareControlBuffers(irp, record, IoControlCode, InputBuffer, InputBufferLength,
                                                OutputBuffer, OutputBufferLength, KernelMode);
  if (!NT_SUCCESS(status)) {
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) std::free(irp->AssociatedIrp.SystemBuffer);
    Io().ReleasePacket(irp);
    return nullptr;
  }
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  RequireIrql(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
  PIRP irp = NewThreadedPacket(DeviceObject, Event, IoStatusBlock);
  if (irp == nullptr) return nullptr;
  IrpRecord& record = *Io().Find(irp);
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = static_cast<UCHAR>(MajorFunction);
  if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) return irp;
  if (DeviceObject->Flags & DO_BUFFERED_IO) {
    irp->AssociatedIrp.SystemBuffer = std::calloc(1, std::max<ULONG>(Length, 1));
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (MajorFunction == IRP_MJ_WRITE) {
      std::memcpy(irp->AssociatedIrp.SystemBuffer, Buffer, Length);
    } else {
      irp->Flags |= IRP_INPUT_OPERATION;
      record.outputLength = Length;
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
