// A MIDI application's pins are framework handles of the adapter: each filter and pin create the
// framework accepts holds the context until its close, and the last close frees a context whose
// device is gone.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "MidiWorld.h"
#include "sim/nt/Ke.h"
#include "sim/nt/Pool.h"
#include "sim/portcls/PnpManager.h"
#include "sim/testing/SystemThread.h"

namespace orlanx::testing {
namespace {

class MidiPinHandles : public MidiWorld {
 protected:
  size_t AdapterHandles() {
    AdapterExtension* extension = AdapterExtensionOf(Node()->pdo->AttachedDevice);
    size_t count = 0;
    for (PLIST_ENTRY entry = extension->handles.Flink; entry != &extension->handles; entry = entry->Flink) ++count;
    return count;
  }
  static size_t LiveContexts() {
    size_t count = 0;
    for (const auto& block : sim::nt::LivePoolBlocks()) count += block.tag == 'tCxV';
    return count;
  }
};

TEST_F(MidiPinHandles, EachFilterAndPinHoldsTheContextUntilItsClose) {
  Plug();
  auto client = OpenClient(1, 1);
  EXPECT_EQ(AdapterHandles(), 4u) << "two filters and two pins";
  EXPECT_EQ(Context()->referenceCount, 5);
  client->Close();
  EXPECT_EQ(AdapterHandles(), 0u);
  EXPECT_EQ(Context()->referenceCount, 1);

  client = OpenClient(2, 2);
  machine().Unplug(0);
  RunMs(20);
  EXPECT_EQ(LiveContexts(), 1u) << "the open pins keep the context of the pulled device";
  client->Close();
  RunMs(20);
  EXPECT_EQ(Node()->state, sim::portcls::PnpManager::NodeState::Removed);
  EXPECT_EQ(LiveContexts(), 0u);
}

// An application opens and closes its ports in a loop while the device is pulled, removed after a
// query or stopped: whatever the interleaving, no open slips in while the device is removed, and
// the context goes with the last close.
class MidiOpensAcrossATeardown : public MidiPinHandles,
                                 public ::testing::WithParamInterface<std::tuple<uint64_t, int>> {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(std::get<0>(GetParam())); }
};

TEST_P(MidiOpensAcrossATeardown, TheLastCloseFreesTheContext) {
  const uint64_t seed = std::get<0>(GetParam());
  const int teardown = std::get<1>(GetParam());
  Plug();
  auto stop = std::make_shared<bool>(false);
  PKTHREAD opener = sim::testing::StartSystemThread([stop] {
    while (!*stop) {
      sim::clients::MidiClientOptions options;
      options.output = "MidiOut1-1";
      options.input = "MidiIn1-1";
      sim::clients::MidiClient client(options);
      client.Open();
      client.Close();
      LARGE_INTEGER pause;
      pause.QuadPart = -1000;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
  });
  ASSERT_NE(opener, nullptr);
  world().RunFor(sim::Microseconds(300 * static_cast<int64_t>(seed % 7 + 1)));
  auto& pnp = world().Get<sim::portcls::PnpManager>();
  NTSTATUS answer = STATUS_SUCCESS;  // a query may be refused while a port is open
  if (teardown == 0) machine().Unplug(0);
  if (teardown == 1) answer = pnp.QueryRemove(Node());
  if (teardown == 2) answer = pnp.Stop(Node());
  RunMs(20);
  *stop = true;
  sim::testing::JoinSystemThread(opener);
  RunMs(50);
  EXPECT_EQ(LiveContexts(), NT_SUCCESS(answer) ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MidiOpensAcrossATeardown,
                         ::testing::Combine(::testing::Range<uint64_t>(1, 9), ::testing::Range(0, 3)));

}  // namespace
}  // namespace orlanx::testing
