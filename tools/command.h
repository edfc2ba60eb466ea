// The subcommands of the qpatch command line. Each lives in its own file and
// adds itself to the parser; main runs the one that was chosen. One thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "authoring/system/exit_codes.h"
#include "authoring/system/jobs.h"
#include "format/patch_folder.h"

namespace qpatch::tools {

// The command line is a client of the publisher's library and nothing else.
using namespace qpatch::authoring;

// A subcommand in the parser, and what runs it after a successful parse:
// run returns the process exit code.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

// The options several commands take, each set up here once.
// The trees (and the patch, for verify) as positional paths, at least `least` of them.
inline CLI::Option* AddPathsOption(CLI::App* app, const std::string& name, std::vector<std::string>& paths,
                                   const std::string& help, int least) {
  return app->add_option(name, paths, help)->required()->expected(least, CLI::detail::expected_max_vector_size);
}
// -j,--jobs N, 1 to Jobs::kMost; not given, jobs stays as it is. Count is
// the type the help names (INT or UINT, as each command has always said).
template <class Count = int>
CLI::Option* AddJobsOption(CLI::App* app, Jobs& jobs, const std::string& help) {
  return app
      ->add_option_function<Count>(
          "-j,--jobs", [&jobs](Count n) { jobs = Jobs(static_cast<int>(n)); }, help)
      ->check(CLI::Range(1, Jobs::kMost));
}
// --ignore GLOB, repeatable, one GLOB a time.
inline CLI::Option* AddIgnoreOption(CLI::App* app, std::vector<std::string>& globs, const std::string& help) {
  return app->add_option("--ignore", globs, help)->allow_extra_args(false);
}

// The "sha256:" block of build, pack and inspect: SHA256SUMS's own lines,
// for sha256sum -c beside the files.
inline void PrintDigests(const std::vector<FileDigest>& digests) {
  std::printf("sha256:\n%s", MakeDigestText(digests).c_str());
}

Command AddApplyCommand(CLI::App& parent);
Command AddListCommand(CLI::App& parent);
Command AddBuildCommand(CLI::App& parent);
Command AddVerifyCommand(CLI::App& parent);
Command AddPackCommand(CLI::App& parent);
Command AddInspectCommand(CLI::App& parent);
Command AddUnpackCommand(CLI::App& parent);
Command AddReportCommand(CLI::App& parent);
Command AddReleaseCommand(CLI::App& parent);

}  // namespace qpatch::tools
