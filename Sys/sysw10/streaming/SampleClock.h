#pragma once
// The rate the applications see a device at: the user's choice kept as "DrvFreq", whether a rate
// may be taken now or only when the streams stop, and who is told when it changed. The USB
// streams themselves never change rate; the mixing bus resamples between them and the clients.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/streaming/RateClients.h"

namespace orlanx {

class AudioEngine;
class DeviceInfo;

// The rate commands of the engine's mailbox, by who asks.
enum class RateSource : ULONG {
  WaveFormat = 5,      // a wave stream changes its format
  ControlRequest = 6,  // IOCTL_SET_SAMPLE_RATE
  Asio = 7,            // the ASIO client
  WaveOpen = 8,        // a wave stream opens while other clients run
};

class SampleClock {
 public:
  static constexpr ULONG kInitialRateHz = 44100;

  // Reads "DrvFreq", falls back to the first supported rate, selects and applies it. Passive level.
  void Initialize(AudioEngine* engine, DeviceInfo* device, ULONG deviceNumber);
  // The wave ports and the ASIO service, as they come; either may stay null (no such client).
  void SetClients(RateFollower* wavePorts, RateListener* asio);

  bool IsRateSupported(ULONG rateHz) const;
  // A wave stream is open or the ASIO client is attached.
  bool IsBusy() const;
  bool IsWaveStreaming() const;
  bool IsAsioAttached() const;
  // While busy only the current rate; otherwise any supported rate.
  bool CanSetRate(ULONG rateHz) const;
  // Takes `rateHz` as the user's choice and writes it as "DrvFreq"; false for an unsupported rate.
  bool Select(ULONG rateHz);
  // Makes `rateHz` the current rate unless the engine runs (then it waits as the pending rate);
  // true only when the current rate changed.
  bool Apply(ULONG rateHz);
  // One rate command, on the engine's worker thread: false when the source may not set the rate.
  bool SetRate(ULONG rateHz, RateSource source);
  // The mixing bus made the pending rate current after the last client left.
  void OnRateApplied();
  // After a resume or restart: the deferred rate (or the current one) is selected and applied.
  bool ReapplyDeferred();
  // Writes the selected rate as "DrvFreq", whatever it was.
  void Persist();
  // The clock and rate request family; the router completes the request with the result.
  NTSTATUS HandleRequest(PIRP irp);

  ULONG SelectedRate() const { return selectedRate_; }
  ULONG DeferredRate() const { return deferredRate_; }

 private:
  bool Accepts(ULONG rateHz, RateSource source) const;
  void Follow(ULONG rateHz, bool respectFsSyncOff);

  ULONG deviceNumber_ = 0;
  AudioEngine* engine_ = nullptr;
  RateFollower* wavePorts_ = nullptr;
  RateListener* asio_ = nullptr;
  DeviceInfo* device_ = nullptr;
  volatile ULONG selectedRate_ = kInitialRateHz;
  UCHAR flagA_ = 0;
  UCHAR flagB_ = 0;
  volatile ULONG deferredRate_ = 0;
};

}  // namespace orlanx
