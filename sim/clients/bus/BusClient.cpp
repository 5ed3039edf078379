#include "sim/clients/bus/BusClient.h"

#include <cmath>

namespace sim::clients {

ToneNode::ToneNode(double frequencyHz, float amplitude, uint32_t rateHz)
    : phaseStep_(2.0 * M_PI * frequencyHz / rateHz), amplitude_(amplitude) {}

float ToneNode::Next() {
  const float sample = amplitude_ * static_cast<float>(std::sin(phase_));
  phase_ = std::fmod(phase_ + phaseStep_, 2.0 * M_PI);
  return sample;
}

ULONG ToneNode::RenderFrames(float* destination, LONG frames) {
  if (silent) return 0;
  for (LONG i = 0; i < frames; ++i) destination[i] = Next();
  framesRendered += static_cast<uint64_t>(frames);
  return 1;
}

void ToneNode::MixFrames(float* destination, LONG frames) {
  if (silent) return;
  for (LONG i = 0; i < frames; ++i) destination[i] += Next();
  framesRendered += static_cast<uint64_t>(frames);
}

void RecorderNode::CaptureFrames(const float* column, LONG frames, ULONG strideBytes) {
  const auto* at = reinterpret_cast<const uint8_t*>(column);
  for (LONG j = 0; j < frames; ++j) samples.push_back(*reinterpret_cast<const float*>(at + j * strideBytes));
}

BusClient::BusClient(orlanx::AdapterContext* context, uint32_t rateHz) : context_(context), rateHz_(rateHz) {}

BusClient::~BusClient() {
  if (referenced_) context_->Release();
}

ToneNode& BusClient::AddTone(uint32_t channel, double frequencyHz, float amplitude) {
  auto node = std::make_unique<ToneNode>(frequencyHz, amplitude, rateHz_);
  ToneNode& tone = *node;
  record_.nodes[orlanx::kFirstPlaybackList + channel] = node.get();
  tones_.push_back(std::move(node));
  return tone;
}

RecorderNode& BusClient::AddRecorder(uint32_t channel) {
  auto node = std::make_unique<RecorderNode>();
  RecorderNode& recorder = *node;
  record_.nodes[orlanx::kFirstCaptureList + channel] = node.get();
  recorders_.push_back(std::move(node));
  return recorder;
}

bool BusClient::Attach() {
  if (!referenced_) {
    context_->AddReference();
    referenced_ = true;
  }
  orlanx::AudioEngine& engine = Engine();
  engine.LockOperations();
  const bool attached = engine.Bus().Attach(&record_, rateHz_);
  engine.UnlockOperations();
  return attached;
}

void BusClient::Detach() {
  orlanx::AudioEngine& engine = Engine();
  engine.LockOperations();
  engine.Bus().Detach(&record_);
  engine.UnlockOperations();
}

}  // namespace sim::clients
