// Pool and contiguous memory with tracking by tag: the verifier sees double frees, frees of
// unknown memory, wrong tags, paged allocations at DISPATCH_LEVEL and leaks at driver unload.
// Low-resources simulation makes any allocation fail on demand.
#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "sim/nt/KernelState.h"
#include "sim/nt/Pool.h"

using sim::Violation;

namespace {

constexpr UCHAR kFreshPattern = 0xCD;  // uninitialised pool reads show up as 0xCDCD...
// The bytes between a block's size and its 16-byte (or page) rounding, like the verifier's special
// pool: checked at the free, and out of bounds for the address sanitizer meanwhile.
constexpr UCHAR kSlackPattern = 0xB5;

struct Block {
  sim::nt::PoolBlockInfo info;
  uint64_t serial;
};

// As on Windows: contiguous memory and pool blocks of a page or more start on a page, smaller
// pool blocks on 16 bytes. A driver whose context needs a wider alignment than 16 bytes gets it
// only from a block of at least a page.
SIZE_T BlockAlignment(SIZE_T bytes, bool contiguous) {
  return contiguous || bytes >= PAGE_SIZE ? PAGE_SIZE : 16;
}

// The bytes actually allocated for a block: its size rounded up to its alignment.
SIZE_T RoundedSize(SIZE_T bytes, bool contiguous) {
  const SIZE_T alignment = BlockAlignment(bytes, contiguous);
  return ((bytes == 0 ? 1 : bytes) + alignment - 1) / alignment * alignment;
}

class Pool : public sim::WorldComponent {
 public:
  explicit Pool(sim::World& world) : world(world) {}
  ~Pool() override {
    for (auto& entry : blocks) {
      UnpoisonSlack(entry.first, entry.second);
      std::free(entry.first);
    }
  }

  PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero, bool contiguous) {
    auto& verifier = world.GetVerifier();
    const bool paged = (type & 1) != 0 && !contiguous;
    if (paged && world.CurrentThread()->irql > APC_LEVEL) {
      verifier.Report(Violation::Irql, "paged pool allocation at IRQL " + std::to_string(world.CurrentThread()->irql));
    }
    if (!contiguous && world.CurrentThread()->irql > DISPATCH_LEVEL) {
      verifier.Report(Violation::Irql, "pool allocation above DISPATCH_LEVEL");
    }
    if (verifier.ShouldFailAllocation()) return nullptr;
    const SIZE_T rounded = RoundedSize(bytes, contiguous);
    void* memory = std::aligned_alloc(BlockAlignment(bytes, contiguous), rounded);
    if (memory == nullptr) return nullptr;
    std::memset(memory, zero ? 0 : kFreshPattern, bytes);
    std::memset(static_cast<UCHAR*>(memory) + bytes, kSlackPattern, rounded - bytes);
    ASAN_POISON_MEMORY_REGION(static_cast<UCHAR*>(memory) + bytes, rounded - bytes);
    freed.erase(memory);
    const sim::SimThread* thread = world.CurrentThread();
    blocks[memory] = Block{{tag, bytes, type, contiguous, thread ? thread->Name() : "?"}, nextSerial++};
    return memory;
  }

  // A timer still set or a DPC still queued inside freed memory would fire into whatever takes the
  // memory next (bug check 0xC7 on Windows). Reported, and taken off the world's events so that
  // the run can go on.
  void ReportArmedObjectsIn(void* memory, SIZE_T bytes, ULONG tag) {
    auto& kernel = sim::nt::Kernel();
    const auto* const end = static_cast<const UCHAR*>(memory) + bytes;
    // The objects are kept by address, so those inside the block are one stretch of each map.
    const auto disarm = [&](auto& armed, const char* what) {
      using Object = typename std::decay_t<decltype(armed)>::key_type;
      for (auto it = armed.lower_bound(static_cast<Object>(memory));
           it != armed.end() && reinterpret_cast<const UCHAR*>(it->first) < end;) {
        world.GetVerifier().Report(Violation::PoolMisuse,
                                   "free of a block tagged " + TagText(tag) + " that holds " + what);
        world.Cancel(it->second);
        it = armed.erase(it);
      }
    };
    disarm(kernel.setTimers, "a timer still set");
    disarm(kernel.queuedDpcs, "a DPC still queued");
  }

  // Makes the slack after the block's bytes accessible again; returns how long it is.
  static SIZE_T UnpoisonSlack(void* memory, const Block& block) {
    const SIZE_T length = RoundedSize(block.info.bytes, block.info.contiguous) - block.info.bytes;
    ASAN_UNPOISON_MEMORY_REGION(static_cast<UCHAR*>(memory) + block.info.bytes, length);
    return length;
  }

  // Whether the slack after the block's bytes still holds its pattern; leaves it accessible.
  static bool SlackIntact(void* memory, const Block& block) {
    const UCHAR* const slack = static_cast<UCHAR*>(memory) + block.info.bytes;
    const SIZE_T length = UnpoisonSlack(memory, block);
    for (SIZE_T i = 0; i < length; ++i) {
      if (slack[i] != kSlackPattern) return false;
    }
    return true;
  }

  void Free(PVOID memory, ULONG tag, bool checkTag, bool contiguous) {
    auto& verifier = world.GetVerifier();
    if (memory == nullptr) {
      verifier.Report(Violation::PoolMisuse, "free of a null pointer");
      return;
    }
    auto it = blocks.find(memory);
    if (it == blocks.end()) {
      verifier.Report(Violation::PoolMisuse, freed.count(memory) != 0 ? "double free of " + Describe(memory)
                                                                       : "free of memory that is no pool block");
      return;
    }
    Block& block = it->second;
    if (block.info.contiguous != contiguous) {
      verifier.Report(Violation::PoolMisuse, contiguous ? "MmFreeContiguousMemory of a pool block"
                                                        : "pool free of contiguous memory");
      return;
    }
    if (checkTag && block.info.tag != tag) {
      verifier.Report(Violation::PoolMisuse, "free with tag " + TagText(tag) + " of a block tagged " +
                                                 TagText(block.info.tag));
    }
    if (block.info.type & 1 && world.CurrentThread()->irql > APC_LEVEL) {
      verifier.Report(Violation::Irql, "paged pool freed at DISPATCH_LEVEL");
    }
    ReportArmedObjectsIn(memory, block.info.bytes, block.info.tag);
    if (!SlackIntact(memory, block)) {
      verifier.Report(Violation::PoolMisuse, "write past the end of a block tagged " + TagText(block.info.tag) +
                                                 " of " + std::to_string(block.info.bytes) + " bytes");
    }
    freedTags[memory] = block.info.tag;
    blocks.erase(it);
    freed.insert(memory);
    std::free(memory);
  }

  static std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
      text += (c >= 32 && c < 127) ? c : '.';
    }
    return "'" + text + "'";
  }

  std::string Describe(PVOID memory) {
    auto it = freedTags.find(memory);
    return it == freedTags.end() ? "a pool block" : "a block tagged " + TagText(it->second);
  }

  sim::World& world;
  std::map<void*, Block> blocks;
  std::set<void*> freed;
  std::map<void*, ULONG> freedTags;
  uint64_t nextSerial = 0;
};

Pool& ThePool() { return sim::CurrentWorld().Get<Pool>(); }

POOL_TYPE TypeOfFlags(POOL_FLAGS flags) {
  return (flags & POOL_FLAG_PAGED) != 0 ? PagedPool
                                        : ((flags & POOL_FLAG_NON_PAGED_EXECUTE) != 0 ? NonPagedPool : NonPagedPoolNx);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  return ThePool().Allocate(type, bytes, tag, false, false);
}

PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  return ThePool().Allocate(type, bytes, tag, true, false);
}

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag) {
  return ThePool().Allocate(TypeOfFlags(flags), bytes, tag, (flags & POOL_FLAG_UNINITIALIZED) == 0, false);
}

void ExFreePoolWithTag(PVOID memory, ULONG tag) { ThePool().Free(memory, tag, tag != 0, false); }

void ExFreePool(PVOID memory) { ThePool().Free(memory, 0, false, false); }

PVOID MmAllocateContiguousMemory(SIZE_T bytes, PHYSICAL_ADDRESS highest) {
  PHYSICAL_ADDRESS zero;
  zero.QuadPart = 0;
  return MmAllocateContiguousMemorySpecifyCache(bytes, zero, highest, zero, MmCached);
}

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T bytes, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS,
                                             MEMORY_CACHING_TYPE) {
  auto& pool = ThePool();
  if (pool.world.CurrentThread()->irql > DISPATCH_LEVEL) {
    pool.world.GetVerifier().Report(Violation::Irql, "contiguous allocation above DISPATCH_LEVEL");
  }
  return pool.Allocate(NonPagedPoolNx, bytes, 0x746E6F43 /* 'Cont' */, false, true);
}

void MmFreeContiguousMemory(PVOID memory) { ThePool().Free(memory, 0, false, true); }

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID address) {
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(address));
  return physical;
}

std::vector<sim::nt::PoolBlockInfo> sim::nt::LivePoolBlocks() {
  std::map<uint64_t, PoolBlockInfo> ordered;
  for (const auto& entry : ThePool().blocks) ordered.emplace(entry.second.serial, entry.second.info);
  std::vector<PoolBlockInfo> result;
  for (auto& entry : ordered) result.push_back(entry.second);
  return result;
}

size_t sim::nt::ReportPoolLeaks(const char* when) {
  const auto live = LivePoolBlocks();
  auto& verifier = sim::CurrentWorld().GetVerifier();
  for (const auto& block : live) {
    verifier.Report(Violation::PoolLeak, std::string(when) + ": " + std::to_string(block.bytes) + " bytes tagged " +
                                             Pool::TagText(block.tag) + (block.contiguous ? " (contiguous)" : "") +
                                             " allocated by '" + block.owner + "' still allocated");
  }
  return live.size();
}

void sim::nt::CheckPagedAccess(const void* address) {
  auto& pool = ThePool();
  if (pool.world.CurrentThread()->irql <= APC_LEVEL) return;
  for (const auto& entry : pool.blocks) {
    const auto* base = static_cast<const char*>(entry.first);
    if ((entry.second.info.type & 1) && address >= base && address < base + entry.second.info.bytes) {
      pool.world.GetVerifier().Report(Violation::Irql, "paged pool touched at DISPATCH_LEVEL");
      return;
    }
  }
}
