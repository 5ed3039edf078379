// Device-control requests from user mode: what the driver sees and what comes back, per transfer
// method, as the Windows I/O manager does it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/nt/Pool.h"
#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeedsWrite = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr uint8_t kUntouched = 0xEE;

class BufferedIo : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    ASSERT_NE(driver.CreateDevice(u"\\Device\\TestIo", u"\\DosDevices\\TestIo"), nullptr);
    ASSERT_EQ(UserIo::Open(app, u"\\\\.\\TestIo", GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (handle != nullptr) UserIo::Close(app, handle);
    IoTest::TearDown();
  }
  // The driver's answer to every device-control request.
  void Answer(std::function<NTSTATUS(PIRP, PIO_STACK_LOCATION)> answer) {
    driver.On(IRP_MJ_DEVICE_CONTROL) = [answer](PDEVICE_OBJECT, PIRP irp) {
      return answer(irp, IoGetCurrentIrpStackLocation(irp));
    };
  }

  TestDriver driver{u"TestIo"};
  HANDLE handle = nullptr;
};

TEST_F(BufferedIo, CopiesBackExactlyInformationBytes) {
  Answer([](PIRP irp, PIO_STACK_LOCATION stack) {
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, stack->Parameters.DeviceIoControl.OutputBufferLength);
    return Complete(irp, STATUS_SUCCESS, 5);
  });
  std::array<uint8_t, 16> out;
  out.fill(kUntouched);
  ULONG returned = 0;
  ASSERT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, nullptr, 0, out.data(), 16, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 5u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 5 ? 0x5A : kUntouched) << "byte " << i;
}

TEST_F(BufferedIo, InputAndTheUninitialisedTailComeBackWhenTheDriverWritesNothing) {
  Answer([](PIRP irp, PIO_STACK_LOCATION stack) {
    return Complete(irp, STATUS_SUCCESS, stack->Parameters.DeviceIoControl.OutputBufferLength);
  });
  uint8_t in[6] = {1, 2, 3, 4, 5, 6};
  std::array<uint8_t, 10> out;
  out.fill(kUntouched);
  ULONG returned = 0;
  ASSERT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, in, 6, out.data(), 10, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 10u);
  // The rest of the buffer is not initialised on Windows: here it holds the marker byte.
  constexpr uint8_t m = kUninitialisedBufferByte;
  const std::array<uint8_t, 10> expected = {1, 2, 3, 4, 5, 6, m, m, m, m};
  EXPECT_EQ(out, expected);
}

TEST_F(BufferedIo, OneSystemBufferOfTheLargerLength) {
  PVOID seenBuffer = nullptr;
  ULONG seenIn = 0, seenOut = 0, seenCode = 0;
  Answer([&](PIRP irp, PIO_STACK_LOCATION stack) {
    seenBuffer = irp->AssociatedIrp.SystemBuffer;
    seenIn = stack->Parameters.DeviceIoControl.InputBufferLength;
    seenOut = stack->Parameters.DeviceIoControl.OutputBufferLength;
    seenCode = stack->Parameters.DeviceIoControl.IoControlCode;
    if (const auto* input = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer)) {
      EXPECT_EQ(input[0], 0xA1);
      EXPECT_EQ(input[11], 0xAC);
    }
    return Complete(irp, STATUS_SUCCESS);
  });
  uint8_t in[12];
  for (int i = 0; i < 12; ++i) in[i] = static_cast<uint8_t>(0xA1 + i);
  uint8_t out[4] = {};
  ULONG returned = 99;
  ASSERT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, in, 12, out, 4, &returned), STATUS_SUCCESS);
  EXPECT_NE(seenBuffer, nullptr);
  EXPECT_NE(seenBuffer, static_cast<void*>(in));
  EXPECT_EQ(seenIn, 12u);
  EXPECT_EQ(seenOut, 4u);
  EXPECT_EQ(seenCode, kBuffered);
  EXPECT_EQ(returned, 0u);

  ASSERT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
  EXPECT_EQ(seenBuffer, nullptr);  // no lengths, no system buffer
}

TEST_F(BufferedIo, InformationBeyondTheOutputLengthIsCutAndReported) {
  Answer([](PIRP irp, PIO_STACK_LOCATION stack) {
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x11, 8);
    return Complete(irp, STATUS_SUCCESS, 64);
  });
  std::array<uint8_t, 12> out;
  out.fill(kUntouched);
  ULONG returned = 0;
  uint8_t in[8] = {};
  ASSERT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, in, 8, out.data(), 4, &returned), STATUS_SUCCESS);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 4 ? 0x11 : kUntouched) << "byte " << i;
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  verifier().Expect(Violation::Irp, 1);
}

TEST_F(BufferedIo, ErrorsCopyNothingWarningsCopyInformation) {
  NTSTATUS answer = STATUS_INVALID_PARAMETER;
  Answer([&](PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x77, length);
    return Complete(irp, answer, length);  // as the control device's router does: always the full length
  });
  std::array<uint8_t, 8> out;
  out.fill(kUntouched);
  ULONG returned = 123;
  EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, nullptr, 0, out.data(), 8, &returned),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(returned, 0u);
  for (uint8_t b : out) EXPECT_EQ(b, kUntouched);

  answer = STATUS_BUFFER_OVERFLOW;
  EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, nullptr, 0, out.data(), 8, &returned),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 8u);
  for (uint8_t b : out) EXPECT_EQ(b, 0x77);
}

TEST_F(BufferedIo, MethodNeitherHandsTheDriverTheCallersPointers) {
  PVOID type3 = nullptr, userBuffer = nullptr, system = reinterpret_cast<PVOID>(1);
  KPROCESSOR_MODE mode = KernelMode;
  Answer([&](PIRP irp, PIO_STACK_LOCATION stack) {
    type3 = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    userBuffer = irp->UserBuffer;
    system = irp->AssociatedIrp.SystemBuffer;
    mode = irp->RequestorMode;
    static_cast<uint8_t*>(irp->UserBuffer)[0] = 0x42;  // straight into the caller's memory
    return Complete(irp, STATUS_SUCCESS, 0);
  });
  auto* in = static_cast<uint8_t*>(app->Allocate(64));
  auto* out = static_cast<uint8_t*>(app->Allocate(64));
  ASSERT_EQ(UserIo::DeviceIoControl(app, handle, kNeither, in, 64, out, 64, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(type3, in);
  EXPECT_EQ(userBuffer, out);
  EXPECT_EQ(system, nullptr);
  EXPECT_EQ(mode, UserMode);
  EXPECT_EQ(out[0], 0x42);
}

TEST_F(BufferedIo, PendingRequestCompletedLaterFromADpc) {
  PIRP held = nullptr;
  Answer([&](PIRP irp, PIO_STACK_LOCATION) {
    IoMarkIrpPending(irp);
    held = irp;
    world().At(world().Now() + Milliseconds(3), [&] {
      std::memcpy(held->AssociatedIrp.SystemBuffer, "late", 4);
      Complete(held, STATUS_SUCCESS, 4);
    });
    return STATUS_PENDING;
  });
  char out[8] = {};
  ULONG returned = 0;
  EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, nullptr, 0, out, 8, &returned), STATUS_SUCCESS);
  EXPECT_EQ(world().Now(), Milliseconds(3));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::string(out, 4), "late");
  EXPECT_EQ(Io().LivePacketCount(), 0u);
}

// The system buffer is a pool block: it lives as long as the request, and when the pool has no
// memory the request fails before the driver sees it, whichever method gives the driver a copy.
TEST_F(BufferedIo, TheSystemBufferComesFromThePool) {
  const auto systemBuffers = [] {
    constexpr ULONG kSystemBufferTag = 0x62537249;  // 'IrSb'
    size_t count = 0;
    for (const auto& block : LivePoolBlocks()) count += block.tag == kSystemBufferTag ? 1 : 0;
    return count;
  };
  size_t systemBuffersSeen = 0;
  int calls = 0;
  Answer([&](PIRP irp, PIO_STACK_LOCATION) {
    ++calls;
    systemBuffersSeen = systemBuffers();
    return Complete(irp, STATUS_SUCCESS);
  });
  char input[8] = {};
  auto* output = static_cast<char*>(app->Allocate(4096));
  for (const ULONG code : {kBuffered, kOutDirect}) {
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << code);
    systemBuffersSeen = 0;
    ASSERT_EQ(UserIo::DeviceIoControl(app, handle, code, input, 8, output, 8, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(systemBuffersSeen, 1u);
    EXPECT_EQ(systemBuffers(), 0u);
    verifier().FailAllocationAfter(0);
    EXPECT_EQ(UserIo::DeviceIoControl(app, handle, code, input, 8, output, 8, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    verifier().StopFailingAllocations();
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(app->PageLocks(), 0);
  EXPECT_EQ(Io().LivePacketCount(), 0u);
}

TEST_F(BufferedIo, OutDirectLocksTheProcessesOutputBuffer) {
  Answer([&](PIRP irp, PIO_STACK_LOCATION) {
    EXPECT_NE(irp->MdlAddress, nullptr);
    auto* system = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    std::memcpy(system, "direct", 6);
    return Complete(irp, STATUS_SUCCESS, 6);
  });
  auto* out = static_cast<char*>(app->Allocate(4096));
  ASSERT_EQ(UserIo::DeviceIoControl(app, handle, kOutDirect, nullptr, 0, out, 100, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(out, 6), "direct");
  EXPECT_EQ(app->PageLocks(), 0);  // unlocked at completion

  char notTheProcesses[100];
  EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kOutDirect, nullptr, 0, notTheProcesses, 100, nullptr),
            STATUS_ACCESS_VIOLATION);
}

TEST_F(BufferedIo, ANullBufferWithALengthNeverReachesTheDriver) {
  int calls = 0;
  Answer([&](PIRP irp, PIO_STACK_LOCATION stack) {
    ++calls;
    return Complete(irp, STATUS_SUCCESS, stack->Parameters.DeviceIoControl.OutputBufferLength);
  });
  char buffer[8] = {};
  for (const ULONG code : {kBuffered, kNeither, kOutDirect}) {
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << code);
    EXPECT_EQ(UserIo::DeviceIoControl(app, handle, code, buffer, 8, nullptr, 8, nullptr), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(UserIo::DeviceIoControl(app, handle, code, nullptr, 8, nullptr, 0, nullptr), STATUS_ACCESS_VIOLATION);
  }
  EXPECT_EQ(calls, 0);
}

// A caller that claims more than its buffers hold is refused by the probes, before the driver
// runs and before anything is copied: the simulator must not read or write past them either.
TEST_F(BufferedIo, ALengthBeyondTheCallersMemoryNeverReachesTheDriver) {
  constexpr ULONG kInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
  int calls = 0;
  Answer([&](PIRP irp, PIO_STACK_LOCATION) {
    ++calls;
    return Complete(irp, STATUS_SUCCESS, 0);
  });
  auto* page = static_cast<uint8_t*>(app->Allocate(4096));
  auto* readOnly = static_cast<uint8_t*>(app->Allocate(4096, false));
  auto* given = static_cast<uint8_t*>(app->Allocate(4096));
  app->Free(given);
  std::vector<uint8_t> heap(16);
  struct Case {
    const char* what;
    ULONG code;
    uint8_t* input;
    ULONG inputLength;
    uint8_t* output;
    ULONG outputLength;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"the whole region", kBuffered, page, 4096, page, 4096, STATUS_SUCCESS},
      {"input past the region's end", kBuffered, page + 100, 4000, nullptr, 0, STATUS_ACCESS_VIOLATION},
      {"output past the region's end", kBuffered, nullptr, 0, page + 1, 4096, STATUS_ACCESS_VIOLATION},
      {"read-only memory as input", kBuffered, readOnly, 4096, nullptr, 0, STATUS_SUCCESS},
      {"read-only memory as output", kBuffered, nullptr, 0, readOnly, 16, STATUS_ACCESS_VIOLATION},
      {"memory given back", kBuffered, given, 16, nullptr, 0, STATUS_ACCESS_VIOLATION},
      {"direct input past the region's end", kInDirect, page + 4095, 2, page, 16, STATUS_ACCESS_VIOLATION},
      {"a heap block, its own length", kBuffered, heap.data(), 16, heap.data(), 16, STATUS_SUCCESS},
#if defined(__SANITIZE_ADDRESS__)
      {"a heap block, input past its end", kBuffered, heap.data(), 17, nullptr, 0, STATUS_ACCESS_VIOLATION},
      {"a heap block, output past its end", kBuffered, nullptr, 0, heap.data(), 64, STATUS_ACCESS_VIOLATION},
#endif
  };
  for (const Case& c : cases) {
    const int before = calls;
    EXPECT_EQ(UserIo::DeviceIoControl(app, handle, c.code, c.input, c.inputLength, c.output, c.outputLength, nullptr),
              c.expected)
        << c.what;
    EXPECT_EQ(calls - before, c.expected == STATUS_SUCCESS ? 1 : 0) << c.what;
  }
}

// A handle opened for synchronous I/O takes one request at a time: a second thread's request on
// the same handle reaches the driver only once the first has completed.
TEST_F(BufferedIo, ASynchronousHandleTakesOneRequestAtATime) {
  std::vector<PIRP> held;
  std::vector<VTime> arrivals;
  Answer([&](PIRP irp, PIO_STACK_LOCATION) {
    arrivals.push_back(world().Now());
    IoMarkIrpPending(irp);
    held.push_back(irp);
    return STATUS_PENDING;
  });
  int done = 0;
  for (int caller = 0; caller < 2; ++caller) {
    Processes().CreateThread(app, "caller " + std::to_string(caller), 8, [&] {
      char buffer[8] = {};
      ULONG returned = 0;
      EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kBuffered, buffer, 8, buffer, 8, &returned), STATUS_SUCCESS);
      ++done;
    });
  }
  world().RunFor(Milliseconds(1));
  ASSERT_EQ(held.size(), 1u) << "the second request reached the driver while the first was pending";
  Complete(held[0], STATUS_SUCCESS);
  world().RunFor(Milliseconds(1));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(arrivals[1], arrivals[0] + Milliseconds(1));
  Complete(held[1], STATUS_SUCCESS);
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(done, 2);
}

TEST_F(BufferedIo, AccessBitsOfTheCodeAreChecked) {
  HANDLE readOnly = nullptr;
  ASSERT_EQ(UserIo::Open(app, u"\\\\.\\TestIo", GENERIC_READ, &readOnly), STATUS_SUCCESS);
  EXPECT_EQ(UserIo::DeviceIoControl(app, readOnly, kNeedsWrite, nullptr, 0, nullptr, 0, nullptr), STATUS_ACCESS_DENIED);
  EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kNeedsWrite, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(UserIo::Close(app, readOnly), STATUS_SUCCESS);
  EXPECT_EQ(UserIo::DeviceIoControl(app, readOnly, kBuffered, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace sim::nt::testing
