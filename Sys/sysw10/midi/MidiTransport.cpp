#include "Sys/sysw10/midi/MidiTransport.h"

#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/StreamCapabilities.h"
#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {

MidiTransport::MidiTransport() { worker_.Attach(&out_, &in_); }

void MidiTransport::Initialize(PipeObject* out, PipeObject* in, UsbDevice* device) {
  device_ = device;
  out_.Initialize(out, device);
  in_.Initialize(in, device);
  subdevices_.Initialize(this);
}

bool MidiTransport::AllocateOutputTransfers() { return out_.AllocateTransfers(); }

bool MidiTransport::AllocateInputTransfers() { return in_.AllocateTransfers(); }

bool MidiTransport::RegisterSubdevices(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  return subdevices_.Register(deviceObject, irp, adapter);
}

void MidiTransport::SubmitFirstInput() { in_.Kick(); }

bool MidiTransport::StartWorker() { return worker_.Restart(); }

void MidiTransport::StopWorker() { worker_.Stop(); }

void MidiTransport::Halt() {
  StopWorker();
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

bool MidiTransport::SelectInputMode() {
  const LONG wanted = gConfigStore.EffectiveMidiInputMode() != 0 ? 1 : 0;
  const LONG current = device_->midiAlternateSetting;
  if (wanted == current) return true;
  // Both pipes follow the interface's slot, which a failed selection leaves as it was.
  const auto select = [this](LONG setting) {
    const bool selected = device_->SelectInterface(kMidiInterface, static_cast<UCHAR>(setting));
    device_->midiOutPipe.Rebind();
    device_->midiInPipe.Rebind();
    return selected;
  };
  if (!select(wanted)) return false;
  if (CarriesEventPackets(*device_)) {
    device_->midiAlternateSetting = wanted;
    return true;
  }
  select(current);
  return false;
}

bool MidiTransport::Resume() {
  const bool selected = SelectInputMode();
  out_.Restart();
  in_.Kick();
  worker_.Restart();
  return selected;
}

void MidiTransport::OutputErrorTick() {
  if (out_.ErrorTick()) worker_.SignalEvent1();
}

void MidiTransport::InputErrorTick() {
  if (in_.ErrorTick()) worker_.SignalEvent2();
}

}  // namespace orlanx
