#include "sim/portcls/WavePin.h"

#include <algorithm>

#include "sim/portcls/KsObjects.h"

namespace sim::portcls {

WavePin::WavePin(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
  KeInitializeEvent(&serviceEvent_, SynchronizationEvent, FALSE);
}

WavePin::~WavePin() { CloseStream(); }

STDMETHODIMP WavePin::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IServiceSink)) {
    *object = static_cast<IServiceSink*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

NTSTATUS WavePin::Open(PMINIPORTWAVECYCLIC miniport, PPORTWAVECYCLIC port, ULONG pinId, bool capture,
                       const KSDATAFORMAT* format, ULONG notificationIntervalMs) {
  format_.assign(reinterpret_cast<const UCHAR*>(format), reinterpret_cast<const UCHAR*>(format) + format->FormatSize);
  pinId_ = pinId;
  capture_ = capture;
  NTSTATUS status = miniport->NewStream(&stream_, nullptr, NonPagedPoolNx, pinId, capture ? TRUE : FALSE,
                                        reinterpret_cast<PKSDATAFORMAT>(format_.data()), &dma_, &group_);
  if (!NT_SUCCESS(status)) {
    stream_ = nullptr;
    dma_ = nullptr;
    group_ = nullptr;
    return status;
  }
  if (stream_ == nullptr || dma_ == nullptr) {
    // A miniport that reports success must hand out both; without them there is nothing to serve.
    CloseStream();
    return STATUS_UNSUCCESSFUL;
  }
  port->AddRef();
  port_ = port;
  closed_ = false;
  if (group_ != nullptr) group_->AddMember(static_cast<IServiceSink*>(this));
  notificationMs_ = stream_->SetNotificationFreq(notificationIntervalMs, &framingBytes_);
  return STATUS_SUCCESS;
}

const WAVEFORMATEX& WavePin::Wave() const {
  return reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format_.data())->WaveFormatEx;
}

NTSTATUS WavePin::StepTo(KSSTATE next) {
  const NTSTATUS status = stream_->SetState(next);
  if (NT_SUCCESS(status)) state_ = next;
  return status;
}

// KS moves a pin through every state between the current and the requested one.
NTSTATUS WavePin::SetState(KSSTATE target) {
  if (closed_) return STATUS_DEVICE_REMOVED;
  while (state_ != target) {
    const KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
    const NTSTATUS status = StepTo(next);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WavePin::SetFormat(const KSDATAFORMAT* format) {
  if (closed_) return STATUS_DEVICE_REMOVED;
  if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  if (hooks_.checkFormat) {
    const NTSTATUS status = hooks_.checkFormat(*format);
    if (!NT_SUCCESS(status)) return status;
  }
  // The stream gets its own copy: it may keep the pointer, as it keeps the one it was opened with.
  std::vector<UCHAR> copy(reinterpret_cast<const UCHAR*>(format), reinterpret_cast<const UCHAR*>(format) + format->FormatSize);
  const NTSTATUS status = stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy.data()));
  if (NT_SUCCESS(status)) {
    format_.swap(copy);
    earlierFormats_.push_back(std::move(copy));  // the stream may still hold the one it had
  }
  return status;
}

ULONG WavePin::BufferBytes() { return closed_ ? 0 : dma_->BufferSize(); }

NTSTATUS WavePin::GetPosition(ULONG* positionBytes) {
  *positionBytes = 0;
  if (closed_) return STATUS_DEVICE_REMOVED;
  return stream_->GetPosition(positionBytes);
}

template <class Copy>
void WavePin::CopyWrapped(ULONG offsetBytes, ULONG bytes, Copy copy) {
  const ULONG size = BufferBytes();
  auto* base = static_cast<UCHAR*>(closed_ ? nullptr : dma_->SystemAddress());
  if (size == 0 || base == nullptr) return;
  ULONG offset = offsetBytes % size;
  ULONG done = 0;
  while (done < bytes) {
    const ULONG run = std::min(bytes - done, size - offset);
    copy(base + offset, done, run);
    done += run;
    offset = (offset + run) % size;
  }
}

void WavePin::WriteBuffer(ULONG offsetBytes, const UCHAR* data, ULONG bytes) {
  CopyWrapped(offsetBytes, bytes, [&](UCHAR* at, ULONG done, ULONG run) {
    dma_->CopyTo(at, const_cast<UCHAR*>(data + done), run);
  });
}

void WavePin::ReadBuffer(ULONG offsetBytes, UCHAR* data, ULONG bytes) {
  CopyWrapped(offsetBytes, bytes, [&](UCHAR* at, ULONG done, ULONG run) { dma_->CopyFrom(data + done, at, run); });
}

STDMETHODIMP_(void) WavePin::RequestService() {
  if (closed_) return;
  ++services_;
  ULONG position = 0;
  if (NT_SUCCESS(stream_->GetPosition(&position))) servicedPosition_ = position;
  KeSetEvent(&serviceEvent_, 0, FALSE);
}

void WavePin::Close() {
  if (!ClosePinFile(&file_)) CloseStream();
}

void WavePin::CloseStream() {
  if (stream_ != nullptr && !closed_) SetState(KSSTATE_STOP);
  closed_ = true;
  if (group_ != nullptr) {
    group_->RemoveMember(static_cast<IServiceSink*>(this));
    group_->Release();
    group_ = nullptr;
  }
  if (dma_ != nullptr) {
    dma_->Release();
    dma_ = nullptr;
  }
  if (stream_ != nullptr) {
    stream_->Release();
    stream_ = nullptr;
  }
  if (hooks_.closed) {
    auto closed = std::move(hooks_.closed);
    hooks_ = {};
    closed();
  }
  if (port_ != nullptr) {
    port_->Release();
    port_ = nullptr;
  }
  KeSetEvent(&serviceEvent_, 0, FALSE);  // a client waiting for service sees the pin closed
}

}  // namespace sim::portcls
