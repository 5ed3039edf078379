#pragma once
// The USB-MIDI transport of one device: the OUT channel that sends the four output ports' bytes
// to the MIDI OUT endpoint, the IN channel that keeps a request pending on the MIDI IN endpoint and
// hands what arrives to the three input ports, the worker that recovers a failed pipe, and the
// seven MIDI subdevices Windows sees. It exists only on a device configured at high speed; every
// change of it is made under the device's MIDI event.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/midi/MidiInChannel.h"
#include "Sys/sysw10/midi/MidiOutChannel.h"
#include "Sys/sysw10/midi/MidiRecoveryWorker.h"
#include "Sys/sysw10/midi/MidiSubdeviceSet.h"

namespace orlanx {

class UsbDevice;
class PipeObject;

class MidiTransport {
 public:
  MidiTransport();

  // --- device start, in this order --------------------------------------------------------
  // Binds both channels to their pipes, fills the port entries, empties the ring, sets `Running`.
  void Initialize(PipeObject* out, PipeObject* in, UsbDevice* device);
  bool AllocateOutputTransfers();
  bool AllocateInputTransfers();
  bool RegisterSubdevices(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter);
  void SubmitFirstInput();
  bool StartWorker();

  // --- power, settings and teardown -------------------------------------------------------
  void StopWorker();
  void HaltOutput() { out_.Halt(); }
  void HaltInput() { in_.Halt(); }
  void FreeOutputTransfers() { out_.FreeTransfers(); }
  void FreeInputTransfers() { in_.FreeTransfers(); }
  // Device leaving D0, or before the MIDI alternate setting changes: worker stopped, `Stopped`,
  // OUT halted, then IN halted.
  void Halt();
  // Device back in D0, or after the alternate setting changed: the setting the MIDI input mode
  // asks for is selected, output restarts with what stayed queued, input is submitted, the worker
  // starts. False when the new setting could not be selected (the old one stays in use).
  bool Resume();
  // The system is working again: output restarts at the next D0 unless it already runs.
  void MarkResuming() { out_.MarkResuming(); }
  void SetOutState(MidiOutState state) { out_.SetState(state); }
  MidiOutState OutState() const { return out_.State(); }

  // --- heartbeat (dispatch level) ---------------------------------------------------------
  void OutputErrorTick();
  void InputErrorTick();

  // True when any MIDI port has an open stream.
  bool AnyPortOpen() const { return out_.AnyPortOpen() || in_.AnyPortOpen(); }

  MidiOutChannel& Output() { return out_; }
  MidiInChannel& Input() { return in_; }
  const MidiOutChannel& Output() const { return out_; }
  const MidiInChannel& Input() const { return in_; }
  MidiSubdeviceSet& Subdevices() { return subdevices_; }

  // Whether both MIDI pipes of `device` are bound to endpoints that can carry a whole event
  // packet: bulk or interrupt, the output pipe an OUT endpoint and the input pipe an IN one, each
  // at least a packet long. A device that offers anything else could never send or receive a
  // message, and its start is refused rather than left to fail every transfer.
  static bool CarriesEventPackets(const UsbDevice& device);

 private:
  // Selects the alternate setting the effective MIDI input mode asks for, when it differs from the
  // one in use, and rebinds both pipes to it. A setting whose endpoints cannot carry event packets
  // is left again for the one in use.
  bool SelectInputMode();

  MidiOutChannel out_;
  MidiInChannel in_;
  MidiRecoveryWorker worker_;
  MidiSubdeviceSet subdevices_;
  UsbDevice* device_ = nullptr;
};

}  // namespace orlanx
