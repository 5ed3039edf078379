#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "sim/core/Random.h"
#include "sim/core/SimThread.h"
#include "sim/core/Verifier.h"
#include "sim/core/VirtualTime.h"

namespace sim {

enum class Pacing { Virtual, RealTime };

struct WorldOptions {
  uint64_t seed = 1;                 // ORLANX_SEED in the environment overrides it
  bool preemption = false;           // switch at spin locks, interlocked operations and signals
  double preemptionProbability = 0.25;
  int processors = 2;                // processors that run DPC-level work (timed events), 1 or more
  Pacing pacing = Pacing::Virtual;
  double realTimeScale = 1.0;        // RealTime: virtual seconds per wall second
  size_t traceLimit = 1 << 20;       // entries kept in the event trace
  bool traceSwitches = false;        // record every baton hand-over in the trace
};

// Returned by World::Block when a thread was woken by a time-out rather than by Wake().
constexpr int64_t kWaitTimedOut = -1;

// A timed event for whichever processor the seed picks.
constexpr int kAnyProcessor = -1;

// Thrown on the world's main thread when the world deadlocked while it waited: the test then ends
// with the deadlock report.
struct WorldAborted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown inside a thread the world kills at its end; the thread's wrapper catches it.
struct ThreadKilled {};

// A piece of the simulated machine kept by the world (kernel services, USB bus, PnP manager ...).
class WorldComponent {
 public:
  virtual ~WorldComponent() = default;
  // Runs at the end of the world, on the main thread, while every sim thread is still alive,
  // in the reverse order of creation.
  virtual void OnWorldEnd() {}
};

// One simulated machine: clock, scheduler, timed events, seeded randomness, verifier and the
// components that make up the rest of the machine.
class World {
 public:
  explicit World(WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The world of the calling sim thread (null outside any world).
  static World* Current();

  const WorldOptions& Options() const { return options_; }
  uint64_t Seed() const { return options_.seed; }
  VTime Now() const { return now_; }
  Random& Rng() { return rng_; }
  Verifier& GetVerifier() { return verifier_; }

  // --- threads -----------------------------------------------------------------------------
  // A new thread, ready to run, or with `start` false held until StartThread: a creator that must
  // finish setting the thread up (its kernel object, a handle) holds it, since with preemption on a
  // ready thread may run, and end, at the creator's next switch point.
  SimThread* CreateThread(std::string name, int priority, std::function<void()> body, bool start = true);
  void StartThread(SimThread* thread);
  SimThread* CurrentThread() const { return current_; }
  SimThread* MainThread() const { return main_; }
  const std::vector<std::unique_ptr<SimThread>>& Threads() const { return threads_; }
  void SetPriority(SimThread* thread, int priority);
  // Ends a thread before its body returns (a process being terminated): a blocked thread is woken
  // and unwinds at once, a ready one when it next runs, the calling thread right here (it throws
  // ThreadKilled). Its exit hooks run as for any other end. The main thread cannot be killed.
  void Kill(SimThread* thread);

  // --- switch points -----------------------------------------------------------------------
  // Blocks the current thread until Wake() or the absolute deadline. Returns Wake's status or
  // kWaitTimedOut. `what` names the wait in deadlock reports.
  int64_t Block(std::string what, VTime deadline = kVTimeNever);
  // Makes a blocked thread runnable with the given status; the caller keeps running.
  // Returns false if the thread was not blocked.
  bool Wake(SimThread* thread, int64_t status = 0);
  // A point where, with preemption on, the world may hand the baton to another ready thread.
  void SwitchPoint();
  // Gives up the rest of the turn to ready threads of the same or higher priority.
  void Yield();
  // The current thread does `duration` of work: virtual time passes while others run.
  void Burn(VTime duration, const char* what = "Burn");

  // --- timed events: run at DISPATCH_LEVEL on a processor's interrupt thread -----------------
  // Each processor runs its own events one at a time, in due order. Without preemption the
  // processors also keep the due order among themselves; with it, an event on one processor may
  // run while another processor is switched away inside its own, as DPCs on two processors do.
  using EventId = uint64_t;
  EventId At(VTime due, std::function<void()> fn, std::string name = {}, int processor = kAnyProcessor);
  bool Cancel(EventId id);
  bool IsPending(EventId id) const { return eventKeys_.count(id) != 0; }
  int ProcessorCount() const { return static_cast<int>(processors_.size()); }
  // The interrupt thread of a processor (processor 0 without an argument).
  SimThread* InterruptThread(int processor = 0) const { return processors_[processor].thread; }
  // The processor whose interrupt thread is running, -1 on any other thread.
  int CurrentProcessor() const;
  // A processor picked by the seed, from a stream of its own (other seeded choices stay as they are).
  int PickProcessor();

  // --- running from the main thread ---------------------------------------------------------
  void RunFor(VTime duration);
  // Runs until pred() holds (checked every `poll` of virtual time) or the time-out passes.
  bool RunUntil(const std::function<bool()>& pred, VTime timeout, VTime poll = kVTimeMillisecond);

  // --- event trace (what happened, in order; equal for equal seeds) ------------------------
  void Trace(std::string entry);
  const std::vector<std::string>& TraceLog() const { return trace_; }
  uint64_t HandOvers() const { return handOvers_; }
  uint64_t EventsRun() const { return eventsRun_; }

  // --- components ---------------------------------------------------------------------------
  template <class T>
  T& Get() {
    if (T* found = Find<T>()) return *found;
    return Emplace<T>();
  }
  // Creates a component with arguments of its own; it must not exist yet.
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    auto owned = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T& ref = *owned;
    components_.emplace(std::type_index(typeid(T)), std::move(owned));
    componentOrder_.push_back(&ref);
    return ref;
  }
  template <class T>
  T* Find() {
    auto it = components_.find(std::type_index(typeid(T)));
    return it == components_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Ends the world: components' OnWorldEnd, then every remaining thread is killed and joined.
  // Called by the destructor if not before. Must run on the main thread.
  void End();
  bool Ended() const { return ended_; }
  bool Deadlocked() const { return deadlocked_; }
  const std::string& DeadlockReport() const { return deadlockReport_; }

  // Every thread and what it waits on, one line each.
  std::string DescribeThreads() const;

 private:
  void ThreadMain(SimThread* self);
  void InterruptMain(int processor);
  void MakeReady(SimThread* thread);
  void Reschedule();
  SimThread* PickNext();
  bool AdvanceClock();
  void HandleDeadlock();
  void TransferTo(SimThread* next);
  void ClearDeadline(SimThread* thread);
  void RunDueEvents(int processor);
  bool HandOverTo(int processor);
  void WakeIdleProcessors();
  // Joins the host threads of the sim threads that finished since the last switch.
  void ReapFinishedThreads();
  void PaceTo(VTime target);

  struct Event {
    std::function<void()> fn;
    std::string name;
    int processor;
  };
  struct Processor {
    SimThread* thread;
    bool idle;        // blocked with nothing due
    bool inEvent;     // inside an event's function (perhaps switched away by preemption)
  };

  WorldOptions options_;
  Random rng_;
  Random processorRng_;
  Verifier verifier_;
  VTime now_ = 0;
  std::vector<std::unique_ptr<SimThread>> threads_;
  std::vector<SimThread*> unreaped_;
  std::deque<SimThread*> ready_;
  std::multimap<std::pair<VTime, uint64_t>, SimThread*> deadlines_;
  std::map<std::pair<VTime, uint64_t>, Event> events_;
  std::unordered_map<EventId, std::pair<VTime, uint64_t>> eventKeys_;
  uint64_t nextSeq_ = 1;
  SimThread* current_ = nullptr;
  SimThread* main_ = nullptr;
  std::vector<Processor> processors_;
  std::vector<std::string> trace_;
  uint64_t handOvers_ = 0;
  uint64_t eventsRun_ = 0;
  bool ended_ = false;
  bool ending_ = false;
  bool deadlocked_ = false;
  std::string deadlockReport_;
  std::chrono::steady_clock::time_point wallStart_;
  std::unordered_map<std::type_index, std::unique_ptr<WorldComponent>> components_;
  std::vector<WorldComponent*> componentOrder_;
};

// Thrown by NotImplemented() after it reported the call.
struct NotImplementedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shorthands for the current world.
inline World& CurrentWorld() { return *World::Current(); }
void Burn(VTime duration);
// Reports a platform call the simulator does not offer and ends the calling thread.
[[noreturn]] void NotImplemented(const char* what);

}  // namespace sim
