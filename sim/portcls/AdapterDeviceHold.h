#pragma once
// An open pin keeps its adapter device open, as the pin's file object does on Windows, so a
// removal of the device waits for the pin's close. Ports registered for a test's stand-in device
// object have no adapter device to hold.
#include "sim/portcls/AdapterState.h"

namespace sim::portcls {

class AdapterDeviceHold {
 public:
  void Take(PDEVICE_OBJECT device) {
    if (device_ != nullptr || AdapterStateOf(device) == nullptr) return;
    ObReferenceObject(device);
    InterlockedIncrement(&device->ReferenceCount);
    device_ = device;
  }
  void Drop() {
    if (device_ == nullptr) return;
    InterlockedDecrement(&device_->ReferenceCount);
    ObDereferenceObject(device_);
    device_ = nullptr;
  }

 private:
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace sim::portcls
