#include "sim/clients/WaveClient.h"

#include <algorithm>

#include "sim/portcls/FilterDescription.h"
#include "sim/portcls/KsGuids.h"

namespace sim::clients {

std::unique_ptr<WaveClient> WaveClient::Render(WaveClientOptions options, Source source) {
  options.capture = false;
  std::unique_ptr<WaveClient> client(new WaveClient(std::move(options)));
  client->source_ = std::move(source);
  return client;
}

std::unique_ptr<WaveClient> WaveClient::Capture(WaveClientOptions options, Sink sink) {
  options.capture = true;
  std::unique_ptr<WaveClient> client(new WaveClient(std::move(options)));
  client->sink_ = std::move(sink);
  return client;
}

WaveClient::~WaveClient() {
  thread_.Stop();
  ClosePin();
}

NTSTATUS WaveClient::Open() {
  auto& devices = sim::portcls::AudioDevices::Of(sim::CurrentWorld());
  subdevice_ = devices.Open(options_.device, options_.deviceIndex);
  if (subdevice_ == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  const PCFILTER_DESCRIPTOR* filter = subdevice_->Descriptor();
  if (filter == nullptr) return STATUS_DEVICE_REMOVED;
  ULONG pinId = 0;
  if (!sim::portcls::FindSinkPin(*filter, options_.capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN, &pinId)) {
    return STATUS_NOT_FOUND;
  }
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(range);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = options_.channels;
  range.MinimumBitsPerSample = options_.minBitsPerSample;
  range.MaximumBitsPerSample = options_.maxBitsPerSample;
  range.MinimumSampleFrequency = range.MaximumSampleFrequency = options_.sampleRate;
  std::vector<UCHAR> format;
  NTSTATUS status = subdevice_->DataIntersection(pinId, &range.DataRange, format);
  if (!NT_SUCCESS(status)) return status;
  status = subdevice_->OpenWavePin(pinId, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_);
  return status;
}

ULONG64 WaveClient::BytesFor(sim::VTime duration) const {
  const WAVEFORMATEX& wave = pin_->Wave();
  const ULONG64 frames = static_cast<ULONG64>(duration) * wave.nSamplesPerSec / sim::kVTimeSecond;
  return frames * wave.nBlockAlign;
}

NTSTATUS WaveClient::Start() {
  if (pin_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  bufferBytes_ = pin_->BufferBytes();
  const ULONG block = pin_->Wave().nBlockAlign;
  marginBytes_ = static_cast<ULONG>(std::min<ULONG64>(BytesFor(sim::Milliseconds(options_.marginMs)),
                                                      bufferBytes_ - block));
  NTSTATUS status = pin_->SetState(KSSTATE_PAUSE);
  if (!NT_SUCCESS(status)) return status;
  if (!options_.capture) WriteAhead(marginBytes_);  // the engine primes before it runs the pin
  status = pin_->GetPosition(&lastPosition_);
  if (NT_SUCCESS(status)) status = pin_->SetState(KSSTATE_RUN);
  if (!NT_SUCCESS(status)) return status;
  lastAdvance_ = lastPass_ = sim::CurrentWorld().Now();
  thread_.Start(options_.device + (options_.capture ? " capture" : " render"), pin_->ServiceEvent(),
                sim::Milliseconds(options_.passMs), [this] { Pass(); }, [this] { ClosePin(); });
  return STATUS_SUCCESS;
}

void WaveClient::Stop() { thread_.Stop(); }

void WaveClient::Pass() {
  if (options_.workPerPass > 0) sim::Burn(options_.workPerPass);
  const sim::VTime now = sim::CurrentWorld().Now();
  ++stats_.passes;
  if (!TrackPosition(now)) return;
  if (options_.capture) {
    CapturePass(now);
  } else {
    RenderPass(now);
  }
  lastPass_ = now;
}

bool WaveClient::TrackPosition(sim::VTime now) {
  if (!NT_SUCCESS(stats_.error)) return false;
  ULONG position = 0;
  const NTSTATUS status = pin_->GetPosition(&position);
  if (!NT_SUCCESS(status)) {
    stats_.error = status;
    return false;
  }
  if (bufferBytes_ == 0) return false;
  const ULONG advance = (position + bufferBytes_ - lastPosition_ % bufferBytes_) % bufferBytes_;
  if (advance == 0) return true;
  if (advance > BytesFor(now - lastAdvance_) + marginBytes_) ++stats_.positionJumps;
  deviceBytes_ += advance;
  lastPosition_ = position;
  lastAdvance_ = now;
  return true;
}

void WaveClient::RenderPass(sim::VTime now) {
  const ULONG64 expected = deviceBytes_ + BytesFor(now - lastAdvance_);
  if (std::max(deviceBytes_, expected) > clientBytes_) {
    ++stats_.underruns;
    // What the device already passed is too late to write; go on from where it stands.
    clientBytes_ = std::max(clientBytes_, deviceBytes_);
  }
  WriteAhead(deviceBytes_ + marginBytes_);
}

void WaveClient::WriteAhead(ULONG64 targetBytes) {
  if (targetBytes <= clientBytes_) return;
  const ULONG count = static_cast<ULONG>(targetBytes - clientBytes_);
  scratch_.resize(count);
  source_(pin_->Wave(), scratch_.data(), count);
  pin_->WriteBuffer(static_cast<ULONG>(clientBytes_ % bufferBytes_), scratch_.data(), count);
  clientBytes_ = targetBytes;
  stats_.bytesWritten += count;
}

void WaveClient::CapturePass(sim::VTime now) {
  if (BytesFor(now - lastPass_) >= bufferBytes_) {
    ++stats_.overruns;  // the device went round the buffer since the last pass
    clientBytes_ = deviceBytes_;
  }
  if (BytesFor(now - lastAdvance_) > marginBytes_) ++stats_.underruns;
  if (deviceBytes_ <= clientBytes_) return;
  const ULONG count = static_cast<ULONG>(deviceBytes_ - clientBytes_);
  scratch_.resize(count);
  pin_->ReadBuffer(static_cast<ULONG>(clientBytes_ % bufferBytes_), scratch_.data(), count);
  sink_(pin_->Wave(), scratch_.data(), count);
  clientBytes_ = deviceBytes_;
  stats_.bytesRead += count;
}

void WaveClient::ClosePin() {
  if (pin_ != nullptr) {
    pin_->Close();
    pin_->Release();
    pin_ = nullptr;
  }
  if (subdevice_ != nullptr) {
    subdevice_->Release();
    subdevice_ = nullptr;
  }
}

}  // namespace sim::clients
