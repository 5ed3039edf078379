#pragma once
// The PnP side of the USB bus: one PDO per device on the host controller's ports, answering the
// internal requests client drivers send (URBs, port status, controller name), the USBDI bus
// interface query, and the PnP and power requests a bus driver owns.
#include <functional>
#include <list>
#include <map>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/IoManager.h"
#include "sim/usb/HostController.h"

namespace sim::usb {

class UsbBusDriver : public WorldComponent {
 public:
  explicit UsbBusDriver(World& world);
  void OnWorldEnd() override;

  // Told when a PDO appears (a device was plugged) or its device is gone (unplugged).
  void SetArrival(std::function<void(PDEVICE_OBJECT pdo, UsbPort& port)> arrival) { arrival_ = std::move(arrival); }
  void SetRemoval(std::function<void(PDEVICE_OBJECT pdo)> removal) { removal_ = std::move(removal); }

  PDEVICE_OBJECT PdoOf(uint32_t port) const;
  UsbPort* PortOf(PDEVICE_OBJECT pdo) const;
  // References the client holds on bus interfaces it queried.
  LONG BusInterfaceReferences() const {
    LONG total = 0;
    for (const auto& [pdo, references] : interfaceReferences_) total += references;
    return total;
  }

 private:
  struct PdoExtension;
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS InternalControl(PdoExtension& pdo, PIRP irp);
  NTSTATUS SubmitUrb(PdoExtension& pdo, PIRP irp, URB* urb);
  NTSTATUS Pnp(PdoExtension& pdo, PIRP irp);
  NTSTATUS QueryInterface(PdoExtension& pdo, PIRP irp);
  void OnPortChange(UsbPort& port, bool arrived);
  static void CancelTransfer(PDEVICE_OBJECT device, PIRP irp);
  // Requests on the default pipe pend, as they do on Windows, and each device's run one after
  // another, each a microframe after the one before: the client's wait for them is exercised.
  NTSTATUS QueueControl(PdoExtension& pdo, PIRP irp, URB* urb);
  void RunControl(PIRP irp);
  void FailControls(PdoExtension& pdo);
  static void CancelControl(PDEVICE_OBJECT device, PIRP irp);
  // Completes a URB request that never reached the port, with the URB status and its NTSTATUS.
  static NTSTATUS FinishUrb(PIRP irp, URB* urb, USBD_STATUS status);
  static void ReferenceInterface(PVOID context);
  static void DereferenceInterface(PVOID context);

  HostController& controller_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;  // every PDO not yet deleted, present or missing
  std::map<PIRP, UrbId> pending_;
  struct QueuedControl {
    PIRP irp;
    PdoExtension* pdo;
    URB* urb;
    World::EventId event;
  };
  // Default-pipe requests not yet run, in the order they came, under `controlLock_`. Whoever takes
  // a request's cancel routine off (running it, failing it at an unplug) also takes it out of the
  // queue under the lock; the cancel routine takes out what it still finds there.
  std::list<QueuedControl> control_;
  std::list<QueuedControl>::iterator FindControl(PIRP irp);  // under controlLock_
  KSPIN_LOCK controlLock_;
  std::map<PVOID, LONG> interfaceReferences_;  // per PDO (the interface's bus context)
  std::function<void(PDEVICE_OBJECT, UsbPort&)> arrival_;
  std::function<void(PDEVICE_OBJECT)> removal_;
};

}  // namespace sim::usb
