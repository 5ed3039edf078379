#pragma once
// A booted simulated machine with the driver loaded and a settings program to open control
// devices from, for the tests of the driver's life, its settings and the devices it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/WorkerThread.h"
#include "sim/machine/Machine.h"
#include "sim/nt/Pool.h"
#include "sim/nt/Process.h"
#include "sim/nt/Registry.h"
#include "sim/nt/UserIo.h"
#include "sim/portcls/AdapterState.h"
#include "sim/testing/OwnPacket.h"
#include "sim/testing/SystemThread.h"
#include "sim/testing/WorldTest.h"
#include "sim/usb/UsbBusDriver.h"

namespace orlanx {

using sim::portcls::PnpManager;

inline const std::u16string kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471";
inline const std::u16string kCommon = kService + u"\\Parameters\\Common";
inline const std::u16string kDefaults =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5E2D7C41-0B3A-4F6E-9D21-7A64C3B8E0F5}\\VXCF9917";

class DriverLifecycle : public sim::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    machine().Boot();
    app = world().Get<sim::nt::ProcessTable>().Create("settings.exe", false);
  }

  sim::Machine& machine() { return world().Get<sim::Machine>(); }
  sim::nt::Registry& registry() { return world().Get<sim::nt::Registry>(); }

  // The context behind the adapter device on a port, or null.
  AdapterContext* ContextOn(uint32_t port) {
    PnpManager::Node* node = machine().NodeOf(port);
    if (node == nullptr || node->state == PnpManager::NodeState::Removed) return nullptr;
    PDEVICE_OBJECT adapter = node->pdo->AttachedDevice;
    return adapter == nullptr ? nullptr : AdapterExtensionOf(adapter)->context;
  }

  NTSTATUS Open(int number, HANDLE* handle) {
    std::u16string name = u"\\\\.\\Vexo447100" + std::u16string(1, static_cast<char16_t>(u'0' + number));
    return sim::nt::UserIo::Open(app, name, GENERIC_READ | GENERIC_WRITE, handle);
  }

  // A framework create or close of `file` on the adapter device, as the kernel-streaming layer
  // sends them for the filters and pins it opens there.
  static NTSTATUS SendToAdapter(PDEVICE_OBJECT adapter, UCHAR major, FILE_OBJECT* file) {
    return sim::testing::SendOwnPacket(adapter, [&](PIO_STACK_LOCATION next) {
      next->MajorFunction = major;
      next->FileObject = file;
    });
  }

  size_t LiveContexts() {
    size_t count = 0;
    for (const auto& block : sim::nt::LivePoolBlocks()) count += block.tag == 'tCxV';
    return count;
  }

  bool ContextTagLive() {
    for (const auto& block : sim::nt::LivePoolBlocks()) {
      if (block.tag == 'tCxV') return true;
    }
    return false;
  }

  sim::nt::Process* app = nullptr;
};

}  // namespace orlanx
