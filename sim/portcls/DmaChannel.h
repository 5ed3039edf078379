#pragma once
// The bus-master DMA channel a WaveCyclic port hands out (NewMasterDmaChannel): a cyclic buffer
// in non-paged memory that the miniport allocates once and the device and port share.
#include "sim/portcls/WaveCyclicInterfaces.h"

namespace sim::portcls {

class CDmaChannel : public IDmaChannel, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CDmaChannel(PUNKNOWN outerUnknown, ULONG maximumLengthBytes);
  ~CDmaChannel() override;

  STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS* physicalAddressConstraint) override;
  STDMETHODIMP_(void) FreeBuffer() override;
  STDMETHODIMP_(ULONG) TransferCount() override { return maximumBytes_; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() override { return maximumBytes_; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return allocatedBytes_; }
  STDMETHODIMP_(ULONG) BufferSize() override { return bufferBytes_; }
  STDMETHODIMP_(void) SetBufferSize(ULONG bufferSize) override;
  STDMETHODIMP_(PVOID) SystemAddress() override { return buffer_; }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
  STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
  STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

 private:
  ULONG maximumBytes_;
  ULONG allocatedBytes_ = 0;
  ULONG bufferBytes_ = 0;
  PVOID buffer_ = nullptr;
};

}  // namespace sim::portcls
