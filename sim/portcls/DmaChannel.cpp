#include "sim/portcls/DmaChannel.h"

namespace sim::portcls {

constexpr ULONG kDmaBufferTag = 'aDcP';

CDmaChannel::CDmaChannel(PUNKNOWN outerUnknown, ULONG maximumLengthBytes)
    : CUnknown(outerUnknown), maximumBytes_(maximumLengthBytes) {}

CDmaChannel::~CDmaChannel() { FreeBuffer(); }

STDMETHODIMP CDmaChannel::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IDmaChannel)) {
    *object = static_cast<IDmaChannel*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

STDMETHODIMP_(NTSTATUS) CDmaChannel::AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS*) {
  if (buffer_ != nullptr) return STATUS_UNSUCCESSFUL;
  if (bufferSize == 0 || bufferSize > maximumBytes_) return STATUS_INVALID_PARAMETER;
  buffer_ = ExAllocatePoolZero(NonPagedPoolNx, bufferSize, kDmaBufferTag);
  if (buffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  allocatedBytes_ = bufferBytes_ = bufferSize;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CDmaChannel::FreeBuffer() {
  if (buffer_ == nullptr) return;
  ExFreePoolWithTag(buffer_, kDmaBufferTag);
  buffer_ = nullptr;
  allocatedBytes_ = bufferBytes_ = 0;
}

// The size in use may shrink below what was allocated, never grow past it.
STDMETHODIMP_(void) CDmaChannel::SetBufferSize(ULONG bufferSize) {
  if (bufferSize <= allocatedBytes_) bufferBytes_ = bufferSize;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CDmaChannel::PhysicalAddress() {
  PHYSICAL_ADDRESS address{};
  if (buffer_ != nullptr) address = MmGetPhysicalAddress(buffer_);
  return address;
}

STDMETHODIMP_(void) CDmaChannel::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
  RtlCopyMemory(destination, source, byteCount);
}

STDMETHODIMP_(void) CDmaChannel::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
  RtlCopyMemory(destination, source, byteCount);
}

}  // namespace sim::portcls
