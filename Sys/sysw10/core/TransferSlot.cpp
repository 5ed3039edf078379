#include "Sys/sysw10/core/TransferSlot.h"

namespace orlanx {
namespace {

constexpr ULONG kSlotTag = 'lSxV';
constexpr ULONG kMicroframesPerMs = 8;
constexpr ULONG kBytesPerSample = 4;

PVOID AllocateZeroed(SIZE_T bytes) {
  PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kSlotTag);
  if (memory != nullptr) RtlZeroMemory(memory, bytes);
  return memory;
}

}  // namespace

ULONG BulkTransferSlot::AllocateUrb() {
  urb = static_cast<PURB>(AllocateZeroed(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
  urbBytes = urb != nullptr ? sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) : 0;
  return urb != nullptr;
}

ULONG BulkTransferSlot::AllocateBuffer(SIZE_T bytes) {
  buffer = static_cast<PUCHAR>(AllocateZeroed(bytes));
  bufferBytes = buffer != nullptr ? bytes : 0;
  return buffer != nullptr;
}

void BulkTransferSlot::FreeUrb() {
  if (urb != nullptr) ExFreePoolWithTag(urb, kSlotTag);
  urb = nullptr;
  urbBytes = 0;
}

void BulkTransferSlot::FreeBuffer() {
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kSlotTag);
  buffer = nullptr;
  bufferBytes = 0;
}

ULONG CaptureTransferSlot::AllocateIsoUrb(ULONG msPerTransfer, ULONG highSpeed, ULONG channels) {
  const ULONG packets = highSpeed != 0 ? msPerTransfer * kMicroframesPerMs : msPerTransfer;
  const ULONG urbBytes = static_cast<ULONG>(GET_ISO_URB_SIZE(packets));
  PURB urb = static_cast<PURB>(AllocateZeroed(urbBytes));
  if (urb == nullptr) return 0;
  request.urb = urb;
  request.urbBytes = urbBytes;
  request.highSpeed = highSpeed;
  request.urbSizeBytes = urbBytes;
  request.packetCount = packets;
  request.bytesPerFrame = kBytesPerSample * channels;
  return 1;
}

ULONG CaptureTransferSlot::AllocateContiguousBuffer(SIZE_T bytes) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFF;
  buffer = static_cast<PUCHAR>(MmAllocateContiguousMemory(bytes, highest));
  if (buffer == nullptr) return 0;
  RtlZeroMemory(buffer, bytes);
  bufferBytes = bytes;
  return 1;
}

void CaptureTransferSlot::FreeUrb() {
  if (request.urb != nullptr) ExFreePoolWithTag(request.urb, kSlotTag);
  request = {};
}

void CaptureTransferSlot::FreeContiguousBuffer() {
  if (buffer != nullptr) MmFreeContiguousMemory(buffer);
  buffer = nullptr;
  bufferBytes = 0;
}

ULONG PlaybackTransferSlot::HasBuffer() const { return outBuffer != nullptr; }

}  // namespace orlanx
