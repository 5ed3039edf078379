#include "sim/core/World.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

namespace sim {
namespace {

thread_local World* tlsWorld = nullptr;

constexpr int64_t kDeadlockStatus = INT64_MIN;
constexpr int kInterruptPriority = 100;
constexpr int kMainPriority = 8;
constexpr uint8_t kDispatchLevel = 2;
// Keeps the seed's processor choices apart from its other choices.
constexpr uint64_t kProcessorStreamSalt = 0x70726F6365737372ULL;  // "processr"

uint64_t SeedFromEnvironment(uint64_t fallback) {
  const char* text = std::getenv("ORLANX_SEED");
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  return (end != nullptr && *end == '\0') ? value : fallback;
}

// ORLANX_PREEMPT=p turns preemption on in every world, switching with probability p: a stress
// run of tests written for a world without it. Such tests may expect an order that preemption
// changes, so a failure there is a place to look, not a verdict.
void PreemptionFromEnvironment(WorldOptions& options) {
  const char* text = std::getenv("ORLANX_PREEMPT");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const double probability = std::strtod(text, &end);
  if (end == nullptr || *end != '\0' || !(probability > 0.0) || probability > 1.0) return;
  options.preemption = true;
  options.preemptionProbability = probability;
}

const char* StateName(SimThread::State state) {
  switch (state) {
    case SimThread::State::Ready: return "ready";
    case SimThread::State::Running: return "running";
    case SimThread::State::Blocked: return "blocked";
    case SimThread::State::Finished: return "finished";
  }
  return "?";
}

// A killed thread unwinds from its next switch point, unless it is already unwinding or running
// its exit hooks.
bool ShouldUnwind(const SimThread* thread) {
  return thread->IsKilled() && !thread->IsExiting() && std::uncaught_exceptions() == 0;
}

}  // namespace

World* World::Current() { return tlsWorld; }

World::World(WorldOptions options) : options_(options), rng_(1), verifier_(*this) {
  options_.seed = SeedFromEnvironment(options_.seed);
  PreemptionFromEnvironment(options_);
  rng_.Reseed(options_.seed);
  processorRng_.Reseed(options_.seed ^ kProcessorStreamSalt);
  options_.processors = std::max(options_.processors, 1);
  wallStart_ = std::chrono::steady_clock::now();
  threads_.emplace_back(new SimThread(0, "main", kMainPriority));
  main_ = threads_.back().get();
  main_->state_ = SimThread::State::Running;
  current_ = main_;
  tlsWorld = this;
  processors_.reserve(static_cast<size_t>(options_.processors));
  for (int p = 0; p < options_.processors; ++p) {
    const std::string name = p == 0 ? "interrupt" : "interrupt " + std::to_string(p);
    SimThread* thread = CreateThread(name, kInterruptPriority, [this, p] { InterruptMain(p); }, false);
    thread->daemon_ = true;
    thread->irql = kDispatchLevel;
    processors_.push_back(Processor{thread, false, false});
    StartThread(thread);
  }
}

World::~World() {
  if (!ended_) End();
  for (auto it = componentOrder_.rbegin(); it != componentOrder_.rend(); ++it) {
    for (auto c = components_.begin(); c != components_.end(); ++c) {
      if (c->second.get() == *it) {
        components_.erase(c);
        break;
      }
    }
  }
  threads_.clear();
  if (tlsWorld == this) tlsWorld = nullptr;
}

SimThread* World::CreateThread(std::string name, int priority, std::function<void()> body, bool start) {
  const uint32_t id = static_cast<uint32_t>(threads_.size());
  threads_.emplace_back(new SimThread(id, std::move(name), priority));
  SimThread* thread = threads_.back().get();
  thread->body_ = std::move(body);
  thread->state_ = SimThread::State::Blocked;
  thread->waitingOn_ = "its start";  // what a deadlock report shows for a held thread
  thread->os_ = std::thread([this, thread] { ThreadMain(thread); });
  if (ending_) thread->killed_ = true;
  if (start) StartThread(thread);
  return thread;
}

void World::StartThread(SimThread* thread) {
  if (thread->started_) return;
  thread->started_ = true;
  thread->waitingOn_.clear();
  MakeReady(thread);
}

void World::SetPriority(SimThread* thread, int priority) {
  thread->priority_ = priority;
  auto it = std::find(ready_.begin(), ready_.end(), thread);
  if (it != ready_.end()) {
    ready_.erase(it);
    MakeReady(thread);
  }
}

void World::Kill(SimThread* thread) {
  if (thread == main_ || thread->state_ == SimThread::State::Finished || thread->killed_) return;
  thread->killed_ = true;
  if (thread == current_) {
    if (std::uncaught_exceptions() == 0) throw ThreadKilled{};
    return;
  }
  if (thread->state_ == SimThread::State::Blocked) Wake(thread, kWaitTimedOut);
}

void World::ThreadMain(SimThread* self) {
  tlsWorld = this;
  self->baton_.acquire();
  ReapFinishedThreads();
  if (!self->killed_) {
    try {
      self->body_();
    } catch (const ThreadKilled&) {
    } catch (const NotImplementedError&) {
    } catch (const WorldAborted&) {
    } catch (const std::exception& e) {
      verifier_.Report(Violation::ThreadCrash, "exception escaped thread '" + self->name_ + "': " + e.what());
    } catch (...) {
      verifier_.Report(Violation::ThreadCrash, "unknown exception escaped thread '" + self->name_ + "'");
    }
  }
  self->body_ = nullptr;
  self->exiting_ = true;
  for (auto& hook : self->exitHooks) hook();
  self->exitHooks.clear();
  self->state_ = SimThread::State::Finished;
  if (options_.traceSwitches) Trace("exit " + self->name_);
  // Whoever runs next joins this host thread: a long run restarts workers thousands of times, and
  // each unjoined thread would keep its stack mapped until the world ends.
  unreaped_.push_back(self);
  Reschedule();
}

void World::ReapFinishedThreads() {
  if (unreaped_.empty()) return;
  std::vector<SimThread*> finished;
  finished.swap(unreaped_);
  for (SimThread* thread : finished) {
    // A finished thread only returns from its entry after handing the baton on, so the join waits
    // for nothing that needs the world.
    if (thread->os_.joinable()) thread->os_.join();
  }
}

void World::InterruptMain(int processor) {
  for (;;) {
    RunDueEvents(processor);
    processors_[processor].idle = true;
    Block("idle (timers and DPCs)");
    processors_[processor].idle = false;
  }
}

// Runs the processor's due events. An earlier event of another processor goes first when that
// processor is free to take it; one that is inside an event of its own (switched away by
// preemption, or spinning on a lock) is not waited for: the two run at once.
void World::RunDueEvents(int processor) {
  SimThread* const self = processors_[processor].thread;
  for (;;) {
    auto next = events_.begin();
    while (next != events_.end() && next->first.first <= now_ && next->second.processor != processor) ++next;
    if (next == events_.end() || next->first.first > now_) return;
    if (next != events_.begin() && HandOverTo(events_.begin()->second.processor)) continue;
    auto node = events_.extract(next);
    eventKeys_.erase(node.key().second);
    ++eventsRun_;
    processors_[processor].inEvent = true;
    node.mapped().fn();
    processors_[processor].inEvent = false;
    if (self->irql != kDispatchLevel) {
      verifier_.Report(Violation::Irql, "timed event '" + node.mapped().name + "' returned at IRQL " +
                                            std::to_string(self->irql) + " instead of DISPATCH_LEVEL");
      self->irql = kDispatchLevel;
    }
  }
}

// Lets another processor run its earlier event first; false when it cannot take it now.
bool World::HandOverTo(int processor) {
  Processor& other = processors_[processor];
  if (other.inEvent) return false;
  if (other.idle) Wake(other.thread);
  if (other.thread->state_ != SimThread::State::Ready) return false;
  Yield();
  return true;
}

// Wakes the idle processors that have an event due, the owner of the earliest first.
void World::WakeIdleProcessors() {
  for (auto it = events_.begin(); it != events_.end() && it->first.first <= now_; ++it) {
    Processor& owner = processors_[it->second.processor];
    if (owner.idle && owner.thread->state_ == SimThread::State::Blocked) Wake(owner.thread);
  }
}

int World::CurrentProcessor() const {
  for (size_t p = 0; p < processors_.size(); ++p) {
    if (processors_[p].thread == current_) return static_cast<int>(p);
  }
  return -1;
}

int World::PickProcessor() {
  if (processors_.size() <= 1) return 0;
  return static_cast<int>(processorRng_.Below(processors_.size()));
}

void World::MakeReady(SimThread* thread) {
  thread->state_ = SimThread::State::Ready;
  auto pos = std::find_if(ready_.begin(), ready_.end(),
                          [thread](const SimThread* other) { return other->priority_ < thread->priority_; });
  ready_.insert(pos, thread);
}

void World::ClearDeadline(SimThread* thread) {
  if (thread->hasDeadlineEntry_) {
    deadlines_.erase(thread->deadlineEntry_);
    thread->hasDeadlineEntry_ = false;
  }
  thread->deadline_ = kVTimeNever;
}

int64_t World::Block(std::string what, VTime deadline) {
  SimThread* me = current_;
  if (me->killed_) {
    if (ShouldUnwind(me)) throw ThreadKilled{};
    return kWaitTimedOut;
  }
  me->state_ = SimThread::State::Blocked;
  me->waitingOn_ = std::move(what);
  me->deadline_ = deadline;
  if (deadline != kVTimeNever) {
    me->deadlineEntry_ = deadlines_.emplace(std::make_pair(deadline, nextSeq_++), me);
    me->hasDeadlineEntry_ = true;
  }
  Reschedule();
  me->waitingOn_.clear();
  if (ShouldUnwind(me)) throw ThreadKilled{};
  if (me == main_ && me->wakeStatus_ == kDeadlockStatus) throw WorldAborted(deadlockReport_);
  return me->wakeStatus_;
}

bool World::Wake(SimThread* thread, int64_t status) {
  if (thread->state_ != SimThread::State::Blocked) return false;
  ClearDeadline(thread);
  thread->wakeStatus_ = status;
  MakeReady(thread);
  return true;
}

void World::SwitchPoint() {
  if (!options_.preemption || ready_.empty() || ending_) return;
  if (!rng_.Chance(options_.preemptionProbability)) return;
  // Another processor gets to run any ready thread, whatever its priority.
  const size_t index = static_cast<size_t>(rng_.Below(ready_.size()));
  SimThread* next = ready_[index];
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(index));
  SimThread* me = current_;
  MakeReady(me);
  TransferTo(next);
  if (ShouldUnwind(me)) throw ThreadKilled{};
}

void World::Yield() {
  SimThread* me = current_;
  MakeReady(me);
  Reschedule();
  if (ShouldUnwind(me)) throw ThreadKilled{};
}

void World::Burn(VTime duration, const char* what) {
  Block(what, now_ + std::max<VTime>(duration, 0));
}

void World::Reschedule() {
  SimThread* me = current_;
  SimThread* next = PickNext();
  if (next == me) {
    me->state_ = SimThread::State::Running;
    return;
  }
  TransferTo(next);
}

SimThread* World::PickNext() {
  for (;;) {
    if (!ready_.empty()) {
      SimThread* next = ready_.front();
      ready_.pop_front();
      return next;
    }
    if (AdvanceClock()) continue;
    HandleDeadlock();
  }
}

bool World::AdvanceClock() {
  VTime due = kVTimeNever;
  if (!events_.empty()) due = events_.begin()->first.first;
  if (!deadlines_.empty()) due = std::min(due, deadlines_.begin()->first.first);
  if (due == kVTimeNever) return false;
  if (due > now_) {
    PaceTo(due);
    now_ = due;
  }
  while (!deadlines_.empty() && deadlines_.begin()->first.first <= now_) {
    Wake(deadlines_.begin()->second, kWaitTimedOut);
  }
  WakeIdleProcessors();
  return true;
}

void World::PaceTo(VTime target) {
  if (options_.pacing != Pacing::RealTime) return;
  const double wallNs = static_cast<double>(target) * 100.0 / options_.realTimeScale;
  std::this_thread::sleep_until(wallStart_ + std::chrono::nanoseconds(static_cast<int64_t>(wallNs)));
}

void World::HandleDeadlock() {
  std::ostringstream report;
  report << "deadlock at t=" << now_ << " (seed " << options_.seed
         << "): no thread can run and nothing is due\n"
         << DescribeThreads();
  deadlocked_ = true;
  deadlockReport_ = report.str();
  verifier_.Report(Violation::Deadlock, deadlockReport_);
  if (main_->state_ == SimThread::State::Blocked) {
    Wake(main_, kDeadlockStatus);
    return;
  }
  std::fprintf(stderr, "%s", deadlockReport_.c_str());
  std::abort();
}

void World::TransferTo(SimThread* next) {
  SimThread* me = current_;
  current_ = next;
  next->state_ = SimThread::State::Running;
  ++handOvers_;
  if (options_.traceSwitches) Trace("switch " + me->name_ + " -> " + next->name_);
  next->baton_.release();
  if (me->state_ == SimThread::State::Finished) return;
  me->baton_.acquire();
  ReapFinishedThreads();
}

World::EventId World::At(VTime due, std::function<void()> fn, std::string name, int processor) {
  if (processor < 0 || processor >= ProcessorCount()) processor = PickProcessor();
  const uint64_t seq = nextSeq_++;
  const auto key = std::make_pair(due, seq);
  events_.emplace(key, Event{std::move(fn), std::move(name), processor});
  eventKeys_.emplace(seq, key);
  if (due <= now_) WakeIdleProcessors();
  return seq;
}

bool World::Cancel(EventId id) {
  auto it = eventKeys_.find(id);
  if (it == eventKeys_.end()) return false;
  events_.erase(it->second);
  eventKeys_.erase(it);
  return true;
}

void World::RunFor(VTime duration) { Block("RunFor", now_ + std::max<VTime>(duration, 0)); }

bool World::RunUntil(const std::function<bool()>& pred, VTime timeout, VTime poll) {
  const VTime deadline = now_ + timeout;
  while (!pred()) {
    if (now_ >= deadline) return false;
    Block("RunUntil", std::min(deadline, now_ + std::max<VTime>(poll, 1)));
  }
  return true;
}

void World::Trace(std::string entry) {
  if (trace_.size() >= options_.traceLimit) return;
  trace_.push_back(std::to_string(now_) + " " + current_->name_ + ": " + entry);
}

std::string World::DescribeThreads() const {
  std::ostringstream out;
  for (const auto& t : threads_) {
    if (t->state_ == SimThread::State::Finished) continue;
    out << "  thread '" << t->name_ << "' [" << StateName(t->state_) << "]";
    if (t->state_ == SimThread::State::Blocked) {
      out << " waiting on " << (t->waitingOn_.empty() ? "?" : t->waitingOn_);
      if (t->deadline_ != kVTimeNever) out << " until t=" << t->deadline_;
      if (t->daemon_) out << " (idle)";
    }
    out << "\n";
  }
  return out.str();
}

void World::End() {
  if (ended_) return;
  if (current_ != main_) {
    std::fprintf(stderr, "World::End called off the main thread\n");
    std::abort();
  }
  for (auto it = componentOrder_.rbegin(); it != componentOrder_.rend(); ++it) {
    try {
      (*it)->OnWorldEnd();
    } catch (const WorldAborted&) {
    } catch (const NotImplementedError&) {
    }
  }
  ending_ = true;
  for (const auto& t : threads_) {
    if (t.get() == main_ || t->state_ == SimThread::State::Finished) continue;
    t->killed_ = true;
    Wake(t.get(), kWaitTimedOut);
  }
  // Let every killed thread run to its end; the main thread queues behind them.
  auto alive = [this] {
    return std::any_of(threads_.begin(), threads_.end(), [this](const auto& t) {
      return t.get() != main_ && t->state_ != SimThread::State::Finished;
    });
  };
  while (alive()) {
    if (ready_.empty()) break;  // a killed thread stuck outside the scheduler: nothing to do
    main_->state_ = SimThread::State::Ready;
    ready_.push_back(main_);
    Reschedule();
  }
  for (const auto& t : threads_) {
    if (t->os_.joinable()) {
      if (t->state_ == SimThread::State::Finished) {
        t->os_.join();
      } else {
        t->os_.detach();
      }
    }
  }
  ended_ = true;
}

void Burn(VTime duration) { CurrentWorld().Burn(duration); }

void NotImplemented(const char* what) {
  World& world = CurrentWorld();
  world.GetVerifier().Report(Violation::NotImplemented, std::string("not implemented by the simulator: ") + what);
  throw NotImplementedError(what);
}

}  // namespace sim
