#pragma once
// Subcommands of orlanx-sim. Each lives in its own file and registers itself with a static
// `Command` object, so adding one needs no edit of the dispatcher.
#include <cstdint>
#include <string>
#include <vector>

namespace orlanx {

struct CommandContext {
  std::vector<std::string> args;  // after the subcommand name
  uint64_t seed = 1;
  bool quiet = false;
};

class Command {
 public:
  using Run = int (*)(CommandContext& context);
  // `usage`: the arguments it takes, as its help prints them after its name. `order` sorts the
  // help listing and the demo's tour.
  Command(const char* name, const char* summary, const char* usage, Run run, int order);

  const char* name;
  const char* summary;
  const char* usage;
  Run run;
  int order;

  static const std::vector<const Command*>& All();
  static const Command* Find(const std::string& name);
};

// Prints a line of progress for long runs: "label  [#####.....]  42%".
void ShowProgress(const char* label, double fraction, bool done);

// A whole decimal number from min to max, digits only; false for anything else.
bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t* value);
// Reports a bad argument of `command` on stderr with its usage; returns the exit status for it, 2.
int BadArgument(const char* command, const std::string& message);

}  // namespace orlanx
