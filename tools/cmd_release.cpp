// qpatch release OLD [OLD...] NEW -o RELEASE_DIR --target A.B.C.D ...: the
// whole publishing chain in one call of the library (authoring/release/release.h):
// the options, a bar per step on a terminal or an event per line with
// --json, and the summary.
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authoring/builder/lzma_encoder.h"
#include "authoring/release/release.h"
#include "authoring/system/platform.h"
#include "nlohmann/json.hpp"
#include "tools/command.h"

namespace qpatch::tools {
namespace {

// Turns the command line into one ReleaseRequest, hands it to Release and shows the events that
// come back. CLI11 writes most options straight into the request, a callback checks their
// combinations after parsing, and RunRelease fills in what has to be worked out: the split of the
// trees, the proving mode and the stop flag. ReleaseView prints events while Release runs, and the
// summary follows only on success. In text mode the bar goes to stderr and finished lines to
// stdout, so the view tracks whether a bar is still open.
struct ReleaseOptions {
  std::vector<std::string> trees;  // the old trees, then NEW
  ReleaseRequest request;
  std::string prove;
  bool json = false;
};

// CatchInterrupt and Release both get this flag's address, so an interrupt becomes a request to
// stop that Release can act on. It lives at namespace scope so that the address stays valid
// whenever the interrupt arrives, and is atomic because the write can come from outside the
// reading thread.
std::atomic<bool> gStopRequested{false};

// Each event as a JSON line, or as text: a bar redrawn on stderr for a
// terminal, one line per step's end.
class ReleaseView {
 public:
  ReleaseView(bool json, bool terminal) : json_(json), terminal_(terminal) {}

  void operator()(const ReleaseEvent& event) {
    // The event's type picks the Show overload at compile time, so a new event type without a Show
    // does not compile.
    std::visit([this](const auto& e) { Show(e); }, event);
  }

 private:
  void Json(const nlohmann::ordered_json& line) {
    std::printf("%s\n", line.dump().c_str());
    // Flushed line by line so that a program reading through a pipe sees progress while a step is
    // still running.
    std::fflush(stdout);
  }
  // The bar has no newline of its own, so a text line has to close it first or it would land on
  // the end of the bar. With no bar open this does nothing, so callers need not check.
  void EndBar() {
    if (barShown_) std::fputc('\n', stderr);
    barShown_ = false;
  }
  void Show(const release_event::Begin& e) {
    // Returning the void call ends the function, so JSON mode does not reach the bar code.
    if (json_) return Json({{"event", "step"}, {"step", ReleaseStepName(e.step)}});
    // Forgets the previous step's percentage; if that had stopped at 0, Bar would take the new 0
    // as already drawn.
    percent_ = -1;
    Bar(e.step, 0, 1);
  }
  void Show(const release_event::Progress& e) {
    if (json_) {
      return Json(
          {{"event", "progress"}, {"step", ReleaseStepName(e.step)}, {"done", e.done}, {"total", e.total}});
    }
    Bar(e.step, e.done, e.total);
  }
  void Show(const release_event::Detail& e) {
    if (json_) return Json({{"event", "detail"}, {"step", ReleaseStepName(e.step)}, {"line", e.line}});
    EndBar();
    std::printf("  %s: %s\n", ReleaseStepName(e.step), e.line.c_str());
    std::fflush(stdout);
  }
  void Show(const release_event::End& e) {
    if (json_) return Json({{"event", "done"}, {"step", ReleaseStepName(e.step)}, {"summary", e.summary}});
    // Fills the bar even when the last progress event fell short of the total; if 100 is already
    // drawn, Bar leaves it alone.
    Bar(e.step, 1, 1);
    EndBar();
    std::printf("%-7s ok: %s\n", ReleaseStepName(e.step), e.summary.c_str());
    std::fflush(stdout);
  }
  void Show(const release_event::Skip& e) {
    if (json_) return Json({{"event", "skipped"}, {"step", ReleaseStepName(e.step)}, {"why", e.why}});
    EndBar();
    std::printf("%-7s skipped: %s\n", ReleaseStepName(e.step), e.why.c_str());
  }
  // The one event that reaches stderr in both modes. The bar is closed and stdout flushed first,
  // so the message starts on its own line and follows the output that came before it.
  void Show(const release_event::Error& e) {
    EndBar();
    std::fflush(stdout);
    PrintProblem(stderr, "qpatch release: ", e.problem);
    if (json_) Json({{"event", "error"}, {"code", e.code}, {"message", ProblemText(e.problem)}});
  }
  // Redraws one line in place, and only when the whole percentage changes. EndBar does not reset
  // that percentage: if a detail line interrupts the bar at 37, further progress at 37 draws
  // nothing and 38 opens a new bar.
  void Bar(ReleaseStep step, uint64_t done, uint64_t total) {
    if (!terminal_) return;
    // A total of 0 counts as finished, which also avoids dividing by zero. Otherwise the result is
    // rounded down: 3 of 8 gives 300 / 8 = 37.
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == percent_) return;
    percent_ = percent;
    constexpr int kWidth = 40;
    // The two parts add up to the full width: 37 percent gives 37 * 40 / 100 = 14 marks and 26
    // dots. This relies on percent being at most 100, so done must not exceed total.
    const std::string bar =
        std::string(percent * kWidth / 100, '#') + std::string(kWidth - percent * kWidth / 100, '.');
    // The carriage return goes back to the start of the line, and the padded fields keep a step's
    // redraws equally long, so each covers the last.
    std::fprintf(stderr, "\r%-7s [%s] %3d%%", ReleaseStepName(step), bar.c_str(), percent);
    std::fflush(stderr);
    barShown_ = true;
  }

  bool json_, terminal_;
  bool barShown_ = false;
  int percent_ = -1;
};

int RunRelease(ReleaseOptions& o) {
  ReleaseRequest& r = o.request;
  // The last path is NEW and the rest are OLD in the order given: A B C makes C the new root and A
  // and B the old ones. This takes at least two paths, hence the 2 passed to AddPathsOption.
  r.build.newRoot = o.trees.back();
  r.build.oldRoots.assign(o.trees.begin(), o.trees.end() - 1);
#ifdef _WIN32
  r.prove = ProveMode::kNative;
#else
  r.prove = ProveMode::kWine;
#endif
  // An empty prove means the option was not given and keeps the platform's default above. IsMember
  // on the option admits only these three words.
  if (o.prove == "wine") r.prove = ProveMode::kWine;
  if (o.prove == "native") r.prove = ProveMode::kNative;
  if (o.prove == "none") r.prove = ProveMode::kNone;
  r.stop = &gStopRequested;
  CatchInterrupt(&gStopRequested);
  // With --json the view is told there is no terminal, which turns the bar off in one place.
  ReleaseView view(o.json, !o.json && StderrIsTerminal());
  // The lambda refers to this one view, because a copy would have its own barShown_ and percent_.
  const ReleaseResult result = Release(r, [&](const ReleaseEvent& e) { view(e); });
  // A failed release returns its code without a summary, so a summary line or event means that the
  // release succeeded.
  if (result.code != EXIT_RELEASE_OK) return result.code;
  if (o.json) {
    std::printf("%s\n", nlohmann::ordered_json({{"event", "summary"},
                                                {"installer", result.installer},
                                                {"size", result.size},
                                                {"sha256", result.sha256},
                                                {"proved", result.proved}})
                            .dump()
                            .c_str());
    return EXIT_RELEASE_OK;
  }
  std::printf("release: %s\ninstaller: %s (%llu bytes)\n", r.releaseDir.c_str(), result.installer.c_str(),
              static_cast<unsigned long long>(result.size));
  std::printf(
      "sha256:\n%s",
      MakeDigestText({{result.sha256, PathToUtf8(PathFromUtf8(result.installer).filename())}}).c_str());
  if (!result.proved) {
    std::printf("NOT INSTALLED: the file that ships was not run on any OLD (--prove none)\n");
  }
  return EXIT_RELEASE_OK;
}

}  // namespace

Command AddReleaseCommand(CLI::App& parent) {
  auto o = std::make_shared<ReleaseOptions>();
  // Refers into the shared struct, so options bound through r write into the very request that
  // RunRelease passes on.
  ReleaseRequest& r = o->request;
  CLI::App* app = parent.add_subcommand(
      "release",
      "Build, verify, pack, sign and prove a patch in one go: a release folder a CI job can publish.");
  AddPathsOption(
      app, "OLD... NEW", o->trees,
      "The game trees as installed (each a version the patch brings up to date), then the game tree "
      "the patch must produce",
      2);
  app->add_option("-o,--output", r.releaseDir,
                  "The release folder to write (patch/, the installer, SHA256SUMS, release.json, proof/)")
      ->required();
  app->add_option("--target", r.build.target, "The version the patch installs, A.B.C.D")->required();
  app->add_option("--rule", r.build.rule, "exact or at-most, as for qpatch build")
      ->check(CLI::Validator(RuleOptionProblem, "exact|at-most"));
  app->add_option("--base", r.build.base, "The base version, as for qpatch build");
  auto* text = app->add_option("--description", r.build.description, "The text the installer shows");
  auto* file = app->add_option("--description-file", r.build.descriptionFile,
                               "A UTF-8 file with the text the installer shows");
  // Rules out giving both; the callback below rules out giving neither.
  text->excludes(file);
  AddJobsOption(app, r.tuning.jobs, "Compression and decoder threads (default: all cores)");
  app->add_option("--level", r.level, "LZMA level 0..9 (default 6), as for qpatch build")
      ->check(CLI::Range(0, kMaxLzmaLevel));
  AddIgnoreOption(app, r.tuning.ignore, "Leave out files matching GLOB, as for qpatch build (and verify)");
  app->add_flag("--include-game-ini", r.tuning.includeGameIni, "Put Bin/game.ini in the patch");
  app->add_flag("--allow-long-names", r.tuning.allowLongNames, "As for qpatch build");
  // The lower bound is spelled as uint64_t because Range deduces a single type from its two
  // bounds.
  app->add_option("--max-payload-size", r.tuning.maxPayloadSize,
                  "Most bytes per payload file, as for qpatch build")
      ->check(CLI::Range(uint64_t{64}, kMaxInstallerPayloadBytes));
  app->add_option("--name", r.name, "The installer's file name (default Tolmir2-A.B.C.D-update.exe)");
  app->add_option("--stub", r.build.stub,
                  std::string("Installer stub (default: ") + kStubName + " beside qpatch)");
  app->add_option(
      "--driver", r.driver,
      std::string("The UI driver that proves the installer (default: ") + kDriverName + " beside qpatch)");
  app->add_option(
         "--prove", o->prove,
         "wine (the default on Linux: under Wine, in a prefix of qpatch's own), native (the default on "
         "Windows) or none (the file that ships is not installed; said so in release.json)")
      ->check(CLI::IsMember({"wine", "native", "none"}));
  auto* cert = app->add_option("--sign-cert", r.sign.cert, "Signing certificate (PEM), with --sign-key");
  app->add_option("--sign-key", r.sign.key, "Signing key (PEM), or with --sign-pkcs11-module the key's id");
  auto* p12 = app->add_option("--sign-pkcs12", r.sign.pkcs12, "Certificate and key in one PKCS#12 file");
  auto* p11 =
      app->add_option("--sign-pkcs11-module", r.sign.pkcs11Module, "PKCS#11 module of a signing token");
  app->add_option("--sign-pkcs11-cert", r.sign.pkcs11Cert,
                  "The token's certificate, with --sign-pkcs11-module");
  app->add_option("--sign-pass-file", r.sign.passFile,
                  "A file holding the key's password (never on the command line)");
  app->add_option("--sign-ca", r.sign.ca, "Verify the signature against this CA (PEM)");
  app->add_option("--timestamp", r.sign.timestamp, "RFC 3161 time-stamp server URL");
  // excludes returns the option it is called on, so both calls here apply to cert. Together with
  // the next line, at most one of the three certificate sources can be given.
  cert->excludes(p12)->excludes(p11);
  p12->excludes(p11);
  app->add_flag("--force", r.force, "Replace an existing release folder, once the new release is complete");
  app->add_flag("--json", o->json,
                "One JSON object per line on stdout, each with its \"event\": step, progress, detail, done, "
                "skipped, error, summary");
  app->footer(
      "Steps: build; verify the folder on each OLD; pack; sign (when asked, through osslsigncode); check the "
      "file that ships (image checksum, signature, verify on each OLD); prove (the real installer on a copy "
      "of "
      "each OLD, driven through its window); write the outputs. RELEASE_DIR is staged beside its place and "
      "renamed into it at the end: a failure or Ctrl-C leaves the earlier release or none.\n" +
      ExitCodesHelp("release"));
  // Runs after parsing, for rules that span several options. Throwing CLI11's own error types
  // makes a broken rule come out like any other parse error.
  app->callback([o, text, file] {
    if (text->count() == 0 && file->count() == 0)
      throw CLI::RequiredError("--description or --description-file");
    const SignRequest& s = o->request.sign;
    if (!s.cert.empty() && s.key.empty()) throw CLI::RequiredError("--sign-key (with --sign-cert)");
    if (!s.pkcs11Module.empty() && (s.pkcs11Cert.empty() || s.key.empty())) {
      throw CLI::RequiredError("--sign-pkcs11-cert and --sign-key (with --sign-pkcs11-module)");
    }
    // Options that only add to signing are refused when no signing was asked for, so that they do
    // not pass unnoticed.
    if (!s.Asked() && (!s.passFile.empty() || !s.ca.empty() || !s.timestamp.empty() || !s.key.empty())) {
      throw CLI::ValidationError(
          "--sign-pass-file, --sign-ca, --timestamp and --sign-key need a certificate");
    }
  });
  return {app, [o] { return RunRelease(*o); }};
}

}  // namespace qpatch::tools
