// Handles on devices: names and links, create/cleanup/close in the order Windows sends them,
// devices deleted under open handles, driver load and unload, shutdown notification, processes.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/nt/Registry.h"
#include "sim/nt/ZwRegistry.h"
#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

constexpr ULONG kPing = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

using Log = std::vector<std::string>;

class FileLifecycle : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    device = driver.CreateDevice(u"\\Device\\Vexo4471001", u"\\DosDevices\\Vexo4471001");
    ASSERT_NE(device, nullptr);
  }

  NTSTATUS Open(HANDLE* handle) { return UserIo::Open(app, u"\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, handle); }

  void DeleteDeviceAndLink() {
    UNICODE_STRING link = Unicode(u"\\DosDevices\\Vexo4471001");
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    IoDeleteDevice(device);
  }

  TestDriver driver{u"Vexo4471"};
  PDEVICE_OBJECT device = nullptr;
};

TEST_F(FileLifecycle, CreateCleanupCloseInOrder) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kPing, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(device->ReferenceCount, 1);
  EXPECT_EQ(UserIo::Close(app, handle), STATUS_SUCCESS);
  EXPECT_EQ(driver.log, (Log{"create", "control 0x222400", "cleanup", "close"}));
  EXPECT_EQ(device->ReferenceCount, 0);
  EXPECT_EQ(UserIo::Close(app, handle), STATUS_INVALID_HANDLE);
}

// The create carries the rights the open asked for, generic ones mapped to the file rights they
// stand for, and in its access state the rights granted; the file object's access flags are left to the share-access routines, which a device
// driver does not call, so they say nothing.
TEST_F(FileLifecycle, TheCreateCarriesTheRequestedRightsMapped) {
  const struct {
    ACCESS_MASK requested;
    bool read;
    bool write;
  } cases[] = {
      {GENERIC_READ, true, false},  {GENERIC_WRITE, false, true}, {GENERIC_READ | GENERIC_WRITE, true, true},
      {GENERIC_ALL, true, true},    {FILE_READ_DATA, true, false}, {FILE_WRITE_DATA, false, true},
      {MAXIMUM_ALLOWED, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "requested 0x" << std::hex << c.requested);
    ACCESS_MASK seen = 0;
    ACCESS_MASK granted = 0;
    bool flagged = true;
    driver.On(IRP_MJ_CREATE) = [&](PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      seen = stack->Parameters.Create.SecurityContext->DesiredAccess;
      granted = stack->Parameters.Create.SecurityContext->AccessState->PreviouslyGrantedAccess;
      flagged = stack->FileObject->ReadAccess || stack->FileObject->WriteAccess;
      return Complete(irp, STATUS_SUCCESS);
    };
    HANDLE handle = nullptr;
    ASSERT_EQ(UserIo::Open(app, u"\\\\.\\Vexo4471001", c.requested, &handle), STATUS_SUCCESS);
    EXPECT_EQ(seen & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL), 0u);
    EXPECT_EQ((seen & FILE_READ_DATA) != 0, c.read);
    EXPECT_EQ((seen & FILE_WRITE_DATA) != 0, c.write);
    // The access check has run: what was asked is granted, and the most allowed is everything
    // (simulated objects carry no security descriptor).
    const bool most = c.requested == MAXIMUM_ALLOWED;
    EXPECT_EQ(granted & MAXIMUM_ALLOWED, 0u);
    EXPECT_EQ((granted & FILE_READ_DATA) != 0, c.read || most);
    EXPECT_EQ((granted & FILE_WRITE_DATA) != 0, c.write || most);
    EXPECT_FALSE(flagged);
    EXPECT_EQ(UserIo::Close(app, handle), STATUS_SUCCESS);
  }
}

TEST_F(FileLifecycle, TheCreateSeesTheFileAndTheRequestor) {
  PFILE_OBJECT file = nullptr;
  PEPROCESS requestor = nullptr;
  KPROCESSOR_MODE mode = KernelMode;
  driver.On(IRP_MJ_CREATE) = [&](PDEVICE_OBJECT, PIRP irp) {
    file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    requestor = PsGetCurrentProcess();
    mode = irp->RequestorMode;
    return Complete(irp, STATUS_SUCCESS);
  };
  HANDLE handle = nullptr;
  ASSERT_EQ(UserIo::Open(app, u"\\\\.\\Vexo4471001\\pin0", GENERIC_READ, &handle), STATUS_SUCCESS);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->DeviceObject, device);
  EXPECT_EQ(FromUnicodeString(&file->FileName), u"\\pin0");
  EXPECT_EQ(requestor, app->Object());
  EXPECT_EQ(mode, UserMode);
  UserIo::Close(app, handle);
}

TEST_F(FileLifecycle, AReferenceHeldByTheDriverDelaysTheClose) {
  PFILE_OBJECT kept = nullptr;
  driver.On(IRP_MJ_DEVICE_CONTROL) = [&](PDEVICE_OBJECT, PIRP irp) {
    kept = IoGetCurrentIrpStackLocation(irp)->FileObject;
    ObReferenceObject(kept);
    return Complete(irp, STATUS_SUCCESS);
  };
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
  UserIo::DeviceIoControl(app, handle, kPing, nullptr, 0, nullptr, 0, nullptr);
  UserIo::Close(app, handle);
  EXPECT_EQ(driver.log.back(), "cleanup");
  ObDereferenceObject(kept);
  EXPECT_EQ(driver.log.back(), "close");
}

TEST_F(FileLifecycle, DeviceDeletedWhileAHandleIsOpen) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
  DeleteDeviceAndLink();
  // The name is gone at once: nobody opens the device any more.
  HANDLE second = nullptr;
  EXPECT_EQ(Open(&second), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(UserIo::Open(app, u"\\Device\\Vexo4471001", GENERIC_READ, &second), STATUS_OBJECT_NAME_NOT_FOUND);
  // The open handle still works, and its cleanup and close still arrive.
  EXPECT_EQ(UserIo::DeviceIoControl(app, handle, kPing, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(UserIo::Close(app, handle), STATUS_SUCCESS);
  EXPECT_EQ(driver.log, (Log{"create", "control 0x222400", "cleanup", "close"}));
  // The name is free for a new device (a re-plugged instrument takes it again).
  EXPECT_NE(driver.CreateDevice(u"\\Device\\Vexo4471001", u"\\DosDevices\\Vexo4471001"), nullptr);
}

TEST_F(FileLifecycle, DeviceDeletedInsideItsOwnClose) {
  // As the control device does it: the last release of its context deletes the device.
  driver.On(IRP_MJ_CLOSE) = [this](PDEVICE_OBJECT, PIRP irp) {
    DeleteDeviceAndLink();
    return Complete(irp, STATUS_SUCCESS);
  };
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
  EXPECT_EQ(UserIo::Close(app, handle), STATUS_SUCCESS);
  EXPECT_EQ(driver.log.back(), "close");
  EXPECT_EQ(driver.object->DeviceObject, nullptr);
}

TEST_F(FileLifecycle, AFailedCreateIsReturnedAndGetsNoCleanupOrClose) {
  driver.On(IRP_MJ_CREATE) = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_DELETE_PENDING); };
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(Open(&handle), STATUS_DELETE_PENDING);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(driver.log, (Log{"create"}));
  EXPECT_EQ(device->ReferenceCount, 0);
}

TEST_F(FileLifecycle, NamesAndLinkAliases) {
  HANDLE handle = nullptr;
  EXPECT_EQ(UserIo::Open(app, u"\\\\.\\NoSuchDevice", GENERIC_READ, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(UserIo::Open(app, u"C:\\file.txt", GENERIC_READ, &handle), STATUS_OBJECT_NAME_INVALID);
  // \DosDevices, \?? and \GLOBAL?? name one link; names are case-insensitive.
  ASSERT_EQ(UserIo::Open(app, u"\\\\.\\vexo4471001", GENERIC_READ, &handle), STATUS_SUCCESS);
  UserIo::Close(app, handle);
  ASSERT_EQ(UserIo::Open(app, u"\\??\\Vexo4471001", GENERIC_READ, &handle), STATUS_SUCCESS);
  UserIo::Close(app, handle);
  UNICODE_STRING target = Unicode(u"\\Device\\Vexo4471001");
  UNICODE_STRING same = Unicode(u"\\??\\Vexo4471001");
  EXPECT_EQ(IoCreateSymbolicLink(&same, &target), STATUS_OBJECT_NAME_COLLISION);
  UNICODE_STRING other = Unicode(u"\\??\\OtherName");
  EXPECT_EQ(IoCreateSymbolicLink(&other, &target), STATUS_SUCCESS);
  ASSERT_EQ(UserIo::Open(app, u"\\\\.\\OtherName", GENERIC_READ, &handle), STATUS_SUCCESS);
  UserIo::Close(app, handle);
  UNICODE_STRING otherAlias = Unicode(u"\\DosDevices\\OtherName");
  EXPECT_EQ(IoDeleteSymbolicLink(&otherAlias), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&otherAlias), STATUS_OBJECT_NAME_NOT_FOUND);
  // A second device of the same name is refused.
  PDEVICE_OBJECT duplicate = nullptr;
  EXPECT_EQ(IoCreateDevice(driver.object, 0, &target, FILE_DEVICE_UNKNOWN, 0, FALSE, &duplicate),
            STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(FileLifecycle, ADeviceStillInitializingCannotBeOpened) {
  device->Flags |= DO_DEVICE_INITIALIZING;
  HANDLE handle = nullptr;
  EXPECT_EQ(Open(&handle), STATUS_NO_SUCH_DEVICE);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  EXPECT_EQ(Open(&handle), STATUS_SUCCESS);
  UserIo::Close(app, handle);
}

TEST_F(FileLifecycle, OpensGoToTheTopOfTheDeviceStack) {
  TestDriver filter{u"TestFilter"};
  ASSERT_EQ(filter.Load(), STATUS_SUCCESS);
  PDEVICE_OBJECT above = filter.CreateDevice({});
  ASSERT_EQ(IoAttachDeviceToDeviceStack(above, device), device);
  PDEVICE_OBJECT topReference = IoGetAttachedDeviceReference(device);
  EXPECT_EQ(topReference, above);
  ObDereferenceObject(topReference);
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
  UserIo::Close(app, handle);
  EXPECT_EQ(filter.log, (Log{"create", "cleanup", "close"}));
  EXPECT_TRUE(driver.log.empty());
  IoDetachDevice(device);
  EXPECT_EQ(IoGetAttachedDevice(device), device);
  IoDeleteDevice(above);
}

TEST_F(FileLifecycle, AFileObjectWithoutAHandleGetsCleanupAndCloseAtItsLastReference) {
  PDEVICE_OBJECT unnamed = driver.CreateDevice({});
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(Io().OpenDeviceObject(nullptr, KernelMode, unnamed, &file), STATUS_SUCCESS);
  EXPECT_EQ(file->DeviceObject, unnamed);
  EXPECT_EQ(driver.log, (Log{"create"}));
  ObDereferenceObject(file);
  EXPECT_EQ(driver.log, (Log{"create", "cleanup", "close"}));
  // The kernel's own way to the same: IoGetDeviceObjectPointer closes its handle at once.
  UNICODE_STRING name = Unicode(u"\\Device\\Vexo4471001");
  PDEVICE_OBJECT target = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &target), STATUS_SUCCESS);
  EXPECT_EQ(target, device);
  EXPECT_EQ(driver.log.back(), "cleanup");
  ObDereferenceObject(file);
  EXPECT_EQ(driver.log.back(), "close");
  IoDeleteDevice(unnamed);
}

TEST_F(FileLifecycle, DriverEntryGetsItsServiceKey) {
  std::u16string seenPath;
  PDRIVER_OBJECT object = nullptr;
  ASSERT_EQ(Io().LoadDriver(u"Other",
                            [&](PDRIVER_OBJECT, PUNICODE_STRING path) {
                              seenPath = FromUnicodeString(path);
                              return STATUS_SUCCESS;
                            },
                            &object),
            STATUS_SUCCESS);
  EXPECT_EQ(seenPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Other");
  EXPECT_NE(RegistryTree().Find(seenPath), nullptr);
  EXPECT_EQ(FromUnicodeString(&object->DriverName), u"\\Driver\\Other");
  PDRIVER_OBJECT again = nullptr;
  EXPECT_EQ(Io().LoadDriver(u"Other", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &again),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Io().LoadDriver(u"Failing", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_UNSUCCESSFUL; }, &again),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(again, nullptr);
}

TEST_F(FileLifecycle, UnloadReportsWhatTheDriverLeftBehind) {
  HANDLE key = nullptr;
  UNICODE_STRING name = Unicode(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
  PIRP packet = IoAllocateIrp(1, FALSE);
  KEVENT stop;
  KeInitializeEvent(&stop, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID event) {
                                   KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
                                 },
                                 &stop),
            STATUS_SUCCESS);
  ZwClose(thread);
  world().RunFor(sim::Milliseconds(1));
  ASSERT_EQ(driver.Unload(), STATUS_SUCCESS);
  EXPECT_TRUE(driver.unloadCalled);
  // The device (never deleted), the key (never closed), the packet (never freed) and the thread
  // (never stopped) are left.
  EXPECT_EQ(verifier().Count(Violation::ReferenceBalance), 4u);
  const auto& reports = verifier().All();
  for (const char* left : {"1 request packet(s) still allocated", "still runs"}) {
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [left](const sim::ViolationRecord& report) {
      return report.message.find(left) != std::string::npos;
    })) << left;
  }
  verifier().Expect(Violation::ReferenceBalance, 4);
  IoFreeIrp(packet);
  ZwClose(key);
  KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
  world().RunFor(sim::Milliseconds(1));
}

TEST_F(FileLifecycle, CleanUnloadReportsNothing) {
  DeleteDeviceAndLink();
  ASSERT_EQ(driver.Unload(), STATUS_SUCCESS);
  EXPECT_EQ(verifier().Count(Violation::ReferenceBalance), 0u);
}

TEST_F(FileLifecycle, ShutdownRequestAtTheEndOfTheWorld) {
  TestDriver other{u"Second"};
  ASSERT_EQ(other.Load(), STATUS_SUCCESS);
  PDEVICE_OBJECT second = other.CreateDevice(u"\\Device\\Second");
  std::vector<std::string> order;
  driver.On(IRP_MJ_SHUTDOWN) = [&](PDEVICE_OBJECT, PIRP irp) {
    order.push_back("first");
    return Complete(irp, STATUS_SUCCESS);
  };
  other.On(IRP_MJ_SHUTDOWN) = [&](PDEVICE_OBJECT, PIRP irp) {
    order.push_back("second");
    return Complete(irp, STATUS_SUCCESS);
  };
  ASSERT_EQ(IoRegisterShutdownNotification(device), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterShutdownNotification(second), STATUS_SUCCESS);
  EXPECT_TRUE(order.empty());
  EndWorld();
  EXPECT_EQ(order, (Log{"second", "first"}));  // newest registration first
}

TEST_F(FileLifecycle, DeletedDeviceGetsNoShutdownRequest) {
  ASSERT_EQ(IoRegisterShutdownNotification(device), STATUS_SUCCESS);
  DeleteDeviceAndLink();
  EndWorld();
  EXPECT_TRUE(driver.log.empty());
}

TEST_F(FileLifecycle, TerminatingAProcessClosesItsHandles) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
  bool threadEnded = false;
  SimThread* thread = Processes().CreateThread(app, "app main", 8, [&] {
    world().Block("user-mode wait");
  });
  thread->exitHooks.push_back([&] { threadEnded = true; });
  world().RunFor(Milliseconds(1));
  app->Terminate();
  world().RunFor(Milliseconds(1));
  EXPECT_TRUE(threadEnded);
  EXPECT_TRUE(app->Terminated());
  EXPECT_EQ(app->Object()->Header.SignalState, 1);
  EXPECT_EQ(driver.log, (Log{"create", "cleanup", "close"}));
  EXPECT_EQ(UserIo::Open(app, u"\\\\.\\Vexo4471001", GENERIC_READ, &handle), STATUS_PROCESS_IS_TERMINATING);
}

TEST_F(FileLifecycle, AThreadInsideTheDriverEndsWhenItComesBack) {
  // The driver holds the request until the test lets it go.
  PIRP held = nullptr;
  driver.On(IRP_MJ_DEVICE_CONTROL) = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(&handle), STATUS_SUCCESS);
  bool returnedToUserMode = false;
  Processes().CreateThread(app, "caller", 8, [&] {
    UserIo::DeviceIoControl(app, handle, kPing, nullptr, 0, nullptr, 0, nullptr);
    returnedToUserMode = true;
  });
  world().RunFor(Milliseconds(1));
  ASSERT_NE(held, nullptr);
  app->Terminate();
  EXPECT_FALSE(app->Terminated());  // waits for the thread inside the driver
  EXPECT_EQ(driver.log.back(), "control 0x222400");
  Complete(held, STATUS_SUCCESS);
  world().RunFor(Milliseconds(1));
  EXPECT_FALSE(returnedToUserMode);
  EXPECT_TRUE(app->Terminated());
  EXPECT_EQ(driver.log, (Log{"create", "control 0x222400", "cleanup", "close"}));
}

}  // namespace
}  // namespace sim::nt::testing
