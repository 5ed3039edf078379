#include "sim/portcls/MidiPin.h"

#include <algorithm>

#include "sim/portcls/KsObjects.h"

namespace sim::portcls {

namespace {
constexpr ULONG kChunkBytes = 256;
}

MidiPin::MidiPin(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
  KeInitializeSpinLock(&lock_);
  sim::nt::NameSpinLock(&lock_, "PortCls MIDI pin");
  KeInitializeEvent(&serviceEvent_, SynchronizationEvent, FALSE);
  KeInitializeDpc(&dpc_, &MidiPin::ServiceDpc, this);
  KeInitializeTimerEx(&retryTimer_, NotificationTimer);
}

MidiPin::~MidiPin() { CloseStream(); }

STDMETHODIMP MidiPin::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IServiceSink)) {
    *object = static_cast<IServiceSink*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

NTSTATUS MidiPin::Open(PMINIPORTMIDI miniport, PPORTMIDI port, PSERVICEGROUP portGroup,
                       ULONG pinId, bool capture, const KSDATAFORMAT* format) {
  capture_ = capture;
  PSERVICEGROUP streamGroup = nullptr;
  const NTSTATUS status = miniport->NewStream(&stream_, nullptr, NonPagedPoolNx, pinId, capture ? TRUE : FALSE,
                                              const_cast<PKSDATAFORMAT>(format), &streamGroup);
  if (!NT_SUCCESS(status) || stream_ == nullptr) {
    if (streamGroup != nullptr) streamGroup->Release();
    stream_ = nullptr;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  // The stream's own group serves it when it has one; otherwise the group the miniport
  // registered with the port.
  group_ = streamGroup;
  if (group_ == nullptr && portGroup != nullptr) {
    portGroup->AddRef();
    group_ = portGroup;
  }
  if (group_ != nullptr) group_->AddMember(static_cast<IServiceSink*>(this));
  port->AddRef();
  port_ = port;
  closed_ = false;
  return STATUS_SUCCESS;
}

NTSTATUS MidiPin::SetState(KSSTATE target) {
  if (closed_) return STATUS_DEVICE_REMOVED;
  while (state_ != target) {
    const KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
    const NTSTATUS status = stream_->SetState(next);
    if (!NT_SUCCESS(status)) return status;
    state_ = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS MidiPin::Write(const UCHAR* bytes, ULONG count) {
  if (closed_) return STATUS_DEVICE_REMOVED;
  if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  pending_.insert(pending_.end(), bytes, bytes + count);
  KeReleaseSpinLock(&lock_, irql);
  KeInsertQueueDpc(&dpc_, nullptr, nullptr);
  return STATUS_SUCCESS;
}

size_t MidiPin::PendingBytes() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  const size_t count = pending_.size();
  KeReleaseSpinLock(&lock_, irql);
  return count;
}

std::vector<MidiChunk> MidiPin::TakeReceived() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  std::vector<MidiChunk> taken;
  taken.swap(received_);
  KeReleaseSpinLock(&lock_, irql);
  return taken;
}

void MidiPin::ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<MidiPin*>(context)->RequestService(); }

// One service at a time, as the port's service group runs them: a request made while one runs (on
// another processor) has the running one go round once more.
STDMETHODIMP_(void) MidiPin::RequestService() {
  if (closed_) return;
  KeAcquireSpinLockAtDpcLevel(&lock_);
  const bool running = servicing_;
  serviceAgain_ = running;
  servicing_ = true;
  KeReleaseSpinLockFromDpcLevel(&lock_);
  if (running) return;
  AddRef();  // a stream call may lead to the pin's close
  for (bool again = true; again;) {
    if (capture_) {
      ServiceCapture();
    } else {
      ServiceRender();
    }
    KeAcquireSpinLockAtDpcLevel(&lock_);
    again = serviceAgain_ && !closed_;
    serviceAgain_ = false;
    servicing_ = again;
    KeReleaseSpinLockFromDpcLevel(&lock_);
  }
  Release();
}

// Offers the queued bytes until the stream takes none; what is left waits for the miniport's
// next notification or the retry timer, in its original order (only this DPC writes).
void MidiPin::ServiceRender() {
  UCHAR chunk[kChunkBytes];
  for (;;) {
    KeAcquireSpinLockAtDpcLevel(&lock_);
    const ULONG count = static_cast<ULONG>(std::min<size_t>(pending_.size(), kChunkBytes));
    std::copy_n(pending_.begin(), count, chunk);
    KeReleaseSpinLockFromDpcLevel(&lock_);
    if (count == 0 || closed_) return;
    ULONG written = 0;
    const NTSTATUS status = stream_->Write(chunk, count, &written);
    if (!NT_SUCCESS(status)) written = 0;
    written = std::min(written, count);
    KeAcquireSpinLockAtDpcLevel(&lock_);
    pending_.erase(pending_.begin(), pending_.begin() + written);
    KeReleaseSpinLockFromDpcLevel(&lock_);
    bytesTaken_ += written;
    if (written == 0) {
      LARGE_INTEGER due;
      due.QuadPart = -kRetryDelay100ns;
      KeSetTimer(&retryTimer_, due, &dpc_);
      return;
    }
  }
}

void MidiPin::ServiceCapture() {
  UCHAR chunk[kChunkBytes];
  bool any = false;
  while (!closed_) {
    ULONG read = 0;
    const NTSTATUS status = stream_->Read(chunk, kChunkBytes, &read);
    if (!NT_SUCCESS(status) || read == 0) break;
    read = std::min<ULONG>(read, kChunkBytes);
    KeAcquireSpinLockAtDpcLevel(&lock_);
    received_.push_back(MidiChunk{static_cast<sim::VTime>(KeQueryInterruptTime()), {chunk, chunk + read}});
    KeReleaseSpinLockFromDpcLevel(&lock_);
    any = true;
  }
  if (any) KeSetEvent(&serviceEvent_, 0, FALSE);
}

void MidiPin::Close() {
  if (!ClosePinFile(&file_)) CloseStream();
}

void MidiPin::CloseStream() {
  if (stream_ != nullptr && !closed_) SetState(KSSTATE_STOP);
  closed_ = true;
  KeCancelTimer(&retryTimer_);
  KeRemoveQueueDpc(&dpc_);
  if (group_ != nullptr) {
    group_->RemoveMember(static_cast<IServiceSink*>(this));
    group_->Release();
    group_ = nullptr;
  }
  if (stream_ != nullptr) {
    stream_->Release();
    stream_ = nullptr;
  }
  if (port_ != nullptr) {
    port_->Release();
    port_ = nullptr;
  }
  KeSetEvent(&serviceEvent_, 0, FALSE);
}

}  // namespace sim::portcls
