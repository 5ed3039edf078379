#pragma once
// What every port kind keeps of its miniport and does the same way: binding it in IPort::Init,
// the filter descriptor, format intersection and the checks before a pin opens.
#include <vector>

#include "sim/portcls/PortInterfaces.h"

namespace sim::portcls {

class PortBinding {
 public:
  ~PortBinding();

  bool Bound() const { return miniport_ != nullptr; }
  PMINIPORT Miniport() const { return miniport_; }
  const PCFILTER_DESCRIPTOR* Descriptor() const { return descriptor_; }
  PDEVICE_OBJECT Device() const { return device_; }

  // After the miniport's own Init succeeded: keeps the miniport and asks for its description.
  // On failure nothing is kept.
  NTSTATUS Bind(PDEVICE_OBJECT device, PMINIPORT miniport);
  void Unbind();

  // The miniport's intersection over the pin's ranges, falling back to the framework's own for
  // ranges the miniport leaves to it.
  NTSTATUS Intersect(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format);
  // A streaming pin (not a bridge) whose ranges admit the format; tells whether data flows out
  // of the filter (a capture pin).
  NTSTATUS CheckOpen(ULONG pinId, const KSDATAFORMAT* format, bool* capture) const;

 private:
  PMINIPORT miniport_ = nullptr;
  PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace sim::portcls
