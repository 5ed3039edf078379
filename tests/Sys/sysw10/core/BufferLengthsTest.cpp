// Every device-level code with every buffer length from nothing to its layout and a little more,
// as input and as output, from a 64-bit and a 32-bit caller: the status follows the layout, a
// refused request changes nothing, and no byte of the system buffer that neither the caller sent
// nor the driver wrote comes back. The sanitizers watch every access.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/SharedDeviceTable.h"
#include "sim/nt/UserIo.h"
#include "tests/Sys/sysw10/core/ControlDeviceTest.h"

namespace orlanx::testing {
namespace {

struct Layout {
  ULONG code;
  ULONG inputBytes;   // what the code needs
  ULONG outputBytes;  // what the code needs; 0: the code is always refused
};

constexpr Layout kLayouts[] = {
    {IOCTL_GET_INF_PATH, 0, kInfPathOutputBytes},
    {IOCTL_GET_DEVICE_BUSY, 0, 4},
    {IOCTL_GET_HOST_CONTROLLER_NAME, 0, 2056},
    {IOCTL_GET_CHANNEL_COUNTS, 0, 8},
    {IOCTL_GET_HIGH_SPEED, 0, 4},
    {IOCTL_DEVICE_RESERVED, 0, 0},
    {IOCTL_GET_RESERVED_ZERO, 0, 4},
    {IOCTL_GET_SETTINGS, 0, 340},
    {IOCTL_SET_SETTINGS, 340, 340},
    {IOCTL_GET_SETTINGS_STATUS, 0, 4},
    {IOCTL_GET_DEVICE_RELEASE, 0, 4},
    {IOCTL_GET_DEVICE_RELEASE_NUMBER, 0, 4},
};

constexpr uint8_t kInputFill = 0x5A;
constexpr ULONG kSlackBytes = 8;

DWORD ExpectedError(const Layout& layout, ULONG inputBytes, ULONG outputBytes) {
  if (layout.outputBytes == 0) return ERROR_INVALID_PARAMETER;
  if (inputBytes == 0 && outputBytes == 0) return ERROR_INVALID_HANDLE;  // no system buffer at all
  if (inputBytes < layout.inputBytes || outputBytes < layout.outputBytes) return ERROR_INSUFFICIENT_BUFFER;
  return ERROR_SUCCESS;
}

class BufferLengths : public ControlDeviceTest {
 protected:
  // The request a code gets with the given lengths. The input is a settings record that would
  // change the driver's settings, so a refused SET shows when it changed them anyway.
  std::vector<uint8_t> InputFor(const Layout& layout, ULONG inputBytes) {
    std::vector<uint8_t> input(inputBytes, kInputFill);
    if (layout.code == IOCTL_SET_SETTINGS && inputBytes > 0) {
      SettingsRecord record = original;
      record.BufSize2 = original.BufSize2 == 9 ? 1 : 9;
      std::memcpy(input.data(), &record, std::min<size_t>(inputBytes, sizeof(record)));
    }
    return input;
  }

  void Check(HANDLE handle, const Layout& layout, ULONG inputBytes, ULONG outputBytes) {
    const Reply reply = SendOn(handle, layout.code, InputFor(layout, inputBytes), outputBytes);
    const DWORD expected = ExpectedError(layout, inputBytes, outputBytes);
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << layout.code << std::dec << " input " << inputBytes
                                      << " output " << outputBytes);
    ASSERT_EQ(reply.ok ? static_cast<DWORD>(ERROR_SUCCESS) : reply.error, expected);
    if (reply.ok) {
      EXPECT_EQ(reply.returned, outputBytes) << "the full output length is reported";
      EXPECT_EQ(std::count(reply.output.begin(), reply.output.end(), sim::nt::kUninitialisedBufferByte), 0)
          << "a byte nobody wrote came back";
    } else {
      EXPECT_EQ(std::count(reply.output.begin(), reply.output.end(), kCallerFill),
                static_cast<std::ptrdiff_t>(outputBytes))
          << "a refused request returns nothing";
    }
    SharedDeviceTable* table = gConfigStore.Table();
    if (!reply.ok) {
      EXPECT_EQ(std::memcmp(&table->requested, &original, sizeof(original)), 0) << "a refused request changed settings";
    } else if (layout.code == IOCTL_SET_SETTINGS) {
      table->requested = original;
      table->active = original;
    }
  }

  void SweepFrom(sim::nt::Process* process) {
    InApp(process, [&] {
      HANDLE handle =
          CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      for (const Layout& layout : kLayouts) {
        const ULONG inputAtLayout = layout.inputBytes;
        const ULONG outputAtLayout = std::max<ULONG>(layout.outputBytes, 4);
        for (ULONG bytes = 0; bytes <= outputAtLayout + kSlackBytes; ++bytes) {
          Check(handle, layout, inputAtLayout, bytes);
          if (::testing::Test::HasFatalFailure()) return;
        }
        for (ULONG bytes = 0; bytes <= std::max(inputAtLayout, outputAtLayout) + kSlackBytes; ++bytes) {
          Check(handle, layout, bytes, layout.outputBytes);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
      CloseHandle(handle);
    });
  }

  SettingsRecord original = {};
};

TEST_F(BufferLengths, EveryCodeEveryLengthFromBothBitnesses) {
  machine().Plug();
  original = gConfigStore.Table()->requested;
  SweepFrom(app64);
  SweepFrom(app32);
}

}  // namespace
}  // namespace orlanx::testing
