#pragma once
// A small kernel-mode driver for the I/O manager's conformance tests: it records every request
// it gets and lets each test decide how it answers.
#include <functional>
#include <string>
#include <vector>

#include "sim/nt/IoManager.h"
#include "sim/nt/UserIo.h"
#include "sim/testing/WorldTest.h"

namespace sim::nt::testing {

class TestDriver {
 public:
  using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

  explicit TestDriver(std::u16string service) : service_(std::move(service)) {}
  ~TestDriver();

  // Loads the driver: every major function goes to Dispatch, which logs and calls the handler.
  NTSTATUS Load();
  NTSTATUS Unload() { return Io().UnloadDriver(object); }

  // A device with a name and a symbolic link, ready for opens (DO_DEVICE_INITIALIZING cleared).
  PDEVICE_OBJECT CreateDevice(const std::u16string& name, const std::u16string& link = {}, ULONG extensionBytes = 0);

  // Handlers by major function; a major function without one is completed with STATUS_SUCCESS.
  Handler& On(UCHAR major) { return handlers_[major]; }

  PDRIVER_OBJECT object = nullptr;
  std::vector<std::string> log;  // "create", "cleanup", "close", "control 0x222000", ...
  bool unloadCalled = false;

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  static void UnloadRoutine(PDRIVER_OBJECT driver);

  std::u16string service_;
  Handler handlers_[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// Completes a request the way a driver does it: status, information, no boost.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// Counted strings over the caller's own characters (which must outlive them).
UNICODE_STRING Unicode(const char16_t* literal);
UNICODE_STRING Unicode(const std::u16string& text);
UNICODE_STRING Unicode(std::u16string&& temporary) = delete;

// A world test with a user process for the user-mode side.
class IoTest : public sim::testing::WorldTest {
 protected:
  void SetUp() override;
  Process* app = nullptr;
};

}  // namespace sim::nt::testing
