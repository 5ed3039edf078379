#include "StreamingWorld.h"

#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/SharedDeviceTable.h"

namespace orlanx::testing {

void StreamingWorld::SetUp() {
  WorldTest::SetUp();
  machine().Boot();
}

sim::instrument::Instrument& StreamingWorld::Plug(sim::instrument::InstrumentOptions options) {
  return machine().Plug(options);
}

uint32_t StreamingWorld::PortOf(const sim::instrument::Instrument& instrument) {
  for (uint32_t port = 0; port < 8; ++port) {
    if (machine().InstrumentOn(port) == &instrument) return port;
  }
  ADD_FAILURE() << "the instrument is not plugged in";
  return 0;
}

AdapterContext* StreamingWorld::ContextOn(uint32_t port) {
  sim::portcls::PnpManager::Node* node = machine().NodeOf(port);
  if (node == nullptr || node->pdo->AttachedDevice == nullptr) return nullptr;
  return AdapterExtensionOf(node->pdo->AttachedDevice)->context;
}

std::unique_ptr<sim::clients::BusClient> StreamingWorld::Client(uint32_t port, uint32_t rateHz) {
  return std::make_unique<sim::clients::BusClient>(ContextOn(port), rateHz);
}

LONG StreamingWorld::SyncState(uint32_t port) {
  const ULONG device = ContextOn(port)->device.Info().instanceIndex;
  return gSharedDeviceTable->syncIn[device].syncState;
}

}  // namespace orlanx::testing
