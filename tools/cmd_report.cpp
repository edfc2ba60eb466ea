// qpatch report PATCH -o REPORT.html: the patch report page of a patch
// folder or an installer, drawn from what inspect reads (the same report
// inspect --json prints), whole or damaged; the exit codes are inspect's.
#include <memory>
#include <string>

#include "authoring/release/report_page.h"
#include "authoring/ship/patch_report.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/file_io.h"
#include "tools/command.h"

namespace qpatch::tools {
namespace {

int RunReport(const std::string& path, const std::string& out, bool decode) {
  InspectResult result = Inspect(PathFromUtf8(path), decode);
  int code = EXIT_INSPECT_WHOLE;
  if (!result.problem.empty()) {
    // Nothing read: the page still says why, as the command line does.
    PrintProblem(stderr, "qpatch report: " + path + ": ", result.problem);
    result.report = {};
    result.report.kind = "unreadable";
    result.report.problems.push_back(result.problem);
    code = EXIT_INSPECT_UNREADABLE;
  } else {
    PrintProblems(stderr, "qpatch report: warning: ", result.report.warnings);
    PrintProblems(stderr, "qpatch report: problem: ", result.report.problems);
    if (!result.report.problems.empty()) code = EXIT_INSPECT_DAMAGED;
  }
  const ReportPageInput input{path, &result.report, nullptr};
  if (const Problem p = WriteReportPage(PathFromUtf8(out), input); !p.empty()) {
    PrintProblem(stderr, "qpatch report: ", p);
    return EXIT_REPORT_NOT_WRITTEN;
  }
  return code;
}

}  // namespace

Command AddReportCommand(CLI::App& parent) {
  struct Options {
    std::string path, out;
    bool decode = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* app = parent.add_subcommand(
      "report", "Write the patch report page: where a patch's bytes go, file by file and run by run.");
  app->add_option("PATCH", options->path, "An installer (.exe) or a patch folder")->required();
  app->add_option("-o,--output", options->out, "The HTML page to write (one self-contained file)")
      ->required();
  app->add_flag("--decode", options->decode,
                "Decode every block of every image, whatever vouches for them (as inspect --decode)");
  app->footer(
      "The page shows what qpatch inspect --json prints: the configuration, the installer's size and "
      "SHA-256, the bytes stored and written, a picture of where the bytes go, a table of every file, "
      "the runs of each file written in place, and every problem and warning. It needs no network "
      "and reads without script. " +
      ExitCodesHelp("report"));
  return {app, [options] { return RunReport(options->path, options->out, options->decode); }};
}

}  // namespace qpatch::tools
