#include "sim/usb/FaultyFunction.h"

namespace sim::usb {
namespace {
constexpr VTime kMicroframe = 1250;
constexpr uint8_t kClearFeature = 1;
constexpr uint16_t kEndpointHalt = 0;
}  // namespace

FaultyFunction::FaultyFunction(UsbFunction& inner, DeviceFaults faults, std::function<VTime()> now)
    : inner_(inner), faults_(std::move(faults)), now_(std::move(now)) {
  inner_.SetInReadyListener([this](uint8_t endpoint) { NotifyInReady(endpoint); });
  inner_.SetBusClock(now_);
}

// The device stays with its owner after the port lets go of it: it keeps no way back to the bus.
FaultyFunction::~FaultyFunction() {
  inner_.SetInReadyListener(nullptr);
  inner_.SetBusClock(nullptr);
}

void FaultyFunction::ApplyStalls() {
  const VTime now = now_();
  for (size_t i = 0; i < faults_.stalls.size(); ++i) {
    if (faults_.stalls[i].at <= now && stallsApplied_.insert(i).second) halted_.insert(faults_.stalls[i].endpoint);
  }
}

bool FaultyFunction::TransactionFails(uint8_t endpoint, int64_t microframe) const {
  const VTime t = microframe < 0 ? now_() : microframe * kMicroframe;
  for (const auto& e : faults_.transactionErrors) {
    if (e.endpoint == endpoint && e.window.Contains(t)) return true;
  }
  return false;
}

bool FaultyFunction::TakeFailedTransfer(uint8_t endpoint, uint64_t startMicroframe) {
  failuresTaken_.resize(faults_.failedTransfers.size(), 0);
  const VTime start = static_cast<VTime>(startMicroframe) * kMicroframe;
  for (size_t i = 0; i < faults_.failedTransfers.size(); ++i) {
    const auto& f = faults_.failedTransfers[i];
    if (f.endpoint != endpoint || start < f.at || failuresTaken_[i] >= f.count) continue;
    ++failuresTaken_[i];
    return true;
  }
  return false;
}

ControlResult FaultyFunction::Control(const SetupPacket& setup, const std::vector<uint8_t>& hostData) {
  // CLEAR_FEATURE(ENDPOINT_HALT) also clears a halt this wrapper imposed.
  if (setup.bmRequestType == 0x02 && setup.bRequest == kClearFeature && setup.wValue == kEndpointHalt) {
    halted_.erase(static_cast<uint8_t>(setup.wIndex));
  }
  return inner_.Control(setup, hostData);
}

uint32_t FaultyFunction::IsoIn(uint8_t endpoint, uint64_t microframe, uint8_t* dst, uint32_t capacityBytes) {
  const uint32_t bytes = inner_.IsoIn(endpoint, microframe, dst, capacityBytes);
  for (const auto& s : faults_.shortIn) {
    if (s.endpoint == endpoint && s.window.Contains(static_cast<VTime>(microframe) * kMicroframe)) {
      return bytes < s.bytes ? bytes : s.bytes;
    }
  }
  return bytes;
}

Handshake FaultyFunction::BulkOut(uint8_t endpoint, const uint8_t* src, uint32_t bytes) {
  ApplyStalls();
  if (halted_.count(endpoint)) return Handshake::Stall;
  return inner_.BulkOut(endpoint, src, bytes);
}

Handshake FaultyFunction::BulkIn(uint8_t endpoint, uint32_t maxBytes, std::vector<uint8_t>& data) {
  ApplyStalls();
  if (halted_.count(endpoint)) return Handshake::Stall;
  return inner_.BulkIn(endpoint, maxBytes, data);
}

bool FaultyFunction::IsHalted(uint8_t endpoint) const {
  return halted_.count(endpoint) != 0 || inner_.IsHalted(endpoint);
}

void FaultyFunction::ClearHalt(uint8_t endpoint) {
  halted_.erase(endpoint);
  inner_.ClearHalt(endpoint);
}

}  // namespace sim::usb
