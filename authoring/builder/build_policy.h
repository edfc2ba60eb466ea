// qpatch build's decisions around the builder: the option values the
// command line takes, the old trees' versions (Bin/game.ini), the base and
// rule they default to, the target against NEW's VERSION, the description
// as the installer's dialog will show it, the installer's output and stub
// and the tuning's defaults, all settled before a byte is compressed; and
// after the build, the warnings about what the installer will find, the
// summary's judgements and the packing of the installer. Results are
// values: the plan owns its config and options, and a refusal is a Problem
// with qpatch build's exit code. Threading: runs on the calling thread; it
// reads the trees' game.ini and Bin/Tolmir2.exe, the stub and a file at
// --installer, and PackBuiltPatch writes the installer (the resource
// writer runs threads of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authoring/builder/config_text.h"
#include "authoring/builder/patch_builder.h"
#include "authoring/ship/pack.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/output_lock.h"
#include "format/config.h"
#include "format/version.h"

namespace qpatch::authoring {

// As the user gave them (UTF-8); the options of the build that no decision
// here reads are set on the plan's BuildOptions by the caller.
struct BuildRequest {
  std::vector<std::string> oldRoots;  // at least one
  std::string newRoot, patchDir;
  std::string target, rule, base;     // rule empty: exact for one old tree, at-most for several
  std::optional<std::string> description, descriptionFile;  // one of the two
  std::optional<std::string> installer, stub;  // pack into installer; stub empty: DefaultStub()
  bool force = false;
};

struct BuildPlan {
  int code = EXIT_BUILD_OK;  // else qpatch build's exit code for message
  Problem problem;           // the refusal, naming the option or tree at fault
  ConfigRequest config{};
  std::vector<PackedVersion> versions;  // each old tree's, in the order given
  BuildOptions options;      // roots, patch folder, newestOld and config text set
  PackRequest pack;          // meaningful with an installer
  bool newHasGameIni = true;  // false: the installer will create NEW's Bin/game.ini
  // The patch folder's lock and, with an installer, the installer's, held
  // while the plan lives.
  std::vector<std::unique_ptr<OutputLock>> locks;
};

// Settles the build: every refusal comes before the builder runs. The
// last is the output locks (authoring/system/output_lock.h): a build into a
// folder or installer another qpatch is writing is refused at once
// (EXIT_USAGE), and nothing of the other one is touched.
[[nodiscard]] BuildPlan PlanBuild(const BuildRequest& request);

// The command line's checks of one option's value, made as it parses it:
// "" when the value is taken, else why not. --rule takes "none" too, so
// that PlanBuild's refusal can say why it makes no patch.
std::string RuleOptionProblem(const std::string& value);
std::string MergeGapOptionProblem(const std::string& value);
std::string BlockSizeOptionProblem(const std::string& value);

// The builder's settings that no decision of PlanBuild reads; an absent
// value takes its default.
struct BuildTuning {
  Jobs jobs{};                      // every core unless -j says
  std::optional<int64_t> mergeGap;  // none: each file's in-place header size
  uint64_t maxPayloadSize = kMaxInstallerPayloadBytes;
  uint32_t blockSize = kDefaultBlockSize;  // as BlockSizeOptionProblem takes it
  bool includeGameIni = false;
  bool allowLongNames = false;
  std::vector<std::string> ignore;
};

// Sets tuning on the plan's options, its defaults resolved.
void ApplyTuning(const BuildTuning& tuning, BuildOptions& options);

// A file more than half of whose bytes changed in place: its data layout
// may have shifted (an insertion moves everything after it), which runs in
// place serve badly; the summary asks.
bool LayoutMayHaveShifted(const InPlaceFile& file);

// The installer packed from the built patch (PackInstaller(plan.pack)).
struct BuiltInstaller {
  int code = EXIT_BUILD_OK;  // or EXIT_BUILD_NO_INSTALLER
  Problem problem;           // with EXIT_BUILD_NO_INSTALLER: "--installer: ", the packer's error and problems
  PackResult packed;
};
[[nodiscard]] BuiltInstaller PackBuiltPatch(const BuildPlan& plan);

// What the installer will find over each old tree, and what the patch
// leaves to chance: told after BuildPatch, to follow the builder's own
// warnings.
[[nodiscard]] std::vector<Problem> BuildWarnings(const BuildRequest& request, const BuildPlan& plan,
                                                     const BuildSummary& summary);

}  // namespace qpatch::authoring
