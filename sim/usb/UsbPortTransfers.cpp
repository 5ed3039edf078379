// Isochronous and bulk/interrupt transfers on the virtual clock. The schedule is run lazily: every
// microframe before "now" is played out, in order, on every pipe (OUT before IN, so a device can
// loop back what it was sent in the same microframe) whenever a request arrives or a bus event
// falls due. A transfer completes once its last microframe has passed.
#include <algorithm>
#include <cstring>

#include "sim/usb/HostController.h"
#include "sim/usb/UsbPipe.h"

namespace sim::usb {

NTSTATUS UsbPort::SubmitIso(URB* urb, Pipe* pipe, UrbCompletion onComplete, UrbId* id) {
  auto& r = urb->UrbIsochronousTransfer;
  const ULONG n = r.NumberOfPackets;
  if (!device_->IsHighSpeed()) NotImplemented("isochronous transfers on a full-speed device");
  // High-speed endpoints with an interval of one microframe take whole frames of packets.
  if (n == 0 || n > 1024 || n % 8 != 0 || urb->UrbHeader.Length < GET_ISO_URB_SIZE(n)) {
    return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  }
  if (r.TransferBuffer == nullptr) {
    if (r.TransferBufferMDL != nullptr) NotImplemented("USB transfer buffer given only as an MDL");
    return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  }
  for (ULONG i = 0; i < n; ++i) {
    const ULONG end = i + 1 < n ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
    if (r.IsoPacket[i].Offset > end || end > r.TransferBufferLength ||
        (!pipe->IsIn() && end - r.IsoPacket[i].Offset > pipe->maxPacketBytes)) {
      return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    }
  }
  const uint64_t now = CurrentMicroframe();
  uint64_t start;
  if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    const uint64_t queuedEnd = pipe->QueueEnd();
    start = queuedEnd > now ? queuedEnd : (now / 8 + kAsapLeadFrames) * 8;
  } else {
    // StartFrame holds the low 32 bits of a frame number near the current one.
    const uint64_t nowFrame = now / 8;
    const uint64_t frame = (nowFrame & ~0xFFFFFFFFull) | r.StartFrame;
    start = frame * 8;
    if (frame <= nowFrame || frame > nowFrame + USBD_ISO_START_FRAME_RANGE || start < pipe->QueueEnd()) {
      return Finish(urb, USBD_STATUS_BAD_START_FRAME);
    }
  }
  auto t = std::make_unique<Transfer>();
  t->id = nextId_++;
  t->urb = urb;
  t->onComplete = std::move(onComplete);
  t->startMicroframe = start;
  t->packets = n;
  t->failsOnTheWire = faulty_ && faulty_->TakeFailedTransfer(pipe->endpoint, start);
  r.StartFrame = static_cast<ULONG>(start / 8);
  r.ErrorCount = 0;
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  if (!pipe->streaming) {
    pipe->streaming = true;
    pipe->idleFrom = start;
  }
  if (id) *id = t->id;
  pipe->queue.push_back(std::move(t));
  Reschedule();
  return STATUS_PENDING;
}

NTSTATUS UsbPort::SubmitBulk(URB* urb, Pipe* pipe, UrbCompletion onComplete, UrbId* id) {
  auto& r = urb->UrbBulkOrInterruptTransfer;
  if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  if (r.TransferBuffer == nullptr && r.TransferBufferLength != 0) {
    if (r.TransferBufferMDL != nullptr) NotImplemented("USB transfer buffer given only as an MDL");
    return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  }
  // The direction comes from the endpoint; the flag must agree with it.
  if (((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != pipe->IsIn()) {
    return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  }
  auto t = std::make_unique<Transfer>();
  t->id = nextId_++;
  t->urb = urb;
  t->onComplete = std::move(onComplete);
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  if (id) *id = t->id;
  pipe->queue.push_back(std::move(t));
  bulkDirty_ = true;
  Reschedule();
  return STATUS_PENDING;
}

void UsbPort::ProcessIsoMicroframe(Pipe& pipe, uint64_t m) {
  Transfer* t = nullptr;
  for (auto& q : pipe.queue) {
    if (m >= q->startMicroframe && m < q->startMicroframe + q->packets) t = q.get();
  }
  IsoCounters& counters = isoCounters_[pipe.endpoint];
  if (t == nullptr) {
    if (pipe.streaming && m >= pipe.idleFrom) {
      ++counters.idleMicroframes;
      device_->IsoIdle(pipe.endpoint, m);
    }
    return;
  }
  pipe.idleFrom = t->startMicroframe + t->packets;
  auto& r = t->urb->UrbIsochronousTransfer;
  const uint32_t i = static_cast<uint32_t>(m - t->startMicroframe);
  USBD_ISO_PACKET_DESCRIPTOR& packet = r.IsoPacket[i];
  const ULONG end = i + 1 < r.NumberOfPackets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
  auto* data = static_cast<uint8_t*>(r.TransferBuffer) + packet.Offset;
  const uint32_t region = end - packet.Offset;
  ++t->packetsDone;
  ++counters.packets;
  if (pulled_ || t->failsOnTheWire ||
      (faulty_ && faulty_->TransactionFails(pipe.endpoint, static_cast<int64_t>(m)))) {
    if (pipe.IsIn()) packet.Length = 0;
    packet.Status = USBD_STATUS_XACT_ERROR;
    ++t->errorCount;
    ++counters.errorPackets;
    return;
  }
  if (pipe.IsIn()) {
    const uint32_t capacity = std::min<uint32_t>(region, pipe.maxPacketBytes);
    const uint32_t sent = device_->IsoIn(pipe.endpoint, m, data, capacity);
    packet.Length = std::min(sent, capacity);
    packet.Status = sent > capacity ? USBD_STATUS_BUFFER_OVERRUN : USBD_STATUS_SUCCESS;
    if (sent > capacity) ++t->errorCount, ++counters.errorPackets;
    t->bytes += packet.Length;
    counters.bytes += packet.Length;
  } else {
    device_->IsoOut(pipe.endpoint, m, data, region);
    packet.Status = USBD_STATUS_SUCCESS;
    t->bytes += region;
    counters.bytes += region;
  }
}

void UsbPort::ProcessUntil(uint64_t microframe) {
  if (!device_) {
    processedMicroframe_ = std::max(processedMicroframe_, microframe);
    return;
  }
  bool anyIso = false;
  for (auto& [ep, pipe] : pipes_) anyIso |= pipe->type == UsbdPipeTypeIsochronous && pipe->streaming;
  if (!anyIso) processedMicroframe_ = std::max(processedMicroframe_, microframe);
  for (uint64_t m = processedMicroframe_; m < microframe; ++m) {
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& [ep, pipe] : pipes_) {
        if (pipe->type == UsbdPipeTypeIsochronous && pipe->IsIn() == (pass == 1)) ProcessIsoMicroframe(*pipe, m);
      }
    }
  }
  processedMicroframe_ = std::max(processedMicroframe_, microframe);
  CollectFinished(microframe);
}

void UsbPort::CollectFinished(uint64_t microframe) {
  for (auto& [ep, pipe] : pipes_) {
    if (pipe->type != UsbdPipeTypeIsochronous) continue;
    while (!pipe->queue.empty()) {
      Transfer& t = *pipe->queue.front();
      if (t.startMicroframe + t.packets > microframe) break;
      auto& r = t.urb->UrbIsochronousTransfer;
      r.ErrorCount = t.errorCount;
      r.TransferBufferLength = t.bytes;
      ++isoCounters_[pipe->endpoint].transfers;
      // A transfer fails as a whole only when every packet failed.
      Retire(*pipe, pipe->queue.begin(),
             t.errorCount == t.packets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
    }
  }
}

void UsbPort::ServiceBulk() {
  bulkDirty_ = false;
  for (auto& [ep, pipe] : pipes_) {
    if (pipe->type == UsbdPipeTypeIsochronous) continue;
    while (!pipe->queue.empty()) {
      Transfer& t = *pipe->queue.front();
      auto& r = t.urb->UrbBulkOrInterruptTransfer;
      if (pipe->hostHalted) {
        Retire(*pipe, pipe->queue.begin(), USBD_STATUS_ENDPOINT_HALTED);
        continue;
      }
      if (pulled_) {  // the controller's retries met silence
        Retire(*pipe, pipe->queue.begin(), USBD_STATUS_DEV_NOT_RESPONDING);
        continue;
      }
      if (faulty_ && faulty_->TransactionFails(pipe->endpoint)) {
        Retire(*pipe, pipe->queue.begin(), USBD_STATUS_XACT_ERROR);
        continue;
      }
      Handshake h;
      if (pipe->IsIn()) {
        std::vector<uint8_t> data;
        h = device_->BulkIn(pipe->endpoint, r.TransferBufferLength, data);
        if (h == Handshake::Ack) {
          const size_t n = std::min<size_t>(data.size(), r.TransferBufferLength);
          if (n) std::memcpy(r.TransferBuffer, data.data(), n);
          r.TransferBufferLength = static_cast<ULONG>(n);
        }
      } else {
        h = SendBulkOut(*pipe, t);
      }
      if (h == Handshake::Nak) break;  // retried when the device has data or room
      if (h == Handshake::Stall) pipe->hostHalted = true;
      Retire(*pipe, pipe->queue.begin(), h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID);
    }
  }
}

// The transfer's bytes go out one transaction of at most wMaxPacketSize at a time; a NAKed
// transaction is tried again when the device says it can move again, and the transfer keeps
// what was ACKed before it.
Handshake UsbPort::SendBulkOut(Pipe& pipe, Transfer& t) {
  auto& r = t.urb->UrbBulkOrInterruptTransfer;
  const auto* bytes = static_cast<const uint8_t*>(r.TransferBuffer);
  const uint32_t packetBytes = pipe.maxPacketBytes != 0 ? pipe.maxPacketBytes : r.TransferBufferLength;
  do {
    const uint32_t length = std::min<uint32_t>(packetBytes, r.TransferBufferLength - t.bytes);
    const Handshake h = device_->BulkOut(pipe.endpoint, bytes + t.bytes, length);
    if (h == Handshake::Nak) {
      pipe.outRetryAt = device_->BulkOutReadyAt(pipe.endpoint);
      return h;
    }
    if (h == Handshake::Stall) return h;
    t.bytes += length;
  } while (t.bytes < r.TransferBufferLength);
  return Handshake::Ack;
}

void UsbPort::Retire(Pipe& pipe, std::deque<std::unique_ptr<Transfer>>::iterator it, USBD_STATUS status) {
  std::unique_ptr<Transfer> t = std::move(*it);
  pipe.queue.erase(it);
  URB* urb = t->urb;
  urb->UrbHeader.Status = status;
  if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER && !USBD_SUCCESS(status) &&
      status != USBD_STATUS_ISOCH_REQUEST_FAILED) {
    auto& r = urb->UrbIsochronousTransfer;
    for (ULONG i = t->packetsDone; i < r.NumberOfPackets; ++i) r.IsoPacket[i].Status = status;
    r.ErrorCount = t->errorCount + (r.NumberOfPackets - t->packetsDone);
    r.TransferBufferLength = t->bytes;
  } else if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && !USBD_SUCCESS(status)) {
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  }
  completions_.emplace_back(std::move(t->onComplete), NtStatusForUsbd(status));
}

// One world event stands for the next moment the bus has work: a transfer's last microframe
// passing, bulk traffic to move, or completions to deliver.
void UsbPort::Reschedule() {
  VTime due = kVTimeNever;
  const VTime nextMicroframe = (static_cast<VTime>(CurrentMicroframe()) + 1) * kMicroframe;
  if (!completions_.empty()) due = world_.Now();
  if (bulkDirty_) due = std::min(due, nextMicroframe);
  for (auto& [ep, pipe] : pipes_) {
    if (pipe->queue.empty()) continue;
    if (pipe->type == UsbdPipeTypeIsochronous) {
      const Transfer& t = *pipe->queue.front();
      due = std::min(due, static_cast<VTime>(t.startMicroframe + t.packets) * kMicroframe);
    } else if (pipe->outRetryAt != kVTimeNever) {
      // The host tries a NAKed OUT transaction again at the first microframe after the device
      // can take it: never in the microframe that was NAKed.
      const VTime retry = (pipe->outRetryAt + kMicroframe - 1) / kMicroframe * kMicroframe;
      due = std::min(due, std::max(retry, nextMicroframe));
    }
  }
  if (due == busEventTime_ && busEvent_ && world_.IsPending(busEvent_)) return;
  if (busEvent_) world_.Cancel(busEvent_);
  busEvent_ = 0;
  busEventTime_ = due;
  if (due == kVTimeNever) return;
  busEvent_ = world_.At(std::max(due, world_.Now()), [this] { OnBusEvent(); }, "usb bus");
}

void UsbPort::OnBusEvent() {
  busEvent_ = 0;
  busEventTime_ = kVTimeNever;
  ProcessUntil(CurrentMicroframe());
  for (auto& [ep, pipe] : pipes_) {
    if (pipe->outRetryAt == kVTimeNever || pipe->outRetryAt > world_.Now()) continue;
    pipe->outRetryAt = kVTimeNever;
    bulkDirty_ = true;
  }
  if (bulkDirty_ && device_) ServiceBulk();
  DeliverCompletions();
  Reschedule();
}

void UsbPort::DeliverCompletions() {
  // Each completion is an interrupt of its own, taken by a processor the seed picks: the
  // completions of different pipes (IN and OUT) run at once on a machine with more than one, as on
  // Windows. Their routines may submit again; those completions wait for the next bus event.
  std::vector<std::pair<UrbCompletion, NTSTATUS>> ready;
  ready.swap(completions_);
  for (auto& [fn, status] : ready) {
    if (!fn) continue;
    if (world_.ProcessorCount() == 1) {
      fn(status);
      continue;
    }
    world_.At(world_.Now(), [fn = std::move(fn), status = status] { fn(status); }, "usb completion");
  }
}

}  // namespace sim::usb
