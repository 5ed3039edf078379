// Requests from several user threads at once while the world preempts at every switch point it
// may: spin locks, interlocked operations, references, event signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "sim/testing/SystemThread.h"
#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr int kCallers = 4;
constexpr int kRequestsPerCaller = 25;

class PreemptiveIo : public IoTest {
 protected:
  WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(1); }
};

TEST_F(PreemptiveIo, ConcurrentRequestsCompletedByAWorkerThread) {
  TestDriver driver{u"Echo"};
  ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
  ASSERT_NE(driver.CreateDevice(u"\\Device\\Echo", u"\\DosDevices\\Echo"), nullptr);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  std::deque<PIRP> queue;
  // The driver queues every request; its worker answers them a little later, byte by byte
  // reversed.
  driver.On(IRP_MJ_DEVICE_CONTROL) = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    queue.push_back(irp);
    KeReleaseSpinLock(&lock, old);
    return STATUS_PENDING;
  };
  LONG finishedCallers = 0;
  world().CreateThread("echo worker", 8, [&] {
    while (finishedCallers < kCallers) {
      world().Burn(Microseconds(50));
      for (;;) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        PIRP irp = queue.empty() ? nullptr : queue.front();
        if (irp != nullptr) queue.pop_front();
        KeReleaseSpinLock(&lock, old);
        if (irp == nullptr) break;
        auto* bytes = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        std::reverse(bytes, bytes + 8);
        Complete(irp, STATUS_SUCCESS, 8);
      }
    }
  });
  int mismatches = 0;
  for (int c = 0; c < kCallers; ++c) {
    Processes().CreateThread(app, "caller " + std::to_string(c), 8, [&, c] {
      HANDLE handle = nullptr;
      ASSERT_EQ(UserIo::Open(app, u"\\\\.\\Echo", GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
      for (int r = 0; r < kRequestsPerCaller; ++r) {
        uint8_t in[8], out[8] = {};
        for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(c * 64 + r + i);
        ULONG returned = 0;
        const NTSTATUS status = UserIo::DeviceIoControl(app, handle, kEcho, in, 8, out, 8, &returned);
        if (status != STATUS_SUCCESS || returned != 8 || out[0] != in[7] || out[7] != in[0]) ++mismatches;
      }
      UserIo::Close(app, handle);
      InterlockedIncrement(&finishedCallers);
    });
  }
  ASSERT_TRUE(world().RunUntil([&] { return finishedCallers == kCallers; }, Seconds(1)));
  world().RunFor(Milliseconds(1));
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Io().LivePacketCount(), 0u);
  EXPECT_EQ(driver.log.size(), size_t(kCallers * (kRequestsPerCaller + 3)));  // create, requests, cleanup, close
}

// A handle or a name resolved to its object takes its reference in the same step, so another
// thread that closes the handle or deletes the device in between cannot pull the object away.
class LookupRaces : public IoTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(GetParam()); }
};

TEST_P(LookupRaces, ARequestOnAHandleAnotherThreadClosesComesBeforeTheClose) {
  TestDriver driver{u"Echo"};
  ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
  ASSERT_NE(driver.CreateDevice(u"\\Device\\Echo", u"\\DosDevices\\Echo"), nullptr);
  HANDLE handle = nullptr;
  ASSERT_EQ(UserIo::Open(app, u"\\\\.\\Echo", GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
  LONG finished = 0;
  Processes().CreateThread(app, "sender", 8, [&] {
    for (int i = 0; i < 50; ++i) {
      uint8_t out[4];
      ULONG returned = 0;
      if (UserIo::DeviceIoControl(app, handle, kEcho, nullptr, 0, out, 4, &returned) == STATUS_INVALID_HANDLE) break;
    }
    InterlockedIncrement(&finished);
  });
  Processes().CreateThread(app, "closer", 8, [&] {
    UserIo::Close(app, handle);
    InterlockedIncrement(&finished);
  });
  ASSERT_TRUE(world().RunUntil([&] { return finished == 2; }, Seconds(1)));
  ASSERT_FALSE(driver.log.empty());
  EXPECT_EQ(driver.log.back(), "close");
  EXPECT_EQ(std::count(driver.log.begin(), driver.log.end(), "close"), 1);
}

TEST_P(LookupRaces, AnOpenRacingTheDeletionOfItsDeviceEndsInACloseOrARefusal) {
  TestDriver driver{u"Echo"};
  ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
  PDEVICE_OBJECT device = driver.CreateDevice(u"\\Device\\Echo", u"\\DosDevices\\Echo");
  ASSERT_NE(device, nullptr);
  LONG finished = 0;
  Processes().CreateThread(app, "opener", 8, [&] {
    for (int i = 0; i < 200; ++i) {
      HANDLE handle = nullptr;
      const NTSTATUS status = UserIo::Open(app, u"\\\\.\\Echo", GENERIC_READ, &handle);
      if (NT_SUCCESS(status)) {
        UserIo::Close(app, handle);
      } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        break;
      }
    }
    InterlockedIncrement(&finished);
  });
  world().RunFor(Microseconds(GetParam() % 7));
  UNICODE_STRING link = Unicode(u"\\DosDevices\\Echo");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(device);
  ASSERT_TRUE(world().RunUntil([&] { return finished == 1; }, Seconds(1)));
  EXPECT_EQ(std::count(driver.log.begin(), driver.log.end(), "create"),
            std::count(driver.log.begin(), driver.log.end(), "close"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, LookupRaces, ::testing::Range<uint64_t>(1, 17));

}  // namespace
}  // namespace sim::nt::testing
