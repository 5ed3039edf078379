#pragma once
// One downstream port of the simulated host controller and the device plugged into it: the bus
// driver's side of that device. It answers URBs against the device model and schedules transfers
// on the virtual clock. This is the bus's core entry point: the PDO's IRP dispatch and tests
// without an I/O manager both come through SubmitUrb/CancelUrb.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/core/World.h"
#include "sim/usb/DeviceFaults.h"
#include "sim/usb/FaultyFunction.h"
#include "sim/usb/Urb.h"
#include "sim/usb/UsbFunction.h"

namespace sim::usb {

class HostController;

struct PortOptions {
  DeviceFaults faults;
  // The bus answers IRP_MN_QUERY_INTERFACE for the USBDI interface (an old hub driver did not).
  bool answersBusInterfaceQuery = true;
  // The interface it answers with can tell the device's speed (IsDeviceHighSpeed); a bus that
  // fills in only the routines of the interface's first version leaves that one out.
  bool offersSpeedQuery = true;
};

// What the bus saw on one isochronous endpoint.
struct IsoCounters {
  uint64_t transfers = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t idleMicroframes = 0;  // streaming, but no transfer queued: IN data lost, OUT starved
  uint64_t errorPackets = 0;
};

using UrbCompletion = std::function<void(NTSTATUS status)>;
using UrbId = uint64_t;

class UsbPort {
 public:
  static constexpr VTime kMicroframe = 1250;  // 125 us
  static constexpr uint64_t kAsapLeadFrames = 2;

  UsbPort(HostController& controller, uint32_t number);
  ~UsbPort();

  uint32_t Number() const { return number_; }
  bool Connected() const { return device_ != nullptr; }
  // The cable is out but the hub has not reported it yet (UnplugOptions::errorWindow).
  bool Pulled() const { return pulled_ != nullptr; }
  const UnplugOptions* PullOptions() const { return pulled_.get(); }
  bool IsHighSpeed() const { return device_ && device_->IsHighSpeed(); }
  const PortOptions& Options() const { return options_; }
  UsbFunction* Device() { return device_; }
  FaultyFunction* Faults() { return faulty_.get(); }

  // Submits a URB. Requests the bus finishes at once return their status (never STATUS_PENDING)
  // and do not call `onComplete`. Transfers return STATUS_PENDING and later call `onComplete` on
  // a processor's interrupt thread at DISPATCH_LEVEL, with Hdr.Status and the transfer fields filled.
  NTSTATUS SubmitUrb(URB* urb, UrbCompletion onComplete, UrbId* id = nullptr);
  // Cancels a pending transfer: it completes with STATUS_CANCELLED / USBD_STATUS_CANCELED.
  bool CancelUrb(UrbId id);
  bool CancelUrb(URB* urb);

  // Port status word (USBD_PORT_ENABLED, USBD_PORT_CONNECTED).
  ULONG PortStatus() const;
  // The current 1 ms frame number and 125 us microframe number of the bus.
  ULONG CurrentFrame() const;
  uint64_t CurrentMicroframe() const;

  const IsoCounters& Iso(uint8_t endpoint) { return isoCounters_[endpoint]; }
  // Runs the schedule up to now (counters read by tests reflect every passed microframe).
  void Synchronize();

 private:
  friend class HostController;
  struct Pipe;
  struct Transfer;

  void Attach(UsbFunction* device, PortOptions options);
  void Detach();
  // The device stops answering: what is pending and what comes next fails on the wire.
  void Pull(const UnplugOptions& options);
  void ScheduleUnplugs();

  // Control requests (UsbPortControl.cpp).
  NTSTATUS Finish(URB* urb, USBD_STATUS status);
  // A request that reaches the device on the default pipe; false (the URB failed) when the cable
  // is out and nothing answers.
  bool DeviceAnswers(URB* urb, NTSTATUS* status);
  NTSTATUS ControlRequest(URB* urb);
  NTSTATUS GetDescriptor(URB* urb);
  NTSTATUS VendorOrClass(URB* urb);
  NTSTATUS SelectConfiguration(URB* urb);
  NTSTATUS SelectInterface(URB* urb);
  NTSTATUS ResetPipe(URB* urb);
  NTSTATUS AbortPipe(URB* urb);
  bool FillInterface(USBD_INTERFACE_INFORMATION* info, size_t roomBytes, bool setInterface, USBD_STATUS* status);
  void DestroyPipes(int interfaceNumber);  // -1: all
  Pipe* LookupPipe(USBD_PIPE_HANDLE handle);

  // Transfers (UsbPortTransfers.cpp).
  NTSTATUS SubmitIso(URB* urb, Pipe* pipe, UrbCompletion onComplete, UrbId* id);
  NTSTATUS SubmitBulk(URB* urb, Pipe* pipe, UrbCompletion onComplete, UrbId* id);
  void ProcessUntil(uint64_t microframe);
  void ProcessIsoMicroframe(Pipe& pipe, uint64_t microframe);
  void ServiceBulk();
  Handshake SendBulkOut(Pipe& pipe, Transfer& t);
  void CollectFinished(uint64_t microframe);
  void Retire(Pipe& pipe, std::deque<std::unique_ptr<Transfer>>::iterator it, USBD_STATUS status);
  void Reschedule();
  void OnBusEvent();
  void DeliverCompletions();

  HostController& controller_;
  World& world_;
  uint32_t number_;
  UsbFunction* device_ = nullptr;
  std::unique_ptr<FaultyFunction> faulty_;
  PortOptions options_;
  std::vector<uint8_t> configurationDescriptor_;
  std::unique_ptr<uint8_t> configurationHandle_;  // identity only
  std::map<uint8_t, std::unique_ptr<Pipe>> pipes_;  // by endpoint address
  std::map<uint8_t, std::unique_ptr<uint8_t>> interfaceHandles_;
  std::map<uint8_t, IsoCounters> isoCounters_;
  uint64_t processedMicroframe_ = 0;  // every microframe before this one has been run
  UrbId nextId_ = 1;
  std::unique_ptr<UnplugOptions> pulled_;
  World::EventId reportEvent_ = 0;  // the hub's report of a pull
  World::EventId busEvent_ = 0;
  VTime busEventTime_ = kVTimeNever;
  bool bulkDirty_ = false;
  uint64_t pluggings_ = 0;  // counts attaches and detaches: planned pulls know their device by it
  std::vector<std::pair<UrbCompletion, NTSTATUS>> completions_;
};

}  // namespace sim::usb
