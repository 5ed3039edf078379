#pragma once
// The two kinds of client the sample clock tells about a new rate: the wave ports and the ASIO
// service. The clock holds them through these small interfaces so it needs nothing else of them.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class RateFollower {
 public:
  // Records `rateHz` as the wave ports' wanted rate and re-registers them at it when no wave
  // stream is open (and, with `respectFsSyncOff`, the "FsSyncOff" setting allows it).
  virtual void FollowRate(ULONG rateHz, bool respectFsSyncOff) = 0;
  // Open wave streams, read under the ports' own lock.
  virtual LONG OpenStreamCount() = 0;

 protected:
  ~RateFollower() = default;
};

class RateListener {
 public:
  // Raises the client's reset request when its own rate differs from `rateHz`.
  virtual void NotifyRate(ULONG rateHz) = 0;
  // The client has its attachment record on the mixing bus.
  virtual bool IsAttached() = 0;

 protected:
  ~RateListener() = default;
};

}  // namespace orlanx
