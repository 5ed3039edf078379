#include "sim/portcls/PortBinding.h"

#include "sim/portcls/DataIntersection.h"
#include "sim/portcls/FilterDescription.h"

namespace sim::portcls {

PortBinding::~PortBinding() { Unbind(); }

NTSTATUS PortBinding::Bind(PDEVICE_OBJECT device, PMINIPORT miniport) {
  PPCFILTER_DESCRIPTOR descriptor = nullptr;
  const NTSTATUS status = miniport->GetDescription(&descriptor);
  if (!NT_SUCCESS(status)) return status;
  if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  miniport_ = miniport;
  descriptor_ = descriptor;
  device_ = device;
  return STATUS_SUCCESS;
}

void PortBinding::Hold() {
  if (miniport_ == nullptr || held_) return;
  miniport_->AddRef();
  held_ = true;
}

void PortBinding::Unbind() {
  if (miniport_ == nullptr) return;
  PMINIPORT miniport = miniport_;
  const bool held = held_;
  miniport_ = nullptr;
  descriptor_ = nullptr;
  held_ = false;
  if (held) miniport->Release();
}

NTSTATUS PortBinding::Intersect(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format) {
  if (descriptor_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (pinId >= descriptor_->PinCount || clientRange == nullptr) return STATUS_INVALID_PARAMETER;
  const auto& ks = PinAt(*descriptor_, pinId).KsPinDescriptor;
  for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
    PKSDATARANGE pinRange = ks.DataRanges[i];
    if (!GuidsMatch(*pinRange, *clientRange)) continue;
    // Ask for the size first, as the framework does, then for the format.
    ULONG needed = 0;
    auto* range = const_cast<PKSDATARANGE>(clientRange);
    NTSTATUS status = miniport_->DataRangeIntersection(pinId, range, pinRange, 0, nullptr, &needed);
    if (status == STATUS_BUFFER_OVERFLOW && needed != 0) {
      format.assign(needed, 0);
      status = miniport_->DataRangeIntersection(pinId, range, pinRange, needed, format.data(), &needed);
      if (NT_SUCCESS(status)) {
        format.resize(needed);
        return status;
      }
    }
    if (status == STATUS_NOT_IMPLEMENTED) status = DefaultIntersection(*pinRange, *clientRange, format);
    if (NT_SUCCESS(status)) return status;
  }
  return STATUS_NO_MATCH;
}

NTSTATUS PortBinding::CheckOpen(ULONG pinId, const KSDATAFORMAT* format, bool* capture) const {
  if (descriptor_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (pinId >= descriptor_->PinCount || format == nullptr) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR& pin = PinAt(*descriptor_, pinId);
  if (!IsStreamingPin(pin.KsPinDescriptor)) return STATUS_INVALID_DEVICE_REQUEST;
  if (!FormatFitsPin(pin, *format)) return STATUS_NO_MATCH;
  *capture = pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
  return STATUS_SUCCESS;
}

}  // namespace sim::portcls

namespace sim::portcls {

NTSTATUS PortBinding::ClaimInstance(ULONG pinId, bool withoutFilter) {
  if (descriptor_ == nullptr) return STATUS_DEVICE_REMOVED;
  if (pinId >= descriptor_->PinCount) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR& pin = PinAt(*descriptor_, pinId);
  if (openInstances_.size() <= pinId) openInstances_.resize(pinId + 1, 0);
  ULONG limit = pin.MaxGlobalInstanceCount;
  if (withoutFilter && pin.MaxFilterInstanceCount < limit) limit = pin.MaxFilterInstanceCount;
  if (openInstances_[pinId] >= limit) return STATUS_DEVICE_BUSY;
  ++openInstances_[pinId];
  return STATUS_SUCCESS;
}

void PortBinding::ReleaseInstance(ULONG pinId) {
  if (pinId < openInstances_.size() && openInstances_[pinId] > 0) --openInstances_[pinId];
}

}  // namespace sim::portcls
