#pragma once
// A small MIDI miniport written as a driver would write it: one render and one capture streaming
// pin. The render stream takes at most a few bytes per Write (a small hardware FIFO that a
// 1 ms timer drains, notifying the port when room frees) and loops what it took back into the
// capture stream, which notifies the port with the data it can read.
#include <vector>

#include "sim/portcls/KsGuids.h"
#include "sim/portcls/MidiInterfaces.h"

namespace testminiports {

struct MidiMiniportLog {
  std::vector<UCHAR> taken;          // render: bytes Write took, in order
  std::vector<ULONG> offeredPerWrite;
  std::vector<ULONG> takenPerWrite;
  std::vector<UCHAR> loopback;       // capture: bytes waiting to be read
  ULONG fifoBytes = 4;               // room the render FIFO has after each drain
  ULONG streamsDestroyed = 0;
};

class CTestMidiMiniport;

class CTestMidiStream : public IMiniportMidiStream, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CTestMidiStream(PUNKNOWN outer, bool capture, MidiMiniportLog& log, PPORTMIDI port, PSERVICEGROUP group)
      : CUnknown(outer), capture_(capture), log_(log), port_(port), group_(group) {
    port_->AddRef();
    group_->AddRef();
    room_ = log_.fifoBytes;
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, &CTestMidiStream::DrainDpc, this);
    if (!capture_) {
      // The FIFO drains every millisecond, on the fine clock tick it asks for.
      ExSetTimerResolution(10000, TRUE);
      LARGE_INTEGER due;
      due.QuadPart = -10000;
      KeSetTimerEx(&timer_, due, 1, &dpc_);
    }
  }
  ~CTestMidiStream() override {
    KeCancelTimer(&timer_);
    if (!capture_) ExSetTimerResolution(0, FALSE);
    KeRemoveQueueDpc(&dpc_);
    group_->Release();
    port_->Release();
    ++log_.streamsDestroyed;
  }
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) Read(PVOID buffer, ULONG length, PULONG bytesRead) override {
    *bytesRead = 0;
    if (!capture_) return STATUS_UNSUCCESSFUL;
    const ULONG count = static_cast<ULONG>(std::min<size_t>(length, log_.loopback.size()));
    std::copy_n(log_.loopback.begin(), count, static_cast<UCHAR*>(buffer));
    log_.loopback.erase(log_.loopback.begin(), log_.loopback.begin() + count);
    *bytesRead = count;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) Write(PVOID buffer, ULONG length, PULONG bytesWritten) override {
    *bytesWritten = 0;
    if (capture_) return STATUS_UNSUCCESSFUL;
    const ULONG count = std::min(length, room_);
    const auto* bytes = static_cast<const UCHAR*>(buffer);
    log_.offeredPerWrite.push_back(length);
    log_.takenPerWrite.push_back(count);
    log_.taken.insert(log_.taken.end(), bytes, bytes + count);
    room_ -= count;
    *bytesWritten = count;
    if (count > 0) {
      log_.loopback.insert(log_.loopback.end(), bytes, bytes + count);
      port_->Notify(group_);  // input arrived: the capture side reads it in the port's service
    }
    return STATUS_SUCCESS;
  }

 private:
  static void DrainDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* stream = static_cast<CTestMidiStream*>(context);
    if (stream->room_ == stream->log_.fifoBytes) return;
    stream->room_ = stream->log_.fifoBytes;
    stream->port_->Notify(nullptr);  // room again: the port offers what it still holds
  }

  bool capture_;
  MidiMiniportLog& log_;
  PPORTMIDI port_;
  PSERVICEGROUP group_;
  ULONG room_;
  KTIMER timer_;
  KDPC dpc_;
};

inline STDMETHODIMP CTestMidiStream::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
  if (IsEqualGUID(id, IID_IMiniportMidiStream)) {
    *object = static_cast<IMiniportMidiStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(id, object);
}

class CTestMidiMiniport : public IMiniportMidi, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CTestMidiMiniport(PUNKNOWN outer, MidiMiniportLog& log) : CUnknown(outer), log_(log) {
    range_.DataRange.FormatSize = sizeof(range_);
    range_.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    range_.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    range_.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    range_.Technology = KSMUSIC_TECHNOLOGY_PORT;
    range_.ChannelMask = 0xFFFF;
    ranges_[0] = &range_.DataRange;
    for (ULONG i = 0; i < 2; ++i) {
      auto& pin = pins_[i].KsPinDescriptor;
      pins_[i].MaxGlobalInstanceCount = pins_[i].MaxFilterInstanceCount = ULONG_MAX_INSTANCES;
      pin.DataRangesCount = 1;
      pin.DataRanges = ranges_;
      pin.DataFlow = i == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
      pin.Communication = KSPIN_COMMUNICATION_SINK;
      pin.Category = &KSCATEGORY_AUDIO;
    }
    filter_.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter_.PinCount = 2;
    filter_.Pins = pins_;
  }
  ~CTestMidiMiniport() override {
    if (group_ != nullptr) group_->Release();
    if (port_ != nullptr) port_->Release();
  }
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* out) override {
    *out = &filter_;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTMIDI port, PSERVICEGROUP* group) override {
    port->AddRef();
    port_ = port;
    const NTSTATUS status = PcNewServiceGroup(&group_, nullptr);
    if (!NT_SUCCESS(status)) return status;
    *group = group_;
    group_->AddRef();
    port_->RegisterServiceGroup(group_);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) Service() override {}
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG,
                                    BOOLEAN capture, PKSDATAFORMAT, PSERVICEGROUP* group) override {
    auto* created = new (pool, 'tseT') CTestMidiStream(outer, capture != FALSE, log_, port_, group_);
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *stream = created;
    created->AddRef();
    *group = nullptr;
    if (capture) {
      *group = group_;
      group_->AddRef();
    }
    return STATUS_SUCCESS;
  }

 private:
  MidiMiniportLog& log_;
  PPORTMIDI port_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
  KSDATARANGE_MUSIC range_{};
  PKSDATARANGE ranges_[1];
  PCPIN_DESCRIPTOR pins_[2]{};
  PCFILTER_DESCRIPTOR filter_{};
};

inline STDMETHODIMP CTestMidiMiniport::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
  if (IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportMidi)) {
    *object = static_cast<IMiniportMidi*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(id, object);
}

inline NTSTATUS RegisterTestMidi(PDEVICE_OBJECT device, const char16_t* name, MidiMiniportLog& log) {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, CLSID_PortMidi);
  if (!NT_SUCCESS(status)) return status;
  auto* miniport = new (NonPagedPoolNx, 'tseT') CTestMidiMiniport(nullptr, log);
  miniport->AddRef();
  status = port->Init(device, nullptr, static_cast<IMiniportMidi*>(miniport), nullptr, nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
  miniport->Release();
  port->Release();
  return status;
}

}  // namespace testminiports
