#include "Sys/sysw10/core/PipeObject.h"

#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {

bool PipeObject::Bind(UsbDevice* device, LONG interfaceNumber, UCHAR alternateSetting) {
  if (device->InterfaceSlot(static_cast<ULONG>(interfaceNumber)) == nullptr &&
      !device->SelectInterface(static_cast<UCHAR>(interfaceNumber), alternateSetting)) {
    return false;
  }
  device_ = device;
  interfaceNumber_ = interfaceNumber;
  Rebind();
  return true;
}

void PipeObject::Rebind() {
  handle_ = nullptr;
  maximumPacketSize_ = 0;
  endpointAddress_ = 0;
  interval_ = 0;
  pipeType_ = 0;
  if (device_ == nullptr) return;
  PUSBD_INTERFACE_INFORMATION slot = device_->InterfaceSlot(static_cast<ULONG>(interfaceNumber_));
  const ULONG index = PipeIndex();
  // A setting with fewer endpoints leaves the pipe unbound.
  if (slot == nullptr || index >= slot->NumberOfPipes) return;
  const USBD_PIPE_INFORMATION& pipe = slot->Pipes[index];
  handle_ = pipe.PipeHandle;
  maximumPacketSize_ = pipe.MaximumPacketSize;
  endpointAddress_ = pipe.EndpointAddress;
  interval_ = pipe.Interval;
  pipeType_ = static_cast<ULONG>(pipe.PipeType);
}

bool AudioPipe::SelectForCurrentRate() {
  DeviceInfo& info = device_->Info();
  const uint32_t index = RateIndexOf(info.currentRate);
  selected_ = device_->SelectInterface(static_cast<UCHAR>(interfaceNumber_),
                                       info.capabilities.altSettingPerRate[index]) ? 1 : 0;
  if (selected_ != 0) Rebind();
  return selected_ != 0;
}

void AudioPipe::Deselect() {
  if (selected_ == 0) return;
  device_->SelectInterface(static_cast<UCHAR>(interfaceNumber_), device_->Info().capabilities.altSettingPerRate[0]);
  selected_ = 0;
}

}  // namespace orlanx
