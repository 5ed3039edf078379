#pragma once
// Binding of one endpoint of an interface's selected alternate setting: the pipe handle and the
// head of its pipe information, taken from the device's interface slot.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class UsbDevice;

class PipeObject {
 public:
  explicit PipeObject(ULONG pipeIndex = 0) : pipeIndex_(pipeIndex) {}
  virtual ~PipeObject() = default;

  // Index of the endpoint in the interface's pipe array.
  virtual ULONG PipeIndex() const { return pipeIndex_; }

  // Selects `alternateSetting` on the interface when no setting is selected there yet, then takes
  // the pipe from the interface's slot.
  bool Bind(UsbDevice* device, LONG interfaceNumber, UCHAR alternateSetting);
  // Takes the pipe again from the interface's current slot (after another alternate setting).
  void Rebind();

  USBD_PIPE_HANDLE Handle() const { return handle_; }
  USHORT MaximumPacketSize() const { return maximumPacketSize_; }
  UCHAR EndpointAddress() const { return endpointAddress_; }
  ULONG PipeType() const { return pipeType_; }
  LONG InterfaceNumber() const { return interfaceNumber_; }
  UsbDevice* Device() const { return device_; }

 protected:
  USBD_PIPE_HANDLE handle_ = nullptr;
  USHORT maximumPacketSize_ = 0;
  UCHAR endpointAddress_ = 0;
  UCHAR interval_ = 0;
  ULONG pipeType_ = 0;
  UsbDevice* device_ = nullptr;
  LONG interfaceNumber_ = -1;

 private:
  ULONG pipeIndex_;
};

// A pipe of a streaming interface, which selects its streaming alternate setting for the current
// sample rate and goes back to the zero-bandwidth setting when the stream stops.
class AudioPipe : public PipeObject {
 public:
  AudioPipe() : PipeObject(0) {}
  bool SelectForCurrentRate();
  void Deselect();
  bool IsSelected() const { return selected_ != 0; }

 private:
  LONG selected_ = 0;
};

}  // namespace orlanx
