#pragma once
// Processes: the system process (kernel threads and kernel handles) and user-mode processes with
// their address space, handle table and bitness.
#include <map>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/NtTypes.h"

struct EPROCESS_IMPL;
using PEPROCESS = EPROCESS_IMPL*;

namespace sim::nt {

class Process {
 public:
  Process(sim::World& world, std::string name, bool is32Bit, bool isSystem);
  ~Process();

  const std::string& Name() const { return name_; }
  uint32_t Id() const { return id_; }
  bool Is32Bit() const { return is32Bit_; }
  bool IsSystem() const { return isSystem_; }
  bool Terminated() const { return terminated_; }
  // The process object (a dispatcher object signalled when the process ends).
  PEPROCESS Object() const { return object_; }

  // --- address space: regions the process owns; user buffers must lie inside one ----------
  // Allocates zeroed, page-aligned memory owned by the process. A 32-bit process gets memory
  // below 4 GiB. Returns null when no such memory can be had.
  void* Allocate(size_t bytes);
  bool Free(void* address);
  // True when [address, address+bytes) lies inside one region of the process.
  bool Owns(const void* address, size_t bytes) const;
  size_t RegionCount() const { return regions_.size(); }

  // Ends the process: its threads are killed, its handles closed, its memory released once no
  // lock of a driver remains on it.
  void Terminate();

  // Locks taken on the process's pages by MmProbeAndLockPages; memory stays valid while locked.
  void AddPageLock(const void* address);
  void RemovePageLock(const void* address);

 private:
  struct Region {
    size_t bytes;
    bool freed;
    int locks;
  };
  void ReleaseRegion(void* base, Region& region);

  sim::World& world_;
  std::string name_;
  uint32_t id_;
  bool is32Bit_;
  bool isSystem_;
  bool terminated_ = false;
  PEPROCESS object_ = nullptr;
  std::map<const char*, Region, std::greater<>> regions_;  // keyed by base, highest first
};

// Keeps every process of the world; the system process exists from the start.
class ProcessTable : public sim::WorldComponent {
 public:
  explicit ProcessTable(sim::World& world);
  ~ProcessTable() override;
  void OnWorldEnd() override;

  Process* System() { return system_; }
  Process* Create(std::string name, bool is32Bit);
  // The process of the calling sim thread (the system process for kernel threads).
  Process* Current();
  // Runs `body` as a new thread of `process`.
  sim::SimThread* CreateThread(Process* process, std::string name, int priority, std::function<void()> body);

 private:
  sim::World& world_;
  std::vector<std::unique_ptr<Process>> processes_;
  Process* system_ = nullptr;
};

}  // namespace sim::nt

PEPROCESS PsGetCurrentProcess();
#define IoGetCurrentProcess PsGetCurrentProcess
HANDLE PsGetCurrentProcessId();
BOOLEAN IoIs32bitProcess(struct _IRP* Irp);
