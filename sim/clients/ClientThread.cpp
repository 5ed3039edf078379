#include "sim/clients/ClientThread.h"

namespace sim::clients {

namespace {
// Clients run like the audio engine's threads: above normal, below the kernel's real-time workers.
constexpr int kClientPriority = 13;
}

ClientThread::~ClientThread() {
  if (Running() && !sim::CurrentWorld().Ended()) Stop();
}

void ClientThread::Start(std::string name, PKEVENT wake, sim::VTime passInterval, std::function<void()> pass,
                         std::function<void()> done) {
  wake_ = wake;
  passInterval_ = passInterval;
  pass_ = std::move(pass);
  done_ = std::move(done);
  KeInitializeEvent(&stop_, NotificationEvent, FALSE);
  KeInitializeEvent(&finishedEvent_, NotificationEvent, FALSE);
  started_ = true;
  sim::CurrentWorld().CreateThread(std::move(name), kClientPriority, [this] { Body(); });
}

void ClientThread::Body() {
  PVOID objects[2] = {wake_, &stop_};
  while (!stopRequested_) {
    pass_();
    LARGE_INTEGER timeout;
    timeout.QuadPart = -passInterval_;
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
  }
  if (done_) done_();
  finished_ = true;
  KeSetEvent(&finishedEvent_, 0, FALSE);
}

void ClientThread::Stop() {
  if (!started_ || finished_) return;
  stopRequested_ = true;
  KeSetEvent(&stop_, 0, FALSE);
  sim::World& world = sim::CurrentWorld();
  if (world.CurrentThread()->IsMain()) {
    world.RunUntil([this] { return finished_; }, sim::kVTimeNever / 2);
  } else {
    KeWaitForSingleObject(&finishedEvent_, Executive, KernelMode, FALSE, nullptr);
  }
}

}  // namespace sim::clients
