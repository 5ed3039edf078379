#include "Sys/sysw10/midi/MidiTransport.h"

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/StreamCapabilities.h"
#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {

MidiTransport::MidiTransport() { worker_.Attach(&out_, &in_); }

// The context's last reference is gone, so no retry is queued or running any more.
MidiTransport::~MidiTransport() {
  if (workerRetry_ != nullptr) IoFreeWorkItem(workerRetry_);
}

void MidiTransport::Initialize(PipeObject* out, PipeObject* in, UsbDevice* device) {
  device_ = device;
  out_.Initialize(out, device);
  in_.Initialize(in, device);
  subdevices_.Initialize(this);
}

bool MidiTransport::Start(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  if (!out_.AllocateTransfers()) return false;
  if (!in_.AllocateTransfers()) {
    out_.FreeTransfers();
    return false;
  }
  if (!AllocateWorkerRetry(deviceObject) || !subdevices_.Register(deviceObject, irp, adapter)) return false;
  in_.Kick();
  // Without its worker a pipe that fails is never reset, and its channel stays silent until the
  // next power cycle: such a start fails, and the stop halts the input just submitted.
  return worker_.Start();
}

void MidiTransport::Stop() {
  StopWorker();
  out_.SetState(MidiOutState::Stopped);
  out_.Halt();
  out_.FreeTransfers();
  in_.Halt();
  in_.FreeTransfers();
}

bool MidiTransport::AllocateWorkerRetry(PDEVICE_OBJECT deviceObject) {
  if (workerRetry_ == nullptr) workerRetry_ = IoAllocateWorkItem(deviceObject);
  return workerRetry_ != nullptr;
}

// A worker still owed is no longer wanted either: a retry that comes later leaves it be.
void MidiTransport::StopWorker() {
  worker_.Stop();
  InterlockedExchange(&workerMissing_, 0);
}

void MidiTransport::Halt() {
  worker_.Stop();
  out_.SetState(MidiOutState::Stopped);
  out_.Halt();
  in_.Halt();
}

bool MidiTransport::CarriesEventPackets(const UsbDevice& device) {
  // The transfers are bulk-or-interrupt requests in the direction of each pipe's role.
  const auto carries = [](const PipeObject& pipe, bool in) {
    const bool bulkOrInterrupt = pipe.PipeType() == UsbdPipeTypeBulk || pipe.PipeType() == UsbdPipeTypeInterrupt;
    const bool toHost = (pipe.EndpointAddress() & USB_ENDPOINT_DIRECTION_MASK) != 0;
    return pipe.Handle() != nullptr && pipe.MaximumPacketSize() >= kMidiPacketBytes && bulkOrInterrupt &&
           toHost == in;
  };
  return carries(device.midiOutPipe, false) && carries(device.midiInPipe, true);
}

NTSTATUS MidiTransport::SelectInputMode() {
  const LONG wanted = gConfigStore.EffectiveMidiInputMode() != 0 ? 1 : 0;
  const LONG current = device_->midiAlternateSetting;
  if (wanted == current) return STATUS_SUCCESS;
  // Both pipes follow the interface's slot, which a failed selection leaves as it was.
  const auto select = [this](LONG setting) {
    const NTSTATUS selected = device_->SelectAlternateSetting(kMidiInterface, static_cast<UCHAR>(setting));
    device_->midiOutPipe.Rebind();
    device_->midiInPipe.Rebind();
    return selected;
  };
  const NTSTATUS status = select(wanted);
  if (!NT_SUCCESS(status)) return status;
  if (CarriesEventPackets(*device_)) {
    device_->midiAlternateSetting = wanted;
    return STATUS_SUCCESS;
  }
  select(current);
  return STATUS_DEVICE_CONFIGURATION_ERROR;
}

NTSTATUS MidiTransport::Resume() {
  const NTSTATUS selected = SelectInputMode();
  out_.Restart();
  in_.Kick();
  StartWorkerOrRetry();
  return selected;
}

void MidiTransport::StartWorkerOrRetry() {
  if (worker_.Start()) return;
  // The first attempt goes out with the next heartbeat.
  retryTicks_ = kWorkerRetryTicks;
  InterlockedExchange(&workerMissing_, 1);
}

void MidiTransport::WorkerRetryTick() {
  if (workerMissing_ == 0 || workerRetry_ == nullptr) return;
  if (++retryTicks_ < kWorkerRetryTicks) return;
  if (InterlockedCompareExchange(&retryQueued_, 1, 0) != 0) return;
  retryTicks_ = 0;
  // The routine may run after the device's teardown: the context stays until it has ended.
  device_->context->AddReference();
  IoQueueWorkItem(workerRetry_, RetryWorker, DelayedWorkQueue, this);
}

void MidiTransport::RetryWorker(PDEVICE_OBJECT, PVOID context) {
  auto* transport = static_cast<MidiTransport*>(context);
  AdapterContext* owner = transport->device_->context;
  transport->StartMissingWorker();
  InterlockedExchange(&transport->retryQueued_, 0);
  owner->Release();  // last: it may free the transport and this work item with it
}

// Under the MIDI event, so a halt or a teardown either comes first (and nothing is wanted any
// more) or after (and stops the new thread as its own).
void MidiTransport::StartMissingWorker() {
  KeWaitForSingleObject(&device_->midiEvent, Executive, KernelMode, FALSE, nullptr);
  if (workerMissing_ != 0 && worker_.Start()) {
    InterlockedExchange(&workerMissing_, 0);
    // The start cleared the events; a recovery that fell due meanwhile is asked for again.
    if (out_.RecoveryDue()) worker_.SignalEvent1();
    if (in_.RecoveryDue()) worker_.SignalEvent2();
  }
  KeSetEvent(&device_->midiEvent, IO_NO_INCREMENT, FALSE);
}

void MidiTransport::OutputErrorTick() {
  if (out_.ErrorTick()) worker_.SignalEvent1();
}

void MidiTransport::InputErrorTick() {
  if (in_.ErrorTick()) worker_.SignalEvent2();
}

}  // namespace orlanx
