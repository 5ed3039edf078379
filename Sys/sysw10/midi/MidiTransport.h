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
  ~MidiTransport();

  // --- device start and removal -------------------------------------------------------------
  // Binds both channels to their pipes, fills the port entries, empties the ring, sets `Running`.
  void Initialize(PipeObject* out, PipeObject* in, UsbDevice* device);
  // Starts the transport as one unit, with the device's MIDI event held: both channels'
  // transfers (OUT first; when IN's cannot be had, OUT's are given back), the subdevices, the
  // first input request, then the worker. False when a step failed; Stop undoes what ran.
  bool Start(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter);
  // Removal, with the MIDI event held: the worker stopped, `Stopped`, OUT halted and its
  // transfers freed, then IN halted and its transfers freed.
  void Stop();

  // --- power and settings ----------------------------------------------------------------
  // Device leaving D0, or before the MIDI alternate setting changes: worker stopped, `Stopped`,
  // OUT halted, then IN halted.
  void Halt();
  // Device back in D0, or after the alternate setting changed: the setting the MIDI input mode
  // asks for is selected, output restarts with what stayed queued, input is submitted, the worker
  // starts (or, when its thread cannot be made now, is made later from the heartbeat). The
  // failure status when the new setting could not be selected: the old one stays in use, and the
  // rest of the resume happens all the same.
  NTSTATUS Resume();
  // The system is working again: output restarts at the next D0 unless it already runs.
  void MarkResuming() { out_.MarkResuming(); }
  MidiOutState OutState() const { return out_.State(); }

  // --- heartbeat (dispatch level) ---------------------------------------------------------
  void OutputErrorTick();
  void InputErrorTick();
  // A worker that a resume could not make is made again at passive level, on a work item queued
  // at most once per recovery period until it exists; a recovery owed meanwhile then runs at once.
  void WorkerRetryTick();
  bool HasWorker() const { return worker_.IsRunning(); }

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
  // The work item through which the heartbeat has a lost worker made again (WorkerRetryTick).
  bool AllocateWorkerRetry(PDEVICE_OBJECT deviceObject);
  void StopWorker();
  // Selects the alternate setting the effective MIDI input mode asks for, when it differs from the
  // one in use, and rebinds both pipes to it. A setting whose endpoints cannot carry event packets
  // is left again for the one in use (STATUS_DEVICE_CONFIGURATION_ERROR).
  NTSTATUS SelectInputMode();

  // The worker's thread could not be made: nothing resets a failing pipe until it is.
  void StartWorkerOrRetry();
  // The work item's routine, at passive level; it holds a reference on the device's context.
  static void RetryWorker(PDEVICE_OBJECT deviceObject, PVOID context);
  void StartMissingWorker();

  // Heartbeats between two attempts to make a lost worker: one recovery period.
  static constexpr LONG kWorkerRetryTicks = MidiChannel::kErrorTicksBeforeRecovery;

  MidiOutChannel out_;
  MidiInChannel in_;
  MidiRecoveryWorker worker_;
  PIO_WORKITEM workerRetry_ = nullptr;
  volatile LONG workerMissing_ = 0;  // set by a resume without a thread, cleared by a stop or a new thread
  volatile LONG retryQueued_ = 0;    // the work item is queued or running
  LONG retryTicks_ = 0;              // heartbeats since the last attempt (the heartbeat's alone)
  MidiSubdeviceSet subdevices_;
  UsbDevice* device_ = nullptr;
};

}  // namespace orlanx
