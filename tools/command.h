// The subcommands of the qpatch command line. Each lives in its own file and
// adds itself to the parser; main runs the one that was chosen. One thread.
#pragma once

#include <functional>

#include "CLI/CLI.hpp"
#include "authoring/exit_codes.h"

namespace qpatch::tools {

// The command line is a client of the publisher's library and nothing else.
using namespace qpatch::authoring;

// A subcommand in the parser, and what runs it after a successful parse:
// run returns the process exit code.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

// The most threads -j takes, in every command.
inline constexpr int kMaxJobs = 1024;

Command AddApplyCommand(CLI::App& parent);
Command AddListCommand(CLI::App& parent);
Command AddBuildCommand(CLI::App& parent);
Command AddVerifyCommand(CLI::App& parent);
Command AddPackCommand(CLI::App& parent);
Command AddInspectCommand(CLI::App& parent);
Command AddUnpackCommand(CLI::App& parent);

}  // namespace qpatch::tools
