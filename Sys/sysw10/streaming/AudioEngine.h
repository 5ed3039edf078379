#pragma once
// The isochronous audio engine of one high-speed device. The IN stream is the master clock: each
// completed IN transfer is turned packet by packet into captured frames for the mixing bus, and an
// OUT transfer carrying exactly the device frames it delivered is built from the clients' playback
// and sent (implicit feedback). Start, stop, rate changes and power transitions run on one worker
// thread fed through mailboxes; the completion routines never block. The driver-wide sync slots
// let several devices align their streams on one USB frame grid.
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/core/SharedMessages.h"
#include "Sys/sysw10/core/TransferSlot.h"
#include "Sys/sysw10/core/WorkerThread.h"
#include "Sys/sysw10/streaming/EngineCommand.h"
#include "Sys/sysw10/streaming/MixBus.h"
#include "Sys/sysw10/streaming/SampleClock.h"

namespace orlanx {

class AudioEngine;
class AudioPipe;
class DeviceInfo;
class UsbDevice;

// One direction's transfers: 32 slots, of which the buffer level keeps a few in flight.
struct TransferRing {
  static constexpr ULONG kSlots = 32;

  volatile LONG stopping;   // completions do no processing while set
  KEVENT cancelEvent;       // the completion that empties a stopping ring signals it
  KSPIN_LOCK completionLock;
  AudioEngine* engine;
  AudioPipe* pipe;
  volatile LONG inFlight;
  ULONG slotCount;
  ULONG inFlightLimit;
  PlaybackTransferSlot slots[kSlots];
  KSPIN_LOCK slotLock;
  ULONG nextSlot;        // where the search for a free slot starts
  ULONG maxPacketBytes;  // IN: bytes reserved per packet
  ULONG bytesPerFrame;
  bool isIn;
};

// What the engine did, for diagnosis and the tools that show it: device frames by where they went,
// and how often it started, faulted and restarted. Changed with interlocked operations.
struct EngineCounters {
  volatile LONG64 carriedInFrames;   // IN frames handed to the clients (paired and running)
  volatile LONG64 carriedOutFrames;  // frames of the OUT transfers those IN transfers triggered
  volatile LONG64 silentOutFrames;   // priming and pairing silence
  volatile LONG64 unmatchedOutTransfers;  // an IN transfer whose OUT transfer could not be sent whole
  volatile LONG64 bridgedPackets;    // short IN packets replaced by silence
  volatile LONG64 starts;
  volatile LONG64 restarts;
  volatile LONG64 faults;
};

enum class EnginePower : ULONG { Resume = 0, Suspend = 1, Remove = 2, Exit = 3 };

// The worker thread: the power mailbox on its first event (a result of 0 ends it), commands on
// its second, the flags word on its third.
class EngineWorker final : public WorkerThread {
 public:
  ULONG OnStopEvent() override;
  void OnEvent1() override;
  void OnEvent2() override;
  void SignalPower() { KeSetEvent(&stopEvent_, IO_NO_INCREMENT, FALSE); }

  AudioEngine* engine = nullptr;
};

class AudioEngine final : public BusHost {
 public:
  static constexpr ULONG kTransferBufferBytes = 81920;
  static constexpr ULONG kWatchdogThreshold = 100;
  static constexpr ULONG kRestartFlag = 1;
  // How long a start waits for the IN stream to align before it gives up: a device that never
  // delivers must not hold the worker, and every request that posts a command, for ever.
  static constexpr LONGLONG kPrimingTimeout100ns = 300 * 10000LL;

  // Builds the rings, the bus, the clock and the worker's events. Passive level, at device start.
  void Initialize(AudioPipe* playback, AudioPipe* capture, DeviceInfo* info, PKSPIN_LOCK timerLock, LONG* timerUsers,
                  ULONG instanceIndex, UsbDevice* device);
  // The 64 contiguous transfer buffers, kept until the device goes; false frees what was taken.
  bool AllocateTransferBuffers(ULONG bytes);
  bool StartCommandThread();
  bool RegisterWaveSubdevices(PDEVICE_OBJECT, PIRP, PUNKNOWN, ULONG) { return true; }
  // The device goes: streams stop, the worker ends, the buffers go and the rate is kept.
  void TearDown();
  bool IsRunning() const { return runningMode_ != 0; }
  // Power commands; callers hold the operation lock (CommandEvent).
  ULONG Resume() { return PostPower(EnginePower::Resume); }
  void Suspend() { PostPower(EnginePower::Suspend); }
  // From the adapter's heartbeat: counts towards a restart while faulted with clients attached.
  void Tick(ULONG elapsed100ns);
  // The operation lock: a synchronization event, signalled when free.
  PKEVENT CommandEvent() { return &operationLock_; }
  void LockOperations() { KeWaitForSingleObject(&operationLock_, Executive, KernelMode, FALSE, nullptr); }
  void UnlockOperations() { KeSetEvent(&operationLock_, IO_NO_INCREMENT, FALSE); }

  ULONG PostCommand(EngineCommand command, ULONG argument) override;
  ULONG PostPower(EnginePower command);
  ULONG PostFlags(ULONG bits);

  MixBus& Bus() { return bus_; }
  SampleClock& Clock() { return clock_; }
  DeviceInfo* Info() const { return info_; }
  UsbDevice* Device() const { return device_; }
  bool Faulted() const { return fault_ != 0; }
  const EngineCounters& Counters() const { return counters_; }
  ULONG MsPerTransfer() const { return msPerTransfer_; }
  ULONG TransfersInFlight() const { return transfersInFlight_; }
  TransferRing& InRing() { return inRing_; }
  TransferRing& OutRing() { return outRing_; }
  // The shared message function for this device (or another, `device`), under the service lock.
  LONG_PTR Message(SharedMessage message, ULONG_PTR b = 0) { return MessageFor(instanceIndex_, message, b); }
  LONG_PTR MessageFor(ULONG device, SharedMessage message, ULONG_PTR b = 0);

  // The completion routine of every transfer; the context is the slot.
  static NTSTATUS OnTransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  // BusHost.
  void TakeTimerResolution() override;
  void ReleaseTimerResolution() override;
  void CountClient(bool opened) override;
  void RecheckSettings() override;
  void OnRateApplied() override { clock_.OnRateApplied(); }

 private:
  friend class EngineWorker;
  struct Mailbox {
    volatile ULONG command;
    volatile ULONG argument;
    volatile ULONG result;
    KEVENT done;  // notification
  };

  // Worker side.
  ULONG RunPowerCommand(ULONG command);
  ULONG RunCommand(ULONG command, ULONG argument);
  void RunFlags();
  ULONG StartCommand(ULONG rateHz);
  void ClearWatchdog();

  // Streaming (worker thread).
  bool StartStreaming();
  void PrepareCounters();
  bool AllocateRing(TransferRing& ring);
  void FreeRing(TransferRing& ring);
  bool Prime();
  void StopRing(TransferRing& ring);
  void StopStreaming();
  ULONG FramesForMilliseconds(ULONG ms);

  // Transfers.
  PlaybackTransferSlot* TakeSlot(TransferRing& ring);
  void PrepareIrp(PlaybackTransferSlot* slot);
  bool Send(TransferRing& ring, PlaybackTransferSlot* slot);
  bool SubmitIn(ULONG packetsOverride = 0);
  // f device frames, from the clients (consumed gets their client frames) or of silence.
  bool SubmitOut(ULONG frames, bool fromClients, LONG* consumed, ULONG packetsOverride = 0);

  // Completion processing (dispatch level).
  void ProcessIn(PlaybackTransferSlot* slot, bool failed);
  void ProcessOut(PlaybackTransferSlot* slot, bool failed);
  bool Align(ULONG startFrame);
  bool Pair(PlaybackTransferSlot* slot);
  void StreamData(PlaybackTransferSlot* slot, ULONG startFrame);
  // Whether a packet closes a run of short ones (true on the first full packet after it).
  bool NoteDropout(bool isShort);
  ULONG PacketFrames(const USBD_ISO_PACKET_DESCRIPTOR& packet, bool* isShort);
  ULONG SynthesizedFrames();
  ULONG SumFrames(const _URB_ISOCH_TRANSFER& transfer);
  void RaiseFault();

  static void Count(volatile LONG64* counter, LONG64 amount) { InterlockedExchangeAdd64(counter, amount); }

  EngineCounters counters_ = {};
  TransferRing inRing_;
  TransferRing outRing_;
  MixBus bus_;
  SampleClock clock_;
  DeviceInfo* info_ = nullptr;
  UsbDevice* device_ = nullptr;
  AudioPipe* playbackPipe_ = nullptr;
  AudioPipe* capturePipe_ = nullptr;
  ULONG instanceIndex_ = 0;

  volatile LONG runningMode_ = 0;
  volatile LONG powerState_ = 0;  // 0 active, 1 suspended, 2 removed
  volatile LONG fault_ = 0;
  volatile LONG shortRunSeen_ = 0;
  ULONG watchdogCount_ = 0;
  ULONG msPerTransfer_ = 3;
  ULONG transfersInFlight_ = 4;
  ULONG nominalFramesPerPacket_ = 6;
  ULONG msRemainder_ = 0;
  ULONG msAccumulator_ = 0;
  ULONG synthWhole_ = 5;
  ULONG synthFraction_ = 0;
  ULONG synthAccumulator_ = 0;
  ULONG nextInFrame_ = 0;
  ULONG nextOutFrame_ = 0;
  ULONG compensatingPackets_ = 0;
  UCHAR silence_[1024] = {};
  KEVENT syncEvent_;
  KSPIN_LOCK watchdogLock_ = 0;
  Mailbox command_ = {};
  Mailbox power_ = {};
  volatile ULONG flags_ = 0;
  KSPIN_LOCK flagsLock_ = 0;
  KEVENT operationLock_;
  EngineWorker worker_;
};

}  // namespace orlanx
