#pragma once
// The one way a client reaches the device's streams: a node per client channel, hung in the mixing
// bus's list of a device channel. The bus calls a node at dispatch level with its list lock held,
// so a node neither blocks nor takes that lock. The table of operations is the node's first field
// and keeps its thirteen slots in this order; the reserved ones are never called.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class ClientNode {
 public:
  // Slot 0: consumes `frames` captured samples; sample j is at column + j * strideBytes.
  virtual void CaptureFrames(const float* column, LONG frames, ULONG strideBytes) = 0;
  // Slot 1: writes this channel's next `frames` samples over `destination`; nonzero when it wrote.
  virtual ULONG RenderFrames(float* destination, LONG frames) = 0;
  // Slot 2: adds this channel's next `frames` samples to `destination`.
  virtual void MixFrames(float* destination, LONG frames) = 0;
  virtual ULONG Reserved3() { return 0; }
  virtual ULONG Reserved4() { return 0; }
  virtual ULONG Reserved5() { return 0; }
  // Slot 6: a new IN period starts; the bus's period frame is already set.
  virtual void PeriodStart() = 0;
  // Slot 7: the period ended: the client frames a playback node gave or a capture node got.
  virtual void PeriodEnd(LONG frames) = 0;
  virtual void Reserved8() {}
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}

  ClientNode* link = nullptr;  // next node of the same list; the bus's alone

 protected:
  ~ClientNode() = default;
};

// Lists 0-5 carry the device's OUT channels 1-6, lists 32-63 its IN channels 1-32; 6-31 are unused.
constexpr ULONG kBusLists = 64;
constexpr ULONG kFirstPlaybackList = 0;
constexpr ULONG kPlaybackLists = 6;
constexpr ULONG kFirstCaptureList = 32;
constexpr ULONG kCaptureLists = 32;

// One client stream's nodes, filled by the client before it attaches and never changed by the bus.
struct AttachmentRecord {
  LONG attached;
  ClientNode* nodes[kBusLists];
};

}  // namespace orlanx
