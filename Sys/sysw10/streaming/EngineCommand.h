#pragma once
// The commands of the engine's mailbox, run one at a time on its worker thread, and what the
// mixing bus needs of the engine that owns it.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

enum class EngineCommand : ULONG {
  Start = 0,    // argument: the first client's rate; result 1 when the streams run
  Stop = 1,     // result 1
  Barrier = 2,  // nothing; the caller knows earlier commands have completed
  SetRateByWaveFormat = 5,
  SetRateByRequest = 6,
  SetRateByAsio = 7,
  SetRateByWaveOpen = 8,
};

class BusHost {
 public:
  // Posts a command and waits for its result; 0 when the worker does not run.
  virtual ULONG PostCommand(EngineCommand command, ULONG argument) = 0;
  // The counted 1 ms system timer request, shared with the MIDI ports. Passive level.
  virtual void TakeTimerResolution() = 0;
  virtual void ReleaseTimerResolution() = 0;
  // The shared table's count of open clients (+1 on an attach, -1 on a detach). Any IRQL.
  virtual void CountClient(bool opened) = 0;
  // After a detach: settings that waited for the streams to stop are applied. Passive level.
  virtual void RecheckSettings() = 0;
  // The last client left and the pending rate became the current one.
  virtual void OnRateApplied() = 0;

 protected:
  ~BusHost() = default;
};

}  // namespace orlanx
