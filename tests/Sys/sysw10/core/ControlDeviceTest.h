#pragma once
// A machine with the driver and an instrument, and user-mode processes (64- and 32-bit) that talk
// to the control device through the Win32 calls, as the ASIO library and the settings program do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ControlProtocol.h"
#include "sim/machine/Machine.h"
#include "sim/testing/WorldTest.h"
#include "sim/win32/Win32.h"

namespace orlanx::testing {

struct Reply {
  bool ok = false;
  DWORD error = 0;
  DWORD returned = 0;
  std::vector<uint8_t> output;  // the caller's whole output buffer afterwards

  uint32_t Dword(size_t offset) const {
    uint32_t value = 0;
    if (offset + 4 <= output.size()) std::memcpy(&value, output.data() + offset, 4);
    return value;
  }
};

// What a caller's output buffer holds before the call, so untouched bytes show.
constexpr uint8_t kCallerFill = 0xEE;

class ControlDeviceTest : public sim::testing::WorldTest {
 protected:
  void SetUp() override;

  sim::Machine& machine() { return world().Get<sim::Machine>(); }
  // The context behind the adapter device on a port, or null.
  AdapterContext* ContextOn(uint32_t port);

  // Runs `body` as a thread of the process and the world until it ends.
  void InApp(sim::nt::Process* process, const std::function<void()>& body);
  // Opens \\.\Vexo447100<number>, sends one request, closes; all from the process.
  Reply Send(sim::nt::Process* process, ULONG code, const std::vector<uint8_t>& input, ULONG outputBytes,
             DWORD access = GENERIC_READ | GENERIC_WRITE);
  // One request through a handle of the process that is already open. Call from a thread of it.
  static Reply SendOn(HANDLE handle, ULONG code, const std::vector<uint8_t>& input, ULONG outputBytes);
  // A handle of the process on the device by its kernel name (a full-speed device has no link).
  HANDLE OpenByDeviceName(sim::nt::Process* process, int number = 1);

  sim::nt::Process* app64 = nullptr;
  sim::nt::Process* app32 = nullptr;
};

}  // namespace orlanx::testing
