// orlanx-sim: runs the ORLAN-X driver package on a simulated Windows machine.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "Command.h"

namespace orlanx {
namespace {

std::vector<const Command*>& Registry() {
  static std::vector<const Command*> commands;
  return commands;
}

constexpr const char* kProgram = "orlanx-sim";

// The help reads as the rest of the program's messages do: lower case, "command" for what the
// library calls a subcommand.
void StyleHelp(CLI::App& app) {
  auto formatter = app.get_formatter();
  formatter->label("Usage", "usage");
  formatter->label("OPTIONS", "options");
  formatter->label("SUBCOMMAND", "command");
  formatter->column_width(24);
  app.option_defaults()->group("options");
  app.set_help_flag("-h,--help", "show this help and exit");
}

// The command whose arguments were being read when parsing stopped, or null for the global ones.
const CLI::App* CommandBeingParsed(const CLI::App& app) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

// Help asked for goes to stdout with status 0; anything else the parser refused is a bad argument.
int ParseFailure(const CLI::App& app, const CLI::ParseError& error) {
  if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
  const CLI::App* command = CommandBeingParsed(app);
  const std::string name = command ? std::string(kProgram) + " " + command->get_name() : kProgram;
  std::fprintf(stderr, "%s: %s (see %s --help)\n", name.c_str(), error.what(), name.c_str());
  return 2;
}

// Creates `path` (or opens it to append) to learn before the run whether it can be written.
std::string CannotCreate(const std::string& path) {
  std::ofstream probe(path, std::ios::app);
  return probe ? std::string() : "cannot write " + path;
}

CLI::App* AddCommand(CLI::App& app, const Command& command) {
  CLI::App* added = app.add_subcommand(command.name, command.summary)->group("commands");
  // The help flag came from the parent before the option group was renamed.
  added->get_help_ptr()->group("options");
  return added;
}

}  // namespace

Command::Command(const char* n, const char* s, Define d, int o, std::vector<std::string> demo)
    : name(n), summary(s), define(d), order(o), demoArgs(std::move(demo)) {
  auto& all = Registry();
  all.push_back(this);
  std::stable_sort(all.begin(), all.end(), [](const Command* a, const Command* b) { return a->order < b->order; });
}

const std::vector<const Command*>& Command::All() { return Registry(); }

int RunWithArguments(const Command& command, const std::vector<std::string>& args, const CommandContext& context) {
  CLI::App app("", kProgram);
  StyleHelp(app);
  const Command::Run run = command.define(*AddCommand(app, command));
  // The library takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return ParseFailure(app, error);
  }
  return run(context);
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

CLI::Option* AddNumberOption(CLI::App& app, const std::string& name, uint64_t* value, uint64_t min, uint64_t max,
                             const std::string& refusal, const std::string& help) {
  auto set = [=](const std::string& text) {
    if (!ParseNumber(text, min, max, value)) throw CLI::ValidationError(refusal + ", not '" + text + "'");
  };
  return app.add_option_function<std::string>(name, set, help)->type_name("N");
}

CLI::Option* AddOutputFileOption(CLI::App& app, const std::string& name, std::string* path, const std::string& help) {
  return app.add_option(name, *path, help)->type_name("FILE")->check(CLI::Validator(CannotCreate, ""));
}

CLI::Option* AddJsonOption(CLI::App& app, std::string* path) {
  return AddOutputFileOption(app, "--json", path, "also write the figures to FILE as a JSON object");
}

bool WriteJsonReport(const std::string& path, const nlohmann::json& report) {
  if (path.empty()) return true;
  std::ofstream file(path, std::ios::trunc);
  file << report.dump(2) << '\n';
  file.close();
  if (file) return true;
  std::fprintf(stderr, "%s: cannot write %s\n", kProgram, path.c_str());
  return false;
}

int BadArgument(const char* command, const std::string& message) {
  std::fprintf(stderr, "%s %s: %s (see %s %s --help)\n", kProgram, command, message.c_str(), kProgram, command);
  return 2;
}

}  // namespace orlanx

int main(int argc, char** argv) {
  orlanx::CommandContext context;
  if (const char* env = std::getenv("ORLANX_SEED")) {
    if (!orlanx::ParseNumber(env, 0, UINT64_MAX, &context.seed)) {
      std::fprintf(stderr, "orlanx-sim: ORLANX_SEED must be a whole number, not '%s'\n", env);
      return 2;
    }
  }
  CLI::App app("Runs the ORLAN-X driver package on a simulated Windows machine.", orlanx::kProgram);
  orlanx::StyleHelp(app);
  app.footer("The options come before the command. The world's randomness comes from one seed (--seed, or\n"
             "ORLANX_SEED): same seed, same run. orlanx-sim <command> --help shows the command's arguments.");
  orlanx::AddNumberOption(app, "--seed", &context.seed, 0, UINT64_MAX, "--seed must be a whole number",
                          "the world's seed (default ORLANX_SEED, else 1)");
  app.add_flag("--quiet", context.quiet, "no progress lines");
  app.require_subcommand(0, 1);
  std::vector<std::pair<CLI::App*, orlanx::Command::Run>> commands;
  for (const orlanx::Command* c : orlanx::Command::All()) {
    CLI::App* command = orlanx::AddCommand(app, *c);
    commands.emplace_back(command, c->define(*command));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return orlanx::ParseFailure(app, error);
  }
  for (auto& [command, run] : commands) {
    if (command->parsed()) return run(context);
  }
  std::fprintf(stderr, "%s", app.help().c_str());
  return 2;
}
