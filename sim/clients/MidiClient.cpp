#include "sim/clients/MidiClient.h"

#include "sim/portcls/FilterDescription.h"
#include "sim/portcls/KsGuids.h"

namespace sim::clients {

namespace {

// A receiving thread with nothing to do still looks round now and then, like a message loop.
constexpr sim::VTime kIdlePass = sim::Milliseconds(100);

}  // namespace

MidiClient::MidiClient(MidiClientOptions options) : options_(std::move(options)) {}

MidiClient::~MidiClient() { Close(); }

NTSTATUS MidiClient::OpenPin(const std::string& name, bool capture, sim::portcls::MidiPin** pin) {
  auto& devices = sim::portcls::AudioDevices::Of(sim::CurrentWorld());
  sim::portcls::PSUBDEVICE subdevice = devices.Open(name, options_.deviceIndex);
  if (subdevice == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS status = STATUS_NOT_FOUND;
  ULONG pinId = 0;
  const PCFILTER_DESCRIPTOR* filter = subdevice->Descriptor();
  if (filter != nullptr &&
      sim::portcls::FindSinkPin(*filter, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN, &pinId)) {
    KSDATARANGE range{};
    range.FormatSize = sizeof(range);
    range.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    std::vector<UCHAR> format;
    status = subdevice->DataIntersection(pinId, &range, format);
    if (NT_SUCCESS(status)) status = subdevice->OpenMidiPin(pinId, reinterpret_cast<KSDATAFORMAT*>(format.data()), pin);
    if (NT_SUCCESS(status)) status = (*pin)->SetState(KSSTATE_RUN);
  }
  subdevice->Release();
  return status;
}

NTSTATUS MidiClient::Open() {
  NTSTATUS status = STATUS_SUCCESS;
  if (!options_.output.empty()) status = OpenPin(options_.output, false, &output_);
  if (NT_SUCCESS(status) && !options_.input.empty()) status = OpenPin(options_.input, true, &input_);
  if (!NT_SUCCESS(status)) {
    ClosePins();
    return status;
  }
  if (input_ != nullptr) {
    thread_.Start(options_.input + " receive", input_->ServiceEvent(), kIdlePass, [this] { Receive(); }, nullptr);
  }
  return STATUS_SUCCESS;
}

NTSTATUS MidiClient::Send(const std::vector<UCHAR>& bytes) {
  if (output_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  sent_.push_back(MidiSent{sim::CurrentWorld().Now(), bytes});
  return output_->Write(bytes.data(), static_cast<ULONG>(bytes.size()));
}

void MidiClient::Receive() {
  if (options_.workPerReceive > 0) sim::Burn(options_.workPerReceive);
  for (auto& chunk : input_->TakeReceived()) received_.push_back(std::move(chunk));
}

std::vector<UCHAR> MidiClient::ReceivedBytes() const {
  std::vector<UCHAR> bytes;
  for (const auto& chunk : received_) bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
  return bytes;
}

sim::VTime MidiClient::ReadTimeOfByte(size_t index) const {
  size_t seen = 0;
  for (const auto& chunk : received_) {
    seen += chunk.bytes.size();
    if (index < seen) return chunk.time;
  }
  return -1;
}

void MidiClient::Close() {
  thread_.Stop();
  if (input_ != nullptr) Receive();  // what arrived before the stop
  ClosePins();
}

void MidiClient::ClosePins() {
  for (sim::portcls::MidiPin** pin : {&output_, &input_}) {
    if (*pin == nullptr) continue;
    (*pin)->Close();
    (*pin)->Release();
    *pin = nullptr;
  }
}

}  // namespace sim::clients
