#pragma once
// Faults of a plugged device, applied by FaultyFunction around the device model so the model
// itself stays faithful: endpoints that halt, transaction errors, whole transfers that fail, short
// or empty IN packets, and a cable pulled at a given time.
#include <cstdint>
#include <vector>

#include "sim/core/VirtualTime.h"

namespace sim::usb {

struct TimeWindow {
  VTime from = 0;
  VTime until = kVTimeNever;  // exclusive
  bool Contains(VTime t) const { return t >= from && t < until; }
};

// How a cable pull plays out on the bus. A real host controller does not learn of a pull at once:
// transfers in flight and those submitted next fail on the wire, requests on the default pipe go
// unanswered until the controller gives up, and only when the hub reports its port change does
// the device disappear (and the PnP manager hear of it). A zero window is a pull the bus reports
// at once, every pending request failing as the device is gone.
struct UnplugOptions {
  // From the pull to the hub's report of the port change, in virtual time.
  VTime errorWindow = 0;
  // Inside the window: how long a request sent to the PDO that goes out on the default pipe (a
  // descriptor, vendor or class request, a selection, the CLEAR_FEATURE of a pipe reset) waits for
  // a device that never answers before it fails with USBD_STATUS_DEV_NOT_RESPONDING. The port's
  // own entry point answers such a request at once.
  VTime controlTimeout = 5 * kVTimeMillisecond;
  // Inside the window the port status request answers from the hub's last look at the port
  // (still connected), or fails.
  enum class PortStatus { StillConnected, Fails } portStatus = PortStatus::StillConnected;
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
  // The first `count` isochronous transfers on the endpoint that start at or after `at` fail on
  // the wire in every packet, so each completes as a failed transfer.
  struct FailedTransfers {
    uint8_t endpoint;
    VTime at;
    uint32_t count = 1;
  };
  // The cable comes out at `at` (when the device is still plugged in then).
  struct Unplug {
    VTime at;
    UnplugOptions how;
  };
  std::vector<Stall> stalls;
  std::vector<TransactionErrors> transactionErrors;
  std::vector<ShortIn> shortIn;
  std::vector<FailedTransfers> failedTransfers;
  std::vector<Unplug> unplugs;
};

}  // namespace sim::usb
