// `orlanx-sim devices`: the audio devices Windows sees, as the port-class framework registered
// them: reference string, kind and the formats of their streaming pins.
#include <cstdio>

#include "Command.h"
#include "sim/core/World.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/FilterDescription.h"

namespace orlanx {
namespace {

int RunDevices(CommandContext& context) {
  sim::WorldOptions options;
  options.seed = context.seed;
  sim::World world(options);
  // Loading the driver and plugging the instrument come with the adapter framework; until then
  // the list shows whatever registered in this machine.
  world.RunFor(sim::Milliseconds(100));
  const auto devices = sim::portcls::AudioDevices::Of(world).List();
  if (devices.empty()) std::printf("no audio devices registered\n");
  for (const auto& device : devices) {
    std::printf("device %u  %-14s %-5s %s\n", device.deviceIndex, device.referenceString.c_str(),
                device.kind == sim::portcls::SubdeviceKind::Wave ? "wave" : "midi",
                sim::portcls::DescribeStreamingPins(*device.descriptor).c_str());
  }
  return world.GetVerifier().All().empty() ? 0 : 1;
}

const Command kDevices("devices", "list the registered audio devices with reference strings and formats",
                       RunDevices, 20);

}  // namespace
}  // namespace orlanx
