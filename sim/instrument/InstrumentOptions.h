#pragma once
// How an ORLAN-X is built and what it listens to. Faults are not here: they live in
// sim/usb/DeviceFaults.h and are applied by the bus's fault wrapper, outside the model.
#include <cstdint>
#include <string>
#include <vector>

namespace sim::instrument {

enum class CaptureKind {
  Silence,
  TestTones,  // channel c carries a sine of (c + 1) * toneBaseHz at toneAmplitude
  Loopback,   // the routed capture channels carry what the DAC played loopbackDelayFrames earlier
  SoundFile,  // a sound file (WAV, FLAC, AIFF...), its channels on the first capture channels, repeated at its end
};

// One playback channel (0-5) heard on one capture channel (0-31) by the loopback source. Two
// routes onto one capture channel sum there.
struct LoopbackRoute {
  uint32_t playbackChannel;
  uint32_t captureChannel;
};

struct InstrumentOptions {
  // Device descriptor.
  uint16_t idVendor = 0x3A71;
  uint16_t idProduct = 0x4471;
  uint16_t bcdDevice = 0x0100;
  // Enumerate at full speed (12 Mbit/s) instead of high speed.
  bool fullSpeed = false;

  // Rate masks of the streaming interfaces' alternate setting 1: bit k-1 for rate index k
  // (32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 Hz).
  uint16_t playbackRateMask = 0x01FF;
  uint16_t captureRateMask = 0x01FF;
  // Leave the rate-mask descriptor out of an interface (older firmware did).
  bool playbackRateMaskDescriptor = true;
  bool captureRateMaskDescriptor = true;

  // Sample clock: offset from the bus clock in parts per million, and the peak phase jitter in
  // frames (below 0.5 so that a packet always carries 5, 6 or 7 frames).
  double clockPpm = 0.0;
  double jitterFrames = 0.3;
  // Seeds the jitter; the bus replaces 0 with a value drawn from the world's seed.
  uint64_t seed = 0;

  // DAC FIFO: a stream's playback starts dacStartFrames device frames after the start of the
  // microframe that brought its first frame (Instrument.h); capacity bounds the FIFO.
  uint32_t dacStartFrames = 48;
  uint32_t dacCapacityFrames = 4096;

  CaptureKind capture = CaptureKind::Silence;
  double toneBaseHz = 250.0;
  float toneAmplitude = 0.5f;
  // The converters' own delay: a frame the DAC plays at device frame p is captured at device frame
  // p + loopbackDelayFrames (at most kMaxLoopbackDelayFrames, CaptureSource.h).
  uint32_t loopbackDelayFrames = 24;
  std::vector<LoopbackRoute> loopbackRoutes = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  std::string soundFile;  // CaptureKind::SoundFile

  // MIDI: send every packet received on the OUT endpoint back on the IN endpoint.
  bool midiEcho = false;
  // wMaxPacketSize of the MIDI OUT and IN endpoints in alternate settings 0 and 1 at high speed;
  // 0 keeps the instrument's own (512 in setting 0, 64 in setting 1).
  uint16_t midiOutPacketBytes[2] = {0, 0};
  uint16_t midiInPacketBytes[2] = {0, 0};
  // MIDI OUT paced like the instrument's DIN outputs (see DinOutputs): each cable's packets wait
  // in a FIFO of midiDinFifoBytes and leave at 31250 baud, and the OUT endpoint NAKs while a
  // transaction is stuck behind a full FIFO. Off, every OUT packet is taken the moment it
  // arrives, as though the outputs were infinitely fast.
  bool midiDinPacing = false;
  uint32_t midiDinFifoBytes = 256;
};

}  // namespace sim::instrument
