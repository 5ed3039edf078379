#pragma once
// The USB-MIDI transport of one device. Its transfers, ports and recovery come with the MIDI
// work; until then the device core calls it at the points of its life where it belongs, and it
// does nothing.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class UsbDevice;
class PipeObject;

enum class MidiOutState : LONG { Stopped = 0, Running = 1, Resuming = 2 };

class MidiTransport {
 public:
  static constexpr ULONG kOutputPorts = 4;
  static constexpr ULONG kInputPorts = 3;

  void Initialize(PipeObject* out, PipeObject* in, UsbDevice* device) {
    outPipe_ = out;
    inPipe_ = in;
    device_ = device;
    KeInitializeSpinLock(&outLock_);
  }
  bool AllocateOutputTransfers() { return true; }
  bool AllocateInputTransfers() { return true; }
  void FreeOutputTransfers() {}
  void FreeInputTransfers() {}
  bool RegisterSubdevices(PDEVICE_OBJECT, PIRP, PUNKNOWN) { return true; }
  void SubmitFirstInput() {}
  bool StartWorker() { return true; }
  void StopWorker() {}
  void HaltOutput() {}
  void HaltInput() {}
  void Halt() { StopWorker(); SetOutState(MidiOutState::Stopped); HaltOutput(); HaltInput(); }
  bool Resume() { return true; }
  // A system resume marks the output for restart unless it already runs.
  void MarkResuming() {
    KIRQL old;
    KeAcquireSpinLock(&outLock_, &old);
    if (outState_ != MidiOutState::Running) outState_ = MidiOutState::Resuming;
    KeReleaseSpinLock(&outLock_, old);
  }
  void SetOutState(MidiOutState state) {
    KIRQL old;
    KeAcquireSpinLock(&outLock_, &old);
    outState_ = state;
    KeReleaseSpinLock(&outLock_, old);
  }
  MidiOutState OutState() const { return outState_; }
  void OutputErrorTick() {}
  void InputErrorTick() {}
  // True when any MIDI port is open.
  bool AnyPortOpen() const {
    for (LONG count : outOpenCounts_) if (count != 0) return true;
    for (LONG count : inOpenCounts_) if (count != 0) return true;
    return false;
  }
  LONG outOpenCounts_[kOutputPorts] = {};
  LONG inOpenCounts_[kInputPorts] = {};

 private:
  PipeObject* outPipe_ = nullptr;
  PipeObject* inPipe_ = nullptr;
  UsbDevice* device_ = nullptr;
  KSPIN_LOCK outLock_ = 0;
  MidiOutState outState_ = MidiOutState::Stopped;
};

}  // namespace orlanx
