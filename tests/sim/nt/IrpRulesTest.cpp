// Request packets between drivers: stack locations, completion routines, cancellation, and the
// verifier's rules about completing, freeing and reusing packets.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

constexpr ULONG kSubmit = CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_NEITHER, FILE_ANY_ACCESS);

struct RoutineLog {
  std::vector<std::string> calls;
  std::vector<PDEVICE_OBJECT> devices;
  std::vector<bool> pendingReturned;
  std::vector<bool> cancel;
};

struct Routine {
  const char* name;
  RoutineLog* log;
  NTSTATUS result;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* routine = static_cast<Routine*>(context);
  routine->log->calls.push_back(routine->name);
  routine->log->devices.push_back(device);
  routine->log->pendingReturned.push_back(irp->PendingReturned != 0);
  routine->log->cancel.push_back(irp->Cancel != 0);
  if (irp->PendingReturned && routine->result != STATUS_MORE_PROCESSING_REQUIRED) IoMarkIrpPending(irp);
  return routine->result;
}

// Two drivers: a bus driver with the bottom device, and a function driver whose middle and top
// devices are attached above it.
class IrpRules : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_EQ(bus.Load(), STATUS_SUCCESS);
    ASSERT_EQ(function.Load(), STATUS_SUCCESS);
    bottom = bus.CreateDevice(u"\\Device\\Bottom");
    middle = function.CreateDevice({});
    top = function.CreateDevice({});
    ASSERT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);
    ASSERT_EQ(top->StackSize, 3);
    // By default the function driver passes requests down with a completion routine per device.
    function.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [this](PDEVICE_OBJECT device, PIRP irp) {
      Routine* routine = device == top ? &topRoutine : &middleRoutine;
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, &RecordCompletion, routine, TRUE, TRUE, TRUE);
      return IoCallDriver(device == top ? middle : bottom, irp);
    };
  }

  // A packet of the originator's own, with a completion routine that takes it back.
  PIRP NewPacket(CCHAR stackSize, Routine* routine) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kSubmit;
    if (routine != nullptr) IoSetCompletionRoutine(irp, &RecordCompletion, routine, TRUE, TRUE, TRUE);
    return irp;
  }

  // The bus driver keeps every request pending until the test completes it.
  void BusPends() {
    bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [this](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      pending = irp;
      return STATUS_PENDING;
    };
  }

  TestDriver bus{u"TestBus"};
  TestDriver function{u"TestFunction"};
  PDEVICE_OBJECT bottom = nullptr, middle = nullptr, top = nullptr;
  RoutineLog log;
  Routine middleRoutine{"middle", &log, STATUS_SUCCESS};
  Routine topRoutine{"top", &log, STATUS_SUCCESS};
  Routine originator{"originator", &log, STATUS_MORE_PROCESSING_REQUIRED};
  PIRP pending = nullptr;
};

TEST_F(IrpRules, CompletionRoutinesRunBottomUpWithTheDeviceThatSetThem) {
  PIRP irp = NewPacket(top->StackSize, &originator);
  EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"middle", "top", "originator"}));
  EXPECT_EQ(log.devices, (std::vector<PDEVICE_OBJECT>{middle, top, nullptr}));
  IoFreeIrp(irp);
  EXPECT_EQ(Io().LivePacketCount(), 0u);
}

TEST_F(IrpRules, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
  middleRoutine.result = STATUS_MORE_PROCESSING_REQUIRED;
  PIRP irp = NewPacket(top->StackSize, &originator);
  IoCallDriver(top, irp);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"middle"}));
  // The middle device owns the packet again and finishes it later, as a driver that waited for
  // the lower one does.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"middle", "top", "originator"}));
  IoFreeIrp(irp);
}

TEST_F(IrpRules, RoutinesRunOnlyForTheOutcomesTheyAskedFor) {
  function.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [this](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (device == top) IoSetCompletionRoutine(irp, &RecordCompletion, &topRoutine, TRUE, FALSE, FALSE);
    return IoCallDriver(device == top ? middle : bottom, irp);
  };
  bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [](PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_DEVICE_DATA_ERROR);
  };
  PIRP irp = NewPacket(top->StackSize, &originator);
  EXPECT_EQ(IoCallDriver(top, irp), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"originator"}));  // "top" wanted success only
  IoFreeIrp(irp);
}

TEST_F(IrpRules, PendingReturnedReachesTheRoutinesAbove) {
  BusPends();
  function.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [this](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);  // the middle device sets no routine of its own
    if (device == top) IoSetCompletionRoutine(irp, &RecordCompletion, &topRoutine, TRUE, TRUE, TRUE);
    return IoCallDriver(device == top ? middle : bottom, irp);
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, top, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
  world().At(world().Now() + Milliseconds(1), [this] { Complete(pending, STATUS_SUCCESS, 7); });
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 7u);
  ASSERT_EQ(log.pendingReturned.size(), 1u);
  EXPECT_TRUE(log.pendingReturned[0]);
  EXPECT_EQ(Io().LivePacketCount(), 0u);
}

// The documented wait for a packet of one's own: the completion routine signals an event and
// returns STATUS_MORE_PROCESSING_REQUIRED, and the waiter frees the packet. On another processor
// the waiter may run, and free it, while the routine is still returning; that is sound only if the
// routine then ends the walk. Here every switch point switches, so the waiter always gets there
// first.
class IrpRulesEverySwitch : public IrpRules {
 protected:
  sim::WorldOptions MakeOptions() override {
    sim::WorldOptions options;
    options.preemption = true;
    options.preemptionProbability = 1.0;
    return options;
  }
};

TEST_F(IrpRulesEverySwitch, AWaiterMayFreeThePacketWhileTheRoutineThatWokeItReturns) {
  struct Wait {
    KEVENT done;
    NTSTATUS result;
  };
  const auto signalAndReturn = [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
    auto* wait = static_cast<Wait*>(context);
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);  // the waiter runs here and frees the packet
    return wait->result;
  };
  BusPends();
  for (const NTSTATUS result : {STATUS_MORE_PROCESSING_REQUIRED, STATUS_SUCCESS}) {
    SCOPED_TRACE(result == STATUS_SUCCESS ? "the routine lets the walk go on" : "the routine ends the walk");
    Wait wait{{}, result};
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    PIRP irp = NewPacket(top->StackSize, nullptr);
    IoSetCompletionRoutine(irp, signalAndReturn, &wait, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    world().At(world().Now() + Milliseconds(1), [this] { Complete(pending, STATUS_SUCCESS); });
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    world().RunFor(Milliseconds(1));
    EXPECT_EQ(Io().LivePacketCount(), 0u);
  }
  // Only the routine that let the walk go on over a freed packet is a fault.
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  verifier().Expect(Violation::Irp, 1);
}

// A request the I/O manager built (IoBuildDeviceIoControlRequest) is freed before its caller's
// event is set, as Windows finishes it in the caller's thread before the wait returns: a caller
// that runs on at once, to its driver's unload for one, finds no packet of its own left.
TEST_F(IrpRulesEverySwitch, ABuiltRequestIsFreedBeforeItsCallerWakes) {
  BusPends();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, top, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
  world().At(world().Now() + Milliseconds(1), [this] { Complete(pending, STATUS_SUCCESS); });
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(Io().LivePacketCount(), 0u);
}

TEST_F(IrpRules, DoubleCompletionIsReported) {
  bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [](PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    return Complete(irp, STATUS_SUCCESS);
  };
  PIRP irp = NewPacket(1, &originator);
  IoCallDriver(bottom, irp);
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  IoFreeIrp(irp);

  // A request the I/O manager frees at completion: the second completion finds it gone. (Writing
  // its status first would already be caught by the address sanitizer: freed packets are out of
  // bounds.)
  bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [](PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  IoCallDriver(bottom, IoBuildDeviceIoControlRequest(kSubmit, bottom, nullptr, 0, nullptr, 0, TRUE, &event, &iosb));
  EXPECT_EQ(verifier().Count(Violation::Irp), 2u);
  verifier().Expect(Violation::Irp, 2);
}

// A freed packet's memory stays out of bounds for the address sanitizer while it rests, and a
// write that reached it anyway (a build without the sanitizer) is reported when it goes back.
TEST_F(IrpRules, AFreedPacketIsOutOfBoundsAndAWriteToItIsReported) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  IoFreeIrp(irp);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(&irp->IoStatus));
#endif
  ASAN_UNPOISON_MEMORY_REGION(&irp->IoStatus, sizeof irp->IoStatus);
  irp->IoStatus.Status = STATUS_SUCCESS;
  // Enough further packets that this one's memory goes back.
  for (int i = 0; i < 300; ++i) {
    IoFreeIrp(IoAllocateIrp(1, FALSE));
  }
  ASSERT_EQ(verifier().Count(Violation::Irp), 1u);
  EXPECT_NE(verifier().All().back().message.find("written after it was freed"), std::string::npos);
  verifier().Expect(Violation::Irp, 1);
}

TEST_F(IrpRules, FreeingAPacketInFlightIsReported) {
  BusPends();
  PIRP irp = NewPacket(1, &originator);
  ASSERT_EQ(IoCallDriver(bottom, irp), STATUS_PENDING);
  IoFreeIrp(irp);
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  // The lower driver can still complete it; the packet goes once it is back.
  Complete(pending, STATUS_SUCCESS);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"originator"}));
  EXPECT_EQ(Io().LivePacketCount(), 0u);
  verifier().Expect(Violation::Irp, 1);
}

TEST_F(IrpRules, ReusingAPacketInFlightIsReported) {
  BusPends();
  PIRP irp = NewPacket(1, &originator);
  IoCallDriver(bottom, irp);
  IoReuseIrp(irp, STATUS_SUCCESS);
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  verifier().Expect(Violation::Irp, 1);
}

// A packet sent again before it came back, to a device that still holds it: reported and refused,
// and the first send completes as it would have. Through a stack the device is the top one, which
// holds the packet while the devices below it do.
TEST_F(IrpRules, SendingAPacketStillInFlightIsReportedAndRefused) {
  BusPends();
  struct Case {
    const char* what;
    PDEVICE_OBJECT target;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"to the device that holds it", bottom, {"originator"}},
      {"to the top of a stack whose bottom holds it", top, {"middle", "top", "originator"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log = {};
    const size_t before = verifier().Count(Violation::Irp);
    PIRP irp = NewPacket(c.target->StackSize, &originator);
    ASSERT_EQ(IoCallDriver(c.target, irp), STATUS_PENDING);
    PIRP held = pending;
    EXPECT_FALSE(NT_SUCCESS(IoCallDriver(c.target, irp)));
    EXPECT_EQ(verifier().Count(Violation::Irp) - before, 1u);
    EXPECT_EQ(pending, held);  // the bus never saw the second send
    Complete(held, STATUS_SUCCESS);
    EXPECT_EQ(log.calls, c.calls);
    IoFreeIrp(irp);
  }
  EXPECT_EQ(Io().LivePacketCount(), 0u);
  verifier().Expect(Violation::Irp, 2);
}

// A dispatch routine returns STATUS_PENDING exactly when it marked the packet pending, whoever
// completes it and whenever: checked for every send, not only for a caller that waits.
TEST_F(IrpRules, PendingMarkAndPendingStatusMustAgree) {
  struct Case {
    const char* what;
    bool mark;
    bool completeAtOnce;
    NTSTATUS returned;
    bool reported;
  };
  const Case cases[] = {
      {"marked and held", true, false, STATUS_PENDING, false},
      {"marked and completed at once", true, true, STATUS_PENDING, false},
      {"completed at once without the mark", false, true, STATUS_SUCCESS, false},
      {"pending without the mark, held", false, false, STATUS_PENDING, true},
      {"pending without the mark, completed at once", false, true, STATUS_PENDING, true},
      {"marked, then a status other than pending", true, true, STATUS_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [this, &c](PDEVICE_OBJECT, PIRP irp) {
      if (c.mark) IoMarkIrpPending(irp);
      pending = irp;
      if (c.completeAtOnce) Complete(irp, STATUS_SUCCESS);
      return c.returned;
    };
    const size_t before = verifier().Count(Violation::Irp);
    PIRP irp = NewPacket(1, &originator);
    EXPECT_EQ(IoCallDriver(bottom, irp), c.returned);
    if (!c.completeAtOnce) Complete(pending, STATUS_SUCCESS);
    EXPECT_EQ(verifier().Count(Violation::Irp) - before, c.reported ? 1u : 0u);
    IoFreeIrp(irp);
  }
  verifier().Expect(Violation::Irp, 3);
}

// A streaming driver keeps its packets going from their own completion routines: reuse and send
// again, and free the packet at the end, each time returning STATUS_MORE_PROCESSING_REQUIRED.
struct Resubmitter {
  PDEVICE_OBJECT target;
  int completions = 0;

  static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<Resubmitter*>(context);
    if (++self->completions == 3) {
      IoFreeIrp(irp);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    self->Send(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  void Send(PIRP irp) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, &Resubmitter::Done, this, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
  }
};

TEST_F(IrpRules, FreeAndResubmitFromTheCompletionRoutineAreAllowed) {
  Resubmitter resubmitter{bottom};
  resubmitter.Send(IoAllocateIrp(1, FALSE));
  EXPECT_EQ(resubmitter.completions, 3);
  EXPECT_EQ(bus.log.size(), 3u);
  EXPECT_EQ(Io().LivePacketCount(), 0u);
}

TEST_F(IrpRules, CallingWithNoStackLocationLeftIsReported) {
  // A relay that passes the request on without checking that the packet has room for it.
  function.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [this](PDEVICE_OBJECT, PIRP irp) {
    const NTSTATUS status = IoCallDriver(bottom, irp);
    return status == STATUS_INVALID_DEVICE_REQUEST ? Complete(irp, status) : status;
  };
  PIRP irp = NewPacket(1, &originator);
  EXPECT_EQ(IoCallDriver(top, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  EXPECT_TRUE(bus.log.empty());
  IoFreeIrp(irp);
  verifier().Expect(Violation::Irp, 1);
}

TEST_F(IrpRules, CallingAboveDispatchLevelIsReported) {
  PIRP irp = NewPacket(1, &originator);
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  IoCallDriver(bottom, irp);
  KeLowerIrql(old);
  ASSERT_GE(verifier().Count(Violation::Irql), 1u);
  EXPECT_NE(verifier().All()[0].message.find("IoCallDriver"), std::string::npos);
  IoFreeIrp(irp);
  verifier().Expect(Violation::Irql);
}

TEST_F(IrpRules, CancelCallsTheCancelRoutine) {
  static std::vector<std::string>* cancelLog = nullptr;
  cancelLog = &bus.log;
  bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [this](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
      IoReleaseCancelSpinLock(cancelled->CancelIrql);
      cancelLog->push_back("cancel routine");
      Complete(cancelled, STATUS_CANCELLED);
    });
    pending = irp;
    return STATUS_PENDING;
  };
  PIRP irp = NewPacket(1, &originator);
  ASSERT_EQ(IoCallDriver(bottom, irp), STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(bus.log.back(), "cancel routine");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"originator"}));
  EXPECT_TRUE(log.cancel[0]);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine any more
  IoFreeIrp(irp);
}

TEST_F(IrpRules, CompletingWithACancelRoutineSetIsReported) {
  bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [](PDEVICE_OBJECT, PIRP irp) {
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
    return Complete(irp, STATUS_SUCCESS);
  };
  PIRP irp = NewPacket(1, &originator);
  IoCallDriver(bottom, irp);
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  IoFreeIrp(irp);
  verifier().Expect(Violation::Irp, 1);
}

TEST_F(IrpRules, OwnPacketCompletedToTheTopIsReported) {
  PIRP irp = NewPacket(1, nullptr);
  IoCallDriver(bottom, irp);
  EXPECT_EQ(verifier().Count(Violation::Irp), 1u);
  IoFreeIrp(irp);
  verifier().Expect(Violation::Irp, 1);
}

TEST_F(IrpRules, SynchronousErrorLeavesStatusBlockAndEventAlone) {
  bus.On(IRP_MJ_INTERNAL_DEVICE_CONTROL) = [](PDEVICE_OBJECT, PIRP irp) {
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1, reinterpret_cast<PVOID>(0x1234));
    return Complete(irp, STATUS_DEVICE_DATA_ERROR);
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_PENDING;
  PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, bottom, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(0x1234);
  EXPECT_EQ(IoCallDriver(bottom, irp), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(iosb.Status, STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(bus.log, (std::vector<std::string>{"internal 0x220003"}));
  EXPECT_EQ(Io().LivePacketCount(), 0u);
}

TEST_F(IrpRules, PendingErrorSignalsTheEvent) {
  BusPends();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, bottom, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_EQ(IoCallDriver(bottom, irp), STATUS_PENDING);
  Complete(pending, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_DEVICE_DATA_ERROR);
}

TEST_F(IrpRules, FailedAllocationsUnderLowResources) {
  verifier().FailAllocationAfter(0);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  verifier().FailAllocationAfter(0);
  EXPECT_EQ(IoAllocateMdl(this, 16, FALSE, FALSE, nullptr), nullptr);
  verifier().StopFailingAllocations();
}

}  // namespace
}  // namespace sim::nt::testing
