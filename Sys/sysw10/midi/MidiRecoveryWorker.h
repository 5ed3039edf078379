#pragma once
// The MIDI transport's worker thread: when a channel has been in error for long enough, the
// heartbeat signals it, and it resets the failed pipe and restarts the channel at passive level
// (event 1: OUT, event 2: IN).
#include "Sys/sysw10/core/WorkerThread.h"

namespace orlanx {

class MidiOutChannel;
class MidiInChannel;

class MidiRecoveryWorker final : public WorkerThread {
 public:
  void Attach(MidiOutChannel* out, MidiInChannel* in) {
    out_ = out;
    in_ = in;
  }
  void OnEvent1() override;
  void OnEvent2() override;

 private:
  MidiOutChannel* out_ = nullptr;
  MidiInChannel* in_ = nullptr;
};

}  // namespace orlanx
