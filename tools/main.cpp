// The qpatch command line: patches built and verified, payloads applied and
// inspected outside the installer. Each subcommand lives in its own cmd_*.cpp
// and is added here.
#include <string>
#include <vector>

#include "patch/utf16.h"
#include "tools/command.h"
#include "tools/platform.h"

namespace qpatch::tools {

namespace {

using AddCommandFn = Command (*)(CLI::App& parent);

constexpr AddCommandFn kCommands[] = {
    AddApplyCommand,
    AddListCommand,
    AddBuildCommand,
    AddVerifyCommand,
    AddPackCommand,
    AddInspectCommand,
    AddUnpackCommand,
};

int Run(std::vector<std::string> arguments) {
  CLI::App app("Build, verify, apply and inspect Tolmir 2 patches.", "qpatch");
  app.require_subcommand(1);
  // CLI11 would take "/x" for an option on Windows; paths may start so.
  app.allow_windows_style_options(false);
  std::vector<Command> commands;
  for (const AddCommandFn add : kCommands) commands.push_back(add(app));

  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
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

}  // namespace
}  // namespace qpatch::tools

#ifdef _WIN32
// wmain receives the arguments as UTF-16, so names beyond the ANSI code page
// survive; everything inside works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  const qpatch::tools::Utf8Console console;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    std::string argument;
    (void)qpatch::AppendUtf8(reinterpret_cast<const char16_t*>(argv[i]), argument, true);
    arguments.push_back(std::move(argument));
  }
  return qpatch::tools::Run(std::move(arguments));
}
#else
int main(int argc, char** argv) {
  const qpatch::tools::Utf8Console console;
  return qpatch::tools::Run(std::vector<std::string>(argv, argv + argc));
}
#endif
