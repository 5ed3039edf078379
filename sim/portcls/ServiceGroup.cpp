// Service groups and PcNewServiceGroup.
#include "sim/portcls/ServiceGroup.h"

namespace sim::portcls {

CServiceGroup::CServiceGroup(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
  KeInitializeSpinLock(&lock_);
  sim::nt::NameSpinLock(&lock_, "PortCls service group");
  KeInitializeDpc(&dpc_, &CServiceGroup::ServiceDpc, this);
  KeInitializeTimerEx(&timer_, NotificationTimer);
}

CServiceGroup::~CServiceGroup() {
  KeCancelTimer(&timer_);
  KeRemoveQueueDpc(&dpc_);
  for (ULONG i = 0; i < memberCount_; ++i) members_[i]->Release();
}

STDMETHODIMP CServiceGroup::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IServiceGroup) || IsEqualGUID(interfaceId, IID_IServiceSink)) {
    *object = static_cast<IServiceGroup*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

STDMETHODIMP_(void) CServiceGroup::RequestService() { KeInsertQueueDpc(&dpc_, nullptr, nullptr); }

STDMETHODIMP_(NTSTATUS) CServiceGroup::AddMember(PSERVICESINK serviceSink) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (memberCount_ < kMaxMembers) {
    serviceSink->AddRef();
    members_[memberCount_++] = serviceSink;
    status = STATUS_SUCCESS;
  }
  KeReleaseSpinLock(&lock_, irql);
  return status;
}

STDMETHODIMP_(void) CServiceGroup::RemoveMember(PSERVICESINK serviceSink) {
  PSERVICESINK removed = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  for (ULONG i = 0; i < memberCount_; ++i) {
    if (members_[i] != serviceSink) continue;
    removed = members_[i];
    for (ULONG j = i + 1; j < memberCount_; ++j) members_[j - 1] = members_[j];
    members_[--memberCount_] = nullptr;
    break;
  }
  KeReleaseSpinLock(&lock_, irql);
  if (removed != nullptr) removed->Release();
}

// The group's timer is ready from construction; there is nothing to prepare.
STDMETHODIMP_(void) CServiceGroup::SupportDelayedService() {}

STDMETHODIMP_(void) CServiceGroup::RequestDelayedService(ULONGLONG ullDelay) {
  LARGE_INTEGER due;
  due.QuadPart = static_cast<LONGLONG>(ullDelay);
  KeSetTimer(&timer_, due, &dpc_);
}

STDMETHODIMP_(void) CServiceGroup::CancelDelayedService() { KeCancelTimer(&timer_); }

void CServiceGroup::ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* group = static_cast<CServiceGroup*>(context);
  group->AddRef();
  group->ServiceMembers();
  group->Release();
}

// Members are called without the group's lock: they call into miniport streams, which take
// their own locks, and a member may leave the group from its own callback.
void CServiceGroup::ServiceMembers() {
  PSERVICESINK snapshot[kMaxMembers];
  ULONG count = 0;
  KeAcquireSpinLockAtDpcLevel(&lock_);
  for (ULONG i = 0; i < memberCount_; ++i) {
    snapshot[count] = members_[i];
    snapshot[count++]->AddRef();
  }
  KeReleaseSpinLockFromDpcLevel(&lock_);
  for (ULONG i = 0; i < count; ++i) {
    snapshot[i]->RequestService();
    snapshot[i]->Release();
  }
}

}  // namespace sim::portcls

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown) {
  *outServiceGroup = nullptr;
  auto* group = new (NonPagedPoolNx, 'gSoP') sim::portcls::CServiceGroup(outerUnknown);
  if (group == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *outServiceGroup = static_cast<IServiceGroup*>(group);
  group->AddRef();
  return STATUS_SUCCESS;
}
