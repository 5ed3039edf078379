#pragma once
// Faults of a plugged device, applied by FaultyFunction around the device model so the model
// itself stays faithful: endpoints that halt, transaction errors, short or empty IN packets.
#include <cstdint>
#include <vector>

#include "sim/core/VirtualTime.h"

namespace sim::usb {

struct TimeWindow {
  VTime from = 0;
  VTime until = kVTimeNever;  // exclusive
  bool Contains(VTime t) const { return t >= from && t < until; }
};

struct DeviceFaults {
  // The endpoint halts (answers STALL) from `at` until the host clears the halt.
  struct Stall {
    uint8_t endpoint;
    VTime at;
  };
  // Every transaction on the endpoint inside the window fails on the wire (CRC, timeout).
  struct TransactionErrors {
    uint8_t endpoint;
    TimeWindow window;
  };
  // IN packets inside the window carry at most `bytes` bytes (0: empty packets).
  struct ShortIn {
    uint8_t endpoint;
    TimeWindow window;
    uint32_t bytes;
  };
  std::vector<Stall> stalls;
  std::vector<TransactionErrors> transactionErrors;
  std::vector<ShortIn> shortIn;
};

}  // namespace sim::usb
