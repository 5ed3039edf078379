// `orlanx-sim machine`: boots an empty simulated machine and reports what its kernel offers.
#include <cstdio>

#include "Command.h"
#include "sim/core/World.h"
#include "sim/nt/Ke.h"

namespace orlanx {
namespace {

int RunMachine(CommandContext& context) {
  for (const std::string& arg : context.args) {
    if (arg != "--demo") return BadArgument("machine", "unknown argument '" + arg + "'");
  }
  sim::WorldOptions options;
  options.seed = context.seed;
  sim::World world(options);
  struct Beat {
    KTIMER timer;
    KDPC dpc;
    uint64_t count;
  } beat{};
  KeInitializeTimer(&beat.timer);
  KeInitializeDpc(&beat.dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
    auto* b = static_cast<Beat*>(c);
    ++b->count;
    LARGE_INTEGER due;
    due.QuadPart = -8000;
    KeSetTimer(&b->timer, due, &b->dpc);
  }, &beat);
  LARGE_INTEGER due;
  due.QuadPart = -8000;
  KeSetTimer(&beat.timer, due, &beat.dpc);
  const int seconds = 5;
  for (int s = 1; s <= seconds; ++s) {
    world.RunFor(sim::Seconds(1));
    if (!context.quiet) ShowProgress("running virtual time", static_cast<double>(s) / seconds, s == seconds);
  }
  KeCancelTimer(&beat.timer);
  std::printf("virtual time      %.3f s\n", static_cast<double>(world.Now()) / sim::kVTimeSecond);
  std::printf("800 us timer DPCs %llu\n", static_cast<unsigned long long>(beat.count));
  std::printf("baton hand-overs  %llu\n", static_cast<unsigned long long>(world.HandOvers()));
  const auto violations = world.GetVerifier().All().size();
  std::printf("verifier          %s\n", violations == 0 ? "clean" : "VIOLATIONS");
  return violations == 0 ? 0 : 1;
}

const Command kMachine("machine", "boot an empty simulated machine and run its clock", "", RunMachine, 10);

}  // namespace
}  // namespace orlanx
