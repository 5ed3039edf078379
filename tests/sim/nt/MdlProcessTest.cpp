// Processes and their memory, and MDLs locked against it.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

constexpr ULONG kShareBlock = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x859, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kAskBitness = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x850, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uintptr_t kFourGiB = uintptr_t(1) << 32;

// A driver that locks and maps a block the caller hands over, as the ASIO service does.
class SharedBlock : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    ASSERT_NE(driver.CreateDevice(u"\\Device\\Block", u"\\DosDevices\\Block"), nullptr);
    driver.On(IRP_MJ_DEVICE_CONTROL) = [this](PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      if (stack->Parameters.DeviceIoControl.IoControlCode == kAskBitness) {
        *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = IoIs32bitProcess(irp) ? 32 : 64;
        return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
      }
      return Complete(irp, Lock(stack->Parameters.DeviceIoControl.Type3InputBuffer,
                                stack->Parameters.DeviceIoControl.InputBufferLength));
    };
  }

  NTSTATUS Lock(PVOID address, ULONG length) {
    mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (!ProbeAndLock(mdl, UserMode, IoWriteAccess)) {
      IoFreeMdl(mdl);
      mdl = nullptr;
      return STATUS_ACCESS_VIOLATION;
    }
    mapped = MmGetSystemAddressForMdlSafe(mdl, HighPagePriority | MdlMappingNoExecute);
    return mapped != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }

  void Unlock() {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = nullptr;
    mapped = nullptr;
  }

  NTSTATUS Share(Process* process, void* block, ULONG length) {
    HANDLE handle = nullptr;
    NTSTATUS status = UserIo::Open(process, u"\\\\.\\Block", GENERIC_READ | GENERIC_WRITE, &handle);
    if (!NT_SUCCESS(status)) return status;
    status = UserIo::DeviceIoControl(process, handle, kShareBlock, block, length, nullptr, 0, nullptr);
    UserIo::Close(process, handle);
    return status;
  }

  ULONG AskBitness(Process* process) {
    HANDLE handle = nullptr;
    UserIo::Open(process, u"\\\\.\\Block", GENERIC_READ, &handle);
    ULONG bits = 0;
    UserIo::DeviceIoControl(process, handle, kAskBitness, nullptr, 0, &bits, sizeof(bits), nullptr);
    UserIo::Close(process, handle);
    return bits;
  }

  TestDriver driver{u"Block"};
  PMDL mdl = nullptr;
  PVOID mapped = nullptr;
};

TEST_F(SharedBlock, ThirtyTwoBitProcessMemoryLiesBelowFourGiB) {
  Process* host32 = Processes().Create("host32.exe", true);
  for (int i = 0; i < 8; ++i) {
    auto* block = static_cast<char*>(host32->Allocate(1 << 20));
    ASSERT_NE(block, nullptr);
    EXPECT_LE(reinterpret_cast<uintptr_t>(block) + (1 << 20), kFourGiB);
    block[(1 << 20) - 1] = 1;  // really there
  }
  EXPECT_TRUE(host32->Is32Bit());
  EXPECT_EQ(AskBitness(host32), 32u);
  EXPECT_EQ(AskBitness(app), 64u);
}

TEST_F(SharedBlock, IoIs32bitProcessWithoutARequestAsksTheCurrentProcess) {
  Process* host32 = Processes().Create("host32.exe", true);
  EXPECT_FALSE(IoIs32bitProcess(nullptr));
  ProcessAttach attach(host32);
  EXPECT_TRUE(IoIs32bitProcess(nullptr));
  EXPECT_EQ(PsGetCurrentProcess(), host32->Object());
}

TEST_F(SharedBlock, OwnMemoryIsLockedAndMapped) {
  auto* block = static_cast<uint8_t*>(app->Allocate(10000));
  ASSERT_EQ(Share(app, block + 100, 5000), STATUS_SUCCESS);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), block + 100);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
  EXPECT_EQ(MmGetMdlByteOffset(mdl), 100u);
  EXPECT_EQ(mdl->Process, app->Object());
  EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
  static_cast<uint8_t*>(mapped)[0] = 0x99;  // the driver writes through its mapping ...
  EXPECT_EQ(block[100], 0x99);              // ... and the process sees it
  EXPECT_EQ(app->PageLocks(), 1);
  Unlock();
  EXPECT_EQ(app->PageLocks(), 0);
}

TEST_F(SharedBlock, MemoryTheProcessDoesNotOwnFailsToLock) {
  Process* other = Processes().Create("other.exe", false);
  void* othersBlock = other->Allocate(4096);
  EXPECT_EQ(Share(app, othersBlock, 4096), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(mdl, nullptr);
  uint8_t onTheHeap[64];
  EXPECT_EQ(Share(app, onTheHeap, sizeof(onTheHeap)), STATUS_ACCESS_VIOLATION);
  // Partly outside its region.
  auto* block = static_cast<uint8_t*>(app->Allocate(4096));
  EXPECT_EQ(Share(app, block + 4000, 200), STATUS_ACCESS_VIOLATION);
  // Memory it gave back.
  app->Free(block);
  EXPECT_EQ(Share(app, block, 16), STATUS_ACCESS_VIOLATION);
}

TEST_F(SharedBlock, ReadOnlyMemoryLocksForReadingOnly) {
  void* readOnly = app->Allocate(4096, /*writable=*/false);
  EXPECT_EQ(Share(app, readOnly, 4096), STATUS_ACCESS_VIOLATION);
  ProcessAttach attach(app);
  PMDL readMdl = IoAllocateMdl(readOnly, 4096, FALSE, FALSE, nullptr);
  EXPECT_TRUE(ProbeAndLock(readMdl, UserMode, IoReadAccess));
  MmUnlockPages(readMdl);
  IoFreeMdl(readMdl);
}

TEST_F(SharedBlock, LockedMemoryOutlivesTheProcessUntilUnlocked) {
  auto* block = static_cast<uint8_t*>(app->Allocate(8192));
  ASSERT_EQ(Share(app, block, 8192), STATUS_SUCCESS);
  app->Terminate();
  EXPECT_TRUE(app->Terminated());
  EXPECT_FALSE(app->Owns(block, 1));
  static_cast<uint8_t*>(mapped)[8191] = 7;  // still backed while locked
  EXPECT_EQ(app->PageLocks(), 1);
  Unlock();
  EXPECT_EQ(app->PageLocks(), 0);
  EXPECT_EQ(app->RegionCount(), 0u);
}

TEST_F(SharedBlock, RawProbeFailureIsReportedAndEndsTheThread) {
  bool continued = false;
  Process* other = Processes().Create("other.exe", false);
  void* othersBlock = other->Allocate(4096);
  world().CreateThread("driver thread", 8, [&] {
    ProcessAttach attach(app);
    PMDL raw = IoAllocateMdl(othersBlock, 4096, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(raw, UserMode, IoWriteAccess);
    continued = true;
  });
  world().RunFor(Milliseconds(1));
  EXPECT_FALSE(continued);
  EXPECT_EQ(verifier().Count(Violation::NotImplemented), 1u);
  verifier().Expect(Violation::NotImplemented, 1);
}

TEST_F(SharedBlock, NonPagedPoolMdlNeedsNoMapping) {
  static uint8_t pool[3000];
  PMDL poolMdl = IoAllocateMdl(pool, sizeof(pool), FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(poolMdl);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(poolMdl, NormalPagePriority), pool);
  EXPECT_EQ(MmGetMdlPfnArray(poolMdl)[0], reinterpret_cast<ULONG_PTR>(pool) >> PAGE_SHIFT);
  IoFreeMdl(poolMdl);
}

TEST_F(SharedBlock, FreeingALockedMdlIsReported) {
  auto* block = static_cast<uint8_t*>(app->Allocate(4096));
  ASSERT_EQ(Share(app, block, 4096), STATUS_SUCCESS);
  IoFreeMdl(mdl);
  EXPECT_EQ(verifier().Count(Violation::Usage), 1u);
  EXPECT_EQ(app->PageLocks(), 0);
  IoFreeMdl(mdl);  // and freeing it again
  EXPECT_EQ(verifier().Count(Violation::Usage), 2u);
  verifier().Expect(Violation::Usage, 2);
}

TEST_F(SharedBlock, MdlChainsOnARequest) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  static uint8_t a[100], b[100];
  PMDL first = IoAllocateMdl(a, sizeof(a), FALSE, FALSE, irp);
  PMDL second = IoAllocateMdl(b, sizeof(b), TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, first);
  EXPECT_EQ(first->Next, second);
  IoFreeMdl(second);
  IoFreeMdl(first);
  IoFreeIrp(irp);
}

}  // namespace
}  // namespace sim::nt::testing
