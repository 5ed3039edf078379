#pragma once
// The framework's service group: a set of service sinks that one request services together.
// Requests are deferred to a DPC, so a miniport may notify from a completion routine or DPC with
// its own locks held, and the members (which call back into the miniport's streams) run after.
#include "sim/portcls/PortInterfaces.h"

namespace sim::portcls {

class CServiceGroup : public IServiceGroup, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CServiceGroup(PUNKNOWN outerUnknown);
  ~CServiceGroup() override;

  // IServiceSink: queues the group's DPC (a request while one is queued is merged into it).
  STDMETHODIMP_(void) RequestService() override;
  // IServiceGroup
  STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK serviceSink) override;
  STDMETHODIMP_(void) RemoveMember(PSERVICESINK serviceSink) override;
  STDMETHODIMP_(void) SupportDelayedService() override;
  STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override;
  STDMETHODIMP_(void) CancelDelayedService() override;

 private:
  static void ServiceDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
  void ServiceMembers();

  static constexpr ULONG kMaxMembers = 64;
  KSPIN_LOCK lock_;
  PSERVICESINK members_[kMaxMembers] = {};
  ULONG memberCount_ = 0;
  KDPC dpc_;
  KTIMER timer_;
};

}  // namespace sim::portcls
