// The qpatch command line: patches built and verified, payloads applied and
// inspected outside the installer. Each subcommand lives in its own cmd_*.cpp
// and is added here.
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "authoring/release/release.h"
#include "authoring/system/platform.h"
#include "authoring/system/problem.h"
#include "format/utf16.h"
#include "tools/command.h"

namespace qpatch::tools {

namespace {

using AddCommandFn = Command (*)(CLI::App& parent);

// The program's version, as --version prints it.
const std::string kVersion = std::string("qpatch ") + kQpatchVersion;

constexpr AddCommandFn kCommands[] = {
    AddApplyCommand,   AddListCommand,   AddBuildCommand,  AddVerifyCommand,  AddPackCommand,
    AddInspectCommand, AddUnpackCommand, AddReportCommand, AddReleaseCommand,
};

// A word the parser would misreport: CLI11 checks required arguments before
// it reports an unknown one ("qpatch build --bogus" would say "OLD is
// required"), and takes a word that is no command for a missing command. The
// message for the first such word, or an empty string.
std::string UnknownWord(CLI::App& app, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return "";
  const std::string& first = arguments[1];
  if (first == "-h" || first == "--help" || first == "--version") return "";
  if (first.starts_with("-")) return "unknown option " + first + " (options come after the command)";
  CLI::App* command = nullptr;
  std::string names;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
    if (sub->check_name(first)) command = sub;
  }
  if (command == nullptr) return "unknown command " + first + " (the commands are " + names + ")";
  for (size_t i = 2; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9')) continue;
    const std::string name = word.substr(0, word.find('='));
    // "-j4": a short option with its value attached.
    const std::string lookup = name.starts_with("--") ? name : name.substr(0, 2);
    const CLI::Option* option = command->get_option_no_throw(lookup);
    if (option == nullptr) {
      return "unknown option " + name + " for " + command->get_name() + " (see qpatch " +
             command->get_name() + " --help)";
    }
    const bool valueAttached = name != word || (lookup != name);
    if (option->get_type_size_min() > 0 && !valueAttached) ++i;  // its value may start with "-"
  }
  return "";
}

// CLI11 marks a positional that takes many words with "..." after its
// name; a name that already says which of its words repeat ("OLD... NEW")
// is shown as written.
class Formatter : public CLI::Formatter {
 public:
  std::string make_option_usage(const CLI::Option* option) const override {
    const std::string name = option->get_name();
    if (name.find("... ") == std::string::npos) return CLI::Formatter::make_option_usage(option);
    return option->get_required() ? name : "[" + name + "]";
  }
};

int Run(std::vector<std::string> arguments) {
  CLI::App app("Build, verify, apply and inspect Tolmir 2 patches.", "qpatch");
  // Before the commands are added: each takes its parent's formatter.
  app.formatter(std::make_shared<Formatter>());
  app.require_subcommand(1);
  // CLI11 would take "/x" for an option on Windows; paths may start so.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", kVersion);
  std::vector<Command> commands;
  for (const AddCommandFn add : kCommands) commands.push_back(add(app));
  if (const std::string unknown = UnknownWord(app, arguments); !unknown.empty()) {
    std::fprintf(stderr, "qpatch: %s\n", unknown.c_str());
    return EXIT_USAGE;
  }

  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    return EXIT_USAGE;
  }
  for (const Command& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return EXIT_USAGE;
}

// Run, with whatever escapes a command told as a problem and an exit code
// rather than ending the process in std::terminate.
int RunCaught(std::vector<std::string> arguments) {
  try {
    return Run(std::move(arguments));
  } catch (const std::bad_alloc&) {
    PrintProblem(stderr, "qpatch: ", Problem(ProblemCode::kOutOfMemory));
  } catch (const std::exception& e) {
    PrintProblem(stderr, "qpatch: ", Problem(ProblemCode::kUnexpectedFault, Side::kNone, {}, e.what()));
  }
  return EXIT_INTERNAL;
}

}  // namespace
}  // namespace qpatch::tools

#ifdef _WIN32
// wmain receives the arguments as UTF-16, so names beyond the ANSI code page
// survive; everything inside works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  const qpatch::authoring::Utf8Console console;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    std::string argument;
    (void)qpatch::AppendUtf8(reinterpret_cast<const char16_t*>(argv[i]), argument, true);
    arguments.push_back(std::move(argument));
  }
  return qpatch::tools::RunCaught(std::move(arguments));
}
#else
int main(int argc, char** argv) {
  const qpatch::authoring::Utf8Console console;
  return qpatch::tools::RunCaught(std::vector<std::string>(argv, argv + argc));
}
#endif
