// The device-level requests as a user-mode program sees them through the control device: what
// each code answers, the settings comparison and commit, write access, and requests to a device
// that has gone while a handle stays open.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/SharedDeviceTable.h"
#include "Sys/sysw10/core/SharedTableService.h"
#include "sim/nt/Process.h"
#include "sim/nt/Registry.h"
#include "sim/nt/UserIo.h"
#include "sim/testing/SystemThread.h"
#include "tests/Sys/sysw10/core/ControlDeviceTest.h"

namespace orlanx::testing {
namespace {

std::vector<uint8_t> Filled(size_t bytes, uint8_t value) { return std::vector<uint8_t>(bytes, value); }

std::u16string WideAt(const Reply& reply, size_t offset, size_t bytes) {
  std::u16string text(bytes / 2, u'\0');
  std::memcpy(text.data(), reply.output.data() + offset, bytes);
  return text;
}

std::vector<uint8_t> SettingsInput(const SettingsRecord& record) {
  SettingsRequestBuffer buffer = {};
  buffer.record = record;
  std::vector<uint8_t> bytes(sizeof(buffer));
  std::memcpy(bytes.data(), &buffer, sizeof(buffer));
  return bytes;
}

using DeviceRequests = ControlDeviceTest;

TEST_F(DeviceRequests, IdentityCodesAnswerFromTheDevice) {
  sim::instrument::InstrumentOptions options;
  options.bcdDevice = 0x1234;
  machine().Plug(options);
  struct Case {
    const char* name;
    ULONG code;
    ULONG outputBytes;
    size_t offset;
    uint32_t expected;
  } cases[] = {
      {"high speed", IOCTL_GET_HIGH_SPEED, 4, 0, 1},
      {"reserved zero", IOCTL_GET_RESERVED_ZERO, 4, 0, 0},
      {"release as BCD", IOCTL_GET_DEVICE_RELEASE, 4, 0, 0x1234},
      {"release as a number", IOCTL_GET_DEVICE_RELEASE_NUMBER, 4, 0, 1234},
      {"not busy", IOCTL_GET_DEVICE_BUSY, 4, 0, 0},
      {"nothing waits", IOCTL_GET_SETTINGS_STATUS, 4, 0, 0},
      {"channel counts lead with 1", IOCTL_GET_CHANNEL_COUNTS, 8, 0, 1},
      {"settings end with status 1", IOCTL_GET_SETTINGS, 340, 336, 1},
  };
  for (const Case& c : cases) {
    // The caller's input fills the buffer as the programs send it: equal lengths.
    const Reply reply = Send(app64, c.code, Filled(c.outputBytes, 0x5A), c.outputBytes);
    ASSERT_TRUE(reply.ok) << c.name << ": error " << reply.error;
    EXPECT_EQ(reply.returned, c.outputBytes) << c.name;
    EXPECT_EQ(reply.Dword(c.offset), c.expected) << c.name;
  }
  const Reply counts = Send(app32, IOCTL_GET_CHANNEL_COUNTS, Filled(8, 0x5A), 8);
  EXPECT_EQ(std::vector<uint8_t>(counts.output.begin() + 4, counts.output.end()),
            (std::vector<uint8_t>{6, 32, 0x5A, 0x5A}))
      << "playback and capture channels, the last two bytes not written";
}

TEST_F(DeviceRequests, ReleaseNumberReadsEachNibbleAsADigit) {
  sim::instrument::InstrumentOptions options;
  options.bcdDevice = 0x0102;
  machine().Plug(options);
  EXPECT_EQ(Send(app64, IOCTL_GET_DEVICE_RELEASE_NUMBER, {}, 4).Dword(0), 102u);
}

TEST_F(DeviceRequests, InfPathFollowsTheLeadingWord) {
  machine().Plug();
  const Reply reply = Send(app64, IOCTL_GET_INF_PATH, Filled(4, 0x11), kInfPathOutputBytes);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.Dword(0), 0x11111111u) << "offset 0 is the caller's";
  EXPECT_EQ(WideAt(reply, 4, 18), std::u16string(u"oem7.inf\0", 9));
  EXPECT_EQ(reply.output[22], 0) << "past the path: zero, never pool contents";
}

TEST_F(DeviceRequests, HostControllerNameFromTheBusOrNoHostName) {
  machine().Plug();
  const Reply named = Send(app64, IOCTL_GET_HOST_CONTROLLER_NAME, Filled(2056, 0), 2056);
  ASSERT_TRUE(named.ok) << named.error;
  const std::u16string bus = u"\\DosDevices\\HCD0";
  const uint32_t nameBytes = named.Dword(4);
  ASSERT_GE(nameBytes, bus.size() * 2);
  ASSERT_LE(nameBytes, kHostControllerNameMaxBytes);
  EXPECT_EQ(WideAt(named, 8, bus.size() * 2), bus);
  EXPECT_EQ(named.output[8 + nameBytes], 0);
  EXPECT_EQ(named.output[9 + nameBytes], 0);

  // The bus refuses requests for a device whose cable was just pulled, before PnP hears of it.
  HANDLE handle = nullptr;
  Reply unnamed;
  InApp(app64, [&] {
    handle = CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  });
  machine().Usb().Unplug(0);
  InApp(app64, [&] { unnamed = SendOn(handle, IOCTL_GET_HOST_CONTROLLER_NAME, Filled(2056, 0), 2056); });
  ASSERT_TRUE(unnamed.ok) << unnamed.error;
  EXPECT_EQ(unnamed.Dword(4), 20u);
  EXPECT_EQ(WideAt(unnamed, 8, 22), std::u16string(u"NoHostName\0", 11));
  InApp(app64, [&] { CloseHandle(handle); });
}

TEST_F(DeviceRequests, BusyMeansAMidiPortOpenAtHighSpeed) {
  machine().Plug();
  AdapterContext* context = ContextOn(0);
  ASSERT_NE(context, nullptr);
  context->device.midi.Input().PortEntry(2)->openCount = 1;
  EXPECT_EQ(Send(app64, IOCTL_GET_DEVICE_BUSY, {}, 4).Dword(0), 1u);
  context->device.midi.Input().PortEntry(2)->openCount = 0;
  EXPECT_EQ(Send(app64, IOCTL_GET_DEVICE_BUSY, {}, 4).Dword(0), 0u);
}

TEST_F(DeviceRequests, ReservedAndUnknownCodesAreInvalidParameters) {
  machine().Plug();
  for (ULONG code : {IOCTL_DEVICE_RESERVED, ULONG{0x222000}, ULONG{0x222030}, ULONG{0x2221F0}, ULONG{0x22FFFC}}) {
    for (ULONG bytes : {0u, 4u, 64u}) {
      const Reply reply = Send(app64, code, Filled(bytes, 1), bytes);
      EXPECT_FALSE(reply.ok) << std::hex << code;
      EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << std::hex << code;
    }
  }
}

// The settings table is driver-wide, so the tests read it directly to see what a request did.
class SettingsRequests : public ControlDeviceTest {
 protected:
  void SetUp() override {
    ControlDeviceTest::SetUp();
    machine().Plug();
    table = gConfigStore.Table();
  }
  void TearDown() override {
    table->activeClientCount = 0;
    ControlDeviceTest::TearDown();
  }
  SharedDeviceTable* table = nullptr;
};

TEST_F(SettingsRequests, ChangesAreCommittedOrReportedAsWaiting) {
  struct Case {
    const char* name;
    void (*change)(SettingsRecord&);
    LONG runningClients;
    uint32_t expectedBits;
    bool committed;  // the active record's first 320 bytes equal the requested ones afterwards
  } cases[] = {
      {"nothing changed", [](SettingsRecord&) {}, 0, 0, true},
      {"buffer level, idle", [](SettingsRecord& r) { r.BufSize2 = r.BufSize2 % 9 + 1; }, 0, 0, true},
      {"buffer level, streaming", [](SettingsRecord& r) { r.BufSize2 = r.BufSize2 % 9 + 1; }, 1, 1, false},
      {"sync off, streaming", [](SettingsRecord& r) { r.FsSyncOff = 1; }, 1, 1, false},
      {"AsioSmaller as boolean", [](SettingsRecord& r) { r.AsioSmaller = r.AsioSmaller ? 0 : 1; }, 1, 1, false},
      {"option flag set", [](SettingsRecord& r) { r.optionFlag = 1; }, 1, 1, false},
      {"value of an enabled offset", [](SettingsRecord& r) { r.offsetOneValue += 5; }, 1, 1, false},
      {"offset switched off", [](SettingsRecord& r) { r.offsetTwoEnabled = 0; }, 1, 1, false},
      {"offset switch 1 to 2 is no change", [](SettingsRecord& r) { r.offsetTwoEnabled = 2; }, 1, 0, false},
      {"MIDI mode and sample width take no part", [](SettingsRecord& r) { r.MidiInLite ^= 1; r.asio32Bit ^= 1; }, 1,
       0, false},
      {"restart option, idle", [](SettingsRecord& r) { r.restartOptionOne ^= 1; }, 0, 2, true},
      {"both kinds, streaming", [](SettingsRecord& r) { r.restartOptionTwo ^= 1; r.BufSize2 = r.BufSize2 % 9 + 1; }, 1, 3, false},
  };
  for (const Case& c : cases) {
    // Every case starts from a device whose records agree.
    gConfigStore.InitializeRecords();
    gConfigStore.LoadSettings();
    SettingsRecord requested = table->requested;
    c.change(requested);
    table->activeClientCount = c.runningClients;
    const Reply reply = Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340);
    ASSERT_TRUE(reply.ok) << c.name << ": error " << reply.error;
    EXPECT_EQ(reply.Dword(336), c.expectedBits) << c.name;
    EXPECT_EQ(std::memcmp(&table->requested, &requested, sizeof(requested)), 0) << c.name;
    EXPECT_EQ(std::memcmp(&table->active, &requested, kSettingsCommitBytes) == 0, c.committed) << c.name;
    EXPECT_EQ(Send(app64, IOCTL_GET_SETTINGS_STATUS, {}, 4).Dword(0), c.expectedBits) << c.name;
    const Reply readBack = Send(app32, IOCTL_GET_SETTINGS, {}, 340);
    EXPECT_EQ(std::memcmp(readBack.output.data(), &requested, sizeof(requested)), 0) << c.name << ": requested record";
    EXPECT_EQ(readBack.Dword(336), 1u) << c.name;
  }
}

// A record is stored as the program sent it, and reads back so; only the registry's copy is
// bounded as the registry keeps it, and the next start's load reads it so.
TEST_F(SettingsRequests, AWrittenRecordIsStoredAsSent) {
  struct Case {
    const char* name;
    void (*change)(SettingsRecord&);
    uint32_t SettingsRecord::*field;
    uint32_t sent;
    uint32_t afterReload;
  } cases[] = {
      {"buffer level above the highest", [](SettingsRecord& r) { r.BufSize2 = 12; }, &SettingsRecord::BufSize2, 12, 9},
      {"buffer level in the high 16 bits", [](SettingsRecord& r) { r.BufSize2 = 0x10003; }, &SettingsRecord::BufSize2,
       0x10003, 3},
      {"sync off in the high 16 bits", [](SettingsRecord& r) { r.FsSyncOff = 0x10000; }, &SettingsRecord::FsSyncOff,
       0x10000, 0},
      {"AsioSmaller not a boolean", [](SettingsRecord& r) { r.AsioSmaller = 7; }, &SettingsRecord::AsioSmaller, 7, 1},
  };
  const RateTableEntry inForce = gConfigStore.RateTable()[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gConfigStore.InitializeRecords();
    gConfigStore.LoadSettings();
    SettingsRecord requested = table->requested;
    c.change(requested);
    requested.rateTable[0].extraLatency += 500;
    ASSERT_TRUE(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).ok);
    const Reply readBack = Send(app64, IOCTL_GET_SETTINGS, {}, 340);
    EXPECT_EQ(std::memcmp(readBack.output.data(), &requested, sizeof(requested)), 0) << "read back as written";
    EXPECT_EQ(table->active.*c.field, c.sent) << "committed as sent";
    gConfigStore.InitializeRecords();
    gConfigStore.LoadSettings();
    EXPECT_EQ(table->requested.*c.field, c.afterReload) << "after a reload";
  }
  EXPECT_EQ(gConfigStore.RateTable()[0].extraLatency, inForce.extraLatency) << "the driver's own table stays";
}

// A change that waits (here a restart option) holds the MIDI input mode switch back with it: the
// interface stays in the mode it runs in until the device's next wake selects the new mode.
TEST_F(SettingsRequests, AMidiInputModeWaitsWithAWaitingChange) {
  sim::instrument::Instrument* instrument = machine().InstrumentOn(0);
  const uint8_t before = instrument->AlternateSetting(3);
  SettingsRecord requested = table->requested;
  requested.restartOptionOne ^= 1;
  requested.MidiInLite = before == 0 ? 1 : 0;
  ASSERT_EQ(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).Dword(336), 2u);
  EXPECT_EQ(table->active.MidiInLite, requested.MidiInLite) << "committed with the rest";
  EXPECT_EQ(instrument->AlternateSetting(3), before);
  EXPECT_EQ(ContextOn(0)->device.midiAlternateSetting, before);
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  EXPECT_EQ(instrument->AlternateSetting(3), before == 0 ? 1 : 0);
}

TEST_F(SettingsRequests, ARestartOptionStaysPendingAndNeverCommits) {
  SettingsRecord requested = table->requested;
  requested.restartOptionOne ^= 1;
  const uint32_t before = table->active.restartOptionOne;
  EXPECT_EQ(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).Dword(336), 2u);
  world().RunFor(sim::Milliseconds(50));
  EXPECT_EQ(Send(app64, IOCTL_GET_SETTINGS_STATUS, {}, 4).Dword(0), 2u);
  EXPECT_EQ(table->active.restartOptionOne, before);
}

TEST_F(SettingsRequests, AnOpenMidiPortHoldsNoCommitBack) {
  ContextOn(0)->device.midi.Output().PortEntry(0)->openCount = 1;
  SettingsRecord requested = table->requested;
  requested.BufSize2 = 3;
  EXPECT_EQ(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).Dword(336), 0u);
  EXPECT_EQ(table->active.BufSize2, 3u);
  ContextOn(0)->device.midi.Output().PortEntry(0)->openCount = 0;
}

TEST_F(SettingsRequests, AWrittenRecordIsSavedToTheRegistry) {
  SettingsRecord requested = table->requested;
  requested.BufSize2 = 8;
  requested.MidiInLite = 1;
  ASSERT_TRUE(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).ok);
  gConfigStore.InitializeRecords();
  gConfigStore.LoadSettings();
  EXPECT_EQ(table->requested.BufSize2, 8u);
  EXPECT_EQ(table->requested.MidiInLite, 1u);
}

// Writing settings needs a handle granted write access, whichever way the open asked for it;
// reading needs none.
TEST_F(SettingsRequests, ChangingNeedsAHandleGrantedWriteAccess) {
  struct Case {
    const char* name;
    DWORD access;
    bool mayWrite;
  } cases[] = {
      {"read only", GENERIC_READ, false},
      {"no rights at all", 0, false},
      {"read and write", GENERIC_READ | GENERIC_WRITE, true},
      {"the file right alone", FILE_WRITE_DATA, true},
      {"the most allowed", MAXIMUM_ALLOWED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRecord requested = table->requested;
    const SettingsRecord before = requested;
    requested.BufSize2 = before.BufSize2 % 9 + 1;
    const Reply reply = Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340, c.access);
    EXPECT_EQ(reply.ok, c.mayWrite) << reply.error;
    if (!c.mayWrite) {
      EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(std::memcmp(&table->requested, &before, sizeof(before)), 0);
    }
    EXPECT_TRUE(Send(app64, IOCTL_GET_SETTINGS, {}, 340, c.access).ok) << "reading needs no write access";
  }
}

TEST_F(SettingsRequests, ANewMidiInputModeSwitchesTheInterfaceAtOnce) {
  sim::instrument::Instrument* instrument = machine().InstrumentOn(0);
  const uint8_t before = instrument->AlternateSetting(3);
  SettingsRecord requested = table->requested;
  requested.MidiInLite = before == 0 ? 1 : 0;
  ASSERT_EQ(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).Dword(336), 0u);
  EXPECT_EQ(instrument->AlternateSetting(3), before == 0 ? 1 : 0);
  EXPECT_EQ(ContextOn(0)->device.midiAlternateSetting, before == 0 ? 1 : 0);
}

// A switch the device cannot follow (the other setting's OUT endpoint cannot carry a packet):
// the settings are stored, committed and saved as written, and the request fails with the
// switch's status, so the program can tell the user.
TEST_F(DeviceRequests, AMidiInputModeSwitchThatFailsFailsTheRequest) {
  sim::instrument::InstrumentOptions options;
  options.midiOutPacketBytes[1] = 3;
  machine().Plug(options);
  SharedDeviceTable* table = gConfigStore.Table();
  SettingsRecord requested = table->requested;
  ASSERT_EQ(requested.MidiInLite, 0u);
  requested.MidiInLite = 1;
  const Reply reply = Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340);
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error, 0u);
  EXPECT_EQ(table->requested.MidiInLite, 1u);
  EXPECT_EQ(table->active.MidiInLite, 1u);
  EXPECT_EQ(ContextOn(0)->device.midiAlternateSetting, 0) << "the setting in use stays";
  const std::u16string common = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471\\Parameters\\Common";
  EXPECT_EQ(world().Get<sim::nt::Registry>().QueryDword(common, u"MidiInLite"), std::optional<uint32_t>(1));
}

// The last client to stop commits what waited for it through the shared message function, which
// runs under the device's service lock at dispatch level: no wait, no registry (the verifier
// fails the test on either), and the change is in force afterwards.
TEST_F(SettingsRequests, TheLastClientToStopCommitsAtDispatchLevel) {
  DeviceInfo& info = ContextOn(0)->device.Info();
  ASSERT_NE(info.service, nullptr) << "installed at the start";
  EXPECT_EQ(info.CallService(kClientStarted), 1);
  EXPECT_EQ(info.CallService(kClientStarted), 1);
  KEVENT oneLeft;
  KeInitializeEvent(&oneLeft, NotificationEvent, FALSE);
  info.CallService(kSetCommitWaiter, 0, 0, reinterpret_cast<ULONG_PTR>(&oneLeft));
  SettingsRecord requested = table->requested;
  requested.BufSize2 = requested.BufSize2 % 9 + 1;
  ASSERT_EQ(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).Dword(336), 1u);
  EXPECT_EQ(info.CallService(kClientStopped), 0) << "one client still runs";
  EXPECT_EQ(KeReadStateEvent(&oneLeft), 1) << "the waiter learns that it is the last one";
  EXPECT_NE(table->active.BufSize2, requested.BufSize2);
  info.CallService(kClearCommitWaiter);
  EXPECT_EQ(info.CallService(kClientStopped), 1);
  EXPECT_EQ(table->active.BufSize2, requested.BufSize2);
  EXPECT_EQ(Send(app64, IOCTL_GET_SETTINGS_STATUS, {}, 4).Dword(0), 0u);
  EXPECT_EQ(info.CallService(99), 0) << "an operation the table does not know";
}

// Below D0 the MIDI transport stays halted; the new setting is selected by the resume at D0.
TEST_F(SettingsRequests, ANewMidiInputModeWhileAsleepWaitsForTheWake) {
  sim::instrument::Instrument* instrument = machine().InstrumentOn(0);
  AdapterContext* context = ContextOn(0);
  const uint8_t before = instrument->AlternateSetting(3);
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  ASSERT_EQ(pnp.Sleep(), STATUS_SUCCESS);
  SettingsRecord requested = table->requested;
  requested.MidiInLite = before == 0 ? 1 : 0;
  ASSERT_EQ(Send(app64, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).Dword(336), 0u);
  EXPECT_EQ(context->device.midi.OutState(), MidiOutState::Stopped);
  EXPECT_EQ(instrument->AlternateSetting(3), before);
  ASSERT_EQ(pnp.Wake(), STATUS_SUCCESS);
  EXPECT_EQ(context->device.midi.OutState(), MidiOutState::Running);
  EXPECT_EQ(instrument->AlternateSetting(3), before == 0 ? 1 : 0);
}

// A settings request that found the device present can reach the switch only after the removal's
// teardown, which freed the transport: the switch then leaves it alone (no interface selected, no
// worker restarted on a context that goes at the handle's close).
TEST_F(SettingsRequests, AMidiInputModeSwitchAfterTheTeardownLeavesTheTransportAlone) {
  AdapterContext* context = ContextOn(0);
  HANDLE handle = OpenByDeviceName(app64);
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(5));
  ASSERT_EQ(context->device.State(), DeviceState::Removed);
  const auto running = [this] {
    size_t count = 0;
    for (const auto& thread : world().Threads()) count += thread->GetState() != sim::SimThread::State::Finished;
    return count;
  };
  const size_t threads = running();
  const LONG before = context->device.midiAlternateSetting;
  table->active.MidiInLite = before == 0 ? 1 : 0;
  context->device.ApplyMidiInputMode();
  EXPECT_EQ(context->device.midiAlternateSetting, before);
  EXPECT_EQ(context->device.midi.OutState(), MidiOutState::Stopped);
  EXPECT_EQ(running(), threads) << "no MIDI worker started again";
  InApp(app64, [&] { CloseHandle(handle); });
}

// A request in progress holds the request event; the removal's teardown lets it finish with the
// device objects and the bus interface before it lets them go.
TEST_F(DeviceRequests, TheTeardownWaitsForTheRequestInProgress) {
  machine().Plug();
  static AdapterContext* context;
  static bool objectsKeptThroughTheRequest;
  context = ContextOn(0);
  objectsKeptThroughTheRequest = false;
  HANDLE handle = OpenByDeviceName(app64);
  HANDLE request;
  ASSERT_EQ(PsCreateSystemThread(&request, 0, nullptr, nullptr, nullptr,
                                 [](PVOID) {
                                   KeWaitForSingleObject(&context->requestEvent, Executive, KernelMode, FALSE, nullptr);
                                   LARGE_INTEGER pause;
                                   pause.QuadPart = -20000;  // 2 ms, while the device goes
                                   KeDelayExecutionThread(KernelMode, FALSE, &pause);
                                   objectsKeptThroughTheRequest = context->physicalDeviceObject != nullptr &&
                                                                  context->device.State() == DeviceState::Removed;
                                   KeSetEvent(&context->requestEvent, IO_NO_INCREMENT, FALSE);
                                 },
                                 nullptr),
            STATUS_SUCCESS);
  world().RunFor(sim::Microseconds(100));
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(10));
  ZwClose(request);
  EXPECT_TRUE(objectsKeptThroughTheRequest);
  EXPECT_EQ(context->physicalDeviceObject, nullptr);
  InApp(app64, [&] {
    EXPECT_EQ(SendOn(handle, IOCTL_GET_INF_PATH, {}, kInfPathOutputBytes).error,
              static_cast<DWORD>(ERROR_INVALID_HANDLE))
        << "the next request finds the device gone";
    CloseHandle(handle);
  });
}

TEST_F(DeviceRequests, FullSpeedDeviceAnswersThroughAnOpenHandle) {
  sim::instrument::InstrumentOptions options;
  options.fullSpeed = true;
  machine().Plug(options);
  HANDLE handle = OpenByDeviceName(app64);
  ContextOn(0)->device.midi.Input().PortEntry(0)->openCount = 1;
  InApp(app64, [&] {
    EXPECT_EQ(SendOn(handle, IOCTL_GET_HIGH_SPEED, {}, 4).Dword(0), 0u);
    EXPECT_EQ(SendOn(handle, IOCTL_GET_DEVICE_BUSY, {}, 4).Dword(0), 0u) << "busy only counts at high speed";
    const Reply asio = SendOn(handle, 0x22211C, Filled(24, 0), 24);
    EXPECT_FALSE(asio.ok);
    EXPECT_EQ(asio.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << "STATUS_NOT_IMPLEMENTED";
    CloseHandle(handle);
  });
  ContextOn(0)->device.midi.Input().PortEntry(0)->openCount = 0;
}

TEST_F(DeviceRequests, ADeviceThatIsGoneAnswersWithoutItsBus) {
  machine().Plug();
  HANDLE handle = nullptr;
  InApp(app64, [&] {
    handle = CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  });
  const SettingsRecord requested = gConfigStore.Table()->requested;
  machine().Unplug(0);
  world().RunFor(sim::Milliseconds(10));
  ASSERT_EQ(ContextOn(0), nullptr) << "removed; only the handle keeps the context";
  InApp(app64, [&] {
    const Reply inf = SendOn(handle, IOCTL_GET_INF_PATH, {}, kInfPathOutputBytes);
    EXPECT_EQ(inf.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WideAt(SendOn(handle, IOCTL_GET_HOST_CONTROLLER_NAME, {}, 2056), 8, 20), u"NoHostName");
    EXPECT_EQ(SendOn(handle, IOCTL_GET_DEVICE_RELEASE, {}, 4).Dword(0), 0u) << "no descriptor any more";
    EXPECT_TRUE(SendOn(handle, IOCTL_SET_SETTINGS, SettingsInput(requested), 340).ok);
    EXPECT_TRUE(CloseHandle(handle));
  });
}

}  // namespace
// A settings write through one device while a second device starts and loads the settings from
// the registry, on other processors: the write is either entirely before the load (which then
// reads it back) or entirely after it, never taken before and saved after, where the load put the
// old values back over the records and the save then wrote those to the registry.
class SettingsRace : public ControlDeviceTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(GetParam()); }
};

TEST_P(SettingsRace, AWriteWhileAnotherDeviceStartsIsKept) {
  machine().Plug();
  SettingsRecord record = gConfigStore.Table()->requested;
  ASSERT_NE(record.BufSize2, 2u);
  record.BufSize2 = 2;
  const std::vector<uint8_t> input = SettingsInput(record);
  Reply reply;
  auto ended = std::make_shared<bool>(false);
  sim::SimThread* writer = sim::nt::Processes().CreateThread(app64, "settings writer", 8, [&] {
    // Into the second device's start.
    LARGE_INTEGER wait{};
    wait.QuadPart = -sim::Microseconds(500);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    HANDLE handle = CreateFileA("\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    reply = SendOn(handle, IOCTL_SET_SETTINGS, input, 340);
    CloseHandle(handle);
  });
  ASSERT_NE(writer, nullptr);
  writer->exitHooks.push_back([ended] { *ended = true; });
  machine().Plug();
  ASSERT_TRUE(world().RunUntil([ended] { return *ended; }, sim::kVTimeSecond));
  ASSERT_NE(ContextOn(1), nullptr);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.Dword(offsetof(SettingsRequestBuffer, requestStatus)), 0u) << "reported as applied";
  EXPECT_EQ(gConfigStore.Table()->requested.BufSize2, 2u);
  EXPECT_EQ(gConfigStore.Table()->active.BufSize2, 2u);
  const std::u16string common = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471\\Parameters\\Common";
  EXPECT_EQ(world().Get<sim::nt::Registry>().QueryDword(common, u"BufSize2"), std::optional<uint32_t>(2));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SettingsRace, ::testing::Range<uint64_t>(1, 21));

}  // namespace orlanx::testing
