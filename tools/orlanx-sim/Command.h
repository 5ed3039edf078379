#pragma once
// Subcommands of orlanx-sim. Each lives in its own file and registers itself with a static
// `Command` object, so adding one needs no edit of the dispatcher.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace orlanx {

struct CommandContext {
  uint64_t seed = 1;
  bool quiet = false;
};

class Command {
 public:
  using Run = std::function<int(const CommandContext& context)>;
  // Adds the command's arguments to `app` and returns what runs it with the values parsed into
  // them; a command's arguments live in that returned object, so every parse starts from defaults.
  using Define = Run (*)(CLI::App& app);
  // `order` sorts the help listing and the demo's tour; `demoArgs` are what the tour passes.
  Command(const char* name, const char* summary, Define define, int order, std::vector<std::string> demoArgs = {});

  const char* name;
  const char* summary;
  Define define;
  int order;
  std::vector<std::string> demoArgs;

  static const std::vector<const Command*>& All();
};

// Parses `args` (the command name first) for `command` alone and runs it: how the demo's tour
// calls each step. Returns the command's exit status, or 2 when the arguments do not parse.
int RunWithArguments(const Command& command, const std::vector<std::string>& args, const CommandContext& context);

// Prints a line of progress for long runs: "label  [#####.....]  42%".
void ShowProgress(const char* label, double fraction, bool done);

// A whole decimal number from min to max, digits only; false for anything else.
bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t* value);

// Adds an option taking a whole number from min to max; anything else is refused with
// "<refusal>, not '<text>'".
CLI::Option* AddNumberOption(CLI::App& app, const std::string& name, uint64_t* value, uint64_t min, uint64_t max,
                             const std::string& refusal, const std::string& help);
// Adds an option naming a file the command writes; refused at once when it cannot be created.
CLI::Option* AddOutputFileOption(CLI::App& app, const std::string& name, std::string* path, const std::string& help);
// Adds `--json FILE`: the command's figures as a JSON object.
CLI::Option* AddJsonOption(CLI::App& app, std::string* path);

// Writes `report` to `path` when it is not empty; false, after saying why, when it could not.
bool WriteJsonReport(const std::string& path, const nlohmann::json& report);

// Reports a bad argument of `command` on stderr; returns the exit status for it, 2.
int BadArgument(const char* command, const std::string& message);

}  // namespace orlanx
