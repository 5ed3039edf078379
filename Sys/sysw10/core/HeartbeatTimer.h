#pragma once
// The 800-microsecond heartbeat: a one-shot kernel timer whose DPC tells its owner how much
// interrupt time really passed and re-arms it while active.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

// What the heartbeat drives: the adapter context.
class HeartbeatOwner {
 public:
  virtual void OnHeartbeat(ULONG elapsed100ns) = 0;
  ULONGLONG lastHeartbeatTime = 0;  // interrupt time of the previous heartbeat

 protected:
  ~HeartbeatOwner() = default;
};

class HeartbeatTimer {
 public:
  static constexpr LONGLONG kDueTime100ns = -8000;  // 800 us, relative

  explicit HeartbeatTimer(HeartbeatOwner* owner) : owner_(owner) {}

  // Returns what KeSetTimer returned, or TRUE when already active.
  BOOLEAN Start();
  void Rearm();
  // Stops re-arming, cancels the timer and lets a DPC already queued finish before returning, so
  // the owner may go away afterwards. Passive level only.
  void Stop();
  bool IsActive() const { return active_ != 0; }

 private:
  _IRQL_requires_(DISPATCH_LEVEL)
  static void DpcRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);

  KTIMER timer_;
  KDPC dpc_;
  LONGLONG dueTime_ = kDueTime100ns;
  LONG active_ = 0;
  HeartbeatOwner* owner_;
};

}  // namespace orlanx
