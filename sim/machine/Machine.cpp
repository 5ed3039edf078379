#include "sim/machine/Machine.h"

#include "Sys/sysw10/core/Driver.h"
#include "sim/install/Installer.h"

namespace sim {

Machine::Machine(World& world) : world_(world) {}

void Machine::Boot(MachineOptions options) {
  if (options.install) install::InstallDriverPackage(world_);
  if (world_.Find<usb::HostController>() == nullptr) {
    usb::HostControllerOptions controller;
    controller.ports = options.usbPorts;
    world_.Emplace<usb::HostController>(controller);
  }
  auto& bus = world_.Get<usb::UsbBusDriver>();
  auto& pnp = world_.Get<portcls::PnpManager>();
  if (options.loadDriver) driver_ = pnp.LoadDriver(u"Vexo4471", DriverEntry);
  bus.SetArrival([this, &pnp](PDEVICE_OBJECT pdo, usb::UsbPort& port) {
    install::AssignDeviceKeys(world_, pdo, port.Number());
    if (driver_ != nullptr) pnp.Plug(pdo, driver_, "ORLAN-X on port " + std::to_string(port.Number()));
  });
  bus.SetRemoval([&pnp](PDEVICE_OBJECT pdo) {
    if (auto* node = pnp.FindByPdo(pdo)) pnp.SurpriseRemove(node);
  });
}

instrument::Instrument& Machine::Plug(instrument::InstrumentOptions options, usb::PortOptions portOptions) {
  return Plug(std::make_unique<instrument::Instrument>(options), portOptions);
}

instrument::Instrument& Machine::Plug(std::unique_ptr<instrument::Instrument> instrument,
                                      usb::PortOptions portOptions) {
  instrument::Instrument& ref = *instrument;
  usb::UsbPort& port = Usb().Plug(ref, portOptions);
  slots_.push_back(Slot{std::move(instrument), port.Number()});
  return ref;
}

void Machine::Unplug(uint32_t port, usb::UnplugOptions options) { Usb().Unplug(port, options); }

void Machine::Replug(uint32_t port, usb::PortOptions portOptions) {
  instrument::Instrument* instrument = InstrumentOn(port);
  if (instrument != nullptr) Usb().Plug(*instrument, portOptions, static_cast<int>(port));
}

instrument::Instrument* Machine::InstrumentOn(uint32_t port) {
  // The newest first: a port takes another instrument once the one pulled from it is gone.
  for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) {
    if (slot->port == port) return slot->instrument.get();
  }
  return nullptr;
}

portcls::PnpManager::Node* Machine::NodeOf(uint32_t port) {
  PDEVICE_OBJECT pdo = world_.Get<usb::UsbBusDriver>().PdoOf(port);
  return pdo == nullptr ? nullptr : world_.Get<portcls::PnpManager>().FindByPdo(pdo);
}

}  // namespace sim
