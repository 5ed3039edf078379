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

  // After the miniport's own Init succeeded: remembers the miniport and asks for its description.
  // On failure nothing is kept. The miniport holds its port, so the port takes its own hold on
  // the miniport only when it is registered (Hold): a port whose registration failed is freed
  // with its miniport when the adapter drops its references, instead of keeping both alive.
  NTSTATUS Bind(PDEVICE_OBJECT device, PMINIPORT miniport);
  void Hold();
  void Unbind();

  // The miniport's intersection over the pin's ranges, falling back to the framework's own for
  // ranges the miniport leaves to it.
  NTSTATUS Intersect(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format);
  // A streaming pin (not a bridge) whose ranges admit the format; tells whether data flows out
  // of the filter (a capture pin).
  NTSTATUS CheckOpen(ULONG pinId, const KSDATAFORMAT* format, bool* capture) const;

  // Pin instances, counted against the pin's MaxGlobalInstanceCount over every filter of the
  // subdevice: STATUS_DEVICE_BUSY when the pin has as many open as it allows. A pin opened
  // without a filter object (on a stand-in device) is its subdevice's only filter, so the filter
  // limit holds there too. The count outlives Unbind: pins stay open after unregistration.
  NTSTATUS ClaimInstance(ULONG pinId, bool withoutFilter);
  void ReleaseInstance(ULONG pinId);

 private:
  PMINIPORT miniport_ = nullptr;
  bool held_ = false;
  PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  std::vector<ULONG> openInstances_;  // by pin id
};

}  // namespace sim::portcls
