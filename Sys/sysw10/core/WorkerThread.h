#pragma once
// A kernel system thread that waits on three events (stop, event 1, event 2) and calls one
// handler per event. The MIDI transport and the audio engine's command thread are built on it.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class WorkerThread {
 public:
  static constexpr KPRIORITY kPriority = 16;  // the low real-time band

  WorkerThread();
  virtual ~WorkerThread() = default;

  // The standard body: raise the priority, then dispatch events until OnStopEvent says stop.
  virtual void Body();
  // Returns 0 to end the thread.
  virtual ULONG OnStopEvent() { return 0; }
  virtual void OnEvent1() {}
  virtual void OnEvent2() {}

  // Starts the thread with all three events cleared. Fails when the thread already runs or
  // cannot be created.
  bool Start();
  // Signals the stop event and, if the thread runs, waits for it to end.
  void Stop();
  void SignalEvent1() { KeSetEvent(&event1_, IO_NO_INCREMENT, FALSE); }
  void SignalEvent2() { KeSetEvent(&event2_, IO_NO_INCREMENT, FALSE); }
  bool IsRunning() const { return running_ != 0; }

 protected:
  LONG running_ = 0;
  PKTHREAD thread_ = nullptr;
  KEVENT stopEvent_;
  KEVENT event1_;
  KEVENT event2_;
  PVOID events_[3];

 private:
  _IRQL_requires_(PASSIVE_LEVEL)
  static void ThreadEntry(PVOID context);
};

}  // namespace orlanx
