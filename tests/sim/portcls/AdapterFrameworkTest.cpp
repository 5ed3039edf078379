// The adapter framework and the PnP and power manager, driven through a small adapter driver
// written here: the order and IRQL of every request, and the life of the adapter's power object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/nt/IoManager.h"
#include "sim/nt/Object.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/KsObjects.h"
#include "sim/portcls/PortCls.h"
#include "sim/portcls/PnpManager.h"
#include "sim/portcls/RootBus.h"
#include "sim/testing/SystemThread.h"
#include "sim/portcls/WavePin.h"
#include "sim/testing/WorldTest.h"
#include "tests/sim/portcls/TestWaveMiniport.h"

namespace {

// What the test driver saw, in order.
struct DriverLog {
  std::vector<std::string> events;
  bool failStart = false;
  bool busy = false;
  sim::VTime startTakes = 0;  // the start waits this long before it answers
  bool registerWave = false;  // the start registers a wave subdevice "Wave"
  bool openAtRemove = false;  // the remove tries to open the adapter device while it runs
  testminiports::WaveMiniportLog wave;
  int powerObjectsAlive = 0;
  bool registerPnp = false;  // the start registers a PnP-management object answering `rebalance`
  PC_REBALANCE_TYPE rebalance = PcRebalanceRemoveSubdevices;
};
DriverLog* gLog = nullptr;

void Note(const std::string& event) { gLog->events.push_back(event); }

class TestPower : public IAdapterPowerManagement, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(TestPower);
  ~TestPower() override {
    Note("power object released");
    --gLog->powerObjectsAlive;
  }
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override {
    Note("PowerChangeState D" + std::to_string(state.DeviceState - 1) + " irql " + std::to_string(KeGetCurrentIrql()));
  }
  STDMETHODIMP QueryPowerChangeState(POWER_STATE state) override {
    Note("QueryPowerChangeState D" + std::to_string(state.DeviceState - 1));
    return STATUS_SUCCESS;
  }
  STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override {
    Note("QueryDeviceCapabilities");
    capabilities->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
  }
};

STDMETHODIMP TestPower::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

class TestPnp : public IAdapterPnpManagement, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(TestPnp);
  STDMETHODIMP_(PC_REBALANCE_TYPE) GetSupportedRebalanceType() override {
    Note("GetSupportedRebalanceType");
    return gLog->rebalance;
  }
  STDMETHODIMP_(void) PnpQueryStop() override { Note("PnpQueryStop"); }
  STDMETHODIMP_(void) PnpCancelStop() override { Note("PnpCancelStop"); }
  STDMETHODIMP_(void) PnpStop() override { Note("PnpStop irql " + std::to_string(KeGetCurrentIrql())); }
};

STDMETHODIMP TestPnp::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IAdapterPnpManagement)) {
    *object = static_cast<IAdapterPnpManagement*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

NTSTATUS RegisterTestPnp(PDEVICE_OBJECT device) {
  auto* pnp = new (NonPagedPoolNx, 'pPtT') TestPnp(nullptr);
  pnp->NonDelegatingAddRef();
  const NTSTATUS status = PcRegisterAdapterPnpManagement(static_cast<IAdapterPnpManagement*>(pnp), device);
  pnp->NonDelegatingRelease();
  return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources) {
  Note("StartDevice irql " + std::to_string(KeGetCurrentIrql()) + " resources " +
       std::to_string(resources->NumberOfEntries()));
  auto* power = new (NonPagedPoolNx, 'wPtT') TestPower(nullptr);
  ++gLog->powerObjectsAlive;
  power->NonDelegatingAddRef();
  const NTSTATUS registered = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(power), device);
  power->NonDelegatingRelease();
  if (!NT_SUCCESS(registered)) return registered;
  if (gLog->registerPnp) {
    const NTSTATUS status = RegisterTestPnp(device);
    if (!NT_SUCCESS(status)) return status;
  }
  if (gLog->startTakes > 0) {
    LARGE_INTEGER delay;
    delay.QuadPart = -gLog->startTakes;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  if (gLog->registerWave) {
    const NTSTATUS status = testminiports::RegisterTestWave(device, u"Wave", {}, gLog->wave);
    if (!NT_SUCCESS(status)) return status;
  }
  return gLog->failStart ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  Note("AddDevice");
  const NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartDevice, 8, PORT_CLASS_DEVICE_EXTENSION_SIZE + 16);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT adapter = IoGetAttachedDeviceReference(pdo);
  IoRegisterShutdownNotification(adapter);
  ObDereferenceObject(adapter);
  return status;
}

// A named file's create, cleanup or close: a filter by its name, a pin by its filter's. Read
// before the framework sees the request: the pin's close may close its filter.
std::string FileRequest(PIO_STACK_LOCATION stack) {
  static constexpr const char* kNames[] = {"CREATE", "", "CLOSE"};
  PFILE_OBJECT file = stack->FileObject;
  const bool pin = file->RelatedFileObject != nullptr;
  const UNICODE_STRING& name = pin ? file->RelatedFileObject->FileName : file->FileName;
  if (name.Length == 0) return {};
  std::string what = stack->MajorFunction == IRP_MJ_CLEANUP ? "CLEANUP" : kNames[stack->MajorFunction];
  return what + (pin ? " pin of " : " ") + sim::nt::ToUtf8(sim::nt::FromUnicodeString(&name));
}

// The driver sees every request before the framework, as a port-class adapter does.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = stack->MajorFunction;
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) {
    // A create is noted with its answer; a cleanup or close as it arrives (a pin's close brings
    // its filter's).
    const std::string what = FileRequest(stack);
    if (major != IRP_MJ_CREATE && !what.empty()) Note(what);
    const NTSTATUS status = PcDispatchIrp(device, irp);
    if (major == IRP_MJ_CREATE && !what.empty()) Note(what + (NT_SUCCESS(status) ? " accepted" : " refused"));
    return status;
  }
  const std::string irql = " irql " + std::to_string(KeGetCurrentIrql());
  if (stack->MajorFunction == IRP_MJ_PNP) {
    Note("PNP " + std::to_string(stack->MinorFunction) + irql);
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && gLog->openAtRemove) {
      PFILE_OBJECT file = nullptr;
      const NTSTATUS opened = sim::nt::Io().OpenDeviceObject(nullptr, KernelMode, device, &file);
      Note(NT_SUCCESS(opened) ? "open during the remove accepted" : "open during the remove refused");
      if (file != nullptr) ObDereferenceObject(file);
    }
    if (stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE && gLog->busy) {
      irp->IoStatus.Status = STATUS_DEVICE_BUSY;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_DEVICE_BUSY;
    }
  } else if (stack->MajorFunction == IRP_MJ_POWER) {
    const bool device_ = stack->Parameters.Power.Type == DevicePowerState;
    Note(std::string(stack->MinorFunction == IRP_MN_SET_POWER ? "SET_POWER " : "QUERY_POWER ") +
         (device_ ? "D" : "S") +
         std::to_string((device_ ? static_cast<int>(stack->Parameters.Power.State.DeviceState)
                                 : static_cast<int>(stack->Parameters.Power.State.SystemState)) - 1) + irql);
  }
  return PcDispatchIrp(device, irp);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  Note("DriverEntry " + sim::nt::ToUtf8(sim::nt::FromUnicodeString(path)));
  const NTSTATUS status = PcInitializeAdapterDriver(driver, path, AddDevice);
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_PNP, IRP_MJ_POWER}) {
    driver->MajorFunction[major] = Dispatch;
  }
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = [](PDEVICE_OBJECT, PIRP irp) {
    Note("SHUTDOWN irql " + std::to_string(KeGetCurrentIrql()));
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  driver->DriverUnload = [](PDRIVER_OBJECT) { Note("DriverUnload"); };
  return status;
}

class AdapterFramework : public sim::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    gLog = &log;
    pdo = world().Get<sim::portcls::RootBus>().CreatePdo();
    driver = sim::portcls::Pnp().LoadDriver(u"Vexo4471", DriverEntry);
    ASSERT_NE(driver, nullptr);
  }
  void TearDown() override {
    WorldTest::TearDown();
    gLog = nullptr;
  }
  // Events since the mark, then moves the mark.
  std::vector<std::string> Since() {
    std::vector<std::string> tail(log.events.begin() + static_cast<long>(mark), log.events.end());
    mark = log.events.size();
    return tail;
  }

  DriverLog log;
  size_t mark = 0;
  PDEVICE_OBJECT pdo = nullptr;
  PDRIVER_OBJECT driver = nullptr;
};

using Events = std::vector<std::string>;

using testminiports::Pcm16Stereo;

TEST_F(AdapterFramework, PlugSleepWakeAndEndInWindowsOrder) {
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  EXPECT_EQ(Since(), (Events{"DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471",
                             "AddDevice", "PNP 0 irql 0", "StartDevice irql 0 resources 0", "PNP 9 irql 0",
                             "QueryDeviceCapabilities"}));
  EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::Started);
  EXPECT_TRUE(node->surpriseRemovalOk);

  EXPECT_EQ(sim::portcls::Pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(Since(), (Events{"QUERY_POWER S3 irql 0", "QUERY_POWER D3 irql 0", "QueryPowerChangeState D3",
                             "SET_POWER S3 irql 0", "SET_POWER D3 irql 0", "PowerChangeState D3 irql 0"}));
  EXPECT_EQ(sim::portcls::Pnp().Wake(), STATUS_SUCCESS);
  EXPECT_EQ(Since(), (Events{"SET_POWER S0 irql 0", "SET_POWER D0 irql 0", "PowerChangeState D0 irql 0"}));

  EndWorld();
  EXPECT_EQ(Since(), (Events{"SHUTDOWN irql 0", "PNP 1 irql 0", "PNP 2 irql 0", "power object released",
                             "DriverUnload"}));
  EXPECT_EQ(log.powerObjectsAlive, 0);
}

TEST_F(AdapterFramework, QueryRemoveRefusedThenAccepted) {
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  Since();
  log.busy = true;
  EXPECT_EQ(sim::portcls::Pnp().QueryRemove(node), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Since(), (Events{"PNP 1 irql 0", "PNP 3 irql 0"}));
  EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::Started);
  log.busy = false;
  EXPECT_EQ(sim::portcls::Pnp().QueryRemove(node), STATUS_SUCCESS);
  EXPECT_EQ(Since(), (Events{"PNP 1 irql 0", "PNP 2 irql 0", "power object released"}));
  EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::Removed);
}

TEST_F(AdapterFramework, FailedStartReleasesThePowerObjectAndRemovesTheDevice) {
  log.failStart = true;
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::Removed);
  EXPECT_EQ(Since(), (Events{"DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471",
                             "AddDevice", "PNP 0 irql 0", "StartDevice irql 0 resources 0", "power object released",
                             "PNP 2 irql 0"}));
  EXPECT_EQ(log.powerObjectsAlive, 0);
}

// The framework stops only an adapter that supports a rebalance by removing its own subdevices,
// and only while none is registered on a port type the framework cannot stop. A refused query-stop
// leaves the device as it was: the PnP manager cancels the stop and nothing is torn down.
TEST_F(AdapterFramework, AQueryStopIsRefusedUnlessTheAdapterRebalancesItsOwnSubdevices) {
  struct Case {
    const char* what;
    bool registerPnp;
    PC_REBALANCE_TYPE rebalance;
    bool registerWave;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"no PnP management", false, PcRebalanceRemoveSubdevices, false, STATUS_UNSUCCESSFUL},
      {"rebalance not supported", true, PcRebalanceNotSupported, false, STATUS_UNSUCCESSFUL},
      {"a wave-cyclic subdevice registered", true, PcRebalanceRemoveSubdevices, true, STATUS_UNSUCCESSFUL},
      {"removes its subdevices, none registered", true, PcRebalanceRemoveSubdevices, false, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.registerPnp = c.registerPnp;
    log.rebalance = c.rebalance;
    log.registerWave = c.registerWave;
    PDEVICE_OBJECT plugged = world().Get<sim::portcls::RootBus>().CreatePdo();
    auto* node = sim::portcls::Pnp().Plug(plugged, driver, "orlanx");
    const size_t subdevices = sim::portcls::AudioDevices::Of(world()).List().size();
    Since();
    EXPECT_EQ(sim::portcls::Pnp().Stop(node), c.expected);
    if (c.expected == STATUS_SUCCESS) continue;
    EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::Started);
    EXPECT_EQ(sim::portcls::AudioDevices::Of(world()).List().size(), subdevices) << "nothing unregistered";
    EXPECT_EQ(log.powerObjectsAlive, static_cast<int>(&c - cases) + 1) << "no power object released";
    Events expected = {"PNP 5 irql 0", "PNP 6 irql 0"};
    if (c.registerPnp) expected = {"PNP 5 irql 0", "GetSupportedRebalanceType", "PNP 6 irql 0", "PnpCancelStop"};
    EXPECT_EQ(Since(), expected) << "the stop is cancelled, and a registered adapter hears of it";
  }
}

// The adapter hears of the query-stop, its cancel and the stop; the stop itself releases nothing
// of the framework's, new creates wait from the query-stop on, and the next start runs the
// adapter's start routine again.
TEST_F(AdapterFramework, ARebalancingAdapterStopsItselfAndStartsAgain) {
  log.registerPnp = true;
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  Since();
  EXPECT_EQ(sim::portcls::Pnp().Stop(node), STATUS_SUCCESS);
  EXPECT_EQ(Since(), (Events{"PNP 5 irql 0", "GetSupportedRebalanceType", "PnpQueryStop", "PNP 4 irql 0",
                             "PnpStop irql 0"}));
  EXPECT_EQ(log.powerObjectsAlive, 1);
  PDEVICE_OBJECT adapter = pdo->AttachedDevice;
  bool answered = false;
  PKTHREAD opener = sim::testing::StartSystemThread([&] {
    PFILE_OBJECT file = nullptr;
    if (NT_SUCCESS(sim::nt::Io().OpenDeviceObject(nullptr, KernelMode, adapter, &file))) ObDereferenceObject(file);
    answered = true;
  });
  world().RunFor(sim::Milliseconds(20));
  EXPECT_FALSE(answered) << "a create waits while the device is stopped";
  EXPECT_EQ(sim::portcls::Pnp().Start(node), STATUS_SUCCESS);
  sim::testing::JoinSystemThread(opener);
  EXPECT_TRUE(answered);
  EXPECT_EQ(Since(), (Events{"PNP 0 irql 0", "StartDevice irql 0 resources 0", "power object released",
                             "PNP 9 irql 0", "QueryDeviceCapabilities"}))
      << "the new start's power object replaces the old one";
  EXPECT_EQ(log.powerObjectsAlive, 1);
}

TEST_F(AdapterFramework, SurpriseRemovalWaitsForTheLastHandleBeforeTheRemove) {
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  PDEVICE_OBJECT adapter = IoGetAttachedDeviceReference(pdo);
  PFILE_OBJECT file = nullptr;
  const std::u16string name = sim::nt::ObjectManager::HeaderOf(adapter)->name;
  ASSERT_EQ(sim::nt::Io().OpenFile(nullptr, KernelMode, name, FILE_READ_ACCESS, &file), STATUS_SUCCESS);
  ObDereferenceObject(adapter);
  Since();
  world().Get<sim::portcls::RootBus>().MarkMissing(pdo);
  sim::portcls::Pnp().SurpriseRemove(node);
  world().RunFor(sim::Milliseconds(20));
  EXPECT_EQ(Since(), (Events{"PNP 23 irql 0"}));
  EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::SurpriseRemoved);
  ObDereferenceObject(file);
  world().RunFor(sim::Milliseconds(5));
  EXPECT_EQ(Since(), (Events{"PNP 2 irql 0", "power object released"}));
  EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::Removed);
}

// A bus that reports its device gone while the device is still starting: the surprise removal
// and the remove wait for the start and its capability query to finish, as Windows works off one
// device event at a time.
TEST_F(AdapterFramework, ARemovalReportedDuringTheStartWaitsForIt) {
  log.startTakes = sim::Milliseconds(10);
  PKTHREAD bus = sim::testing::StartSystemThread([this] {
    LARGE_INTEGER delay;
    delay.QuadPart = -sim::Milliseconds(5);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    world().Get<sim::portcls::RootBus>().MarkMissing(pdo);
    sim::portcls::Pnp().SurpriseRemove(sim::portcls::Pnp().FindByPdo(pdo));
  });
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  sim::testing::JoinSystemThread(bus);
  world().RunFor(sim::Milliseconds(5));
  EXPECT_EQ(Since(), (Events{"DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471",
                             "AddDevice", "PNP 0 irql 0", "StartDevice irql 0 resources 0", "PNP 9 irql 0",
                             "QueryDeviceCapabilities", "PNP 23 irql 0", "PNP 2 irql 0", "power object released"}));
  EXPECT_EQ(node->state, sim::portcls::PnpManager::NodeState::Removed);
}

// A client's pin is a file on the adapter device, opened below its filter's file: both creates,
// and the cleanups and closes, reach the adapter driver's dispatch routine, which hands them to
// the framework. A pin the framework refuses leaves only its filter to close.
TEST_F(AdapterFramework, FilterAndPinOpensAndClosesReachTheDriversDispatch) {
  log.registerWave = true;
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  ASSERT_EQ(node->state, sim::portcls::PnpManager::NodeState::Started);
  PDEVICE_OBJECT adapter = pdo->AttachedDevice;
  Since();
  auto* subdevice = sim::portcls::AudioDevices::Of(world()).Open("Wave");
  ASSERT_NE(subdevice, nullptr);
  auto format = Pcm16Stereo(44100);
  sim::portcls::WavePin* pin = nullptr;
  EXPECT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &pin), STATUS_NO_MATCH);
  EXPECT_EQ(pin, nullptr);
  EXPECT_EQ(Since(), (Events{"CREATE \\Wave accepted", "CREATE pin of \\Wave refused", "CLEANUP \\Wave",
                             "CLOSE \\Wave"}));

  format = Pcm16Stereo(48000);
  ASSERT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &pin), STATUS_SUCCESS);
  subdevice->Release();
  EXPECT_EQ(Since(), (Events{"CREATE \\Wave accepted", "CREATE pin of \\Wave accepted"}));
  EXPECT_EQ(sim::portcls::OpenObjectCount(adapter), 2u);
  EXPECT_EQ(pin->Wave().nSamplesPerSec, 48000u);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  world().RunFor(sim::Milliseconds(25));
  EXPECT_GE(pin->ServiceCount(), 2u);
  pin->Close();
  EXPECT_EQ(Since(), (Events{"CLEANUP pin of \\Wave", "CLOSE pin of \\Wave", "CLEANUP \\Wave", "CLOSE \\Wave"}));
  EXPECT_EQ(log.wave.streamsDestroyed, 1u);
  EXPECT_EQ(sim::portcls::OpenObjectCount(adapter), 0u);
  pin->Release();
}

// The streaming pin allows one instance across the subdevice's filters: a second client's pin
// create is refused with its filter left to close, and the pin opens again after the first closed.
TEST_F(AdapterFramework, ASecondInstanceOfThePinIsRefusedAtItsCreate) {
  log.registerWave = true;
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  ASSERT_EQ(node->state, sim::portcls::PnpManager::NodeState::Started);
  auto* subdevice = sim::portcls::AudioDevices::Of(world()).Open("Wave");
  ASSERT_NE(subdevice, nullptr);
  auto format = Pcm16Stereo(48000);
  sim::portcls::WavePin* first = nullptr;
  sim::portcls::WavePin* second = nullptr;
  ASSERT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &first), STATUS_SUCCESS);
  Since();
  EXPECT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &second), STATUS_DEVICE_BUSY);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Since(), (Events{"CREATE \\Wave accepted", "CREATE pin of \\Wave refused", "CLEANUP \\Wave",
                             "CLOSE \\Wave"}));
  EXPECT_EQ(log.wave.streamsCreated, 1u);
  first->Close();
  first->Release();
  ASSERT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &second), STATUS_SUCCESS);
  second->Close();
  second->Release();
  subdevice->Release();
}

// Once the remove is under way the stack takes no new opens: one that came in meanwhile would
// hold the device past its removal.
TEST_F(AdapterFramework, TheRemoveRefusesOpensWhileItRuns) {
  log.openAtRemove = true;
  auto* node = sim::portcls::Pnp().Plug(pdo, driver, "orlanx");
  Since();
  EXPECT_EQ(sim::portcls::Pnp().QueryRemove(node), STATUS_SUCCESS);
  EXPECT_EQ(Since(), (Events{"PNP 1 irql 0", "PNP 2 irql 0", "open during the remove refused", "power object released"}));
}

}  // namespace
