// `orlanx-sim machine`: boots an empty simulated machine and reports what its kernel offers.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "Command.h"
#include "sim/core/World.h"
#include "sim/nt/Ke.h"

namespace orlanx {
namespace {

int RunMachine(const CommandContext& context, const std::string& jsonPath) {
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
  const nlohmann::json report = {{"virtualSeconds", static_cast<double>(world.Now()) / sim::kVTimeSecond},
                                 {"timerDpcs", beat.count},
                                 {"batonHandOvers", world.HandOvers()},
                                 {"verifierViolations", violations}};
  if (!WriteJsonReport(jsonPath, report)) return 1;
  return violations == 0 ? 0 : 1;
}

Command::Run DefineMachine(CLI::App& app) {
  auto jsonPath = std::make_shared<std::string>();
  AddJsonOption(app, jsonPath.get());
  return [jsonPath](const CommandContext& context) { return RunMachine(context, *jsonPath); };
}

const Command kMachine("machine", "boot an empty simulated machine and run its clock", DefineMachine, 10);

}  // namespace
}  // namespace orlanx
