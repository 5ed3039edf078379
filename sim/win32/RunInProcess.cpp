#include "sim/win32/RunInProcess.h"

#include <memory>

namespace sim::win32 {

bool RunInProcess(sim::nt::Process* process, std::string threadName, std::function<void()> body, VTime timeout) {
  World& world = CurrentWorld();
  // Shared with the exit hook, which may outlive this call when the thread never ends.
  auto ended = std::make_shared<bool>(false);
  SimThread* thread = sim::nt::Processes().CreateThread(process, std::move(threadName), 8, std::move(body));
  if (thread == nullptr) return false;
  thread->exitHooks.push_back([ended] { *ended = true; });
  return world.RunUntil([ended] { return *ended; }, timeout, kVTimeMillisecond);
}

}  // namespace sim::win32
