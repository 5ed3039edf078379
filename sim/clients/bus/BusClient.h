#pragma once
// A client of a device's mixing bus that stands in for the wave pipes and the ASIO service until
// they exist: tone generators on playback channels and recorders on capture channels, hung on the
// bus as nodes through the same interface those clients use. It holds a reference on the device's
// context while attached, as a real client's open handle does, so a device that goes while it
// streams stays readable until it detaches.
#include <cstdint>
#include <memory>
#include <vector>

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/streaming/ClientNode.h"

namespace sim::clients {

// A sine at a client rate, rendered into its channel (or mixed when another node wrote first).
class ToneNode final : public orlanx::ClientNode {
 public:
  ToneNode(double frequencyHz, float amplitude, uint32_t rateHz);
  void CaptureFrames(const float*, LONG, ULONG) override {}
  ULONG RenderFrames(float* destination, LONG frames) override;
  void MixFrames(float* destination, LONG frames) override;
  void PeriodStart() override { ++periods; }
  void PeriodEnd(LONG frames) override { periodFrames += static_cast<uint64_t>(frames); }

  // Client frames handed to the bus so far, and the frames the bus reported at period ends.
  uint64_t framesRendered = 0;
  uint64_t periodFrames = 0;
  uint64_t periods = 0;
  bool silent = false;  // renders nothing (reports that it wrote nothing)

 private:
  float Next();
  double phaseStep_;
  double phase_ = 0.0;
  float amplitude_;
};

// Every captured sample of one channel, in order.
class RecorderNode final : public orlanx::ClientNode {
 public:
  void CaptureFrames(const float* column, LONG frames, ULONG strideBytes) override;
  ULONG RenderFrames(float*, LONG) override { return 0; }
  void MixFrames(float*, LONG) override {}
  void PeriodStart() override { ++periods; }
  void PeriodEnd(LONG frames) override { periodFrames += static_cast<uint64_t>(frames); }

  std::vector<float> samples;
  uint64_t periodFrames = 0;
  uint64_t periods = 0;
};

class BusClient {
 public:
  BusClient(orlanx::AdapterContext* context, uint32_t rateHz);
  ~BusClient();

  // channel: device OUT channel 0-5.
  ToneNode& AddTone(uint32_t channel, double frequencyHz, float amplitude);
  // channel: device IN channel 0-31.
  RecorderNode& AddRecorder(uint32_t channel);
  // Attach and Detach as a stream client does: under the engine's operation lock. Call from a sim
  // thread at passive level.
  bool Attach();
  void Detach();
  bool Attached() const { return record_.attached != 0; }
  orlanx::AudioEngine& Engine() { return context_->device.engine; }

 private:
  orlanx::AdapterContext* context_;
  uint32_t rateHz_;
  orlanx::AttachmentRecord record_ = {};
  std::vector<std::unique_ptr<ToneNode>> tones_;
  std::vector<std::unique_ptr<RecorderNode>> recorders_;
  bool referenced_ = false;
};

}  // namespace sim::clients
