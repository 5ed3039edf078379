// orlanx-sim: runs the ORLAN-X driver package on a simulated Windows machine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Command.h"

namespace orlanx {
namespace {

std::vector<const Command*>& Registry() {
  static std::vector<const Command*> commands;
  return commands;
}

void PrintUsage(FILE* to) {
  std::fprintf(to, "usage: orlanx-sim [--seed N] [--quiet] <command> [args...]\n\ncommands:\n");
  for (const Command* c : Command::All()) std::fprintf(to, "  %-12s %s\n", c->name, c->summary);
  std::fprintf(to,
               "\nThe options come before the command. The world's randomness comes from one seed (--seed, or\n"
               "ORLANX_SEED; a whole number): same seed, same run. orlanx-sim <command> --help shows the\n"
               "command's arguments.\n");
}

void PrintCommandUsage(FILE* to, const Command& command) {
  std::fprintf(to, "usage: orlanx-sim [--seed N] [--quiet] %s%s%s\n", command.name, *command.usage ? " " : "",
               command.usage);
}

int BadOption(const std::string& message) {
  std::fprintf(stderr, "orlanx-sim: %s (see orlanx-sim --help)\n", message.c_str());
  return 2;
}

}  // namespace

Command::Command(const char* n, const char* s, const char* u, Run r, int o)
    : name(n), summary(s), usage(u), run(r), order(o) {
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
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  if (!terminal && !done) return;
  const int width = 30;
  const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width);
  // On a terminal the line is drawn over in place; elsewhere only the final line is written.
  std::printf("%s%-28s [%.*s%.*s] %3d%%", terminal ? "\r" : "", label, filled, "##############################",
              width - filled, "..............................", static_cast<int>(fraction * 100));
  if (done) std::printf("\n");
  std::fflush(stdout);
}

bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  if (number < min || number > max) return false;
  *value = number;
  return true;
}

int BadArgument(const char* command, const std::string& message) {
  std::fprintf(stderr, "orlanx-sim %s: %s\n", command, message.c_str());
  if (const Command* c = Command::Find(command)) PrintCommandUsage(stderr, *c);
  return 2;
}

}  // namespace orlanx

int main(int argc, char** argv) {
  orlanx::CommandContext context;
  if (const char* env = std::getenv("ORLANX_SEED")) {
    if (!orlanx::ParseNumber(env, 0, UINT64_MAX, &context.seed)) {
      return orlanx::BadOption("ORLANX_SEED must be a whole number, not '" + std::string(env) + "'");
    }
  }
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string option = argv[i];
    if (option == "--seed" || option.rfind("--seed=", 0) == 0) {
      std::string value;
      if (option == "--seed") {
        if (i + 1 >= argc) return orlanx::BadOption("option '--seed' needs a number");
        value = argv[++i];
      } else {
        value = option.substr(7);
      }
      if (!orlanx::ParseNumber(value, 0, UINT64_MAX, &context.seed)) {
        return orlanx::BadOption("--seed must be a whole number, not '" + value + "'");
      }
    } else if (option == "--quiet") {
      context.quiet = true;
    } else if (option == "--help" || option == "-h") {
      orlanx::PrintUsage(stdout);
      return 0;
    } else {
      return orlanx::BadOption("unknown option '" + option + "'");
    }
  }
  if (i >= argc) {
    orlanx::PrintUsage(stderr);
    return 2;
  }
  const orlanx::Command* command = orlanx::Command::Find(argv[i]);
  if (command == nullptr) {
    std::fprintf(stderr, "orlanx-sim: unknown command '%s' (see orlanx-sim --help)\n", argv[i]);
    return 2;
  }
  for (++i; i < argc; ++i) context.args.push_back(argv[i]);
  for (const std::string& arg : context.args) {
    if (arg == "--help" || arg == "-h") {
      orlanx::PrintCommandUsage(stdout, *command);
      std::printf("%s\n", command->summary);
      return 0;
    }
  }
  return command->run(context);
}
