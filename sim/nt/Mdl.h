#pragma once
// Memory descriptor lists: a buffer described page by page, locked in memory and mapped into the
// system's address space so that a driver can reach a process's memory from any context.
#include "sim/nt/IoTypes.h"
#include "sim/nt/NtTypes.h"
#include "sim/nt/Ps.h"

using PFN_NUMBER = ULONG_PTR;
using PPFN_NUMBER = PFN_NUMBER*;

// The page frame numbers of the described pages follow the header in the same allocation.
struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned start of the buffer
  ULONG ByteCount;
  ULONG ByteOffset;
};

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_IO_SPACE 0x0800
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_INTERNAL 0x8000

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
void IoFreeMdl(PMDL Mdl);
// Locks the pages in memory. On the real system a buffer the caller may not access raises an
// exception, which the simulator cannot do: a failure here is reported as not implemented and ends
// the calling thread. Code that must survive bad buffers uses sim::nt::ProbeAndLock (through the
// driver's platform helper), which returns false instead.
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);

inline PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<PCHAR>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(PMDL mdl) { return mdl->ByteOffset; }
inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return reinterpret_cast<PPFN_NUMBER>(mdl + 1); }
inline void MmInitializeMdl(PMDL mdl, PVOID baseVa, SIZE_T length) {
  mdl->Next = nullptr;
  mdl->Size = static_cast<CSHORT>(sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(baseVa, length));
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  mdl->StartVa = PAGE_ALIGN(baseVa);
  mdl->ByteCount = static_cast<ULONG>(length);
  mdl->ByteOffset = BYTE_OFFSET(baseVa);
}
inline PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

namespace sim::nt {
// MmProbeAndLockPages that reports failure by its result instead of by an exception: false when
// the buffer is not the requesting process's memory (user mode) or not writable for a write.
bool ProbeAndLock(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
}  // namespace sim::nt
