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
  wallStart_ = std::chrono::steady_clock::now();
  threads_.emplace_back(new SimThread(0, "main", kMainPriority));
  main_ = threads_.back().get();
  main_->state_ = SimThread::State::Running;
  current_ = main_;
  tlsWorld = this;
  interrupt_ = CreateThread("interrupt", kInterruptPriority, [this] { InterruptMain(); });
  interrupt_->daemon_ = true;
  interrupt_->irql = kDispatchLevel;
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
  Reschedule();
}

void World::InterruptMain() {
  for (;;) {
    RunDueEvents();
    interruptIdle_ = true;
    Block("idle (timers and DPCs)");
    interruptIdle_ = false;
  }
}

void World::RunDueEvents() {
  while (!events_.empty() && events_.begin()->first.first <= now_) {
    auto node = events_.extract(events_.begin());
    eventKeys_.erase(node.key().second);
    ++eventsRun_;
    node.mapped().fn();
    if (interrupt_->irql != kDispatchLevel) {
      verifier_.Report(Violation::Irql, "timed event '" + node.mapped().name + "' returned at IRQL " +
                                            std::to_string(interrupt_->irql) + " instead of DISPATCH_LEVEL");
      interrupt_->irql = kDispatchLevel;
    }
  }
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
  if (interruptIdle_ && !events_.empty() && events_.begin()->first.first <= now_) Wake(interrupt_);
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
}

World::EventId World::At(VTime due, std::function<void()> fn, std::string name) {
  const uint64_t seq = nextSeq_++;
  const auto key = std::make_pair(due, seq);
  events_.emplace(key, Event{std::move(fn), std::move(name)});
  eventKeys_.emplace(seq, key);
  if (due <= now_ && interruptIdle_) Wake(interrupt_);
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
