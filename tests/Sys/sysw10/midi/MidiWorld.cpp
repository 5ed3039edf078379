#include "MidiWorld.h"

#include <cstdio>

#include "sim/usb/UsbBusDriver.h"

namespace orlanx::testing {
namespace {

// The bus driver's own handler and the log the observer writes to (one world at a time).
PDRIVER_DISPATCH gBusInternalControl = nullptr;
std::vector<WireRequest>* gWire = nullptr;

NTSTATUS ObserveInternalControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  WireRequest request{sim::CurrentWorld().Now(), code, 0, nullptr, 0};
  if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb != nullptr) {
      request.function = urb->UrbHeader.Function;
      if (request.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        request.pipe = urb->UrbBulkOrInterruptTransfer.PipeHandle;
        request.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
      } else if (request.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
        request.pipe = urb->UrbPipeRequest.PipeHandle;
      }
    }
  }
  if (gWire != nullptr) gWire->push_back(request);
  return gBusInternalControl(device, irp);
}

std::vector<WireRequest> gWireLog;

}  // namespace

void MidiWorld::SetUp() {
  WorldTest::SetUp();
  machine().Boot();
}

void MidiWorld::TearDown() {
  if (bus_ != nullptr) bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = busInternalControl_;
  gWire = nullptr;
  gBusInternalControl = nullptr;
  WorldTest::TearDown();
}

sim::instrument::TimedMidiInstrument& MidiWorld::Plug(sim::instrument::InstrumentOptions options,
                                                      sim::usb::PortOptions port) {
  auto instrument = std::make_unique<sim::instrument::TimedMidiInstrument>(options);
  instrument_ = instrument.get();
  machine().Plug(std::move(instrument), std::move(port));
  node_ = machine().NodeOf(0);
  if (node_ != nullptr && node_->pdo->AttachedDevice != nullptr) {
    context_ = AdapterExtensionOf(node_->pdo->AttachedDevice)->context;
  }
  ObserveWire();
  return *instrument_;
}

void MidiWorld::ObserveWire() {
  PDEVICE_OBJECT pdo = world().Get<sim::usb::UsbBusDriver>().PdoOf(0);
  if (pdo == nullptr || bus_ != nullptr) return;
  bus_ = pdo->DriverObject;
  busInternalControl_ = bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL];
  gBusInternalControl = busInternalControl_;
  gWireLog.clear();
  gWire = &gWireLog;
  bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ObserveInternalControl;
}

std::unique_ptr<sim::clients::MidiClient> MidiWorld::OpenClient(int outputPort, int inputPort) {
  sim::clients::MidiClientOptions options;
  if (outputPort > 0) options.output = "MidiOut1-" + std::to_string(outputPort);
  if (inputPort > 0) options.input = "MidiIn1-" + std::to_string(inputPort);
  // After a re-plug the ports are those of the newest adapter device, not of the first one.
  for (const auto& device : sim::portcls::AudioDevices::Of(world()).List()) {
    if (node_ != nullptr && device.device == node_->pdo->AttachedDevice) options.deviceIndex = device.deviceIndex;
  }
  auto client = std::make_unique<sim::clients::MidiClient>(options);
  const NTSTATUS status = client->Open();
  EXPECT_EQ(status, STATUS_SUCCESS) << "opening " << options.output << " " << options.input;
  return client;
}

std::vector<WireRequest> MidiWorld::Wire(sim::VTime from) const {
  std::vector<WireRequest> requests;
  for (const WireRequest& request : gWireLog) {
    if (request.time >= from) requests.push_back(request);
  }
  return requests;
}

size_t MidiWorld::CountUrbs(USHORT function, USBD_PIPE_HANDLE pipe, sim::VTime from) const {
  size_t count = 0;
  for (const WireRequest& request : Wire(from)) {
    count += request.code == IOCTL_INTERNAL_USB_SUBMIT_URB && request.function == function &&
             (pipe == nullptr || request.pipe == pipe);
  }
  return count;
}

std::vector<UCHAR> DecodedBytes(const std::vector<sim::instrument::UsbMidiPacket>& packets) {
  std::vector<UCHAR> bytes;
  for (const auto& packet : packets) sim::instrument::DecodeUsbMidiPacket(packet, bytes);
  return bytes;
}

std::string Hex(const std::vector<UCHAR>& bytes) {
  std::string text;
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof(cell), "%s%02X", i == 0 ? "" : " ", bytes[i]);
    text += cell;
  }
  return text;
}

std::string Packets(const std::vector<sim::instrument::UsbMidiPacket>& packets) {
  std::string text;
  for (const auto& packet : packets) {
    if (!text.empty()) text += " | ";
    text += Hex({packet.begin(), packet.end()});
  }
  return text;
}

}  // namespace orlanx::testing
