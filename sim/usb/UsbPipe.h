#pragma once
// The bus's state for one open pipe and one queued transfer (shared by the UsbPort sources).
#include "sim/usb/UsbPort.h"

namespace sim::usb {

struct UsbPort::Transfer {
  UrbId id = 0;
  URB* urb = nullptr;
  UrbCompletion onComplete;
  // Isochronous: the microframes [start, start + packets) the transfer occupies.
  uint64_t startMicroframe = 0;
  uint32_t packets = 0;
  uint32_t packetsDone = 0;
  ULONG errorCount = 0;
  bool failsOnTheWire = false;  // isochronous: the fault plan fails every packet of this transfer
  ULONG bytes = 0;  // isochronous: bytes moved; bulk OUT: bytes the device has ACKed so far
};

struct UsbPort::Pipe {
  USBD_PIPE_HANDLE handle = nullptr;  // HostController::NewPipeHandle
  uint8_t endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
  uint16_t maxPacketBytes = 0;
  uint8_t interval = 0;
  uint8_t interfaceNumber = 0;
  bool hostHalted = false;   // a transfer stalled; cleared by a pipe reset
  bool streaming = false;    // isochronous: a transfer ran since selection or reset
  uint64_t idleFrom = 0;     // isochronous: first microframe no queued transfer covers
  VTime outRetryAt = kVTimeNever;  // bulk OUT: when the device that NAKed can take data again
  std::deque<std::unique_ptr<Transfer>> queue;

  bool IsIn() const { return (endpoint & 0x80) != 0; }
  uint64_t QueueEnd() const {
    return queue.empty() ? 0 : queue.back()->startMicroframe + queue.back()->packets;
  }
};

// The I/O status a client sees for a URB status, as the bus driver maps them.
NTSTATUS NtStatusForUsbd(USBD_STATUS status);

}  // namespace sim::usb
