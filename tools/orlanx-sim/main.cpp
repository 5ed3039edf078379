// orlanx-sim: runs the ORLAN-X driver package on a simulated Windows machine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "Command.h"

namespace orlanx {
namespace {

std::vector<const Command*>& Registry() {
  static std::vector<const Command*> commands;
  return commands;
}

void PrintUsage() {
  std::printf("usage: orlanx-sim [--seed N] [--quiet] <command> [args...]\n\ncommands:\n");
  for (const Command* c : Command::All()) std::printf("  %-12s %s\n", c->name, c->summary);
  std::printf("\nThe world's randomness comes from one seed (--seed, or ORLANX_SEED): same seed, same run.\n");
}

}  // namespace

Command::Command(const char* n, const char* s, Run r, int o) : name(n), summary(s), run(r), order(o) {
  auto& all = Registry();
  all.push_back(this);
  std::stable_sort(all.begin(), all.end(), [](const Command* a, const Command* b) { return a->order < b->order; });
}

const std::vector<const Command*>& Command::All() { return Registry(); }

const Command* Command::Find(const std::string& name) {
  for (const Command* c : Registry()) {
    if (name == c->name) return c;
  }
  return nullptr;
}

void ShowProgress(const char* label, double fraction, bool done) {
  if (!isatty(STDOUT_FILENO) && !done) return;
  const int width = 30;
  const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width);
  std::printf("\r%-28s [%.*s%.*s] %3d%%", label, filled, "##############################", width - filled,
              "..............................", static_cast<int>(fraction * 100));
  if (done) std::printf("\n");
  std::fflush(stdout);
}

}  // namespace orlanx

int main(int argc, char** argv) {
  orlanx::CommandContext context;
  if (const char* env = std::getenv("ORLANX_SEED")) context.seed = std::strtoull(env, nullptr, 0);
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      context.seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      context.quiet = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      orlanx::PrintUsage();
      return 0;
    } else {
      std::fprintf(stderr, "orlanx-sim: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }
  if (i >= argc) {
    orlanx::PrintUsage();
    return 2;
  }
  const orlanx::Command* command = orlanx::Command::Find(argv[i]);
  if (command == nullptr) {
    std::fprintf(stderr, "orlanx-sim: unknown command '%s' (see orlanx-sim --help)\n", argv[i]);
    return 2;
  }
  for (++i; i < argc; ++i) context.args.push_back(argv[i]);
  return command->run(context);
}
