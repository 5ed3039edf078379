#pragma once
// A machine with instruments plugged in and the driver streaming to them through the mixing bus's
// test client, for the engine's world tests: the instrument's own counters (packets, DAC FIFO)
// against what the driver says it sent.
#include <memory>
#include <vector>

#include "Sys/sysw10/core/AdapterContext.h"
#include "sim/clients/bus/BusClient.h"
#include "sim/machine/Machine.h"
#include "sim/testing/WorldTest.h"

namespace orlanx::testing {

class StreamingWorld : public sim::testing::WorldTest {
 protected:
  void SetUp() override;

  sim::Machine& machine() { return world().Get<sim::Machine>(); }
  // Plugs an instrument into the lowest free port; the driver starts on it.
  sim::instrument::Instrument& Plug(sim::instrument::InstrumentOptions options = {});
  // The port the instrument is plugged into.
  uint32_t PortOf(const sim::instrument::Instrument& instrument);
  AdapterContext* ContextOn(uint32_t port);
  AudioEngine& EngineOn(uint32_t port) { return ContextOn(port)->device.engine; }
  void RunMs(int64_t ms) { world().RunFor(sim::Milliseconds(ms)); }
  // A test client on the device of a port at a client rate.
  std::unique_ptr<sim::clients::BusClient> Client(uint32_t port, uint32_t rateHz = 48000);
  // The sync state of a device's IN record in the shared table.
  LONG SyncState(uint32_t port);
};

}  // namespace orlanx::testing
