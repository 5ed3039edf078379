// The Win32 device-file calls against a small test driver: names, access, the request buffers
// of 64- and 32-bit callers, and the error codes Windows reports for the kernel's statuses.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/win32/RunInProcess.h"
#include "sim/win32/Win32.h"
#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kWriteOnly = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_WRITE_ACCESS);

class FileApi : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    app32 = Processes().Create("app32.exe", true);
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    ASSERT_NE(driver.CreateDevice(u"\\Device\\Vexo4471001", u"\\DosDevices\\Vexo4471001"), nullptr);
    // The echo request answers with the caller's bitness and its input, or the status it names.
    driver.On(IRP_MJ_DEVICE_CONTROL) = [](PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
      if (buffer == nullptr || stack->Parameters.DeviceIoControl.OutputBufferLength < 8) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      }
      if (buffer[0] != 0) return Complete(irp, static_cast<NTSTATUS>(buffer[0]));
      buffer[1] = IoIs32bitProcess(irp) ? 32 : 64;
      return Complete(irp, STATUS_SUCCESS, 8);
    };
  }

  void InApp(Process* process, const std::function<void()>& body) {
    ASSERT_TRUE(sim::win32::RunInProcess(process, "app thread", body));
  }

  TestDriver driver{u"Vexo4471"};
  Process* app32 = nullptr;
};

TEST_F(FileApi, OpenSendAndCloseFromBothBitnesses) {
  for (Process* process : {app, app32}) {
    InApp(process, [&] {
      HANDLE a = CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      HANDLE w = CreateFileW(u"\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
      ASSERT_NE(a, INVALID_HANDLE_VALUE);
      ASSERT_NE(w, INVALID_HANDLE_VALUE);
      ULONG buffer[2] = {0, 0};
      DWORD returned = 0;
      EXPECT_TRUE(DeviceIoControl(w, kEcho, buffer, 8, buffer, 8, &returned, nullptr));
      EXPECT_EQ(returned, 8u);
      EXPECT_EQ(buffer[1], process->Is32Bit() ? 32u : 64u);
      EXPECT_TRUE(CloseHandle(a));
      EXPECT_TRUE(CloseHandle(w));
      EXPECT_FALSE(CloseHandle(w));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
      EXPECT_FALSE(DeviceIoControl(w, kEcho, buffer, 8, buffer, 8, &returned, nullptr));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
  }
  EXPECT_EQ(driver.log.size(), 2u * (2 * 3 + 1));  // per process: two opens, cleanups, closes, one request
}

TEST_F(FileApi, OpenFailuresSetTheLastError) {
  InApp(app, [&] {
    EXPECT_EQ(CreateFileA("\\\\.\\Vexo4471002", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateFileA("", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  });
}

TEST_F(FileApi, DriverStatusesBecomeWin32Errors) {
  struct Case {
    NTSTATUS status;
    DWORD error;
  } cases[] = {
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},   {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},         {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION}, {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},           {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_NOT_READY},        {static_cast<NTSTATUS>(0xFFFFFFFF), ERROR_MR_MID_NOT_FOUND},
      {static_cast<NTSTATUS>(0xC0070057), 0x57},
  };
  InApp(app, [&] {
    HANDLE h = CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    for (const Case& c : cases) {
      ULONG buffer[2] = {static_cast<ULONG>(c.status), 0};
      DWORD returned = 99;
      EXPECT_FALSE(DeviceIoControl(h, kEcho, buffer, 8, buffer, 8, &returned, nullptr)) << std::hex << c.status;
      EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
      EXPECT_EQ(returned, 0u);
    }
    CloseHandle(h);
  });
}

TEST_F(FileApi, AccessOfTheCodeIsCheckedAgainstTheHandle) {
  InApp(app, [&] {
    HANDLE h = CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ULONG buffer[2] = {0, 0};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, kWriteOnly, buffer, 8, buffer, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
  });
}

// Without an OVERLAPPED the byte count is written through lpBytesReturned, so a null one is the
// caller's fault (on Windows the call faults); the request never reaches the driver.
TEST_F(FileApi, ASynchronousRequestNeedsItsByteCount) {
  int requests = 0;
  driver.On(IRP_MJ_DEVICE_CONTROL) = [&](PDEVICE_OBJECT, PIRP irp) {
    ++requests;
    return Complete(irp, STATUS_SUCCESS);
  };
  InApp(app, [&] {
    HANDLE h = CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ULONG buffer[2] = {0, 0};
    EXPECT_FALSE(DeviceIoControl(h, kEcho, buffer, 8, buffer, 8, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    CloseHandle(h);
  });
  EXPECT_EQ(requests, 0);
  verifier().Expect(sim::Violation::Usage, 1);
}

}  // namespace
}  // namespace sim::nt::testing
