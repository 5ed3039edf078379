#include "sim/nt/Process.h"

#include <algorithm>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sim/nt/Object.h"

namespace sim::nt {
namespace {

constexpr uint32_t kSystemProcessId = 4;
constexpr uintptr_t kFourGiB = uintptr_t(1) << 32;
// Where to look for room below 4 GiB when the kernel's own 32-bit window is full.
constexpr uintptr_t kLowSearchStart = 0x10000000;
constexpr uintptr_t kLowSearchStep = 0x01000000;

size_t RoundToPages(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (std::max<size_t>(bytes, 1) + page - 1) / page * page;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORLANX_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORLANX_HOST_ASAN 1
#endif

// The host memory a simulated caller lends the kernel must be mapped (mincore fails on a page that
// is not) and, under the sanitizer, not poisoned: past the end of a heap block or a stack array is
// a red zone.
bool HostMemoryIsAddressable(const void* address, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(address) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + bytes;
  if (end < first) return false;
  unsigned char resident[64];
  for (uintptr_t at = first; at < end; at += page * sizeof(resident)) {
    const size_t span = std::min<uintptr_t>(end - at, page * sizeof(resident));
    if (mincore(reinterpret_cast<void*>(at), span, resident) != 0) return false;
  }
#ifdef ORLANX_HOST_ASAN
  return __asan_region_is_poisoned(const_cast<void*>(address), bytes) == nullptr;
#else
  return true;
#endif
}

bool EndsBelow4GiB(const void* base, size_t bytes) {
  return reinterpret_cast<uintptr_t>(base) + bytes <= kFourGiB;
}

// A 32-bit process can only address its low 4 GiB: its memory must come from there.
void* MapBelow4GiB(size_t bytes, int protection) {
#ifdef MAP_32BIT
  void* p = mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p != MAP_FAILED) {
    if (EndsBelow4GiB(p, bytes)) return p;
    munmap(p, bytes);
  }
#endif
  for (uintptr_t hint = kLowSearchStart; hint + bytes <= kFourGiB; hint += kLowSearchStep) {
    void* q = mmap(reinterpret_cast<void*>(hint), bytes, protection,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (q == MAP_FAILED) continue;
    if (q == reinterpret_cast<void*>(hint) && EndsBelow4GiB(q, bytes)) return q;
    munmap(q, bytes);
  }
  return nullptr;
}

}  // namespace

Process::Process(sim::World& world, std::string name, uint32_t id, bool is32Bit, bool isSystem)
    : world_(world), name_(std::move(name)), id_(id), is32Bit_(is32Bit), isSystem_(isSystem) {
  object_ = static_cast<PEPROCESS>(world_.Get<ObjectManager>().Create(*PsProcessType, sizeof(EPROCESS_IMPL)));
  InitializeDispatcherHeader(&object_->Header, kProcess, 0);
  object_->process = this;
  NameObject(object_, name_.c_str());
}

Process::~Process() {
  for (auto& [base, region] : regions_) munmap(const_cast<char*>(base), region.bytes);
  regions_.clear();
  // The object may outlive us in a driver's hands; it then no longer leads back here.
  if (ObjectManager* objects = world_.Find<ObjectManager>()) {
    if (ObjectManager::HeaderOf(object_) != nullptr) {
      object_->process = nullptr;
      objects->Dereference(object_);
    }
  }
}

void* Process::Allocate(size_t bytes, bool writable) {
  if (terminating_) return nullptr;
  const size_t size = RoundToPages(bytes);
  const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* base = nullptr;
  if (is32Bit_) {
    base = MapBelow4GiB(size, protection);
  } else {
    base = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) base = nullptr;
  }
  if (base == nullptr) return nullptr;
  regions_.emplace(static_cast<const char*>(base), Region{size, writable, false, 0});
  return base;
}

bool Process::Free(void* address) {
  auto it = regions_.find(static_cast<const char*>(address));
  if (it == regions_.end() || it->second.freed) return false;
  if (it->second.locks > 0) {
    it->second.freed = true;
    return true;
  }
  ReleaseRegion(it);
  return true;
}

Process::RegionMap::iterator Process::RegionOf(const void* address) {
  auto it = regions_.lower_bound(static_cast<const char*>(address));
  if (it == regions_.end()) return it;
  const char* p = static_cast<const char*>(address);
  return p < it->first + it->second.bytes ? it : regions_.end();
}

Process::RegionMap::const_iterator Process::RegionOf(const void* address) const {
  auto it = regions_.lower_bound(static_cast<const char*>(address));
  if (it == regions_.end()) return it;
  const char* p = static_cast<const char*>(address);
  return p < it->first + it->second.bytes ? it : regions_.end();
}

bool Process::Owns(const void* address, size_t bytes, bool forWrite) const {
  if (address == nullptr) return false;
  auto it = RegionOf(address);
  if (it == regions_.end() || it->second.freed) return false;
  if (forWrite && !it->second.writable) return false;
  const size_t offset = static_cast<size_t>(static_cast<const char*>(address) - it->first);
  return bytes <= it->second.bytes - offset;
}

bool Process::MayAccess(const void* address, size_t bytes, bool forWrite) const {
  if (bytes == 0) return true;
  if (address == nullptr) return false;
  if (RegionOf(address) != regions_.end()) return Owns(address, bytes, forWrite);
  return HostMemoryIsAddressable(address, bytes);
}

size_t Process::RegionCount() const {
  size_t count = 0;
  for (const auto& [base, region] : regions_) count += region.freed ? 0 : 1;
  return count;
}

void Process::AddPageLock(const void* address) {
  auto it = RegionOf(address);
  if (it != regions_.end()) ++it->second.locks;
}

void Process::RemovePageLock(const void* address) {
  auto it = RegionOf(address);
  if (it == regions_.end() || it->second.locks == 0) return;
  if (--it->second.locks == 0 && it->second.freed) ReleaseRegion(it);
}

int Process::PageLocks() const {
  int locks = 0;
  for (const auto& [base, region] : regions_) locks += region.locks;
  return locks;
}

void Process::ReleaseRegion(RegionMap::iterator it) {
  munmap(const_cast<char*>(it->first), it->second.bytes);
  regions_.erase(it);
}

void Process::EnterKernel(sim::SimThread* thread) { ++kernelDepth_[thread]; }

void Process::LeaveKernel(sim::SimThread* thread, bool unwinding) {
  auto it = kernelDepth_.find(thread);
  if (it == kernelDepth_.end()) return;
  if (--it->second > 0) return;
  kernelDepth_.erase(it);
  if (!terminating_ || unwinding) return;
  if (kernelDepth_.empty() && !terminated_) FinishTermination();
  world_.Kill(thread);  // back at the user-mode boundary: the thread ends here
}

void Process::Terminate() {
  if (terminating_ || isSystem_) return;
  terminating_ = true;
  KillThreadsOutsideKernel();
  sim::SimThread* self = world_.CurrentThread();
  const bool selfInKernel = kernelDepth_.count(self) != 0;
  if (kernelDepth_.empty()) FinishTermination();
  if (self->process == this && !selfInKernel) world_.Kill(self);
}

void Process::KillThreadsOutsideKernel() {
  sim::SimThread* self = world_.CurrentThread();
  for (const auto& thread : world_.Threads()) {
    sim::SimThread* t = thread.get();
    if (t == self || t->process != this || t->GetState() == sim::SimThread::State::Finished) continue;
    if (kernelDepth_.count(t) != 0) continue;
    world_.Kill(t);
  }
}

void Process::FinishTermination() {
  {
    ProcessAttach attach(this);
    world_.Get<ObjectManager>().CloseAllHandles(this);
  }
  for (auto it = regions_.begin(); it != regions_.end();) {
    auto next = std::next(it);
    if (it->second.locks == 0) {
      ReleaseRegion(it);
    } else {
      it->second.freed = true;
    }
    it = next;
  }
  terminated_ = true;
  SignalObject(&object_->Header, 1);
}

// --- process table ---------------------------------------------------------------------------

ProcessTable::ProcessTable(sim::World& world) : world_(world) {
  processes_.push_back(std::make_unique<Process>(world_, "System", kSystemProcessId, false, true));
  system_ = processes_.back().get();
}

ProcessTable::~ProcessTable() = default;

Process* ProcessTable::Create(std::string name, bool is32Bit) {
  processes_.push_back(std::make_unique<Process>(world_, std::move(name), nextId_, is32Bit, false));
  nextId_ += 4;
  return processes_.back().get();
}

Process* ProcessTable::Current() {
  sim::SimThread* thread = world_.CurrentThread();
  if (thread == nullptr || thread->process == nullptr) return system_;
  return static_cast<Process*>(thread->process);
}

sim::SimThread* ProcessTable::CreateThread(Process* process, std::string name, int priority,
                                           std::function<void()> body) {
  if (process->Terminating()) return nullptr;
  sim::SimThread* thread = world_.CreateThread(std::move(name), priority, std::move(body));
  thread->process = process->IsSystem() ? nullptr : process;
  return thread;
}

ProcessAttach::ProcessAttach(Process* process) : thread_(sim::CurrentWorld().CurrentThread()) {
  saved_ = thread_->process;
  thread_->process = process->IsSystem() ? nullptr : process;
}

ProcessAttach::~ProcessAttach() { thread_->process = saved_; }

Process* ProcessOf(PEPROCESS process) { return process == nullptr ? nullptr : process->process; }

ProcessTable& Processes() { return sim::CurrentWorld().Get<ProcessTable>(); }

}  // namespace sim::nt

PEPROCESS PsGetCurrentProcess() { return sim::nt::Processes().Current()->Object(); }

HANDLE PsGetCurrentProcessId() {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::nt::Processes().Current()->Id()));
}

HANDLE PsGetProcessId(PEPROCESS process) {
  sim::nt::Process* p = sim::nt::ProcessOf(process);
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(p == nullptr ? 0 : p->Id()));
}
