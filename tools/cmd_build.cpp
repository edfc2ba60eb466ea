// qpatch build OLD [OLD...] NEW -o PATCH_DIR --target A.B.C.D ...: a patch
// folder that brings every old game tree given to NEW, with config.txt
// checked against the installer's parser and a summary a publisher can act
// on (and publish digests from).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authoring/builder/build_policy.h"
#include "authoring/builder/config_text.h"
#include "authoring/builder/lzma_encoder.h"
#include "authoring/builder/patch_builder.h"
#include "authoring/release/report_page.h"
#include "authoring/ship/game_ini.h"
#include "authoring/ship/pack.h"
#include "authoring/ship/patch_report.h"
#include "authoring/ship/record_text.h"
#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "format/config.h"
#include "format/gate.h"
#include "tools/command.h"
#include "tools/json_output.h"

namespace qpatch::tools {
namespace {

// AddBuildCommand binds the command-line options to these fields, and RunBuild works on its own
// copy. An optional without a value means the option was not given, which the code treats
// differently from a default: a description, an installer or a report exists only if asked for.
struct BuildCommandOptions {
  std::vector<std::string> trees;  // the old trees, then NEW
  // No option fills these two fields: RunBuild splits trees into them. The order of oldRoots
  // matters, because plan.versions[i] and summary.trees[i] are read as belonging to oldRoots[i].
  std::vector<std::string> oldRoots;
  std::string newRoot, patchDir;
  std::string target, rule, base;  // rule empty: exact for one old tree, at-most for several
  std::optional<std::string> description, descriptionFile;
  BuildTuning tuning;
  int level = kDefaultLzmaLevel;
  std::optional<uint64_t> smallFileLimit;  // taken for scripts that still pass it; no longer used
  bool force = false;
  bool json = false;
  std::optional<std::string> installer, stub;  // pack the patch into this installer
  std::optional<std::string> report;           // the patch report page to write
};

// Formats part as a share of whole with two decimals, so 1 of 8 gives "12.50 %". A whole of zero,
// such as an empty file, gives "0.00 %" instead of a division by zero. The share may pass 100, as
// the cost line needs: 150 of 100 gives "150.00 %". Even the largest 64-bit part over a whole of 1
// needs 27 characters, which fits the buffer.
std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "0.00 %";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Progress told once per phase and whole percent: a bar on one stderr line,
// redrawn, or with json a line on stdout.
class BuildProgressView {
 public:
  explicit BuildProgressView(bool json) : json_(json) {}

  // Called by the builder through options.progress, possibly far more often than there is
  // something new to tell, so a call that changes neither phase nor percent returns before any
  // output.
  void Show(const BuildProgress& p) {
    // A phase with no work counts as finished, which also avoids dividing by zero. The division
    // rounds down, so 199 of 200 shows 99 and the bar reaches 100 only when done reaches total.
    const int percent = p.total == 0 ? 100 : static_cast<int>(p.done * 100 / p.total);
    // The phase is compared by address, not by its text: the same name held in another string
    // would count as a new phase and be told again.
    if (p.phase == phase_ && percent == percent_) return;
    phase_ = p.phase;
    percent_ = percent;
    if (json_) {
      PrintJsonLine({{"event", "progress"}, {"phase", p.phase}, {"done", p.done}, {"total", p.total}});
      // Without the flush, a reader at the other end of a pipe would get the progress lines late
      // and in bunches, since stdout is buffered there.
      std::fflush(stdout);
      return;
    }
    constexpr int kWidth = 40;
    // Both counts use the same rounded-down value, so the bar is 40 characters wide at each
    // percent: 37 gives 37 * 40 / 100 = 14 marks and 26 dots.
    const std::string bar = std::string(percent * kWidth / 100, '#') + std::string(kWidth - percent * kWidth / 100, '.');
    // The carriage return goes back to the start of the line, and the padded phase and percent
    // keep the line's width steady, so a redraw covers the one before it. A phase name over 8
    // characters would widen the line and could leave its tail behind.
    std::fprintf(stderr, "\r%-8s [%s] %3d%%", p.phase, bar.c_str(), percent);
    std::fflush(stderr);
  }

  // Ends the bar's line, if one was drawn.
  void Finish() {
    // A null phase_ means that no bar is open. Clearing it below makes a second call do nothing,
    // and makes the next Show draw even at the same percent. RunBuild calls this before it prints
    // an error or a summary, so that neither lands on the bar's line.
    if (!json_ && phase_ != nullptr) std::fputc('\n', stderr);
    phase_ = nullptr;
  }

 private:
  bool json_;
  const char* phase_ = nullptr;
  int percent_ = -1;
};

// Sorts a copy, lowest version first, so back() is the newest. The caller's list must keep the
// order of the old trees, because the summaries and the report look versions up by tree index.
std::vector<PackedVersion> SortedVersions(std::vector<PackedVersion> versions) {
  std::sort(versions.begin(), versions.end());
  return versions;
}

// The installer --installer wrote, for both summaries; null without one.
struct PackedInstaller {
  std::string path;
  // Not owned: it points into the BuiltInstaller in RunBuild, which lives until the summaries are
  // printed.
  const PackResult* result;
};

// Collects everything in one object and prints it as a single line, the last event of a build that
// succeeded. The keys newestAloneBytes and installer are left out where they don't apply, so a
// reader must test for them.
void PrintJsonSummary(const BuildCommandOptions& o, const ConfigRequest& config, const BuildSummary& s,
                      const std::vector<PackedVersion>& versions, double seconds,
                      const PackedInstaller* installer) {
  // Sorted by version, unlike the trees array further down, which follows the command line.
  Json covered = Json::array();
  for (const PackedVersion v : SortedVersions(versions)) covered.push_back(VersionText(v));
  Json inPlace = Json::array();
  // Holds the files that were compared byte by byte, also those that ended up being sent whole;
  // sentWhole tells the two apart.
  for (const InPlaceFile& f : s.inPlace) {
    inPlace.push_back({{"name", f.name},
                       {"size", f.size},
                       {"runs", f.runs},
                       {"changedBytes", f.changedBytes},
                       {"inPlaceBytes", f.inPlaceBytes},
                       {"sentWhole", f.sentWhole}});
  }
  Json out = {{"event", "summary"},
              {"target", VersionText(config.target)},
              {"rule", RuleName(config.rule)},
              {"base", VersionText(config.base)},
              {"whole", s.whole},
              {"inPlace", std::move(inPlace)},
              {"unchanged", s.unchanged},
              {"leftBehind", s.leftBehind},
              {"gameIniLeftOut", s.gameIniLeftOut},
              {"warnings", ProblemTexts(s.warnings)},
              {"bytesIn", s.bytesIn},
              {"bytesStored", s.bytesStored},
              {"covers", std::move(covered)}};
  // With one old tree there is no cost of covering further versions to compare, so the key is left
  // out.
  if (versions.size() > 1) out["newestAloneBytes"] = s.newestAloneBytes;
  out["seconds"] = seconds;
  Json outputs = Json::array();
  for (const OutputSummary& o : s.outputs)
    outputs.push_back({{"name", o.name}, {"size", o.size}, {"sha256", o.sha256}});
  out["outputs"] = std::move(outputs);
  if (installer != nullptr) {
    out["installer"] = {
        {"path", installer->path}, {"size", installer->result->size}, {"sha256", installer->result->sha256}};
  }
  Json trees = Json::array();
  // Stops at the shorter of the two lists, so a tree without a summary or without a path is not
  // printed. versions is indexed unchecked and must have an entry for each tree reached here.
  for (size_t i = 0; i < s.trees.size() && i < o.oldRoots.size(); ++i) {
    const OldTreeSummary& t = s.trees[i];
    trees.push_back({{"old", o.oldRoots[i]},
                     {"version", VersionText(versions[i])},
                     {"missing", t.missing},
                     {"longer", t.longer},
                     {"changed", t.changed},
                     {"same", t.same},
                     {"leftBehind", t.leftBehind}});
  }
  out["trees"] = std::move(trees);
  PrintJsonLine(out);
}

// Prints the same facts as PrintJsonSummary for a person to read. The parts on covered versions
// and cost appear only with several old trees, and the installer's part only when one was packed.
void PrintTextSummary(const BuildCommandOptions& o, const ConfigRequest& config,
                      const BuildSummary& s, const std::vector<PackedVersion>& versions,
                      double seconds, const PackedInstaller* installer) {
  // s.inPlace also lists compared files that were sent whole, so its size would overstate the
  // number of files written in place.
  const size_t inPlace = static_cast<size_t>(
      std::count_if(s.inPlace.begin(), s.inPlace.end(), [](const InPlaceFile& f) { return !f.sentWhole; }));
  std::string olds;
  for (const std::string& root : o.oldRoots) olds += (olds.empty() ? "" : ", ") + root;
  std::printf("qpatch build: %s -> %s in %s\n", olds.c_str(), o.newRoot.c_str(), o.patchDir.c_str());
  std::printf("config: target %s, rule %s, base %s\n", VersionText(config.target).c_str(),
              RuleName(config.rule), VersionText(config.base).c_str());
  if (o.oldRoots.size() > 1) {
    std::string covered;
    for (const PackedVersion v : SortedVersions(versions)) covered += " " + VersionText(v);
    std::printf("covers:%s (each brought exactly to NEW; qpatch verify shows it)\n", covered.c_str());
    // Subtracted as signed numbers because the difference can go either way: 900 bytes stored
    // against 1000 alone prints as -100 bytes and 90.00 %, where an unsigned subtraction would
    // wrap to a huge number.
    const int64_t extra = static_cast<int64_t>(s.bytesStored) - static_cast<int64_t>(s.newestAloneBytes);
    std::printf("cost: %llu bytes stored, against %llu from %s alone (%+lld bytes, %s)\n",
                static_cast<unsigned long long>(s.bytesStored),
                static_cast<unsigned long long>(s.newestAloneBytes),
                VersionText(SortedVersions(versions).back()).c_str(), static_cast<long long>(extra),
                Percent(s.bytesStored, s.newestAloneBytes).c_str());
  }
  std::printf("files: %zu whole, %zu in place, %llu unchanged, %zu left behind%s\n", s.whole.size(),
              inPlace, static_cast<unsigned long long>(s.unchanged), s.leftBehind.size(),
              s.gameIniLeftOut ? " (Bin/game.ini left out)" : "");
  std::printf("bytes: %llu to install (whole files' sizes and changed bytes written in place), %llu stored (%s)\n",
              static_cast<unsigned long long>(s.bytesIn),
              static_cast<unsigned long long>(s.bytesStored), Percent(s.bytesStored, s.bytesIn).c_str());
  std::printf("time: %.1f s\n", seconds);
  if (!s.inPlace.empty()) std::printf("files compared byte by byte:\n");
  for (const InPlaceFile& f : s.inPlace) {
    std::printf("  %s: %llu runs, %llu of %llu bytes changed (%s)", f.name.c_str(),
                static_cast<unsigned long long>(f.runs), static_cast<unsigned long long>(f.changedBytes),
                static_cast<unsigned long long>(f.size), Percent(f.changedBytes, f.size).c_str());
    // For a file that was compared but sent whole, the in-place cost is shown as the choice that
    // was not taken.
    if (f.sentWhole) std::printf(", sent whole: in place would take %llu bytes",
                                 static_cast<unsigned long long>(f.inPlaceBytes));
    if (LayoutMayHaveShifted(f)) std::printf(" -- did the data layout shift?");
    std::printf("\n");
  }
  if (!s.leftBehind.empty()) std::printf("left behind (a patch cannot delete files):\n");
  for (const std::string& name : s.leftBehind) std::printf("  %s\n", name.c_str());
  for (const Problem& w : s.warnings) std::printf("warning: %s\n", ProblemText(w).c_str());
  // These lines name the patch folder's outputs as the builder recorded them. The installer's
  // digest is printed by a separate call below, since it is not one of those outputs.
  std::vector<FileDigest> digests;
  for (const OutputSummary& out : s.outputs) digests.push_back({out.sha256, out.name});
  PrintDigests(digests);
  if (installer != nullptr) {
    std::printf("installer: %s (%llu bytes)\n", installer->path.c_str(),
                static_cast<unsigned long long>(installer->result->size));
    // Gives the file name without its folders, so the digest line can be checked from the folder
    // that holds the installer. The path goes through PathFromUtf8 and back so that the platform's
    // own rules decide where the name starts.
    PrintDigests({{installer->result->sha256, PathToUtf8(PathFromUtf8(installer->path).filename())}});
  }
}

// Set by the interrupt handler; the builder stops at its next piece of work.
std::atomic<bool> gInterrupted{false};

// Tells the problem on stderr in both modes, and with json also as an error event on stdout. It
// hands the code back so that a caller can report and leave in one statement.
int Fail(bool json, int code, const Problem& problem) {
  PrintProblem(stderr, "qpatch build: ", problem);
  if (json) {
    PrintJsonLine({{"event", "error"}, {"code", code}, {"message", ProblemText(problem)}});
  }
  return code;
}

// The page of the patch folder as qpatch report reads it, with what only
// the build knows: the other choice per file, the old trees, the warnings.
Problem WriteBuildReport(const BuildCommandOptions& o, const BuildPlan& plan, const BuildSummary& summary,
                         const PackResult* packed) {
  // Reads the folder back from disk, so it must run after BuildPatch has succeeded. If the folder
  // can't be read, that problem is returned and no page is written.
  InspectResult read = Inspect(PathFromUtf8(o.patchDir));
  if (!read.problem.empty()) return read.problem;
  // Inspect was given the folder, which has no installer image, so the image's size and digest are
  // taken from the packing step. Without --installer, packed is null and both stay as Inspect left
  // them.
  if (packed != nullptr) {
    read.report.imageSize = packed->size;
    read.report.imageSha256 = packed->sha256;
  }
  BuildFacts build{&summary, {}, o.newRoot};
  // Pairs each old tree with its version by index, which relies on the plan listing versions in
  // the order of oldRoots.
  for (size_t i = 0; i < o.oldRoots.size(); ++i) build.oldTrees.push_back({o.oldRoots[i], plan.versions[i]});
  // The input points at read.report and build, both locals, so the page has to be written before
  // this function returns. The page is titled by the installer if there is one, else by the patch
  // folder.
  const ReportPageInput input{o.installer.value_or(o.patchDir), &read.report, &build};
  return WriteReportPage(PathFromUtf8(*o.report), input);
}

// Runs the steps in a fixed order: plan, build, collect warnings, pack, write the report, print
// the summary. The first step that fails ends the run with its own exit code, so a summary is
// printed only when all that was asked for exists. A failure after BuildPatch leaves the finished
// patch folder in place.
int RunBuild(BuildCommandOptions o) {
  const auto started = std::chrono::steady_clock::now();
  // The last tree is NEW and those before it are old: for A B C, newRoot is C and oldRoots is A,
  // B. An empty list would make back() and end() - 1 undefined, so this relies on the minimum of 2
  // given to AddPathsOption.
  o.newRoot = o.trees.back();
  o.oldRoots.assign(o.trees.begin(), o.trees.end() - 1);
  const BuildRequest request{o.oldRoots, o.newRoot,     o.patchDir,  o.target, o.rule, o.base, o.description,
                             o.descriptionFile, o.installer, o.stub, o.force};
  BuildPlan plan = PlanBuild(request);
  if (plan.code != EXIT_BUILD_OK) return Fail(o.json, plan.code, plan.problem);
  // These three are references into plan, not copies. Changes made through options are changes to
  // the plan that BuildWarnings and PackBuiltPatch get later, and plan must outlive them.
  const ConfigRequest& config = plan.config;
  const std::vector<PackedVersion>& versions = plan.versions;
  BuildOptions& options = plan.options;
  BuildSummary summary;
  ApplyTuning(o.tuning, options);
  // Packing gets the same thread setting as the build, so --jobs holds for both.
  plan.pack.threads = o.tuning.jobs;
  options.level = o.level;
  // The flag has to be in the options and the handler installed before BuildPatch starts, or an
  // interrupt early in the build would not reach the builder.
  options.interrupted = &gInterrupted;
  CatchInterrupt(&gInterrupted);
  BuildProgressView progress(o.json);
  // When stderr goes to a file or a pipe and json is off, no callback is set, which keeps the
  // redrawn bars out of logs. The callback refers to the local progress, which outlives the build.
  if (o.json || StderrIsTerminal()) {
    options.progress = [&](const BuildProgress& p) { progress.Show(p); };
  }
  const BuildResult result = BuildPatch(options, summary);
  // Comes before the result is checked, so that an error message also starts on a line of its own.
  progress.Finish();
  if (result.code != EXIT_BUILD_OK) return Fail(o.json, result.code, result.problem);

  // What the installer will find, told before the patch ships.
  for (Problem& w : BuildWarnings(request, plan, summary)) summary.warnings.push_back(std::move(w));
  // The option's value is not read anywhere else in this command; giving it has no effect but this
  // warning.
  if (o.smallFileLimit) summary.warnings.push_back(Problem(ProblemCode::kSmallFileLimitUnused));
  // Stays default-constructed without --installer. The code below therefore passes a null pointer
  // in that case instead of packed, whose size and digest would describe nothing.
  BuiltInstaller built;
  if (o.installer) {
    // Packing polls no flag: from here an interrupt removes the installer's
    // temporary file and ends the build.
    ExitOnInterrupt(EXIT_BUILD_NO_INSTALLER,
                    "qpatch build: --installer: interrupted: no installer was written; the patch folder is kept\n");
    built = PackBuiltPatch(plan);
    if (built.code != EXIT_BUILD_OK) return Fail(o.json, built.code, built.problem);
  }
  const PackResult& packed = built.packed;
  // Covers planning, building and packing, but not the report page written next.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Comes after packing so that the page can carry the installer's size and digest. A failure here
  // ends the run before the summary, with the patch and any installer already written.
  if (o.report) {
    if (const Problem p = WriteBuildReport(o, plan, summary, o.installer ? &packed : nullptr); !p.empty()) {
      return Fail(o.json, EXIT_BUILD_BAD_OUTPUT, p);
    }
  }
  const PackedInstaller installer{o.installer.value_or(""), &packed};
  const PackedInstaller* shown = o.installer ? &installer : nullptr;
  if (o.json) {
    PrintJsonSummary(o, config, summary, versions, seconds, shown);
  } else {
    PrintTextSummary(o, config, summary, versions, seconds, shown);
  }
  return EXIT_BUILD_OK;
}

}  // namespace

// Declares the build subcommand and returns it with the function that runs it. The parser writes
// into *o after this function has returned, so the options are shared: the closures below hold
// them alive.
Command AddBuildCommand(CLI::App& parent) {
  auto o = std::make_shared<BuildCommandOptions>();
  CLI::App* app = parent.add_subcommand(
      "build", "Build a patch folder that brings one or more old game trees to the new one.");
  AddPathsOption(app, "OLD... NEW", o->trees,
                 "The game trees as installed (each a version the patch brings up to date; "
                 "Bin/game.ini says which), then the game tree the patch must produce",
                 2);
  app->add_option("-o,--output", o->patchDir, "The patch folder to write (config.txt, payload-*.bin)")
      ->required();
  app->add_option("--target", o->target, "The version the patch installs, A.B.C.D")->required();
  app->add_option("--rule", o->rule, "Which installed versions it accepts: exact (= base, the default "
                                     "with one old tree) or at-most (<= base, the default with several)")
      ->check(CLI::Validator(RuleOptionProblem, "exact|at-most"));
  app->add_option("--base", o->base, "The base version (default: the highest VERSION in the old "
                                     "trees' Bin/game.ini)");
  auto* text = app->add_option("--description", o->description, "The text the installer shows");
  auto* file = app->add_option("--description-file", o->descriptionFile,
                               "A UTF-8 file with the text the installer shows");
  // The parser refuses both description options together, and the callback below refuses neither,
  // so exactly one of them reaches RunBuild.
  text->excludes(file);
  AddJobsOption(app, o->tuning.jobs, "Compression threads (default: all cores)");
  app->add_option("--level", o->level,
                  "LZMA level 0..9 (default 6). 0 to 6 are the encoder's presets: 0 takes 0.2 to "
                  "0.35 of 6's time for 6 to 10 % more bytes, 4 0.65 to 0.9 of it for 0.8 to 2.5 % "
                  "more; 7, 8 and 9 make every block in 2, 3 and 4 ways and keep the smallest, for 2, "
                  "3 and 4 times 6's CPU time and 0.09 to 0.43 % fewer bytes (9 for releases; "
                  "docs/performance.md has each level's figures)")
      ->check(CLI::Range(0, kMaxLzmaLevel));
  app->add_option("--block-size", o->tuning.blockSize,
                  "Uncompressed bytes per block of the whole files' images, a power of two from 65536 "
                  "(64 KiB) to 67108864 (64 MiB); default " +
                      std::to_string(kDefaultBlockSize) +
                      ". Larger blocks make smaller patches and need more of the installer's memory "
                      "(docs/performance.md has the figures); 524288 makes the "
                      "blocks of earlier versions")
      ->check(CLI::Validator(BlockSizeOptionProblem, "BYTES"));
  app->add_option("--small-file-limit", o->smallFileLimit,
                  "No longer used: every file that changed and kept or grew its size is sent the "
                  "cheaper way, whole or in place (taken, with a warning, for scripts that pass it)");
  app->add_option("--merge-gap", o->tuning.mergeGap,
                  "Join changed runs at most this many bytes apart (default: the in-place header "
                  "size, 19 + 2 x name length)")
      ->check(CLI::Validator(MergeGapOptionProblem, "BYTES"));
  // The upper limit is also the default named in the help, so the option can only make payload
  // files smaller. Values under 64 bytes are refused.
  app->add_option("--max-payload-size", o->tuning.maxPayloadSize,
                  "Most bytes per payload file (default and at most " + std::to_string(kMaxInstallerPayloadBytes) +
                      ", what an installer carries in one)")
      ->check(CLI::Range(uint64_t{64}, kMaxInstallerPayloadBytes));
  app->add_flag("--include-game-ini", o->tuning.includeGameIni,
                "Put Bin/game.ini in the patch (it is left out: it may hold the player's settings)");
  AddIgnoreOption(app, o->tuning.ignore,
                  "Leave out files matching GLOB (repeatable): * and ? within a name, ** across "
                  "folders, / between folders, case-sensitive; a GLOB without / is matched "
                  "against each name alone. One that matches nothing is warned about");
  app->add_flag("--allow-long-names", o->tuning.allowLongNames,
                "Build names too long for a game folder of 100 units (over 159 UTF-16 units, or folders over "
                "147) with a warning; a name no game folder is short enough for is still refused");
  app->add_flag("--force", o->force,
                "Replace the patch files of a folder that is not empty, and a file at --installer that is "
                "not an installer made by qpatch pack");
  app->add_flag("--json", o->json, "Progress and summary as JSON lines on stdout");
  app->add_option("--installer", o->installer,
                  "Also pack the patch into this installer (as qpatch pack does)");
  app->add_option("--report", o->report,
                  "Also write the patch report page (as qpatch report does), with each file's other "
                  "choice and why it lost, the old trees and the warnings");
  app->add_option("--stub", o->stub, std::string("Installer stub for --installer (default: ") +
                                         kStubName + " beside qpatch)")
      ->needs("--installer");
  app->footer(
      "The patch folder is written aside and moved into place when complete: a failed or "
      "interrupted build leaves the earlier patch, or none.\n" +
      ExitCodesHelp("build"));
  // Runs once the subcommand is parsed. CLI11 can mark a single option as required but not either
  // of two, so the counts are checked here; the thrown error is reported like that of any other
  // missing option. text and file are owned by app.
  app->callback([o, text, file] {
    if (text->count() == 0 && file->count() == 0) {
      throw CLI::RequiredError("--description or --description-file");
    }
  });
  // RunBuild takes its options by value, so splitting the trees does not change the shared ones.
  return {app, [o] { return RunBuild(*o); }};
}

}  // namespace qpatch::tools
