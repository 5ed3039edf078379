#pragma once
// The machine's USB host controller and its root ports. Plugging a device into a port is what a
// user does with a cable; the PnP side of the bus (a PDO per device) sits on top of the ports.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/usb/UsbPort.h"

namespace sim::usb {

struct HostControllerOptions {
  uint32_t ports = 4;
  std::u16string symbolicName = u"\\DosDevices\\HCD0";
};

class HostController : public WorldComponent {
 public:
  explicit HostController(World& world, HostControllerOptions options = {});
  ~HostController() override;

  World& GetWorld() { return world_; }
  const HostControllerOptions& Options() const { return options_; }
  uint32_t PortCount() const { return static_cast<uint32_t>(ports_.size()); }
  UsbPort& Port(uint32_t number) { return *ports_.at(number); }

  // Connects a device to a free port (the lowest free one when port is -1) and returns the port.
  // The device must outlive its time on the port.
  UsbPort& Plug(UsbFunction& device, PortOptions options = {}, int port = -1);
  // Pulls the cable. With no error window the port reports nothing connected at once and pending
  // transfers fail as the device is gone. With one, the device stops answering now and the hub
  // reports the change when the window has passed (on a system thread of its own, as the PnP
  // manager's removal requests follow from it); an Unplug without a window inside it reports at once.
  void Unplug(uint32_t port, UnplugOptions options = {});

  // Told about arrivals and removals (the PnP manager listens here).
  void SetListener(std::function<void(UsbPort&, bool arrived)> listener) { listener_ = std::move(listener); }

  // A seed for a device's own randomness, drawn from the world's seed.
  uint64_t DrawSeed() { return world_.Rng().Next() | 1; }

  // A pipe handle no pipe of this controller had before: a handle kept across a new configuration
  // or alternate setting stays invalid, whatever the allocator reuses.
  USBD_PIPE_HANDLE NewPipeHandle() { return reinterpret_cast<USBD_PIPE_HANDLE>(nextPipeHandle_ += 0x40); }

  void OnWorldEnd() override;

 private:
  void ReportRemoval(UsbPort& port);

  World& world_;
  HostControllerOptions options_;
  std::vector<std::unique_ptr<UsbPort>> ports_;
  std::function<void(UsbPort&, bool)> listener_;
  uintptr_t nextPipeHandle_ = 0x5E000000;
};

}  // namespace sim::usb
