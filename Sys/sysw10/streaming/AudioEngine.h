#pragma once
// The isochronous audio engine of one device. Its streams, mixing bus, wave ports and ASIO
// service come with the streaming work; until then the device core calls it at the points of
// its life where it belongs, and it does nothing.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class AudioPipe;
class DeviceInfo;
class UsbDevice;

class AudioEngine {
 public:
  static constexpr ULONG kTransferBufferBytes = 81920;

  void Initialize(AudioPipe* playback, AudioPipe* capture, DeviceInfo* info, PKSPIN_LOCK timerLock,
                  LONG* timerUsers, ULONG instanceIndex, UsbDevice* device) {
    playback_ = playback;
    capture_ = capture;
    info_ = info;
    timerLock_ = timerLock;
    timerUsers_ = timerUsers;
    instanceIndex_ = instanceIndex;
    device_ = device;
    KeInitializeEvent(&commandEvent_, SynchronizationEvent, TRUE);
  }
  bool AllocateTransferBuffers(ULONG) { return true; }
  bool StartCommandThread() { return true; }
  bool RegisterWaveSubdevices(PDEVICE_OBJECT, PIRP, PUNKNOWN, ULONG) { return true; }
  void TearDown() {}
  bool IsRunning() const { return false; }
  // Power commands, sent under the command event. Resume answers 0 when the engine could not
  // restart its streams.
  ULONG Resume() { return 1; }
  void Suspend() {}
  void Tick(ULONG) {}
  PKEVENT CommandEvent() { return &commandEvent_; }

 private:
  AudioPipe* playback_ = nullptr;
  AudioPipe* capture_ = nullptr;
  DeviceInfo* info_ = nullptr;
  PKSPIN_LOCK timerLock_ = nullptr;
  LONG* timerUsers_ = nullptr;
  ULONG instanceIndex_ = 0;
  UsbDevice* device_ = nullptr;
  KEVENT commandEvent_;
};

}  // namespace orlanx
