#pragma once
// A small client driver written for the bus tests: it builds URBs as a USB client would and
// talks to one port through the bus's direct entry point.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/instrument/Instrument.h"
#include "sim/testing/WorldTest.h"
#include "sim/usb/HostController.h"
#include "sim/usb/Urb.h"

namespace sim::usb::testing {

// A URB of `bytes` bytes, as a driver allocates one for its request, in a zeroed buffer. The buffer
// is at least a whole URB so that the union's members may be named through a URB pointer; in
// sanitised builds the bytes past the request are poisoned, so a bus that reads beyond the
// request's size is still caught.
struct UrbBuffer {
  explicit UrbBuffer(size_t bytes) : storage(std::max(bytes, sizeof(URB))), requested(bytes) {
    if (storage.size() > requested) ASAN_POISON_MEMORY_REGION(storage.data() + requested, storage.size() - requested);
  }
  ~UrbBuffer() { ASAN_UNPOISON_MEMORY_REGION(storage.data(), storage.size()); }
  UrbBuffer(const UrbBuffer&) = delete;
  UrbBuffer& operator=(const UrbBuffer&) = delete;
  URB* get() { return reinterpret_cast<URB*>(storage.data()); }
  std::vector<uint8_t> storage;
  size_t requested;
};

class TestUsbDriver {
 public:
  explicit TestUsbDriver(UsbPort& port) : port_(port) {}

  std::vector<uint8_t> GetDescriptor(UCHAR type, UCHAR index, ULONG length, USBD_STATUS* status = nullptr) {
    UrbBuffer urb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    std::vector<uint8_t> buffer(length);
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, buffer.data(),
                                 nullptr, length, nullptr);
    const NTSTATUS nt = port_.SubmitUrb(urb.get(), nullptr);
    if (status) *status = urb.get()->UrbHeader.Status;
    buffer.resize(NT_SUCCESS(nt) ? urb.get()->UrbControlDescriptorRequest.TransferBufferLength : 0);
    return buffer;
  }

  // Selects the configuration with alternate setting 0 everywhere; keeps the handle.
  NTSTATUS Configure() {
    config_ = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096);
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config_.data());
    std::vector<ULONG> endpoints(cd->bNumInterfaces);
    for (size_t at = 0; at + 2 <= config_.size() && config_[at] >= 2 && config_[at] <= config_.size() - at;
         at += config_[at]) {
      const bool interface = config_[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config_[at] >= 9;
      if (interface && config_[at + 3] == 0 && config_[at + 2] < endpoints.size()) {
        endpoints[config_[at + 2]] = config_[at + 4];
      }
    }
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (ULONG e : endpoints) size += GET_USBD_INTERFACE_SIZE(e);
    UrbBuffer urb(std::max(size, sizeof(_URB_SELECT_CONFIGURATION)));
    UsbBuildSelectConfigurationRequest(urb.get(), static_cast<USHORT>(size), cd);
    size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (UCHAR i = 0; i < endpoints.size(); ++i) {
      auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(urb.storage.data() + at);
      info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints[i]));
      info->InterfaceNumber = i;
      at += info->Length;
    }
    const NTSTATUS status = port_.SubmitUrb(urb.get(), nullptr);
    configHandle_ = urb.get()->UrbSelectConfiguration.ConfigurationHandle;
    return status;
  }

  // Selects an alternate setting; returns the interface information the bus filled in.
  std::vector<uint8_t> SelectInterface(UCHAR number, UCHAR alt, ULONG pipes, NTSTATUS* status = nullptr) {
    const size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes ? pipes : 1);
    UrbBuffer urb(size);
    UsbBuildSelectInterfaceRequest(urb.get(), static_cast<USHORT>(size), configHandle_, number, alt);
    const NTSTATUS nt = port_.SubmitUrb(urb.get(), nullptr);
    if (status) *status = nt;
    auto* info = reinterpret_cast<uint8_t*>(&urb.get()->UrbSelectInterface.Interface);
    return std::vector<uint8_t>(info, info + GET_USBD_INTERFACE_SIZE(pipes));
  }
  static const USBD_PIPE_INFORMATION& Pipe(const std::vector<uint8_t>& info, size_t i) {
    return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info.data())->Pipes[i];
  }

  NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe) { return PipeRequest(pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }
  NTSTATUS AbortPipe(USBD_PIPE_HANDLE pipe) { return PipeRequest(pipe, URB_FUNCTION_ABORT_PIPE); }
  NTSTATUS PipeRequest(USBD_PIPE_HANDLE pipe, USHORT function) {
    UrbBuffer urb(sizeof(_URB_PIPE_REQUEST));
    urb.get()->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.get()->UrbHeader.Function = function;
    urb.get()->UrbPipeRequest.PipeHandle = pipe;
    return port_.SubmitUrb(urb.get(), nullptr);
  }

  const std::vector<uint8_t>& Config() const { return config_; }
  USBD_CONFIGURATION_HANDLE ConfigHandle() const { return configHandle_; }
  UsbPort& Port() { return port_; }

 private:
  UsbPort& port_;
  std::vector<uint8_t> config_;
  USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
};

// One instrument on port 0 of the world's host controller.
class InstrumentOnBus : public sim::testing::WorldTest {
 protected:
  void Plug(instrument::InstrumentOptions options = {}, PortOptions portOptions = {}) {
    auto& hc = world().Get<HostController>();
    if (options.seed == 0) options.seed = hc.DrawSeed();
    device_ = std::make_unique<instrument::Instrument>(options);
    port_ = &hc.Plug(*device_, std::move(portOptions), 0);
    driver_ = std::make_unique<TestUsbDriver>(*port_);
  }
  void TearDown() override {
    if (world_ && port_ && port_->Connected()) world().Get<HostController>().Unplug(0);
    if (world_) world().RunFor(Milliseconds(1));
    WorldTest::TearDown();
  }

  std::unique_ptr<instrument::Instrument> device_;
  UsbPort* port_ = nullptr;
  std::unique_ptr<TestUsbDriver> driver_;
};

}  // namespace sim::usb::testing
