// Requests from several user threads at once while the world preempts at every switch point it
// may: spin locks, interlocked operations, references, event signals.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sim::nt::testing
