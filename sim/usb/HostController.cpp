#include "sim/usb/HostController.h"

#include <stdexcept>

namespace sim::usb {

HostController::HostController(World& world, HostControllerOptions options)
    : world_(world), options_(std::move(options)) {
  for (uint32_t i = 0; i < options_.ports; ++i) ports_.push_back(std::make_unique<UsbPort>(*this, i));
}

HostController::~HostController() = default;

UsbPort& HostController::Plug(UsbFunction& device, PortOptions options, int port) {
  if (port < 0) {
    for (auto& p : ports_) {
      if (!p->Connected()) {
        port = static_cast<int>(p->Number());
        break;
      }
    }
    if (port < 0) throw std::runtime_error("every USB port is in use");
  }
  UsbPort& p = Port(static_cast<uint32_t>(port));
  if (p.Connected()) throw std::runtime_error("USB port " + std::to_string(port) + " is in use");
  p.Attach(&device, std::move(options));
  world_.Trace("usb: device plugged into port " + std::to_string(port));
  if (listener_) listener_(p, true);
  return p;
}

void HostController::Unplug(uint32_t port, UnplugOptions options) {
  UsbPort& p = Port(port);
  if (!p.Connected()) return;
  if (options.errorWindow <= 0) {
    ReportRemoval(p);
    return;
  }
  if (p.Pulled()) return;
  p.Pull(options);
  world_.Trace("usb: device pulled from port " + std::to_string(port));
  p.reportEvent_ = world_.At(world_.Now() + options.errorWindow, [this, &p] {
    p.reportEvent_ = 0;
    // The hub's change notification is worked off at passive level, where the removal may wait.
    world_.CreateThread("USB hub port change", 8, [this, &p] { ReportRemoval(p); });
  }, "usb hub port change");
}

void HostController::ReportRemoval(UsbPort& p) {
  if (p.reportEvent_) world_.Cancel(p.reportEvent_);
  p.reportEvent_ = 0;
  if (!p.Connected()) return;
  p.Detach();
  world_.Trace("usb: device unplugged from port " + std::to_string(p.Number()));
  if (listener_) listener_(p, false);
}

void HostController::OnWorldEnd() {
  for (auto& p : ports_) {
    if (p->busEvent_) world_.Cancel(p->busEvent_);
    if (p->reportEvent_) world_.Cancel(p->reportEvent_);
    p->busEvent_ = 0;
    p->reportEvent_ = 0;
  }
}

}  // namespace sim::usb
