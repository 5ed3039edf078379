#pragma once
// A client's own sim thread: it runs one pass whenever its wake event is signalled or its pass
// interval ran out, until it is asked to stop. Clients model the work of a pass with sim::Burn.
#include <functional>
#include <string>

#include "sim/core/World.h"
#include "sim/nt/Ke.h"

namespace sim::clients {

class ClientThread {
 public:
  ClientThread() = default;
  ~ClientThread();
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  // `pass` runs on the new thread at PASSIVE_LEVEL, first right away, then at each wake or time-out.
  // `done` runs on the thread after the last pass.
  void Start(std::string name, PKEVENT wake, sim::VTime passInterval, std::function<void()> pass,
             std::function<void()> done);
  // Asks the thread to end and waits for it (on the main thread by running the world).
  void Stop();
  bool Running() const { return started_ && !finished_; }

 private:
  void Body();

  PKEVENT wake_ = nullptr;
  sim::VTime passInterval_ = 0;
  std::function<void()> pass_;
  std::function<void()> done_;
  KEVENT stop_;
  KEVENT finishedEvent_;
  bool started_ = false;
  bool stopRequested_ = false;
  bool finished_ = false;
};

}  // namespace sim::clients
