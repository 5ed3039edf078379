#include "Sys/sysw10/streaming/MixBus.h"

#include "Sys/sysw10/core/DeviceInfo.h"

namespace orlanx {
namespace {

// All floating-point exceptions masked, denormal results flushed to zero: a silent tail decaying
// through the filters must not crawl through denormals at dispatch level.
constexpr unsigned kExceptionMasks = 0x1F80;
constexpr unsigned kFlushToZero = 0x8000;

// The processor's floating-point control for one piece of period processing, given back after it.
class FloatControlScope {
 public:
  FloatControlScope() : saved_(ReadFloatControl()) { WriteFloatControl(saved_ | kExceptionMasks | kFlushToZero); }
  ~FloatControlScope() { WriteFloatControl(saved_); }
  FloatControlScope(const FloatControlScope&) = delete;
  FloatControlScope& operator=(const FloatControlScope&) = delete;

 private:
  unsigned saved_;
};

class ListLockGuard {
 public:
  explicit ListLockGuard(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
  ~ListLockGuard() { Release(); }
  void Release() {
    if (lock_ == nullptr) return;
    KeReleaseSpinLock(lock_, old_);
    lock_ = nullptr;
  }

 private:
  PKSPIN_LOCK lock_;
  KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace

void MixBus::Initialize(BusHost* host, DeviceInfo* device) {
  PAGED_CODE();
  host_ = host;
  device_ = device;
  KeInitializeSpinLock(&listLock_);
  for (ClientNode*& head : lists_) head = nullptr;
  nodeCount_ = 0;
  playback_.Construct();
  capture_.Construct();
  RtlZeroMemory(playback_.workArea, sizeof(playback_.workArea));
  RtlZeroMemory(capture_.workArea, sizeof(capture_.workArea));
  RtlZeroMemory(mixBuffer_, sizeof(mixBuffer_));
  vectorUnit_ = SelectVectorUnit();
}

void MixBus::Link(AttachmentRecord* record) {
  for (ULONG i = 0; i < kBusLists; ++i) {
    ClientNode* node = record->nodes[i];
    if (node == nullptr) continue;
    node->link = nullptr;
    ClientNode** tail = &lists_[i];
    while (*tail != nullptr) tail = &(*tail)->link;
    *tail = node;
    ++nodeCount_;
  }
  record->attached = 1;
}

void MixBus::Unlink(AttachmentRecord* record) {
  record->attached = 0;
  for (ULONG i = 0; i < kBusLists; ++i) {
    ClientNode* node = record->nodes[i];
    if (node == nullptr) continue;
    for (ClientNode** at = &lists_[i]; *at != nullptr; at = &(*at)->link) {
      if (*at != node) continue;
      *at = node->link;
      node->link = nullptr;
      --nodeCount_;
      break;
    }
  }
}

bool MixBus::Attach(AttachmentRecord* record, ULONG clientRateHz) {
  PAGED_CODE();
  ListLockGuard lock(&listLock_);
  if (record->attached != 0) return false;
  const bool first = nodeCount_ == 0;
  Link(record);
  host_->CountClient(true);
  lock.Release();
  if (!first) return true;
  host_->TakeTimerResolution();
  host_->PostCommand(EngineCommand::Barrier, 0);
  SetupResamplers(clientRateHz);
  if (host_->PostCommand(EngineCommand::Start, clientRateHz) == 0) {
    Detach(record);
    return false;
  }
  return true;
}

void MixBus::HandRateOver() {
  if (device_->currentRate == device_->pendingRate) return;
  device_->currentRate = device_->pendingRate;
  host_->OnRateApplied();
}

void MixBus::Detach(AttachmentRecord* record) {
  PAGED_CODE();
  ListLockGuard lock(&listLock_);
  if (record->attached == 0) return;
  Unlink(record);
  const bool last = nodeCount_ == 0;
  lock.Release();
  if (last) {
    host_->ReleaseTimerResolution();
    host_->PostCommand(EngineCommand::Stop, 0);
    HandRateOver();
  }
  host_->CountClient(false);
  host_->RecheckSettings();
}

bool MixBus::Reattach(AttachmentRecord* record, ULONG newRateHz) {
  PAGED_CODE();
  const ULONG previousRate = device_->currentRate;
  ListLockGuard lock(&listLock_);
  if (record->attached == 0) return false;
  Unlink(record);
  if (nodeCount_ != 0) {
    Link(record);
    return false;
  }
  lock.Release();
  host_->PostCommand(EngineCommand::Stop, 0);
  const bool accepted = host_->PostCommand(EngineCommand::SetRateByWaveFormat, newRateHz) != 0;
  {
    ListLockGuard relink(&listLock_);
    Link(record);
  }
  host_->PostCommand(EngineCommand::Barrier, 0);
  const ULONG rate = accepted ? newRateHz : previousRate;
  SetupResamplers(rate);
  if (host_->PostCommand(EngineCommand::Start, rate) == 0) {
    Detach(record);
    return false;
  }
  return accepted;
}

void MixBus::SetupResamplers(ULONG clientRateHz) {
  const ULONG streamRate = device_->usbStreamRate;
  const bool known = clientRateHz != 0 && streamRate != 0;
  playback_.Configure(known ? clientRateHz : 0, known ? streamRate : 0);
  capture_.Configure(known ? streamRate : 0, known ? clientRateHz : 0);
}

void MixBus::ResetResamplers() {
  Resampler* const resamplers[] = {&playback_, &capture_};
  for (Resampler* resampler : resamplers) {
    resampler->Reset();
    resampler->phase = 0;
    resampler->carry = 0;
    RtlZeroMemory(resampler->workArea, sizeof(resampler->workArea));
  }
}

void MixBus::CallPeriodNodes(LONG captureFrames, LONG playbackFrames, bool start) {
  for (ULONG i = kFirstCaptureList; i < kFirstCaptureList + kCaptureLists; ++i) {
    for (ClientNode* node = lists_[i]; node != nullptr; node = node->link) {
      if (start) {
        node->PeriodStart();
      } else {
        node->PeriodEnd(captureFrames);
      }
    }
  }
  for (ULONG i = kFirstPlaybackList; i < kFirstPlaybackList + kPlaybackLists; ++i) {
    for (ClientNode* node = lists_[i]; node != nullptr; node = node->link) {
      if (start) {
        node->PeriodStart();
      } else {
        node->PeriodEnd(playbackFrames);
      }
    }
  }
}

void MixBus::BeginPeriod(ULONG usbFrame) {
  periodFrame_ = usbFrame;
  CallPeriodNodes(0, 0, true);
}

void MixBus::EndPeriod(LONG playbackClientFrames, LONG captureClientFrames) {
  CallPeriodNodes(captureClientFrames, playbackClientFrames, false);
}

VectorUnit MixBus::EnterWideUnit(Resampler& resampler, VectorUnit granted) {
  if (resampler.core.vectorUnit != granted) resampler.UseVectorUnit(granted);
  return granted;
}

LONG MixBus::ProcessCapture(const float* data, LONG deviceFrames) {
  FloatControlScope floatControl;
  VectorStateScope vectorState(vectorUnit_);
  EnterWideUnit(capture_, vectorState.Unit());
  if (deviceFrames > kMaxCaptureDeviceFrames) deviceFrames = kMaxCaptureDeviceFrames;
  LONG produced = 0;
  float* output = CaptureOutput();
  if (deviceFrames > 0) {
    const float* input = data != nullptr ? data : CaptureSpareInput();
    const uint32_t phases = static_cast<uint32_t>(capture_.phaseCount);
    const uint32_t step = static_cast<uint32_t>(capture_.step);
    uint32_t acc = capture_.phase;
    for (;;) {
      while (acc >= phases && deviceFrames > 0) {
        acc -= phases;
        capture_.Push(input, kCaptureChannels);
        input += kCaptureChannels;
        --deviceFrames;
      }
      if (deviceFrames == 0) break;
      capture_.Compute(output + produced * kCaptureChannels, acc, kCaptureChannels);
      ++produced;
      acc += step;
    }
    capture_.phase = acc;
  }
  for (ULONG i = 0; i < kCaptureLists; ++i) {
    for (ClientNode* node = lists_[kFirstCaptureList + i]; node != nullptr; node = node->link) {
      node->CaptureFrames(output + i, produced, captureFrameBytes_);
    }
  }
  return produced;
}

void MixBus::MixPlaybackLists(LONG clientFrames) {
  auto* interleave = reinterpret_cast<PUCHAR>(PlaybackInterleave());
  for (ULONG i = 0; i < kPlaybackLists; ++i) {
    bool wrote = false;
    for (ClientNode* node = lists_[kFirstPlaybackList + i]; node != nullptr; node = node->link) {
      if (wrote) {
        node->MixFrames(mixBuffer_, clientFrames);
      } else {
        wrote = node->RenderFrames(mixBuffer_, clientFrames) != 0;
      }
    }
    if (!wrote) RtlZeroMemory(mixBuffer_, static_cast<SIZE_T>(clientFrames) * sizeof(float));
    for (LONG j = 0; j < clientFrames; ++j) {
      *reinterpret_cast<float*>(interleave + j * playbackFrameBytes_ + i * sizeof(float)) = mixBuffer_[j];
    }
  }
}

LONG MixBus::ProcessPlayback(float* outBuffer, LONG deviceFrames) {
  FloatControlScope floatControl;
  VectorStateScope vectorState(vectorUnit_);
  EnterWideUnit(playback_, vectorState.Unit());
  if (deviceFrames > kMaxPlaybackDeviceFrames) deviceFrames = kMaxPlaybackDeviceFrames;
  const uint32_t phases = static_cast<uint32_t>(playback_.phaseCount);
  const uint32_t step = static_cast<uint32_t>(playback_.step);
  const uint32_t advance = playback_.carry + step * static_cast<uint32_t>(deviceFrames > 0 ? deviceFrames : 0);
  const LONG clientFrames = static_cast<LONG>(advance / phases);
  playback_.carry = advance % phases;
  MixPlaybackLists(clientFrames);
  if (deviceFrames <= 0) return clientFrames;
  float* out = outBuffer != nullptr ? outBuffer : PlaybackSpareOutput();
  const float* input = PlaybackInterleave();
  uint32_t acc = playback_.phase;
  for (LONG frame = 0; frame < deviceFrames; ++frame) {
    float computed[kPlaybackChannels];
    playback_.Compute(computed, acc, kPlaybackChannels);
    acc += step;
    while (acc >= phases) {
      acc -= phases;
      playback_.Push(input, kPlaybackChannels);
      input += kPlaybackChannels;
    }
    RtlCopyMemory(out, computed, sizeof(computed));
    out = reinterpret_cast<float*>(reinterpret_cast<PUCHAR>(out) + playbackFrameBytes_);
  }
  playback_.phase = acc;
  return clientFrames;
}

}  // namespace orlanx
