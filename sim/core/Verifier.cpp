#include "sim/core/Verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/core/World.h"

namespace sim {

const char* ViolationName(Violation kind) {
  switch (kind) {
    case Violation::Irql: return "IRQL";
    case Violation::LockMisuse: return "lock misuse";
    case Violation::LockOrder: return "lock order";
    case Violation::PoolLeak: return "pool leak";
    case Violation::PoolMisuse: return "pool misuse";
    case Violation::Irp: return "IRP";
    case Violation::ReferenceBalance: return "reference balance";
    case Violation::Deadlock: return "deadlock";
    case Violation::NotImplemented: return "not implemented";
    case Violation::ThreadCrash: return "thread crash";
    case Violation::Usage: return "usage";
    case Violation::Assertion: return "assertion";
  }
  return "?";
}

Verifier::Verifier(World& world) : world_(world) {}

void Verifier::Report(Violation kind, std::string message) {
  SimThread* thread = world_.CurrentThread();
  records_.push_back({kind, std::move(message), world_.Now(), thread ? thread->Name() : std::string("?")});
  if (std::getenv("ORLANX_VERIFIER_VERBOSE") != nullptr) {
    std::fprintf(stderr, "verifier: [%s] %s\n", ViolationName(kind), records_.back().message.c_str());
  }
}

void Verifier::Expect(Violation kind, uint32_t count) { expected_[kind] = count; }

std::vector<ViolationRecord> Verifier::Unexpected() const {
  std::vector<ViolationRecord> result;
  std::map<Violation, uint32_t> seen;
  for (const auto& record : records_) {
    auto it = expected_.find(record.kind);
    const uint32_t n = ++seen[record.kind];
    if (it != expected_.end() && (it->second == 0 || n <= it->second)) continue;
    result.push_back(record);
  }
  return result;
}

size_t Verifier::Count(Violation kind) const {
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                           [kind](const ViolationRecord& r) { return r.kind == kind; }));
}

std::string Verifier::Describe(const std::vector<ViolationRecord>& records) const {
  std::ostringstream out;
  for (const auto& r : records) {
    out << "  [" << ViolationName(r.kind) << "] t=" << r.time << " thread '" << r.thread << "': " << r.message << "\n";
  }
  return out.str();
}

std::string Verifier::ClassOf(const void* lock, const char* lockClass) const {
  if (lockClass != nullptr) return lockClass;
  auto it = lockClasses_.find(lock);
  if (it != lockClasses_.end()) return it->second;
  std::ostringstream name;
  name << "lock@" << lock;
  return name.str();
}

bool Verifier::Reaches(const std::string& from, const std::string& to) const {
  std::vector<std::string> stack{from};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string node = stack.back();
    stack.pop_back();
    if (node == to) return true;
    if (!visited.insert(node).second) continue;
    auto it = lockOrder_.find(node);
    if (it == lockOrder_.end()) continue;
    for (const auto& next : it->second) stack.push_back(next);
  }
  return false;
}

void Verifier::LockAcquired(const void* lock, const char* lockClass) {
  SimThread* thread = world_.CurrentThread();
  if (thread == nullptr) return;
  const std::string cls = ClassOf(lock, lockClass);
  if (lockClass != nullptr) lockClasses_[lock] = cls;
  for (const auto& held : thread->heldLocks) {
    if (held.lock == lock) {
      Report(Violation::LockMisuse, "recursive acquisition of " + cls);
      return;
    }
  }
  for (const auto& held : thread->heldLocks) {
    if (held.lockClass == cls) continue;
    if (lockOrder_[held.lockClass].count(cls) != 0) continue;
    if (Reaches(cls, held.lockClass) && reportedInversions_.insert({held.lockClass, cls}).second) {
      Report(Violation::LockOrder,
             "lock order inversion: " + cls + " taken while holding " + held.lockClass +
                 ", but elsewhere " + held.lockClass + " is taken while holding " + cls);
    }
    lockOrder_[held.lockClass].insert(cls);
  }
  thread->heldLocks.push_back({lock, cls});
}

void Verifier::LockReleased(const void* lock) {
  SimThread* thread = world_.CurrentThread();
  if (thread == nullptr) return;
  auto& held = thread->heldLocks;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->lock == lock) {
      held.erase(std::next(it).base());
      return;
    }
  }
  Report(Violation::LockMisuse, "release of " + ClassOf(lock, nullptr) + " that this thread does not hold");
}

bool Verifier::IsHeldByCurrentThread(const void* lock) const {
  SimThread* thread = world_.CurrentThread();
  if (thread == nullptr) return false;
  return std::any_of(thread->heldLocks.begin(), thread->heldLocks.end(),
                     [lock](const SimThread::HeldLock& h) { return h.lock == lock; });
}

void Verifier::FailAllocationAfter(uint64_t successes) { failAfter_ = static_cast<int64_t>(successes); }

void Verifier::SetAllocationFailureProbability(double probability) { failProbability_ = probability; }

void Verifier::StopFailingAllocations() {
  failAfter_ = -1;
  failProbability_ = 0.0;
}

bool Verifier::ShouldFailAllocation() {
  ++allocationsSeen_;
  if (failAfter_ >= 0) {
    if (failAfter_ == 0) {
      failAfter_ = -1;
      return true;
    }
    --failAfter_;
  }
  return failProbability_ > 0.0 && world_.Rng().Chance(failProbability_);
}

}  // namespace sim
