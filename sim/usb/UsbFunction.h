#pragma once
// What the simulated bus knows of a device behind a port: the device side of the wire. The bus
// turns URBs into these calls; the instrument model (or a test device) answers them. Nothing here
// knows of IRPs or URBs, so device models can be built and tested without the kernel.
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/VirtualTime.h"

namespace sim::usb {

// The eight bytes of a control transfer's setup stage.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// The handshake a device answers a transaction with.
enum class Handshake { Ack, Nak, Stall };

struct ControlResult {
  Handshake handshake = Handshake::Ack;
  std::vector<uint8_t> data;  // device-to-host data stage (at most wLength bytes are used)
};

class UsbFunction {
 public:
  virtual ~UsbFunction() = default;

  virtual bool IsHighSpeed() const = 0;

  // Control pipe 0. Standard requests (GET_DESCRIPTOR, SET_CONFIGURATION, SET_INTERFACE,
  // CLEAR_FEATURE) arrive here as they would on the wire; `hostData` is the OUT data stage.
  virtual ControlResult Control(const SetupPacket& setup, const std::vector<uint8_t>& hostData) = 0;

  // Isochronous endpoints, one call per 125 us microframe, in microframe order.
  // IN: fills at most `capacityBytes` and returns the bytes the device sent (it may send more than
  // fits: the bus then reports babble); OUT: the packet the host sent in that microframe.
  virtual uint32_t IsoIn(uint8_t endpoint, uint64_t microframe, uint8_t* dst, uint32_t capacityBytes) = 0;
  virtual void IsoOut(uint8_t endpoint, uint64_t microframe, const uint8_t* src, uint32_t bytes) = 0;
  // A microframe in which the host scheduled nothing on the endpoint while it was streaming.
  virtual void IsoIdle(uint8_t endpoint, uint64_t microframe) = 0;

  // Bulk and interrupt endpoints. OUT returns Ack, Nak (try again later) or Stall.
  // The bus calls it once per transaction: `bytes` is at most the endpoint's wMaxPacketSize.
  virtual Handshake BulkOut(uint8_t endpoint, const uint8_t* src, uint32_t bytes) = 0;
  // When an OUT endpoint that answered Nak can make progress on its own (its buffer drains at
  // the device's pace): the host controller retries the transaction then. kVTimeNever for a
  // device that only moves when the host does something.
  virtual VTime BulkOutReadyAt(uint8_t /*endpoint*/) const { return kVTimeNever; }
  // IN: Ack with data (at most maxBytes), Nak when the device has nothing to send, or Stall.
  virtual Handshake BulkIn(uint8_t endpoint, uint32_t maxBytes, std::vector<uint8_t>& data) = 0;
  virtual bool IsHalted(uint8_t endpoint) const = 0;
  // CLEAR_FEATURE(ENDPOINT_HALT) and the data toggle reset that comes with it.
  virtual void ClearHalt(uint8_t endpoint) = 0;

  // The device calls this when an IN endpoint that answered Nak has data now.
  void SetInReadyListener(std::function<void(uint8_t endpoint)> listener) { inReady_ = std::move(listener); }
  // The bus's clock, for a device whose endpoints work at a pace of their own; the port sets it
  // while the device is attached.
  void SetBusClock(std::function<VTime()> now) { busClock_ = std::move(now); }

 protected:
  void NotifyInReady(uint8_t endpoint) {
    if (inReady_) inReady_(endpoint);
  }
  VTime BusNow() const { return busClock_ ? busClock_() : 0; }

 private:
  std::function<void(uint8_t)> inReady_;
  std::function<VTime()> busClock_;
};

}  // namespace sim::usb
