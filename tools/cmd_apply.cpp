// qpatch apply GAME_ROOT PAYLOAD...: the installer's install loop on the
// command line, through the same applier and the native file seam.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "authoring/ship/record_text.h"
#include "authoring/system/platform.h"
#include "authoring/verify/apply_payloads.h"
#include "format/utf16.h"
#include "patch/apply_records.h"
#include "patch/decode_ahead.h"
#include "pe/image_file.h"
#include "tools/command.h"
#include "tools/json_output.h"
#include "tools/progress_bar.h"

namespace qpatch::tools {
namespace {

struct ApplyOptions {
  std::string gameRoot;
  std::vector<std::string> payloads;
  bool verbose = false;
  Jobs jobs{};
  bool json = false;
};

// Told on stderr, and with json also as a line on stdout (the problem's
// path as the payload, its text after the path as the message).
int Fail(const ApplyOptions& options, const Problem& problem, int code, const char* result) {
  if (options.json) {
    PrintJsonLine({{"event", "error"},
                   {"payload", problem.path},
                   {"result", result ? Json(result) : Json()},
                   {"code", code},
                   {"message", ProblemWhy(problem)}});
    std::fflush(stdout);
  }
  PrintProblem(stderr, "qpatch: ", problem);
  return code;
}

// Set by the interrupt handler, read by the applier between writes.
std::atomic<bool> gCancelRequested{false};

int RunApply(const ApplyOptions& options) {
  std::u16string root;
  if (!AppendUtf16(options.gameRoot, root)) {
    return Fail(options, Problem(ProblemCode::kRootNotUtf8, Side::kNone, options.gameRoot), EXIT_USAGE,
                nullptr);
  }
  if (root.empty() || (root.back() != u'/' && root.back() != u'\\')) root += kPathSeparator;

  // The total sets the step size as the installer's worker does.
  PayloadFiles files;
  if (const Problem p = OpenPayloadFiles(options.payloads, files); !p.empty()) {
    return Fail(options, p, EXIT_APPLY_UNREADABLE, nullptr);
  }
  if (const Problem p = RefuseWritesToPayloads(root, files); !p.empty()) {
    return Fail(options, p, ApplyExitCode(APPLY_OPEN_FAILED), ResultName(APPLY_OPEN_FAILED));
  }
  const std::vector<authoring::PayloadBytes>& payloads = files.payloads;
  const uint64_t total = files.bytes;
  // The game as the installer's worker sees it before its first write: what
  // it refuses there is refused here too, with nothing applied.
  if (const FirstWriteRefusal refused = CheckBeforeApply(root, options.gameRoot, payloads, 0);
      refused.result != APPLY_OK) {
    return Fail(options, refused.problem, ApplyExitCode(refused.result), ResultName(refused.result));
  }

  ApplyProgress progress{};
  progress.bytesPerStep = BytesPerStep(total);
  ProgressBar bar(progress);
  const bool showBar = StderrIsTerminal();
  RecordPosition position{};
  FolderNames folders;
  const ApplyContext context{
      .gameRoot = root,
      .files = &kNativeFileOps,
      .filesContext = &folders,
      .step = showBar ? ProgressBar::Step : nullptr,
      .stepContext = &bar,
      .cancelRequested = &gCancelRequested,
      .progress = &progress,
      .position = &position,
      .decodeThreads = options.jobs.ForDecoders(),
  };
  CatchInterrupt(&gCancelRequested);
  if (showBar) bar.Draw();

  const ApplyStop stop = ApplyPayloads(
      context, payloads,
      [&](size_t i) {
        if (!options.verbose) return;
        bar.Finish();
        std::fprintf(stderr, "qpatch: applying %s (%zu bytes)\n", payloads[i].name.c_str(), payloads[i].bytes.size());
      },
      [&](size_t i, uint32_t records) {
        if (options.json) {
          PrintJsonLine({{"event", "applied"}, {"payload", payloads[i].name}, {"records", records}});
          std::fflush(stdout);
        }
        if (options.verbose) {
          bar.Finish();
          std::fprintf(stderr, "qpatch: %s: %u records applied\n", payloads[i].name.c_str(), records);
        }
      },
      pe::ReleaseMappedPages);  // the payloads are mapped
  if (stop.result != APPLY_OK) {
    bar.Finish();
    return Fail(
        options,
        Problem(ProblemCode::kRecordStopped, Side::kNone, stop.problem.detail, {}, {}, stop.problem.reason),
        ApplyExitCode(stop.result), ResultName(stop.result));
  }
  bar.Finish();
  if (options.json) PrintJsonLine({{"event", "done"}, {"code", EXIT_APPLY_OK}});
  return EXIT_APPLY_OK;
}

}  // namespace

Command AddApplyCommand(CLI::App& parent) {
  auto options = std::make_shared<ApplyOptions>();
  CLI::App* app = parent.add_subcommand(
      "apply", "Apply payload files, in order, to a game folder; stop at the first failure.");
  app->add_option("GAME_ROOT", options->gameRoot, "The game folder that record names are relative to")
      ->required();
  app->add_option("PAYLOAD", options->payloads, "Payload files (blobs of patch records)")->required();
  app->add_flag("-v,--verbose", options->verbose, "Report each payload as it is applied");
  AddJobsOption<uint32_t>(app, options->jobs,
                          "Threads that decode whole files ahead of the writes (default: all cores; "
                          "1 decodes as it writes)");
  app->add_flag("--json", options->json,
                "JSON lines on stdout: {\"event\":\"applied\", \"payload\", \"records\"} per payload, "
                "then {\"event\":\"done\"} or {\"event\":\"error\", \"payload\", \"result\", \"code\", \"message\"}");
  app->footer(ExitCodesHelp("apply"));
  return {app, [options] { return RunApply(*options); }};
}

}  // namespace qpatch::tools
