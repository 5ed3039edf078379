#pragma once
// A wave client as the Windows audio engine drives a WaveCyclic pin: it negotiates the format by
// data-range intersection, opens the pin, primes the cyclic buffer, runs the stream, and on every
// service (or its own pass interval when none comes) reads the device position and keeps the
// buffer filled (render) or drained (capture) a safety margin ahead of the device.
//
// Glitches it counts:
// - underrun: the device got ahead of the data (render) or delivered too little (capture): by
//   the client's clock, running on from the last time the position moved, the device should have
//   consumed past what was written, or produced a margin more than it reported (a stalled position);
// - overrun: a capture client came back later than the buffer's length, so data was overwritten;
// - position jump: the position moved further than the time since it last moved explains, with
//   the margin as tolerance (a backward move shows as a jump of nearly a whole buffer).
// A pin that fails the position request (its stream closed, its device gone) is no glitch: the
// client keeps the status and moves no more data.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/clients/ClientThread.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/WavePin.h"

namespace sim::clients {

struct WaveClientOptions {
  std::string device;         // reference string of the subdevice
  uint32_t deviceIndex = 0;   // which adapter device
  bool capture = false;
  ULONG channels = 2;
  ULONG minBitsPerSample = 16;
  ULONG maxBitsPerSample = 16;
  ULONG sampleRate = 48000;
  ULONG notificationMs = 10;  // asked of the stream; it may choose another
  ULONG marginMs = 20;        // how far ahead of the device the buffer is kept
  ULONG passMs = 10;          // the client's own pass when no service arrives
  sim::VTime workPerPass = 0;  // modelled processing time of one pass
};

struct WaveClientStats {
  uint64_t passes = 0;
  uint64_t bytesWritten = 0;
  uint64_t bytesRead = 0;
  uint64_t underruns = 0;
  uint64_t overruns = 0;
  uint64_t positionJumps = 0;
  NTSTATUS error = STATUS_SUCCESS;  // the first request the pin failed
};

class WaveClient {
 public:
  // Fills `count` bytes of the stream's format with the next samples.
  using Source = std::function<void(const WAVEFORMATEX& format, UCHAR* bytes, ULONG count)>;
  // Takes the next `count` captured bytes.
  using Sink = std::function<void(const WAVEFORMATEX& format, const UCHAR* bytes, ULONG count)>;

  // A render client playing `source`, or a capture client recording into `sink`.
  static std::unique_ptr<WaveClient> Render(WaveClientOptions options, Source source);
  static std::unique_ptr<WaveClient> Capture(WaveClientOptions options, Sink sink);
  ~WaveClient();

  // Finds the subdevice, intersects, opens the pin (STOP). From a passive-level thread.
  NTSTATUS Open();
  // Primes the buffer, runs the stream and starts the client's thread.
  NTSTATUS Start();
  // Ends the thread; the stream goes back to STOP and the pin is closed.
  void Stop();

  const WaveClientStats& Stats() const { return stats_; }
  sim::portcls::WavePin* Pin() const { return pin_; }
  const WAVEFORMATEX& Format() const { return pin_->Wave(); }

 private:
  explicit WaveClient(WaveClientOptions options) : options_(std::move(options)) {}
  void Pass();
  // Moves the unwrapped device total on from the position; counts jumps. False when the pin
  // failed the request.
  bool TrackPosition(sim::VTime now);
  void RenderPass(sim::VTime now);
  void CapturePass(sim::VTime now);
  ULONG64 BytesFor(sim::VTime duration) const;
  void WriteAhead(ULONG64 targetBytes);
  void ClosePin();

  WaveClientOptions options_;
  Source source_;
  Sink sink_;
  sim::portcls::PSUBDEVICE subdevice_ = nullptr;
  sim::portcls::WavePin* pin_ = nullptr;
  ClientThread thread_;
  WaveClientStats stats_;
  std::vector<UCHAR> scratch_;
  ULONG bufferBytes_ = 0;
  ULONG marginBytes_ = 0;
  ULONG lastPosition_ = 0;
  ULONG64 deviceBytes_ = 0;  // unwrapped: played (render) or captured (capture)
  ULONG64 clientBytes_ = 0;  // unwrapped: written (render) or read (capture)
  sim::VTime lastAdvance_ = 0;
  sim::VTime lastPass_ = 0;
};

}  // namespace sim::clients
