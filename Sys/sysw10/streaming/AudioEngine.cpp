// The engine's life: its objects at device start, the worker thread and its three mailboxes, the
// power commands, the watchdog and the teardown.
#include "Sys/sysw10/streaming/AudioEngine.h"

#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/UsbDevice.h"

namespace orlanx {
namespace {

constexpr ULONG kPageBytes = 4096;
constexpr ULONG kInBytesPerFrame = 128;
constexpr ULONG kOutBytesPerFrame = 24;

void InitializeRing(TransferRing& ring, AudioEngine* engine, AudioPipe* pipe, bool isIn) {
  ring.stopping = 0;
  KeInitializeEvent(&ring.cancelEvent, NotificationEvent, FALSE);
  KeInitializeSpinLock(&ring.completionLock);
  KeInitializeSpinLock(&ring.slotLock);
  ring.engine = engine;
  ring.pipe = pipe;
  ring.inFlight = 0;
  ring.slotCount = TransferRing::kSlots;
  ring.inFlightLimit = TransferRing::kSlots;
  ring.isIn = isIn;
  ring.bytesPerFrame = isIn ? kInBytesPerFrame : kOutBytesPerFrame;
  ring.maxPacketBytes = 0;
  ring.nextSlot = 0;
  for (PlaybackTransferSlot& slot : ring.slots) slot.owner = &ring;
}

}  // namespace

ULONG EngineWorker::OnStopEvent() { return engine->RunPowerCommand(engine->power_.command); }

void EngineWorker::OnEvent1() {
  engine->command_.result = engine->RunCommand(engine->command_.command, engine->command_.argument);
  KeSetEvent(&engine->command_.done, IO_NO_INCREMENT, FALSE);
}

void EngineWorker::OnEvent2() { engine->RunFlags(); }

void AudioEngine::Initialize(AudioPipe* playback, AudioPipe* capture, DeviceInfo* info, PKSPIN_LOCK, LONG*,
                             ULONG instanceIndex, UsbDevice* device) {
  PAGED_CODE();
  playbackPipe_ = playback;
  capturePipe_ = capture;
  info_ = info;
  device_ = device;
  instanceIndex_ = instanceIndex;
  runningMode_ = 0;
  powerState_ = 0;
  fault_ = 0;
  InitializeRing(inRing_, this, capture, true);
  InitializeRing(outRing_, this, playback, false);
  KeInitializeEvent(&syncEvent_, NotificationEvent, FALSE);
  KeInitializeSpinLock(&watchdogLock_);
  KeInitializeSpinLock(&flagsLock_);
  KeInitializeEvent(&command_.done, NotificationEvent, FALSE);
  KeInitializeEvent(&power_.done, NotificationEvent, FALSE);
  KeInitializeEvent(&operationLock_, SynchronizationEvent, TRUE);
  worker_.engine = this;
  bus_.Initialize(this, info);
  clock_.Initialize(this, info, instanceIndex);
}

bool AudioEngine::AllocateTransferBuffers(ULONG bytes) {
  PAGED_CODE();
  const SIZE_T rounded = (static_cast<SIZE_T>(bytes) + kPageBytes - 1) / kPageBytes * kPageBytes;
  TransferRing* const rings[] = {&inRing_, &outRing_};
  for (TransferRing* ring : rings) {
    for (PlaybackTransferSlot& slot : ring->slots) {
      if (slot.AllocateContiguousBuffer(rounded)) continue;
      for (TransferRing* undo : rings) {
        for (PlaybackTransferSlot& taken : undo->slots) taken.FreeContiguousBuffer();
      }
      return false;
    }
  }
  return true;
}

bool AudioEngine::StartCommandThread() { return worker_.Start(); }

ULONG AudioEngine::PostCommand(EngineCommand command, ULONG argument) {
  PAGED_CODE();
  if (!worker_.IsRunning()) return 0;
  command_.command = static_cast<ULONG>(command);
  command_.argument = argument;
  worker_.SignalEvent1();
  KeWaitForSingleObject(&command_.done, Executive, KernelMode, FALSE, nullptr);
  KeClearEvent(&command_.done);
  return command_.result;
}

ULONG AudioEngine::PostPower(EnginePower command) {
  PAGED_CODE();
  if (!worker_.IsRunning()) return 0;
  power_.command = static_cast<ULONG>(command);
  worker_.SignalPower();
  KeWaitForSingleObject(&power_.done, Executive, KernelMode, FALSE, nullptr);
  KeClearEvent(&power_.done);
  return power_.result;
}

ULONG AudioEngine::PostFlags(ULONG bits) {
  if (!worker_.IsRunning()) return 0;
  KIRQL old;
  KeAcquireSpinLock(&flagsLock_, &old);
  flags_ = flags_ | bits;
  KeReleaseSpinLock(&flagsLock_, old);
  worker_.SignalEvent2();
  return 1;
}

void AudioEngine::ClearWatchdog() {
  KIRQL old;
  KeAcquireSpinLock(&watchdogLock_, &old);
  watchdogCount_ = 0;
  KeReleaseSpinLock(&watchdogLock_, old);
}

ULONG AudioEngine::RunPowerCommand(ULONG command) {
  PAGED_CODE();
  ULONG result = 1;
  switch (static_cast<EnginePower>(command)) {
    case EnginePower::Resume:
      powerState_ = 0;
      ClearWatchdog();
      if (runningMode_ == 1) {
        clock_.ReapplyDeferred();
        StartStreaming();
      }
      break;
    case EnginePower::Suspend:
      powerState_ = 1;
      if (runningMode_ == 1) StopStreaming();
      ClearWatchdog();
      break;
    case EnginePower::Exit:
      result = 0;
      if (powerState_ == 2) break;
      [[fallthrough]];
    case EnginePower::Remove:
      powerState_ = 2;
      if (runningMode_ == 1) StopStreaming();
      ClearWatchdog();
      break;
  }
  power_.result = result;
  KeSetEvent(&power_.done, IO_NO_INCREMENT, FALSE);
  return result;
}

ULONG AudioEngine::StartCommand(ULONG rateHz) {
  if (powerState_ == 2) return 0;
  if (powerState_ == 1) {
    runningMode_ = 0;
    return 0;
  }
  clock_.SetRate(rateHz, RateSource::WaveFormat);
  const bool started = StartStreaming();
  runningMode_ = started ? 1 : 0;
  return started ? 1 : 0;
}

ULONG AudioEngine::RunCommand(ULONG command, ULONG argument) {
  PAGED_CODE();
  switch (static_cast<EngineCommand>(command)) {
    case EngineCommand::Start:
      return StartCommand(argument);
    case EngineCommand::Stop:
      runningMode_ = 0;
      if (powerState_ == 0) StopStreaming();
      return 1;
    case EngineCommand::Barrier:
      return 1;
    case EngineCommand::SetRateByWaveFormat:
    case EngineCommand::SetRateByRequest:
    case EngineCommand::SetRateByAsio:
    case EngineCommand::SetRateByWaveOpen:
      return powerState_ == 0 && clock_.SetRate(argument, static_cast<RateSource>(command)) ? 1 : 0;
  }
  return 0;
}

void AudioEngine::RunFlags() {
  PAGED_CODE();
  KIRQL old;
  KeAcquireSpinLock(&flagsLock_, &old);
  const ULONG flags = flags_;
  flags_ = 0;
  KeReleaseSpinLock(&flagsLock_, old);
  if ((flags & kRestartFlag) == 0 || powerState_ != 0 || runningMode_ != 1) return;
  StopStreaming();
  ClearWatchdog();
  clock_.ReapplyDeferred();
  bus_.ResetResamplers();
  Count(&counters_.restarts, 1);
  StartStreaming();
}

void AudioEngine::Tick(ULONG) {
  KIRQL old;
  KeAcquireSpinLock(&watchdogLock_, &old);
  bool restart = false;
  if (runningMode_ == 1 && bus_.HasClients() && fault_ != 0) {
    if (++watchdogCount_ >= kWatchdogThreshold) {
      restart = true;
      watchdogCount_ = 0;
    }
  } else {
    watchdogCount_ = 0;
  }
  KeReleaseSpinLock(&watchdogLock_, old);
  if (restart) PostFlags(kRestartFlag);
}

void AudioEngine::TearDown() {
  PAGED_CODE();
  if (info_ == nullptr) return;  // never initialised: a device start that failed early
  LockOperations();
  if (worker_.IsRunning()) {
    PostPower(EnginePower::Exit);
    worker_.Stop();
  }
  TransferRing* const rings[] = {&inRing_, &outRing_};
  for (TransferRing* ring : rings) {
    for (PlaybackTransferSlot& slot : ring->slots) slot.FreeContiguousBuffer();
  }
  UnlockOperations();
  clock_.Persist();
}

LONG_PTR AudioEngine::MessageFor(ULONG device, SharedMessage message, ULONG_PTR b) {
  // Without the shared table a device aligns with nobody: its record reads as cleared.
  if (info_->service == nullptr) return message == SharedMessage::GetSyncState ? kSyncStateCleared : 0;
  return info_->CallService(static_cast<ULONG>(message), device, b);
}

void AudioEngine::TakeTimerResolution() { device_->TakeTimerResolution(); }

void AudioEngine::ReleaseTimerResolution() { device_->ReleaseTimerResolution(); }

void AudioEngine::CountClient(bool opened) {
  Message(opened ? SharedMessage::ClientOpened : SharedMessage::ClientClosed);
}

void AudioEngine::RecheckSettings() {
  PAGED_CODE();
  // Settings a program wrote while clients ran are in force once nothing waits any more; the MIDI
  // input mode among them takes effect now.
  if (gConfigStore.PendingChanges() == 0) device_->ApplyMidiInputMode();
}

}  // namespace orlanx
