#pragma once
// Wraps a device model and applies a DeviceFaults plan to what crosses the wire.
#include <functional>
#include <set>
#include <vector>

#include "sim/usb/DeviceFaults.h"
#include "sim/usb/UsbFunction.h"

namespace sim::usb {

class FaultyFunction : public UsbFunction {
 public:
  FaultyFunction(UsbFunction& inner, DeviceFaults faults, std::function<VTime()> now);
  ~FaultyFunction() override;

  DeviceFaults& Faults() { return faults_; }
  // True when a transaction on the endpoint in this microframe (or now, for -1) fails on the wire.
  bool TransactionFails(uint8_t endpoint, int64_t microframe = -1) const;
  // True when an isochronous transfer on the endpoint starting in this microframe is one the plan
  // fails as a whole; each such fault is spent by the transfers it takes. Asked once per transfer,
  // in the order the transfers start.
  bool TakeFailedTransfer(uint8_t endpoint, uint64_t startMicroframe);

  bool IsHighSpeed() const override { return inner_.IsHighSpeed(); }
  ControlResult Control(const SetupPacket& setup, const std::vector<uint8_t>& hostData) override;
  uint32_t IsoIn(uint8_t endpoint, uint64_t microframe, uint8_t* dst, uint32_t capacityBytes) override;
  void IsoOut(uint8_t endpoint, uint64_t microframe, const uint8_t* src, uint32_t bytes) override {
    inner_.IsoOut(endpoint, microframe, src, bytes);
  }
  void IsoIdle(uint8_t endpoint, uint64_t microframe) override { inner_.IsoIdle(endpoint, microframe); }
  Handshake BulkOut(uint8_t endpoint, const uint8_t* src, uint32_t bytes) override;
  VTime BulkOutReadyAt(uint8_t endpoint) const override { return inner_.BulkOutReadyAt(endpoint); }
  Handshake BulkIn(uint8_t endpoint, uint32_t maxBytes, std::vector<uint8_t>& data) override;
  bool IsHalted(uint8_t endpoint) const override;
  void ClearHalt(uint8_t endpoint) override;

 private:
  void ApplyStalls();

  UsbFunction& inner_;
  DeviceFaults faults_;
  std::function<VTime()> now_;
  std::set<size_t> stallsApplied_;
  std::vector<uint32_t> failuresTaken_;  // per failedTransfers entry
  std::set<uint8_t> halted_;
};

}  // namespace sim::usb
