// The driver's life on a simulated machine, through its real entry points: start at high and
// full speed, the control device's names and opens, unplug, stop and restart, sleep and wake,
// allocation failures at every step of a start, and the heartbeat. Settings and devices with
// broken descriptors have files of their own.
#include "tests/Sys/sysw10/core/DriverLifecycleFixture.h"

namespace orlanx {
namespace {

TEST_F(DriverLifecycle, HighSpeedStartBuildsTheWholeDevice) {
  sim::instrument::InstrumentOptions options;
  options.idProduct = 0x4472;
  options.playbackRateMask = 0x0007;
  machine().Plug(options);
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->device.State(), DeviceState::Started);
  EXPECT_TRUE(context->device.IsHighSpeed());
  EXPECT_EQ(context->control.productId, 0x4472);
  EXPECT_EQ(context->instanceIndex, 0);
  EXPECT_TRUE(context->heartbeat.IsActive());
  const DeviceInfo& info = context->device.Info();
  EXPECT_EQ(info.currentRate, 48000u);
  EXPECT_EQ(std::vector<int>(info.capabilities.altSettingPerRate, info.capabilities.altSettingPerRate + 11),
            (std::vector<int>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(context->device.midiOutPipe.Handle(), nullptr);
  EXPECT_NE(context->device.midiInPipe.Handle(), nullptr);
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(1, &handle), STATUS_SUCCESS);
  EXPECT_EQ(context->referenceCount, 2);
  EXPECT_EQ(sim::nt::UserIo::Close(app, handle), STATUS_SUCCESS);
  EXPECT_EQ(context->referenceCount, 1);
}

// The control device's security applies to every open of it: it is a secure-open device, and a
// name below it is refused without a reference taken.
TEST_F(DriverLifecycle, TheControlDeviceOpensOnlyAsItself) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  EXPECT_NE(context->control.Object()->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
  for (const char16_t* name : {u"\\\\.\\Vexo4471001\\x", u"\\Device\\Vexo4471001\\settings\\y"}) {
    HANDLE handle = nullptr;
    EXPECT_EQ(sim::nt::UserIo::Open(app, name, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(context->referenceCount, 1);
  }
}

TEST_F(DriverLifecycle, FullSpeedDeviceStartsWithoutLinkOrStreams) {
  sim::instrument::InstrumentOptions options;
  options.fullSpeed = true;
  machine().Plug(options);
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->device.State(), DeviceState::Started);
  EXPECT_FALSE(context->device.IsHighSpeed());
  EXPECT_NE(context->control.Object(), nullptr);
  HANDLE handle = nullptr;
  EXPECT_EQ(Open(1, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Without the speed query the device runs at full speed; an interface the bus did hand out is
// still given back (the verifier reports a reference kept past the removal).
TEST_F(DriverLifecycle, BusWithoutInterfaceOrSpeedQueryMeansFullSpeed) {
  sim::usb::PortOptions noInterface;
  noInterface.answersBusInterfaceQuery = false;
  sim::usb::PortOptions noSpeedQuery;
  noSpeedQuery.offersSpeedQuery = false;
  const sim::usb::PortOptions ports[] = {noInterface, noSpeedQuery};
  for (uint32_t port = 0; port < std::size(ports); ++port) {
    machine().Plug(sim::instrument::InstrumentOptions{}, ports[port]);
    AdapterContext* context = ContextOn(port);
    ASSERT_NE(context, nullptr) << port;
    EXPECT_EQ(context->device.State(), DeviceState::Started) << port;
    EXPECT_FALSE(context->device.IsHighSpeed()) << port;
  }
  machine().Unplug(0);
  machine().Unplug(1);
  world().RunFor(sim::Milliseconds(5));
  EXPECT_FALSE(ContextTagLive());
}

TEST_F(DriverLifecycle, UnplugWithHandleOpenKeepsTheContextUntilTheClose) {
  machine().Plug();
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(1, &handle), STATUS_SUCCESS);
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(5));
  EXPECT_EQ(machine().NodeOf(0), nullptr) << "the remove runs: only the control device keeps the context";
  EXPECT_TRUE(ContextTagLive());
  HANDLE second = nullptr;
  EXPECT_EQ(Open(1, &second), STATUS_DELETE_PENDING);
  EXPECT_EQ(sim::nt::UserIo::Close(app, handle), STATUS_SUCCESS);
  EXPECT_FALSE(ContextTagLive());
}

// An open that got past the I/O manager's delete-pending check before the device was deleted
// holds the device object, so its create can reach the driver after the last release freed the
// context. The reference below stands for such an open.
TEST_F(DriverLifecycle, AnOpenArrivingAfterTheLastReleaseFindsNoContext) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  PDEVICE_OBJECT control = context->control.Object();
  ObReferenceObject(control);
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(5));
  ASSERT_FALSE(ContextTagLive());
  EXPECT_EQ(ControlExtensionOf(control)->context, nullptr);
  const NTSTATUS status = sim::testing::SendOwnPacket(control, [](PIO_STACK_LOCATION next) {
    next->MajorFunction = IRP_MJ_CREATE;
  });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  ObDereferenceObject(control);
}

TEST_F(DriverLifecycle, RestartWithOldHandleOpenTakesTheNextFreeNumber) {
  machine().Plug();
  HANDLE old = nullptr;
  ASSERT_EQ(Open(1, &old), STATUS_SUCCESS);
  // The framework never stops this adapter (it does not rebalance): a new start with the old
  // handle open comes from the device pulled and plugged back.
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(5));
  machine().Replug(0);
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->instanceIndex, 1) << "001 is still held by the old handle";
  HANDLE fresh = nullptr;
  EXPECT_EQ(Open(2, &fresh), STATUS_SUCCESS);
  EXPECT_EQ(sim::nt::UserIo::Close(app, old), STATUS_SUCCESS);
  EXPECT_EQ(sim::nt::UserIo::Close(app, fresh), STATUS_SUCCESS);
}

// The adapter registers no PnP management, so the framework refuses every query-stop: the device
// keeps its context and its state, sleeps and wakes as before, and a removal still frees it.
TEST_F(DriverLifecycle, AStopIsRefusedAndLeavesTheDeviceAsItWas) {
  machine().Plug();
  auto& pnp = world().Get<PnpManager>();
  PnpManager::Node* node = machine().NodeOf(0);
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(pnp.Stop(node), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(node->state, PnpManager::NodeState::Started);
  EXPECT_EQ(ContextOn(0), context);
  EXPECT_EQ(context->device.State(), DeviceState::Started);
  EXPECT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(pnp.Wake(), STATUS_SUCCESS);
  EXPECT_EQ(context->device.State(), DeviceState::Started);
  EXPECT_EQ(pnp.QueryRemove(node), STATUS_SUCCESS);
  EXPECT_FALSE(ContextTagLive());
}

// A framework handle of the adapter holds the context its create referenced, across the pull of
// the device and a new start on the same port: its close releases that context and leaves the
// new one alone.
TEST_F(DriverLifecycle, AdapterHandlesHoldTheContextTheyWereOpenedOn) {
  machine().Plug();
  PDEVICE_OBJECT adapter = machine().NodeOf(0)->pdo->AttachedDevice;
  ObReferenceObject(adapter);
  FILE_OBJECT first{};
  ASSERT_EQ(SendToAdapter(adapter, IRP_MJ_CREATE, &first), STATUS_SUCCESS);
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(5));
  EXPECT_EQ(LiveContexts(), 1u) << "the open handle holds it";
  machine().Replug(0);
  AdapterContext* restarted = ContextOn(0);
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(LiveContexts(), 2u);
  SendToAdapter(adapter, IRP_MJ_CLOSE, &first);  // to the removed adapter device
  ObDereferenceObject(adapter);
  world().RunFor(sim::Milliseconds(5));
  EXPECT_EQ(LiveContexts(), 1u) << "the first start's context is gone, the running one stays";
  EXPECT_EQ(ContextOn(0), restarted);
  EXPECT_EQ(world().Get<PnpManager>().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(world().Get<PnpManager>().Wake(), STATUS_SUCCESS);
  EXPECT_EQ(restarted->device.State(), DeviceState::Started);
}

// A create takes its reference before the framework sees it; one refused for want of memory for
// its record gives it back.
TEST_F(DriverLifecycle, AnAdapterCreateRefusedForWantOfMemoryLeavesNoReference) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  PDEVICE_OBJECT adapter = machine().NodeOf(0)->pdo->AttachedDevice;
  FILE_OBJECT file{};
  world().GetVerifier().FailAllocationAfter(1);  // the packet is allocated, the record is not
  EXPECT_EQ(SendToAdapter(adapter, IRP_MJ_CREATE, &file), STATUS_INSUFFICIENT_RESOURCES);
  world().GetVerifier().StopFailingAllocations();
  EXPECT_EQ(context->referenceCount, 1);
}

TEST_F(DriverLifecycle, FifthDeviceGetsNoDriverFunctions) {
  for (int i = 0; i < 5; ++i) machine().Plug();
  for (uint32_t port = 0; port < 4; ++port) EXPECT_NE(ContextOn(port), nullptr) << port;
  EXPECT_EQ(ContextOn(4), nullptr);
  ASSERT_NE(machine().NodeOf(4), nullptr);
  EXPECT_EQ(machine().NodeOf(4)->state, PnpManager::NodeState::Started);
}

TEST_F(DriverLifecycle, SleepAndWakeStopAndRestartTheHeartbeatAndSaveSettingsOnce) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  registry().DeleteTree(kCommon);
  auto& pnp = world().Get<PnpManager>();
  ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(context->device.State(), DeviceState::PoweredDown);
  EXPECT_FALSE(context->heartbeat.IsActive());
  EXPECT_EQ(registry().QueryDword(kCommon, u"BufSize2"), std::optional<uint32_t>(5));
  registry().DeleteTree(kCommon);
  ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  EXPECT_EQ(context->device.State(), DeviceState::Started);
  EXPECT_TRUE(context->heartbeat.IsActive());
  EXPECT_FALSE(registry().QueryDword(kCommon, u"BufSize2").has_value()) << "waking saves nothing";
}

TEST_F(DriverLifecycle, WakeAfterUnplugLeavesTheDeviceQuiet) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  auto& pnp = world().Get<PnpManager>();
  ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  // The cable goes while the system sleeps; the removal is noticed only after the wake.
  world().Get<sim::usb::UsbBusDriver>().SetRemoval(nullptr);
  machine().Unplug(0);
  ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  EXPECT_EQ(context->device.State(), DeviceState::SystemResumed);
  EXPECT_FALSE(context->heartbeat.IsActive());
}

// An allocation that fails during the wake says nothing about the cable: whichever one fails, a
// connected device that reached D0 runs again, instead of staying quiet until the next sleep. (When
// the framework's own request for D0 fails, the device stays in D3 and the next wake brings it.)
TEST_F(DriverLifecycle, AWakeUnderLowResourcesStillResumesAConnectedDevice) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  PDEVICE_OBJECT adapter = machine().NodeOf(0)->pdo->AttachedDevice;
  auto& pnp = world().Get<PnpManager>();
  auto& verifier = world().GetVerifier();
  for (uint64_t failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
    const uint64_t before = verifier.AllocationsSeen();
    verifier.FailAllocationAfter(failAt);
    const NTSTATUS woke = pnp.Wake();
    const bool failed = verifier.AllocationsSeen() - before > failAt;
    verifier.StopFailingAllocations();
    if (NT_SUCCESS(woke) && sim::portcls::AdapterStateOf(adapter)->devicePower == PowerDeviceD0) {
      EXPECT_EQ(context->device.State(), DeviceState::Started);
      EXPECT_TRUE(context->heartbeat.IsActive());
    }
    if (!failed) break;  // the wake no longer reaches the failing allocation
    ASSERT_LT(failAt, 200u);
  }
}

// The start waits for the bus to answer its descriptor requests, and a handle can be opened and
// closed on the adapter meanwhile: the context must stay the start's.
TEST_F(DriverLifecycle, AnAdapterHandleOpenedAndClosedDuringTheStartLeavesTheContext) {
  struct Watch {
    sim::World* world;
    FILE_OBJECT file;
    bool sent;
  } watch{&world(), {}, false};
  HANDLE thread = nullptr;
  const auto opener = [](PVOID argument) {
    auto* w = static_cast<Watch*>(argument);
    LARGE_INTEGER pause;
    pause.QuadPart = -10;  // 1 us
    for (int i = 0; i < 100000 && !w->sent; ++i) {
      PDEVICE_OBJECT pdo = w->world->Get<sim::usb::UsbBusDriver>().PdoOf(0);
      PDEVICE_OBJECT adapter = pdo != nullptr ? pdo->AttachedDevice : nullptr;
      if (adapter != nullptr && AdapterExtensionOf(adapter)->context != nullptr) {
        for (const UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE}) {
          sim::testing::SendOwnPacket(adapter, [&](PIO_STACK_LOCATION next) {
            next->MajorFunction = major;
            next->FileObject = &w->file;
          });
        }
        w->sent = true;
      }
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
  };
  ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, opener, &watch), STATUS_SUCCESS);
  machine().Plug();
  world().RunFor(sim::Milliseconds(5));
  ZwClose(thread);
  ASSERT_TRUE(watch.sent);
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->device.State(), DeviceState::Started);
  EXPECT_EQ(context->referenceCount, 1);
}

// The heartbeat asks for 800 us, but a timer expires on the clock tick: every 15.625 ms with nothing
// open, every millisecond while an open stream has raised the timer resolution.
TEST_F(DriverLifecycle, HeartbeatBeatsOnEveryClockTick) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  for (const ULONGLONG tick100ns : {156250ull, 10000ull}) {
    SCOPED_TRACE(tick100ns);
    if (tick100ns == 10000) ExSetTimerResolution(10000, TRUE);
    std::vector<ULONGLONG> beats;
    while (beats.size() < 6) {
      world().RunFor(sim::Microseconds(100));
      if (beats.empty() || beats.back() != context->lastHeartbeatTime) beats.push_back(context->lastHeartbeatTime);
    }
    for (size_t i = 2; i < beats.size(); ++i) EXPECT_EQ(beats[i] - beats[i - 1], tick100ns) << i;
  }
  ExSetTimerResolution(0, FALSE);
}

// Plugs a device into a fresh machine with allocation `failAt` of the start failing, then for each
// failAt from 0 until the start no longer reaches it: `check` sees the machine 2 ms after the
// plug, and then the verifier's report at its end.
void ForEveryFailingAllocationOfAStart(const std::function<void(sim::World&)>& check,
                                       const std::function<void(sim::World&)>& atEnd) {
  for (uint64_t failAt = 0; failAt < 400; ++failAt) {
    SCOPED_TRACE(failAt);
    sim::World world;
    auto& machine = world.Get<sim::Machine>();
    machine.Boot();
    const uint64_t before = world.GetVerifier().AllocationsSeen();
    world.GetVerifier().FailAllocationAfter(failAt);
    machine.Plug();
    const bool failed = world.GetVerifier().AllocationsSeen() - before > failAt;
    world.GetVerifier().StopFailingAllocations();
    world.RunFor(sim::Milliseconds(2));  // a worker takes its priority once it runs
    check(world);
    world.End();
    atEnd(world);
    if (!failed) break;  // the start no longer reaches the failing allocation
  }
}

// Every allocation of a start fails in turn; the machine must end with nothing leaked (the
// verifier reports leaks at the driver's unload) whatever the start made of it.
TEST(DriverStartUnderLowResources, NoAllocationFailureLeaks) {
  ForEveryFailingAllocationOfAStart([](sim::World&) {}, [](sim::World& world) {
    const auto unexpected = world.GetVerifier().Unexpected();
    ASSERT_TRUE(unexpected.empty()) << world.GetVerifier().Describe(unexpected);
  });
}

// Sleep and wake with the heartbeat and the MIDI transport running on other
// processors: every cycle ends in the expected state, and the verifier (checked at the end of the
// world) sees no DPC or timer outliving its owner, no lock or IRQL fault.
class PreemptiveLifecycle : public DriverLifecycle, public ::testing::WithParamInterface<uint64_t> {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(GetParam()); }
};

TEST_P(PreemptiveLifecycle, SleepWakeAndUnplugWhileTheHeartbeatRuns) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  auto& pnp = world().Get<PnpManager>();
  for (int cycle = 0; cycle < 6; ++cycle) {
    // Into a different point of the heartbeat's period each time.
    world().RunFor(sim::Microseconds(300 + 370 * cycle));
    ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS) << "cycle " << cycle;
    EXPECT_FALSE(context->heartbeat.IsActive()) << "cycle " << cycle;
    const ULONGLONG last = context->lastHeartbeatTime;
    world().RunFor(sim::Milliseconds(3));
    EXPECT_EQ(context->lastHeartbeatTime, last) << "cycle " << cycle << ": a heartbeat while asleep";
    ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS) << "cycle " << cycle;
    EXPECT_EQ(context->device.State(), DeviceState::Started) << "cycle " << cycle;
    EXPECT_TRUE(context->heartbeat.IsActive()) << "cycle " << cycle;
  }
  world().RunFor(sim::Microseconds(500));
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(3));
  EXPECT_FALSE(ContextTagLive()) << "the context outlived the removal";
}

INSTANTIATE_TEST_SUITE_P(Seeds, PreemptiveLifecycle, ::testing::Range<uint64_t>(1, 9));

// A program opening and closing the control device in a loop while the device is pulled: each
// open either holds the context or is refused, and the context goes with the last close.
class OpensAcrossAnUnplug : public DriverLifecycle, public ::testing::WithParamInterface<uint64_t> {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(GetParam()); }
};

TEST_P(OpensAcrossAnUnplug, EachOpenHoldsTheContextOrIsRefused) {
  machine().Plug();
  world().RunFor(sim::Microseconds(20 + GetParam() % 50));
  auto stop = std::make_shared<bool>(false);
  auto ended = std::make_shared<bool>(false);
  // Never sleeping, the opener is ready at every switch point of the removal on this thread.
  sim::SimThread* opener = world().Get<sim::nt::ProcessTable>().CreateThread(app, "opener", 8, [this, stop] {
    for (int i = 0; i < 20000 && !*stop; ++i) {
      HANDLE handle = nullptr;
      const NTSTATUS status = Open(1, &handle);
      if (NT_SUCCESS(status)) {
        sim::nt::UserIo::Close(app, handle);
      } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        break;
      }
    }
  });
  ASSERT_NE(opener, nullptr);
  opener->exitHooks.push_back([ended] { *ended = true; });
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(5));
  *stop = true;
  ASSERT_TRUE(world().RunUntil([ended] { return *ended; }, sim::kVTimeSecond));
  EXPECT_FALSE(ContextTagLive());
}

INSTANTIATE_TEST_SUITE_P(Seeds, OpensAcrossAnUnplug, ::testing::Range<uint64_t>(1, 33));

// The framework's create of a filter or pin on the adapter can take a while, and the device can be
// removed or pulled meanwhile, tearing the adapter down. A thread opens and closes on the adapter
// in a loop while that happens, each create held in the framework for a time drawn from the seed
// (its completion waits, as a creation that blocks would): whatever the interleaving, a create
// that was accepted holds a live context until its close, and the last close frees it.
class AdapterCreatesAcrossATeardown : public DriverLifecycle,
                                      public ::testing::WithParamInterface<std::tuple<uint64_t, bool>> {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(std::get<0>(GetParam())); }

  // A create of `file` whose completion waits `held` before it is reported.
  static NTSTATUS SendHeldCreate(PDEVICE_OBJECT adapter, FILE_OBJECT* file, LONGLONG held) {
    PIRP irp = IoAllocateIrp(adapter->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->FileObject = file;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) {
          LARGE_INTEGER pause;
          pause.QuadPart = -*static_cast<LONGLONG*>(context);
          KeDelayExecutionThread(KernelMode, FALSE, &pause);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &held, TRUE, TRUE, TRUE);
    IoCallDriver(adapter, irp);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  }
};

TEST_P(AdapterCreatesAcrossATeardown, AnAcceptedCreateHoldsTheContextUntilItsClose) {
  const uint64_t seed = std::get<0>(GetParam());
  const bool remove = std::get<1>(GetParam());
  machine().Plug();
  PnpManager::Node* node = machine().NodeOf(0);
  PDEVICE_OBJECT adapter = node->pdo->AttachedDevice;
  ObReferenceObject(adapter);  // the opener sends to it after the removal too
  auto stop = std::make_shared<bool>(false);
  const LONGLONG held = static_cast<LONGLONG>(seed % 8 + 1) * 10 * 200;  // 200 us to 1.6 ms
  PKTHREAD opener = sim::testing::StartSystemThread([adapter, stop, held] {
    while (!*stop) {
      FILE_OBJECT file{};
      if (NT_SUCCESS(SendHeldCreate(adapter, &file, held))) SendToAdapter(adapter, IRP_MJ_CLOSE, &file);
    }
  });
  ASSERT_NE(opener, nullptr);
  world().RunFor(sim::Microseconds(37 * static_cast<int64_t>(seed % 11)));
  auto& pnp = world().Get<PnpManager>();
  if (remove) {
    ASSERT_EQ(pnp.QueryRemove(node), STATUS_SUCCESS);
  } else {
    machine().Unplug(0);
  }
  *stop = true;
  sim::testing::JoinSystemThread(opener);
  world().RunFor(sim::Milliseconds(20));  // a pulled device is removed once its last handle is closed
  EXPECT_EQ(LiveContexts(), 0u);
  ObDereferenceObject(adapter);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AdapterCreatesAcrossATeardown,
                         ::testing::Combine(::testing::Range<uint64_t>(1, 17), ::testing::Bool()));


// A start that fails to create the MIDI worker must fail: a started device without it would never
// reset a MIDI pipe that stalls; nor may it run without the audio engine's worker, which every
// stream command goes through. Every allocation of a start fails in turn; whenever the start
// succeeds at high speed, both threads run at the workers' priority.
TEST(DriverStartUnderLowResources, AStartThatSucceedsHasItsMidiWorker) {
  ForEveryFailingAllocationOfAStart(
      [](sim::World& world) {
        const PnpManager::Node* node = world.Get<sim::Machine>().NodeOf(0);
        if (node == nullptr || node->state != PnpManager::NodeState::Started) return;
        const AdapterContext* context = AdapterExtensionOf(node->pdo->AttachedDevice)->context;
        if (context == nullptr || !context->device.IsHighSpeed()) return;
        int workers = 0;
        for (const auto& thread : world.Threads()) {
          workers += thread->GetState() != sim::SimThread::State::Finished &&
                     thread->Priority() == WorkerThread::kPriority;
        }
        EXPECT_EQ(workers, 2);
      },
      [](sim::World&) {});
}

}  // namespace
}  // namespace orlanx

namespace orlanx {
namespace {

// A device is added only with its shutdown notification registered: a registration that fails
// for want of memory fails the addition, and the adapter device it created is neither left
// attached to the bus's device nor leaked.
TEST(DriverStartUnderLowResources, AnAddedAdapterIsRegisteredForShutdownOrGone) {
  bool additionRefused = false;
  ForEveryFailingAllocationOfAStart(
      [&](sim::World& world) {
        const PnpManager::Node* node = world.Get<sim::Machine>().NodeOf(0);
        if (node == nullptr) return;
        PDEVICE_OBJECT adapter = node->pdo->AttachedDevice;
        if (node->state == PnpManager::NodeState::Started) {
          ASSERT_NE(adapter, nullptr);
          EXPECT_NE(adapter->Flags & DO_SHUTDOWN_REGISTERED, 0u) << "started without its shutdown notice";
        } else if (adapter == nullptr) {
          additionRefused = true;
        }
      },
      [](sim::World& world) {
        const auto unexpected = world.GetVerifier().Unexpected();
        EXPECT_TRUE(unexpected.empty()) << world.GetVerifier().Describe(unexpected);
      });
  EXPECT_TRUE(additionRefused) << "no failing allocation reached the registration";
}

}  // namespace
}  // namespace orlanx
