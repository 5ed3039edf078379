#include "Sys/sysw10/streaming/SampleClock.h"

#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/DeviceInfo.h"
#include "Sys/sysw10/streaming/AudioEngine.h"

namespace orlanx {
namespace {

// Whether the wave ports may keep their registered rate under "FsSyncOff", by source: only the
// user's explicit choice through the settings program overrides it.
constexpr bool RespectsFsSyncOff(RateSource source) { return source != RateSource::ControlRequest; }

}  // namespace

void SampleClock::Initialize(AudioEngine* engine, DeviceInfo* device, ULONG deviceNumber) {
  PAGED_CODE();
  engine_ = engine;
  device_ = device;
  deviceNumber_ = deviceNumber;
  deferredRate_ = 0;
  flagA_ = 0;
  flagB_ = 0;
  selectedRate_ = device_->currentRate;
  // What the registry holds is only a wish: a rate the device cannot run (0 included) gives way to
  // the first one it can, in rate order.
  ULONG rate = gConfigStore.ReadDeviceRate(static_cast<USHORT>(deviceNumber_));
  for (uint32_t k = 1; !IsRateSupported(rate) && k < kRateIndexCount - 1; ++k) {
    if (IsRateSupported(kRateByIndex[k])) rate = kRateByIndex[k];
  }
  if (rate != 0) Select(rate);
  Apply(selectedRate_);
}

void SampleClock::SetClients(RateFollower* wavePorts, RateListener* asio) {
  wavePorts_ = wavePorts;
  asio_ = asio;
}

bool SampleClock::IsRateSupported(ULONG rateHz) const {
  const uint32_t index = RateIndexOf(rateHz);
  // Index 0 stands for any rate outside the nine: the descriptors never allow one.
  return index != 0 && device_->capabilities.playbackRateFlags[index] != 0;
}

bool SampleClock::IsWaveStreaming() const { return wavePorts_ != nullptr && wavePorts_->OpenStreamCount() > 0; }

bool SampleClock::IsAsioAttached() const { return asio_ != nullptr && asio_->IsAttached(); }

bool SampleClock::IsBusy() const { return IsWaveStreaming() || IsAsioAttached(); }

bool SampleClock::CanSetRate(ULONG rateHz) const {
  if (IsBusy()) return rateHz == device_->currentRate;
  return IsRateSupported(rateHz);
}

bool SampleClock::Select(ULONG rateHz) {
  PAGED_CODE();
  if (rateHz == selectedRate_) return true;
  if (!IsRateSupported(rateHz)) return false;
  selectedRate_ = rateHz;
  gConfigStore.WriteDeviceRate(static_cast<USHORT>(deviceNumber_), rateHz);
  return true;
}

void SampleClock::Persist() { gConfigStore.WriteDeviceRate(static_cast<USHORT>(deviceNumber_), selectedRate_); }

bool SampleClock::Apply(ULONG rateHz) {
  PAGED_CODE();
  device_->pendingRate = rateHz;
  if (device_->pendingRate == device_->currentRate) return false;
  // A running engine never changes rate: the bus takes the pending rate over at the last detach.
  if (engine_ != nullptr && engine_->IsRunning()) return false;
  device_->currentRate = device_->pendingRate;
  return true;
}

bool SampleClock::Accepts(ULONG rateHz, RateSource source) const {
  switch (source) {
    case RateSource::WaveFormat:
      return IsRateSupported(rateHz);
    case RateSource::Asio:
      return IsWaveStreaming() ? rateHz == device_->currentRate : IsRateSupported(rateHz);
    case RateSource::ControlRequest:
    case RateSource::WaveOpen:
      return CanSetRate(rateHz);
  }
  return false;
}

void SampleClock::Follow(ULONG rateHz, bool respectFsSyncOff) {
  if (wavePorts_ != nullptr) wavePorts_->FollowRate(rateHz, respectFsSyncOff);
  if (asio_ != nullptr) asio_->NotifyRate(rateHz);
}

bool SampleClock::SetRate(ULONG rateHz, RateSource source) {
  PAGED_CODE();
  if (!Accepts(rateHz, source)) return false;
  if (!Select(rateHz)) return false;
  if (Apply(rateHz)) {
    Follow(rateHz, RespectsFsSyncOff(source));
  } else {
    deferredRate_ = device_->pendingRate == device_->currentRate ? 0 : rateHz;
  }
  return true;
}

void SampleClock::OnRateApplied() {
  const ULONG rate = device_->currentRate;
  const bool wasDeferred = rate == deferredRate_;
  if (wasDeferred) deferredRate_ = 0;
  Follow(rate, wasDeferred);
}

bool SampleClock::ReapplyDeferred() {
  PAGED_CODE();
  const ULONG rate = deferredRate_ != 0 ? deferredRate_ : device_->currentRate;
  if (!Select(rate)) return false;
  Apply(rate);
  return true;
}

}  // namespace orlanx
