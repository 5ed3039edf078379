#pragma once
// Runs a piece of user-mode code as a new thread of a process and lets the world run until that
// thread has ended: how a test or the command-line program acts as an application.
#include <functional>
#include <string>

#include "sim/core/VirtualTime.h"
#include "sim/nt/Process.h"

namespace sim::win32 {

// False when the thread could not be started (the process is terminating) or had not ended
// after `timeout` of virtual time.
bool RunInProcess(sim::nt::Process* process, std::string threadName, std::function<void()> body,
                  VTime timeout = 60 * kVTimeSecond);

}  // namespace sim::win32
