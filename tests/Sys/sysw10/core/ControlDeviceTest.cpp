#include "tests/Sys/sysw10/core/ControlDeviceTest.h"

#include "Sys/sysw10/core/DeviceRole.h"
#include "sim/nt/UserIo.h"
#include "sim/win32/RunInProcess.h"

namespace orlanx::testing {

void ControlDeviceTest::SetUp() {
  WorldTest::SetUp();
  machine().Boot();
  auto& processes = world().Get<sim::nt::ProcessTable>();
  app64 = processes.Create("settings.exe", false);
  app32 = processes.Create("asiohost32.exe", true);
}

AdapterContext* ControlDeviceTest::ContextOn(uint32_t port) {
  sim::portcls::PnpManager::Node* node = machine().NodeOf(port);
  if (node == nullptr || node->state == sim::portcls::PnpManager::NodeState::Removed) return nullptr;
  PDEVICE_OBJECT adapter = node->pdo->AttachedDevice;
  return adapter == nullptr ? nullptr : AdapterExtensionOf(adapter)->context;
}

void ControlDeviceTest::InApp(sim::nt::Process* process, const std::function<void()>& body) {
  ASSERT_TRUE(sim::win32::RunInProcess(process, "app thread", body)) << "the user thread did not finish";
}

Reply ControlDeviceTest::SendOn(HANDLE handle, ULONG code, const std::vector<uint8_t>& input, ULONG outputBytes) {
  Reply reply;
  // Exact-size heap copies: the sanitizer sees any access past either buffer.
  std::vector<uint8_t> in(input);
  reply.output.assign(outputBytes, kCallerFill);
  SetLastError(0);
  reply.ok = DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                             reply.output.empty() ? nullptr : reply.output.data(), outputBytes, &reply.returned,
                             nullptr) != FALSE;
  reply.error = reply.ok ? 0 : GetLastError();
  return reply;
}

Reply ControlDeviceTest::Send(sim::nt::Process* process, ULONG code, const std::vector<uint8_t>& input,
                              ULONG outputBytes, DWORD access) {
  Reply reply;
  InApp(process, [&] {
    HANDLE handle = CreateFileA("\\\\.\\Vexo4471001", access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      reply.error = GetLastError();
      return;
    }
    reply = SendOn(handle, code, input, outputBytes);
    CloseHandle(handle);
  });
  return reply;
}

HANDLE ControlDeviceTest::OpenByDeviceName(sim::nt::Process* process, int number) {
  HANDLE handle = nullptr;
  const std::u16string name = u"\\Device\\Vexo447100" + std::u16string(1, static_cast<char16_t>(u'0' + number));
  EXPECT_EQ(sim::nt::UserIo::Open(process, name, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
  return handle;
}

}  // namespace orlanx::testing
