#pragma once
// A holder of one USB transfer the driver keeps in flight: its request, its URB and its data
// buffer, allocated once and reused. One bulk variant (MIDI) and two isochronous variants (the
// audio engine's IN and OUT rings).
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class TransferSlot {
 public:
  virtual ~TransferSlot() = default;

  virtual ULONG AllocateIsoUrb(ULONG msPerTransfer, ULONG highSpeed, ULONG channels) { return 0; }
  virtual ULONG AllocateUrb() { return 0; }
  virtual ULONG AllocateBuffer(SIZE_T bytes) { return 0; }
  virtual ULONG AllocateContiguousBuffer(SIZE_T bytes) { return 0; }
  virtual void FreeUrb() {}
  virtual void FreeBuffer() {}
  virtual void FreeContiguousBuffer() {}
  virtual ULONG HasUrb() const = 0;
  virtual ULONG HasBuffer() const = 0;
  virtual PVOID UrbHolder() = 0;
  virtual PVOID Buffer() const = 0;
  virtual SIZE_T ObjectSize() const = 0;

  LONG inUse = 0;
  PVOID owner = nullptr;
  CCHAR stackSize = 0;  // the lower device's stack size plus one
  PIRP irp = nullptr;
};

class BulkTransferSlot final : public TransferSlot {
 public:
  ULONG AllocateUrb() override;
  ULONG AllocateBuffer(SIZE_T bytes) override;
  void FreeUrb() override;
  void FreeBuffer() override;
  ULONG HasUrb() const override { return urb != nullptr; }
  ULONG HasBuffer() const override { return buffer != nullptr; }
  PVOID UrbHolder() override { return &urb; }
  PVOID Buffer() const override { return buffer; }
  SIZE_T ObjectSize() const override { return sizeof(*this); }

  PURB urb = nullptr;
  ULONG64 urbBytes = 0;
  PUCHAR buffer = nullptr;
  ULONG64 bufferBytes = 0;
};

// What an isochronous slot knows about its request.
struct IsoRequestHolder {
  PURB urb;
  ULONG64 urbBytes;
  ULONG reserved;
  ULONG highSpeed;
  ULONG urbSizeBytes;
  ULONG packetCount;
  ULONG bytesPerFrame;
};

class CaptureTransferSlot : public TransferSlot {
 public:
  ULONG AllocateIsoUrb(ULONG msPerTransfer, ULONG highSpeed, ULONG channels) override;
  ULONG AllocateContiguousBuffer(SIZE_T bytes) override;
  void FreeUrb() override;
  void FreeContiguousBuffer() override;
  ULONG HasUrb() const override { return request.urb != nullptr; }
  ULONG HasBuffer() const override { return buffer != nullptr; }
  PVOID UrbHolder() override { return &request; }
  PVOID Buffer() const override { return buffer; }
  SIZE_T ObjectSize() const override { return sizeof(*this); }

  ULONG_PTR engine[2] = {};  // the audio engine's own bookkeeping of this transfer
  PUCHAR buffer = nullptr;
  ULONG64 bufferBytes = 0;
  IsoRequestHolder request = {};
};

// Defined out of line so that the class's virtual table, like its base's, is made with the driver
// (without run-time type information) and never in code that only uses the class.
class PlaybackTransferSlot final : public CaptureTransferSlot {
 public:
  ULONG HasBuffer() const override;
  SIZE_T ObjectSize() const override { return sizeof(*this); }

  PUCHAR outBuffer = nullptr;  // the samples the engine built for this OUT transfer
  ULONG outFrames = 0;
};

}  // namespace orlanx
