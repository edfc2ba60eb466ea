// The subcommands of the qpatch command line. Each lives in its own file and
// adds itself to the parser; main runs the one that was chosen. One thread.
#pragma once

#include <functional>

#include "CLI/CLI.hpp"

namespace qpatch::tools {

// Exit codes beyond the applier's result codes (which are passed through).
inline constexpr int EXIT_PAYLOAD_UNREADABLE = 1;  // a payload file cannot be opened or is too large
inline constexpr int EXIT_USAGE = 64;              // bad arguments (as sysexits' EX_USAGE)

// A subcommand in the parser, and what runs it after a successful parse:
// run returns the process exit code.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

Command AddApplyCommand(CLI::App& parent);
Command AddListCommand(CLI::App& parent);
Command AddBuildCommand(CLI::App& parent);
Command AddVerifyCommand(CLI::App& parent);
Command AddPackCommand(CLI::App& parent);
Command AddInspectCommand(CLI::App& parent);

}  // namespace qpatch::tools
