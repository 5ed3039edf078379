#pragma once
// A small WaveCyclic miniport written as a driver would write it: one streaming pin and one
// bridge pin, a cyclic buffer from the port's DMA channel, and a periodic timer DPC standing in
// for the hardware: each period it plays (or records) one period of frames at the DMA position,
// advances the position and notifies the port. Faults are options: the position may stop moving
// while the "hardware" goes on.
#include <vector>

#include "sim/portcls/KsGuids.h"
#include "sim/portcls/WaveCyclicInterfaces.h"

namespace testminiports {

struct WaveMiniportOptions {
  bool capture = false;
  ULONG rate = 48000;
  ULONG channels = 2;
  ULONG bufferMs = 100;
  ULONG periodMs = 10;
  LONGLONG stallPositionAfterMs = -1;  // the position stops moving this long after RUN; -1: never
  bool failInit = false;
  ULONG failNewStreams = 0;  // so many NewStream calls fail before they succeed again
};

// What the test reads back.
struct WaveMiniportLog {
  std::vector<UCHAR> played;          // render: bytes the hardware read, in order
  std::vector<KSSTATE> states;        // every SetState the stream received
  std::vector<WAVEFORMATEX> formatsOffered;  // every SetFormat the stream received
  ULONG notificationMsAsked = 0;
  ULONG streamsCreated = 0;
  ULONG streamsDestroyed = 0;
  ULONG initCalls = 0;
  ULONG describeCalls = 0;
  bool describedAfterInit = false;
  UCHAR nextCaptureByte = 0;          // capture: the hardware writes a byte counter
};

class CTestWaveStream : public IMiniportWaveCyclicStream, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CTestWaveStream(PUNKNOWN outer, const WaveMiniportOptions& options, WaveMiniportLog& log, PPORTWAVECYCLIC port,
                  PSERVICEGROUP group, PDMACHANNEL dma, ULONG blockAlign)
      : CUnknown(outer), options_(options), log_(log), port_(port), group_(group), dma_(dma), block_(blockAlign) {
    port_->AddRef();
    group_->AddRef();
    dma_->AddRef();
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, &CTestWaveStream::HardwareDpc, this);
    ++log_.streamsCreated;
  }
  ~CTestWaveStream() override {
    KeCancelTimer(&timer_);
    if (fineTick_) ExSetTimerResolution(0, FALSE);
    KeRemoveQueueDpc(&dpc_);
    dma_->FreeBuffer();
    dma_->Release();
    group_->Release();
    port_->Release();
    ++log_.streamsDestroyed;
  }

  // A new format is taken only while the stream does not run.
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT format) override {
    log_.formatsOffered.push_back(reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(format)->WaveFormatEx);
    return state_ == KSSTATE_RUN ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framingSize) override {
    log_.notificationMsAsked = interval;
    *framingSize = options_.rate * options_.periodMs / 1000 * block_;
    return options_.periodMs;
  }
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override {
    log_.states.push_back(state);
    state_ = state;
    // A running stream's timer stands in for the hardware's interrupt: it asks for the fine clock
    // tick so that it keeps its period.
    if ((state == KSSTATE_RUN) != fineTick_) {
      fineTick_ = state == KSSTATE_RUN;
      ExSetTimerResolution(10000, fineTick_);
    }
    if (state == KSSTATE_RUN) {
      runStart_ = static_cast<LONGLONG>(KeQueryInterruptTime());
      LARGE_INTEGER due;
      due.QuadPart = -static_cast<LONGLONG>(options_.periodMs) * 10000;
      KeSetTimerEx(&timer_, due, static_cast<LONG>(options_.periodMs), &dpc_);
    } else {
      KeCancelTimer(&timer_);
    }
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetPosition(PULONG position) override {
    *position = position_;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(LONGLONG* position) override {
    *position = *position * 10000000 / (static_cast<LONGLONG>(block_) * options_.rate);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) Silence(PVOID buffer, ULONG bytes) override { RtlZeroMemory(buffer, bytes); }

 private:
  static void HardwareDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<CTestWaveStream*>(context)->Period(); }

  void Period() {
    const ULONG size = dma_->BufferSize();
    auto* buffer = static_cast<UCHAR*>(dma_->SystemAddress());
    const ULONG periodBytes = options_.rate * options_.periodMs / 1000 * block_;
    for (ULONG i = 0; i < periodBytes; ++i) {
      const ULONG at = (hardware_ + i) % size;
      if (options_.capture) {
        buffer[at] = log_.nextCaptureByte++;
      } else {
        log_.played.push_back(buffer[at]);
      }
    }
    hardware_ = (hardware_ + periodBytes) % size;
    const LONGLONG elapsedMs = (static_cast<LONGLONG>(KeQueryInterruptTime()) - runStart_) / 10000;
    const bool stalled = options_.stallPositionAfterMs >= 0 && elapsedMs > options_.stallPositionAfterMs;
    if (!stalled) position_ = hardware_;
    port_->Notify(group_);
  }

  WaveMiniportOptions options_;
  WaveMiniportLog& log_;
  PPORTWAVECYCLIC port_;
  PSERVICEGROUP group_;
  PDMACHANNEL dma_;
  ULONG block_;
  KSSTATE state_ = KSSTATE_STOP;
  ULONG position_ = 0;
  ULONG hardware_ = 0;
  LONGLONG runStart_ = 0;
  KTIMER timer_;
  bool fineTick_ = false;
  KDPC dpc_;
};

inline STDMETHODIMP CTestWaveStream::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
  if (IsEqualGUID(id, IID_IMiniportWaveCyclicStream)) {
    *object = static_cast<IMiniportWaveCyclicStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(id, object);
}

class CTestWaveMiniport : public IMiniportWaveCyclic, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CTestWaveMiniport(PUNKNOWN outer, WaveMiniportOptions options, WaveMiniportLog& log)
      : CUnknown(outer), options_(options), log_(log) {
    range_.DataRange.FormatSize = sizeof(range_);
    range_.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range_.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range_.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range_.MaximumChannels = options.channels;
    range_.MinimumBitsPerSample = 16;
    range_.MaximumBitsPerSample = 16;
    range_.MinimumSampleFrequency = range_.MaximumSampleFrequency = options.rate;
    analog_.FormatSize = sizeof(analog_);
    analog_.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    analog_.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analog_.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    ranges_[0] = &range_.DataRange;
    analogRanges_[0] = &analog_;
    BuildPins();
  }
  ~CTestWaveMiniport() override {
    if (group_ != nullptr) group_->Release();
    if (port_ != nullptr) port_->Release();
  }

  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* out) override {
    ++log_.describeCalls;
    log_.describedAfterInit = log_.initCalls > 0;
    *out = &filter_;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
    ++log_.initCalls;
    if (options_.failInit) return STATUS_DEVICE_CONFIGURATION_ERROR;
    port->AddRef();
    port_ = port;
    return PcNewServiceGroup(&group_, nullptr);
  }
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG,
                                    BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma,
                                    PSERVICEGROUP* group) override {
    if ((capture != FALSE) != options_.capture) return STATUS_INVALID_PARAMETER;
    if (options_.failNewStreams > 0) {
      --options_.failNewStreams;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG block = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(format)->WaveFormatEx.nBlockAlign;
    const ULONG bufferBytes = options_.rate * options_.bufferMs / 1000 * block;
    PDMACHANNEL channel = nullptr;
    NTSTATUS status = port_->NewMasterDmaChannel(&channel, nullptr, nullptr, bufferBytes, TRUE, FALSE, 0, 0);
    if (NT_SUCCESS(status)) status = channel->AllocateBuffer(bufferBytes, nullptr);
    if (!NT_SUCCESS(status)) {
      if (channel != nullptr) channel->Release();
      return status;
    }
    auto* created = new (pool, 'tseT') CTestWaveStream(outer, options_, log_, port_, group_, channel, block);
    channel->Release();
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *stream = created;
    created->AddRef();
    *dma = channel;
    channel->AddRef();
    *group = group_;
    group_->AddRef();
    return STATUS_SUCCESS;
  }

 private:
  void BuildPins() {
    const ULONG streaming = options_.capture ? 1 : 0;
    PCPIN_DESCRIPTOR& stream = pins_[streaming];
    stream.MaxGlobalInstanceCount = stream.MaxFilterInstanceCount = 1;
    stream.KsPinDescriptor.DataRangesCount = 1;
    stream.KsPinDescriptor.DataRanges = ranges_;
    stream.KsPinDescriptor.DataFlow = options_.capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    stream.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    stream.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    PCPIN_DESCRIPTOR& bridge = pins_[1 - streaming];
    bridge.KsPinDescriptor.DataRangesCount = 1;
    bridge.KsPinDescriptor.DataRanges = analogRanges_;
    bridge.KsPinDescriptor.DataFlow = options_.capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    bridge.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    bridge.KsPinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
    filter_.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter_.PinCount = 2;
    filter_.Pins = pins_;
    filter_.NodeSize = sizeof(PCNODE_DESCRIPTOR);
  }

  WaveMiniportOptions options_;
  WaveMiniportLog& log_;
  PPORTWAVECYCLIC port_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
  KSDATARANGE_AUDIO range_{};
  KSDATARANGE analog_{};
  PKSDATARANGE ranges_[1];
  PKSDATARANGE analogRanges_[1];
  PCPIN_DESCRIPTOR pins_[2]{};
  PCFILTER_DESCRIPTOR filter_{};
};

inline STDMETHODIMP CTestWaveMiniport::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
  if (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWaveCyclic)) {
    *object = static_cast<IMiniportWaveCyclic*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(id, object);
}

// A 16-bit stereo PCM format as a client opens a pin with.
inline KSDATAFORMAT_WAVEFORMATEX Pcm16Stereo(ULONG rate) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  format.DataFormat.FormatSize = sizeof(format);
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
  return format;
}

// Registers a WaveCyclic subdevice with a test miniport the way an adapter's start routine does:
// new port, new miniport, Init, register, drop the local references.
inline NTSTATUS RegisterTestWave(PDEVICE_OBJECT device, const char16_t* name, const WaveMiniportOptions& options,
                                 WaveMiniportLog& log, PPORT* keptPort = nullptr) {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (!NT_SUCCESS(status)) return status;
  auto* miniport = new (NonPagedPoolNx, 'tseT') CTestWaveMiniport(nullptr, options, log);
  miniport->AddRef();
  status = port->Init(device, nullptr, static_cast<IMiniportWaveCyclic*>(miniport), nullptr, nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
  miniport->Release();
  if (keptPort != nullptr && NT_SUCCESS(status)) {
    *keptPort = port;
  } else {
    port->Release();
  }
  return status;
}

}  // namespace testminiports
