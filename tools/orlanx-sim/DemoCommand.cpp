// `orlanx-sim demo`: a tour of every other subcommand that offers a demo step, with a summary.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "Command.h"

namespace orlanx {
namespace {

int RunDemo(const CommandContext& context) {
  std::printf("ORLAN-X driver package on a simulated Windows machine (seed %llu)\n\n",
              static_cast<unsigned long long>(context.seed));
  std::vector<std::pair<std::string, int>> results;
  for (const Command* c : Command::All()) {
    if (c->order >= 1000 || std::string(c->name) == "demo") continue;  // not part of the tour
    std::printf("== orlanx-sim %s: %s\n", c->name, c->summary);
    std::vector<std::string> args = {c->name};
    args.insert(args.end(), c->demoArgs.begin(), c->demoArgs.end());
    const int status = RunWithArguments(*c, args, context);
    results.emplace_back(c->name, status);
    std::printf("\n");
  }
  std::printf("== summary\n");
  int failures = 0;
  for (const auto& [name, status] : results) {
    std::printf("  %-12s %s\n", name.c_str(), status == 0 ? "ok" : "FAILED");
    failures += status != 0;
  }
  return failures == 0 ? 0 : 1;
}

Command::Run DefineDemo(CLI::App&) { return RunDemo; }

const Command kDemo("demo", "a tour of the whole system with a summary report", DefineDemo, 999);

}  // namespace
}  // namespace orlanx
