#pragma once
// One simulated Windows machine with the ORLAN-X driver package installed: the installation's
// registry values, the kernel driver loaded, a USB host controller whose ports take instruments,
// and the PnP manager binding the driver to every instrument plugged in.
#include <memory>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/instrument/Instrument.h"
#include "sim/portcls/PnpManager.h"
#include "sim/usb/UsbBusDriver.h"

namespace sim {

struct MachineOptions {
  bool install = true;          // write the installation's registry values first
  bool loadDriver = true;
  uint32_t usbPorts = 8;         // root ports of the host controller
};

class Machine : public WorldComponent {
 public:
  explicit Machine(World& world);
  void Boot(MachineOptions options = {});

  // Plugs a new instrument into the lowest free port; the driver starts on it before this returns.
  instrument::Instrument& Plug(instrument::InstrumentOptions options = {}, usb::PortOptions portOptions = {});
  // Plugs a given device model (a test's variant of the instrument).
  instrument::Instrument& Plug(std::unique_ptr<instrument::Instrument> device, usb::PortOptions portOptions = {});
  // Pulls the cable of the instrument on this port (surprise removal follows, at once or after
  // the options' error window).
  void Unplug(uint32_t port, usb::UnplugOptions options = {});
  // Plugs the same instrument object back into its port.
  void Replug(uint32_t port, usb::PortOptions portOptions = {});

  PDRIVER_OBJECT Driver() const { return driver_; }
  portcls::PnpManager::Node* NodeOf(uint32_t port);
  instrument::Instrument* InstrumentOn(uint32_t port);
  usb::HostController& Usb() { return world_.Get<usb::HostController>(); }

 private:
  struct Slot {
    std::unique_ptr<instrument::Instrument> instrument;
    uint32_t port;
  };

  World& world_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<Slot> slots_;
};

}  // namespace sim
