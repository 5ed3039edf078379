#include "sim/usb/UsbPort.h"

#include "sim/usb/HostController.h"
#include "sim/usb/UsbIoctl.h"
#include "sim/usb/UsbPipe.h"

namespace sim::usb {

UsbPort::UsbPort(HostController& controller, uint32_t number)
    : controller_(controller), world_(controller.GetWorld()), number_(number) {}

UsbPort::~UsbPort() {
  if (busEvent_ && !world_.Ended()) world_.Cancel(busEvent_);
  if (reportEvent_ && !world_.Ended()) world_.Cancel(reportEvent_);
}

uint64_t UsbPort::CurrentMicroframe() const { return static_cast<uint64_t>(world_.Now() / kMicroframe); }
ULONG UsbPort::CurrentFrame() const { return static_cast<ULONG>(CurrentMicroframe() / 8); }

ULONG UsbPort::PortStatus() const { return device_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0; }

void UsbPort::Synchronize() { ProcessUntil(CurrentMicroframe()); }

void UsbPort::Attach(UsbFunction* device, PortOptions options) {
  options_ = std::move(options);
  faulty_ = std::make_unique<FaultyFunction>(*device, options_.faults, [this] { return world_.Now(); });
  device_ = faulty_.get();
  processedMicroframe_ = CurrentMicroframe();
  isoCounters_.clear();
  device_->SetInReadyListener([this](uint8_t) {
    bulkDirty_ = true;
    Reschedule();
  });
  // A pending bulk transfer meets a stall when it falls due, not only on its next retry.
  for (const auto& stall : options_.faults.stalls) {
    world_.At(std::max(stall.at, world_.Now()), [this] {
      if (device_) bulkDirty_ = true, Reschedule();
    }, "usb stall");
  }
  ScheduleUnplugs();
  // Enumeration: the hub reads the configuration descriptor the bus later selects from.
  SetupPacket header{0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0,
                     sizeof(USB_CONFIGURATION_DESCRIPTOR)};
  ControlResult first = device_->Control(header, {});
  const uint16_t total = first.data.size() >= 4 ? static_cast<uint16_t>(first.data[2] | first.data[3] << 8) : 0;
  header.wLength = total;
  configurationDescriptor_ = device_->Control(header, {}).data;
}

// A planned pull is a user at the cable: it happens on a thread of its own, at passive level, as
// the test's own Unplug would, and only to the device that was plugged in when it was planned.
void UsbPort::ScheduleUnplugs() {
  const uint64_t plugging = ++pluggings_;
  for (const auto& unplug : options_.faults.unplugs) {
    const UnplugOptions how = unplug.how;
    world_.At(std::max(unplug.at, world_.Now()), [this, plugging, how] {
      if (plugging != pluggings_ || !device_) return;
      world_.CreateThread("USB cable pull", 8, [this, plugging, how] {
        if (plugging == pluggings_) controller_.Unplug(number_, how);
      });
    }, "usb cable pull");
  }
}

// A removed device: everything pending fails as it would on a real port.
void UsbPort::Detach() {
  if (!device_) return;
  ProcessUntil(CurrentMicroframe());
  for (auto& [ep, pipe] : pipes_) {
    while (!pipe->queue.empty()) Retire(*pipe, pipe->queue.begin(), USBD_STATUS_DEVICE_GONE);
  }
  pipes_.clear();
  interfaceHandles_.clear();
  configurationHandle_.reset();
  configurationDescriptor_.clear();
  device_->SetInReadyListener(nullptr);
  device_ = nullptr;
  faulty_.reset();
  pulled_.reset();
  ++pluggings_;  // a pull planned for this device no longer applies
  Reschedule();
}

void UsbPort::Pull(const UnplugOptions& options) {
  if (!device_ || pulled_) return;
  ProcessUntil(CurrentMicroframe());  // what passed before the pull went through
  pulled_ = std::make_unique<UnplugOptions>(options);
  device_->SetInReadyListener(nullptr);
  // Transfers waiting on the device (an IN endpoint that NAKs) now meet no answer at all.
  bulkDirty_ = true;
  Reschedule();
}

NTSTATUS UsbPort::SubmitUrb(URB* urb, UrbCompletion onComplete, UrbId* id) {
  if (urb == nullptr) return STATUS_INVALID_PARAMETER;
  if (!device_) return Finish(urb, USBD_STATUS_DEVICE_GONE);
  ProcessUntil(CurrentMicroframe());
  const USHORT f = urb->UrbHeader.Function;
  if (f != URB_FUNCTION_ISOCH_TRANSFER && f != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    const NTSTATUS status = ControlRequest(urb);
    Reschedule();
    return status;
  }
  Pipe* pipe = LookupPipe(f == URB_FUNCTION_ISOCH_TRANSFER ? urb->UrbIsochronousTransfer.PipeHandle
                                                           : urb->UrbBulkOrInterruptTransfer.PipeHandle);
  if (pipe == nullptr) return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  const bool iso = pipe->type == UsbdPipeTypeIsochronous;
  if (iso != (f == URB_FUNCTION_ISOCH_TRANSFER)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  if (pipe->hostHalted) return Finish(urb, USBD_STATUS_ENDPOINT_HALTED);
  return iso ? SubmitIso(urb, pipe, std::move(onComplete), id) : SubmitBulk(urb, pipe, std::move(onComplete), id);
}

bool UsbPort::CancelUrb(UrbId id) {
  ProcessUntil(CurrentMicroframe());
  for (auto& [ep, pipe] : pipes_) {
    for (auto it = pipe->queue.begin(); it != pipe->queue.end(); ++it) {
      if ((*it)->id != id) continue;
      Retire(*pipe, it, USBD_STATUS_CANCELED);
      Reschedule();
      return true;
    }
  }
  return false;
}

bool UsbPort::CancelUrb(URB* urb) {
  for (auto& [ep, pipe] : pipes_) {
    for (auto& t : pipe->queue) {
      if (t->urb == urb) return CancelUrb(t->id);
    }
  }
  return false;
}

}  // namespace sim::usb
