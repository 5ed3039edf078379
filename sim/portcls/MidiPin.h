#pragma once
// One open pin of a MIDI port. Render pins queue the client's bytes and hand them to the stream's
// Write in the port's service, keeping what the stream did not take for the next service; capture
// pins read the stream until it is empty whenever the miniport notifies, stamping each read with
// the interrupt time.
#include <deque>
#include <vector>

#include "sim/core/VirtualTime.h"
#include "sim/portcls/MidiInterfaces.h"

namespace sim::portcls {

struct MidiChunk {
  sim::VTime time;  // when the port read it from the stream
  std::vector<UCHAR> bytes;
};

class MidiPin : public IServiceSink, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit MidiPin(PUNKNOWN outerUnknown);
  ~MidiPin() override;

  NTSTATUS Open(PMINIPORTMIDI miniport, PPORTMIDI port, PSERVICEGROUP portGroup, ULONG pinId,
                bool capture, const KSDATAFORMAT* format);

  // --- what a client uses -------------------------------------------------------------------
  bool IsCapture() const { return capture_; }
  KSSTATE State() const { return state_; }
  NTSTATUS SetState(KSSTATE target);
  // Render: queues the bytes and asks for service.
  NTSTATUS Write(const UCHAR* bytes, ULONG count);
  size_t PendingBytes();
  uint64_t BytesTaken() const { return bytesTaken_; }
  // Capture: what arrived since the last call.
  std::vector<MidiChunk> TakeReceived();
  PKEVENT ServiceEvent() { return &serviceEvent_; }
  // Closes the pin's file when it has one (the framework then closes the stream at its close
  // request), else the stream at once.
  void Close();

  // --- what the framework uses --------------------------------------------------------------
  // The pin's file object, with the client's reference, which Close drops.
  void HoldFile(PFILE_OBJECT file) { file_ = file; }
  void CloseStream();

  // IServiceSink: the port's service, in a DPC.
  STDMETHODIMP_(void) RequestService() override;

  // How long the port waits before offering pending bytes again when the stream took none.
  static constexpr LONGLONG kRetryDelay100ns = 10'000;

 private:
  static void ServiceDpc(PKDPC, PVOID context, PVOID, PVOID);
  void ServiceRender();
  void ServiceCapture();

  PMINIPORTMIDISTREAM stream_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
  PPORTMIDI port_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  bool capture_ = false;
  bool closed_ = true;
  KSSTATE state_ = KSSTATE_STOP;
  KSPIN_LOCK lock_;
  bool servicing_ = false;     // a service runs (under lock_)
  bool serviceAgain_ = false;  // asked for while one ran: it goes round once more (under lock_)
  std::deque<UCHAR> pending_;
  std::vector<MidiChunk> received_;
  uint64_t bytesTaken_ = 0;
  KEVENT serviceEvent_;
  KDPC dpc_;
  KTIMER retryTimer_;
};

}  // namespace sim::portcls
