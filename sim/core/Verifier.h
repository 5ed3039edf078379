#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/core/VirtualTime.h"

namespace sim {

class World;
class SimThread;

enum class Violation {
  Irql,             // wait, paged access or registry call at DISPATCH_LEVEL; IRQL not restored
  LockMisuse,       // release of a lock not held, recursive acquisition
  LockOrder,        // two lock classes taken in both orders
  PoolLeak,         // pool still allocated at driver unload
  PoolMisuse,       // double free, free of unknown memory, wrong tag
  Irp,              // completion twice, reuse or free in flight, too few stack locations
  ReferenceBalance, // object references or handles not balanced at unload
  Deadlock,         // no runnable thread and nothing due
  NotImplemented,   // a platform call the simulator does not offer
  ThreadCrash,      // an exception escaped a sim thread
  Usage,            // any other misuse of a platform interface
  Assertion,        // an invariant the driver asserts (NT_ASSERT) did not hold
};

const char* ViolationName(Violation kind);

struct ViolationRecord {
  Violation kind;
  std::string message;
  VTime time;
  std::string thread;
};

// Records every rule a driver broke, like a driver verifier in a test lab. The kernel services
// feed it; a world test fails on any record it did not declare as expected.
class Verifier {
 public:
  explicit Verifier(World& world);

  void Report(Violation kind, std::string message);
  // Declares that `count` violations of this kind are part of the test (count 0: any number).
  void Expect(Violation kind, uint32_t count = 0);

  const std::vector<ViolationRecord>& All() const { return records_; }
  std::vector<ViolationRecord> Unexpected() const;
  size_t Count(Violation kind) const;
  std::string Describe(const std::vector<ViolationRecord>& records) const;

  // Lock tracking. A lock class is any stable name; locks without a class use their address.
  void LockAcquired(const void* lock, const char* lockClass = nullptr);
  void LockReleased(const void* lock);
  bool IsHeldByCurrentThread(const void* lock) const;

  // Low-resources simulation. Every failable allocation asks ShouldFailAllocation().
  void FailAllocationAfter(uint64_t successes);  // the (successes+1)-th allocation from now fails
  void SetAllocationFailureProbability(double probability);
  void StopFailingAllocations();
  bool ShouldFailAllocation();
  uint64_t AllocationsSeen() const { return allocationsSeen_; }

 private:
  std::string ClassOf(const void* lock, const char* lockClass) const;
  bool Reaches(const std::string& from, const std::string& to) const;

  World& world_;
  std::vector<ViolationRecord> records_;
  std::map<Violation, uint32_t> expected_;  // 0 = any number
  std::map<std::string, std::set<std::string>> lockOrder_;  // class -> classes taken after it
  std::map<const void*, std::string> lockClasses_;
  std::set<std::pair<std::string, std::string>> reportedInversions_;
  uint64_t allocationsSeen_ = 0;
  int64_t failAfter_ = -1;
  double failProbability_ = 0.0;
};

}  // namespace sim
