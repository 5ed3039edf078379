#pragma once
// One open pin of a WaveCyclic port: the miniport's stream, its DMA channel and service group,
// the KS state walked one step at a time, and the service the port gives the pin whenever the
// miniport notifies: it reads the stream's position and wakes the client, which then moves data
// through the DMA channel's buffer.
#include <functional>
#include <vector>

#include "sim/portcls/WaveCyclicInterfaces.h"

namespace sim::portcls {

class WavePin : public IServiceSink, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit WavePin(PUNKNOWN outerUnknown);
  ~WavePin() override;

  // Called by the port: NewStream with the format, then the notification interval.
  NTSTATUS Open(PMINIPORTWAVECYCLIC miniport, PPORTWAVECYCLIC port, ULONG pinId, bool capture,
                const KSDATAFORMAT* format, ULONG notificationIntervalMs = kDefaultNotificationMs);

  // --- what a client uses -------------------------------------------------------------------
  bool IsCapture() const { return capture_; }
  ULONG PinId() const { return pinId_; }
  const KSDATAFORMAT& Format() const { return *reinterpret_cast<const KSDATAFORMAT*>(format_.data()); }
  const WAVEFORMATEX& Wave() const;
  // The interval the stream chose and the framing size it reported.
  ULONG NotificationMs() const { return notificationMs_; }
  ULONG FramingBytes() const { return framingBytes_; }
  KSSTATE State() const { return state_; }
  // Walks STOP, ACQUIRE, PAUSE, RUN in order, one step at a time, up or down to `target`.
  NTSTATUS SetState(KSSTATE target);
  // A new data format for the open pin: the framework refuses a format outside the pin's ranges
  // itself (STATUS_NO_MATCH), else the stream decides; the pin keeps the format the stream took.
  NTSTATUS SetFormat(const KSDATAFORMAT* format);
  ULONG BufferBytes();
  NTSTATUS GetPosition(ULONG* positionBytes);
  // Copies into (render) or out of (capture) the cyclic buffer through the DMA channel,
  // wrapping at its end. offsetBytes is taken modulo the buffer size.
  void WriteBuffer(ULONG offsetBytes, const UCHAR* data, ULONG bytes);
  void ReadBuffer(ULONG offsetBytes, UCHAR* data, ULONG bytes);
  // Signalled at each service (synchronisation event: one waiter, auto-reset).
  PKEVENT ServiceEvent() { return &serviceEvent_; }
  uint64_t ServiceCount() const { return services_; }
  // The position the port read at the last service.
  ULONG ServicedPosition() const { return servicedPosition_; }
  // Closes the pin's file when it has one (the framework then closes the stream at its close
  // request), else the stream at once. The pin stays referenced by its owner until released.
  void Close();

  // --- what the framework uses --------------------------------------------------------------
  // What the port keeps of an open pin: the check a new format must pass before the stream sees
  // it, and what to do once the stream has closed (called once).
  struct PortHooks {
    std::function<NTSTATUS(const KSDATAFORMAT&)> checkFormat;
    std::function<void()> closed;
  };
  void SetPortHooks(PortHooks hooks) { hooks_ = std::move(hooks); }
  // The pin's file object, with the client's reference, which Close drops.
  void HoldFile(PFILE_OBJECT file) { file_ = file; }
  // Back to STOP, out of the service group, stream released.
  void CloseStream();

  // IServiceSink: runs in the service group's DPC.
  STDMETHODIMP_(void) RequestService() override;

  static constexpr ULONG kDefaultNotificationMs = 10;

 private:
  NTSTATUS StepTo(KSSTATE next);
  template <class Copy>
  void CopyWrapped(ULONG offsetBytes, ULONG bytes, Copy copy);

  PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
  PDMACHANNEL dma_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
  PPORTWAVECYCLIC port_ = nullptr;
  std::vector<UCHAR> format_;
  std::vector<std::vector<UCHAR>> earlierFormats_;
  ULONG pinId_ = 0;
  bool capture_ = false;
  bool closed_ = true;
  KSSTATE state_ = KSSTATE_STOP;
  ULONG notificationMs_ = 0;
  ULONG framingBytes_ = 0;
  KEVENT serviceEvent_;
  uint64_t services_ = 0;
  ULONG servicedPosition_ = 0;
  PFILE_OBJECT file_ = nullptr;
  PortHooks hooks_;
};

}  // namespace sim::portcls
