#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/VirtualTime.h"

namespace sim {

class World;

// One thread that runs system code: a kernel system thread, a user thread, the interrupt/DPC
// context or the thread that built the world. Exactly one runs at a time; the World hands the
// baton over at switch points.
class SimThread {
 public:
  enum class State { Ready, Running, Blocked, Finished };

  const std::string& Name() const { return name_; }
  uint32_t Id() const { return id_; }
  State GetState() const { return state_; }
  int Priority() const { return priority_; }
  const std::string& WaitingOn() const { return waitingOn_; }
  bool IsMain() const { return id_ == 0; }
  bool IsKilled() const { return killed_; }
  bool IsExiting() const { return exiting_; }

  // Interrupt request level the thread runs at; the kernel services raise and lower it.
  uint8_t irql = 0;
  // The kernel's own object for this thread, and the user-mode process it belongs to (null for
  // system threads). Kept here so the kernel services can map a sim thread back to them.
  void* kernelObject = nullptr;
  void* process = nullptr;
  // Called on the thread itself, holding the baton, when its body has returned.
  std::vector<std::function<void()>> exitHooks;

  struct HeldLock {
    const void* lock;
    std::string lockClass;
  };
  std::vector<HeldLock> heldLocks;

 private:
  friend class World;
  SimThread(uint32_t id, std::string name, int priority) : id_(id), name_(std::move(name)), priority_(priority) {}

  uint32_t id_;
  std::string name_;
  int priority_;
  State state_ = State::Ready;
  std::string waitingOn_;
  VTime deadline_ = kVTimeNever;
  std::multimap<std::pair<VTime, uint64_t>, SimThread*>::iterator deadlineEntry_;
  bool hasDeadlineEntry_ = false;
  int64_t wakeStatus_ = 0;
  bool killed_ = false;
  bool started_ = false;  // made ready once; a held thread (World::CreateThread) waits for its start
  bool daemon_ = false;
  bool exiting_ = false;
  std::binary_semaphore baton_{0};
  std::function<void()> body_;
  std::thread os_;
};

}  // namespace sim
