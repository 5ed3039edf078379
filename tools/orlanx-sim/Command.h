#pragma once
// Subcommands of orlanx-sim. Each lives in its own file and registers itself with a static
// `Command` object, so adding one needs no edit of the dispatcher.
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
  // `order` sorts the help listing and the demo's tour.
  Command(const char* name, const char* summary, Run run, int order);

  const char* name;
  const char* summary;
  Run run;
  int order;

  static const std::vector<const Command*>& All();
  static const Command* Find(const std::string& name);
};

// Prints a line of progress for long runs: "label  [#####.....]  42%".
void ShowProgress(const char* label, double fraction, bool done);

}  // namespace orlanx
