#pragma once
// Between the isochronous engine and the stream clients: per device channel the list of client
// nodes that read or write it, the mix of every playback node of a channel, the pair of resamplers
// between the clients' rate and the USB stream rate, and the engine's start and stop as the first
// client attaches and the last one leaves. Everything on the bus is 32-bit float, full scale 1.0.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/VectorState.h"
#include "Sys/sysw10/streaming/ClientNode.h"
#include "Sys/sysw10/streaming/EngineCommand.h"
#include "Sys/sysw10/streaming/Resampler.h"

namespace orlanx {

class DeviceInfo;

class MixBus {
 public:
  static constexpr ULONG kMixBufferFrames = 5760;
  static constexpr ULONG kPlaybackChannels = 6;
  static constexpr ULONG kCaptureChannels = 32;
  // Half of a resampler's work area: each holds two of the bus's buffers.
  static constexpr ULONG kHalfAreaBytes = Resampler::kWorkAreaBytes / 2;
  // The most device frames one OUT transfer may ask the clients for: at the highest client rate
  // (eight times the stream rate) they still fit the mix buffer.
  static constexpr LONG kMaxPlaybackDeviceFrames = kMixBufferFrames / 8;
  // The most device frames one IN packet may carry: the output of the fastest upsampler stays
  // inside the capture output buffer.
  static constexpr LONG kMaxCaptureDeviceFrames = 512;

  // Passive level, before any other call: both resamplers silent, no client.
  void Initialize(BusHost* host, DeviceInfo* device);

  // Hangs the record's nodes into their lists; the first client starts the engine at its rate.
  // Callers hold the engine's operation lock. False when already attached or the engine did not
  // start (the record is then detached again).
  bool Attach(AttachmentRecord* record, ULONG clientRateHz);
  // Takes the record's nodes out; the last client stops the engine and hands a pending rate over.
  void Detach(AttachmentRecord* record);
  // A client's format changes to `newRateHz`: refused (false) while other clients stream;
  // otherwise the engine restarts at the new rate if the clock accepts it. Lost on a failed restart.
  bool Reattach(AttachmentRecord* record, ULONG newRateHz);

  // Period processing, from the engine's IN completion with the list lock held (dispatch level).
  void BeginPeriod(ULONG usbFrame);
  // One IN packet of `deviceFrames` frames of 32 floats (null: silence); the client frames made.
  LONG ProcessCapture(const float* data, LONG deviceFrames);
  // Fills an OUT transfer of `deviceFrames` frames of 6 floats (null: thrown away); the client
  // frames taken.
  LONG ProcessPlayback(float* outBuffer, LONG deviceFrames);
  void EndPeriod(LONG playbackClientFrames, LONG captureClientFrames);

  // Playback client rate -> stream rate, capture stream rate -> client rate; 0 counts as 44100.
  void SetupResamplers(ULONG clientRateHz);
  // Silent histories, phases and carries, and cleared buffers (the engine's restart).
  void ResetResamplers();
  bool HasClients() const { return nodeCount_ > 0; }
  LONG NodeCount() const { return nodeCount_; }
  void SetFrameSizes(ULONG playbackBytes, ULONG captureBytes) {
    playbackFrameBytes_ = playbackBytes;
    captureFrameBytes_ = captureBytes;
  }
  PKSPIN_LOCK ListLock() { return &listLock_; }
  ULONG PeriodFrame() const { return periodFrame_; }

 private:
  void Link(AttachmentRecord* record);
  void Unlink(AttachmentRecord* record);
  void HandRateOver();
  // Slot 6 or 7 of every node, capture lists first; `frames` < 0 means slot 6.
  void CallPeriodNodes(LONG captureFrames, LONG playbackFrames, bool start);
  // Lists 0-5 into the interleave buffer, `clientFrames` per channel.
  void MixPlaybackLists(LONG clientFrames);
  float* CaptureOutput() { return reinterpret_cast<float*>(capture_.workArea); }
  float* CaptureSpareInput() { return reinterpret_cast<float*>(capture_.workArea + kHalfAreaBytes); }
  float* PlaybackSpareOutput() { return reinterpret_cast<float*>(playback_.workArea); }
  float* PlaybackInterleave() { return reinterpret_cast<float*>(playback_.workArea + kHalfAreaBytes); }
  VectorUnit EnterWideUnit(Resampler& resampler, VectorUnit granted);

  ClientNode* lists_[kBusLists] = {};
  LONG nodeCount_ = 0;  // changed under the list lock; the watchdog reads it without
  ULONG periodFrame_ = 0;
  ULONG playbackFrameBytes_ = 24;
  ULONG captureFrameBytes_ = 128;
  KSPIN_LOCK listLock_ = 0;
  BusHost* host_ = nullptr;
  DeviceInfo* device_ = nullptr;
  VectorUnit vectorUnit_ = VectorUnit::Sse2;
  Resampler playback_;
  Resampler capture_;
  float mixBuffer_[kMixBufferFrames];
};

}  // namespace orlanx
