// Memory descriptor lists. The simulated machine has one address space, so "mapping" a locked
// buffer into system space hands back the buffer's own address; what is real is the check that a
// user buffer belongs to the requesting process, and the lock that keeps its memory alive after
// the process has let go of it (or died) until the driver unlocks it.
#include <cstdlib>

#include "sim/nt/IoInternal.h"

namespace sim::nt {
namespace io_detail {
namespace {

// Largest buffer one MDL describes.
constexpr ULONG kMaxMdlLength = 0xFFFFFFFFu - PAGE_SIZE;

void FillPageFrames(PMDL mdl) {
  const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  const PFN_NUMBER first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
  PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
  for (ULONG i = 0; i < pages; ++i) frames[i] = first + i;
}

void ReportUsage(const std::string& message) {
  sim::CurrentWorld().GetVerifier().Report(sim::Violation::Usage, message);
}

}  // namespace

PMDL AllocateMdl(PVOID address, ULONG length) {
  auto* mdl = static_cast<PMDL>(std::calloc(1, MmSizeOfMdl(address, length)));
  MmInitializeMdl(mdl, address, length);
  Io().TrackMdl(mdl);
  return mdl;
}

}  // namespace io_detail

bool ProbeAndLock(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation) {
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    io_detail::ReportUsage("MmProbeAndLockPages of an MDL whose pages are already locked");
    return false;
  }
  PVOID address = MmGetMdlVirtualAddress(mdl);
  Process* process = Processes().Current();
  const bool forWrite = operation != IoReadAccess;
  const bool userBuffer = !process->IsSystem() && process->Owns(address, mdl->ByteCount, false);
  // A user-mode probe accepts only memory of the requesting process (writable for a write); a
  // kernel-mode caller is trusted with any address.
  if (mode == UserMode && (!userBuffer || !process->Owns(address, mdl->ByteCount, forWrite))) return false;
  if (userBuffer) {
    process->AddPageLock(address);
    mdl->Process = process->Object();
  }
  io_detail::FillPageFrames(mdl);
  mdl->MdlFlags |= MDL_PAGES_LOCKED | (forWrite ? MDL_WRITE_OPERATION : 0);
  return true;
}

}  // namespace sim::nt

using namespace sim::nt;
using namespace sim::nt::io_detail;

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
  return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
  RequireIrql(DISPATCH_LEVEL, "IoAllocateMdl");
  if (Length == 0 || Length > kMaxMdlLength) return nullptr;
  if (sim::CurrentWorld().GetVerifier().ShouldFailAllocation()) return nullptr;
  PMDL mdl = AllocateMdl(VirtualAddress, Length);
  if (Irp != nullptr) {
    if (SecondaryBuffer && Irp->MdlAddress != nullptr) {
      PMDL last = Irp->MdlAddress;
      while (last->Next != nullptr) last = last->Next;
      last->Next = mdl;
    } else {
      Irp->MdlAddress = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL Mdl) {
  if (!Io().ForgetMdl(Mdl)) {
    ReportUsage("IoFreeMdl of an MDL that is already freed or was never allocated");
    return;
  }
  if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
    ReportUsage("IoFreeMdl of an MDL whose pages are still locked (MmUnlockPages missing)");
    MmUnlockPages(Mdl);
  }
  std::free(Mdl);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  // Pageable (user) memory can only be probed where page faults may be taken.
  RequireIrql(AccessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL, "MmProbeAndLockPages");
  if (ProbeAndLock(MemoryDescriptorList, AccessMode, Operation)) return;
  sim::NotImplemented(
      "MmProbeAndLockPages raised an access violation (the buffer is not the caller's memory), and the simulator "
      "cannot raise exceptions: probe through the platform helper, which returns false instead");
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    ReportUsage("MmUnlockPages of an MDL whose pages are not locked");
    return;
  }
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
  if (Process* process = ProcessOf(mdl->Process)) process->RemovePageLock(MmGetMdlVirtualAddress(mdl));
  mdl->Process = nullptr;
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority) {
  PMDL mdl = MemoryDescriptorList;
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    ReportUsage("MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked");
    return nullptr;
  }
  if (AccessMode == UserMode) sim::NotImplemented("MmMapLockedPagesSpecifyCache into user space");
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) return mdl->MappedSystemVa;
  if (!BugCheckOnFailure && sim::CurrentWorld().GetVerifier().ShouldFailAllocation()) return nullptr;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->MappedSystemVa;
}

PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
  return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE, NormalPagePriority);
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) || BaseAddress != mdl->MappedSystemVa) {
    ReportUsage("MmUnmapLockedPages of an address the MDL is not mapped at");
    return;
  }
  mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = nullptr;
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  FillPageFrames(mdl);
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}
