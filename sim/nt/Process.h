#pragma once
// Processes: the system process (kernel threads and kernel handles) and user-mode processes with
// their address space, handle table and bitness.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/Ke.h"
#include "sim/nt/NtTypes.h"
#include "sim/nt/Ps.h"

namespace sim::nt {

class Process {
 public:
  Process(sim::World& world, std::string name, uint32_t id, bool is32Bit, bool isSystem);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& Name() const { return name_; }
  uint32_t Id() const { return id_; }
  bool Is32Bit() const { return is32Bit_; }
  bool IsSystem() const { return isSystem_; }
  // Termination was asked for (no new threads, no new opens).
  bool Terminating() const { return terminating_; }
  // Termination has finished: threads gone, handles closed, object signalled.
  bool Terminated() const { return terminated_; }
  // The process object (a dispatcher object signalled when the process ends).
  PEPROCESS Object() const { return object_; }

  // --- address space: regions the process owns; user buffers must lie inside one ----------
  // Allocates zeroed, page-aligned memory owned by the process. A 32-bit process gets memory
  // below 4 GiB. A read-only region models a buffer the process may read but not write.
  // Returns null when no such memory can be had.
  void* Allocate(size_t bytes, bool writable = true);
  // Gives a region back. Its pages stay mapped while a driver still holds them locked, but the
  // process no longer owns them.
  bool Free(void* address);
  // True when [address, address+bytes) lies inside one live region of the process (and, with
  // forWrite, that region is writable).
  bool Owns(const void* address, size_t bytes, bool forWrite = false) const;
  size_t RegionCount() const;
  // What ProbeForRead/ProbeForWrite would find for a buffer the process hands to the kernel: true
  // when all of [address, address+bytes) is memory the process may read (and, with forWrite,
  // write). Inside a region of the process that region bounds it; a region it gave back is no
  // longer its memory. A caller in this machine may also pass host memory of its own (its stack,
  // a vector): with the address sanitizer the bytes must be addressable host memory, without it
  // such a buffer is taken on trust.
  bool MayAccess(const void* address, size_t bytes, bool forWrite) const;

  // Ends the process as Windows does: threads running in user mode end at once; a thread inside
  // a kernel call (UserIo) ends when it returns from it. Once no thread of the process is in the
  // kernel, its handles are closed (drivers get cleanup and close), its memory is released (a
  // region a driver holds locked is released at its last unlock) and the process object is
  // signalled. May be called from any thread, including one of the process's own.
  void Terminate();

  // Locks taken on the process's pages by MmProbeAndLockPages; memory stays valid while locked.
  void AddPageLock(const void* address);
  void RemovePageLock(const void* address);
  int PageLocks() const;

  // Bookkeeping of UserIo: a thread of this process enters and leaves a kernel call. Leaving
  // while the process terminates ends the thread (it throws ThreadKilled), unless the thread is
  // already unwinding.
  void EnterKernel(sim::SimThread* thread);
  void LeaveKernel(sim::SimThread* thread, bool unwinding);

 private:
  struct Region {
    size_t bytes;
    bool writable;
    bool freed;
    int locks;
  };
  using RegionMap = std::map<const char*, Region, std::greater<>>;  // keyed by base, highest first
  RegionMap::iterator RegionOf(const void* address);
  RegionMap::const_iterator RegionOf(const void* address) const;
  void ReleaseRegion(RegionMap::iterator it);
  void KillThreadsOutsideKernel();
  void FinishTermination();

  sim::World& world_;
  std::string name_;
  uint32_t id_;
  bool is32Bit_;
  bool isSystem_;
  bool terminating_ = false;
  bool terminated_ = false;
  PEPROCESS object_ = nullptr;
  RegionMap regions_;
  std::map<sim::SimThread*, int> kernelDepth_;
};

// Keeps every process of the world; the system process exists from the start.
class ProcessTable : public sim::WorldComponent {
 public:
  explicit ProcessTable(sim::World& world);
  ~ProcessTable() override;

  Process* System() { return system_; }
  Process* Create(std::string name, bool is32Bit);
  // The process of the calling sim thread (the system process for kernel threads and for the
  // thread that built the world).
  Process* Current();
  // Runs `body` as a new thread of `process`; null when the process is terminating.
  sim::SimThread* CreateThread(Process* process, std::string name, int priority, std::function<void()> body);

 private:
  sim::World& world_;
  std::vector<std::unique_ptr<Process>> processes_;
  Process* system_ = nullptr;
  uint32_t nextId_ = 0x100;
};

// Runs the calling thread in the context of another process for its lifetime, as a kernel
// component that attaches to a process's address space does: PsGetCurrentProcess, user-mode
// probes and new handles then refer to that process.
class ProcessAttach {
 public:
  explicit ProcessAttach(Process* process);
  ~ProcessAttach();
  ProcessAttach(const ProcessAttach&) = delete;
  ProcessAttach& operator=(const ProcessAttach&) = delete;

 private:
  sim::SimThread* thread_;
  void* saved_;
};

Process* ProcessOf(PEPROCESS process);
ProcessTable& Processes();  // of the current world

}  // namespace sim::nt
