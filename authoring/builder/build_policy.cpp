/*
 * Turns a build request into a plan the builder can run, or into the first reason to refuse it.
 * PlanBuild runs the steps in a fixed order, and each returns a BuildResult whose code ends the
 * chain when it is not EXIT_BUILD_OK. The steps share one BuildPlan: the options give the rule and
 * target that the old trees' versions are checked against, those versions give the default base,
 * and the finished configuration is tried on the gate before the output locks are taken, last of
 * all. PackBuiltPatch and BuildWarnings work from an accepted plan.
 */
#include "authoring/builder/build_policy.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "authoring/ship/game_ini.h"
#include "authoring/system/file_io.h"
#include "format/config.h"
#include "format/gate.h"

namespace qpatch::authoring {
namespace {

// The plan is taken by value and handed back with what the steps had filled in so far. It holds no
// locks, because TakeOutputs is the last step and clears them when it fails.
BuildPlan Refuse(BuildPlan plan, int code, Problem problem) {
  plan.code = code;
  plan.problem = std::move(problem);
  return plan;
}

// A tree's game.ini once PlanBuild has read it without a problem.
std::optional<std::string> GameIniOf(const std::string& root) {
  std::optional<std::string> bytes;
  (void)ReadGameIni(PathFromUtf8(root), Side::kNone, bytes);
  return bytes;
}

// An empty rule is settled by the number of old trees: one gives "exact", two or more give
// "at-most". A rule that was given is passed on as it is.
std::string RuleText(const BuildRequest& r) {
  return r.rule.empty() ? (r.oldRoots.size() > 1 ? "at-most" : "exact") : r.rule;
}

// The versions the old trees record, checked for a patch that can take
// each of them to the target: no two alike, every one below the target, and
// a rule that can let more than one through.
Problem CheckOldVersions(const BuildRequest& r, const ConfigRequest& config,
                         const std::vector<PackedVersion>& versions) {
  // versions[i] belongs to r.oldRoots[i]. Each pair is compared once, with the earlier tree named
  // first: for versions 3, 5, 3 the refusal comes at i = 2, j = 0 and names trees 0 and 2.
  for (size_t i = 0; i < versions.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (versions[i] == versions[j]) {
        return Problem(ProblemCode::kSameOldVersion, Side::kOld, r.oldRoots[j], r.oldRoots[i],
                       VersionText(versions[i]));
      }
    }
  }
  // The versions are known to differ by now, so an exact rule could not let them all through. Only
  // a rule given outright gets here, since RuleText picks "at-most" for several trees.
  if (versions.size() > 1 && config.rule == RULE_EXACT) {
    return Problem(ProblemCode::kRuleExactSeveral, Side::kOld, {}, std::to_string(versions.size()));
  }
  for (size_t i = 0; i < versions.size(); ++i) {
    // A version equal to the target is refused as well, not only one above it.
    if (versions[i] >= config.target) {
      return Problem(ProblemCode::kTargetNotAbove, Side::kOld, r.oldRoots[i], VersionText(versions[i]),
                     VersionText(config.target));
    }
  }
  return {};
}

// What NEW's Bin/game.ini holds beyond VERSION that the patch, leaving the
// file out, does not carry: the keys whose values differ from an old
// tree's, or, when only other lines differ, that other settings do. Empty
// when the installer's own write of VERSION gives NEW's file.
Problem GameIniLeftOutWarning(const BuildRequest& r, PackedVersion target) {
  const std::optional<std::string> newIni = GameIniOf(r.newRoot);
  if (!newIni) return {};
  std::vector<std::string> keys;
  bool differs = false;
  for (const std::string& root : r.oldRoots) {
    // An old tree without a game.ini is compared as if it had an empty one.
    const std::string oldIni = GameIniOf(root).value_or("");
    for (std::string& key : ChangedIniKeys(oldIni, *newIni)) {
      // Several old trees can differ from NEW in the same key; it is listed once, at the place
      // where it was first found.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    // The whole text is compared after VERSION is set to the target, so a difference that
    // ChangedIniKeys does not report still counts. One differing tree is enough.
    differs = differs || WithTargetVersion(oldIni, target) != *newIni;
  }
  if (!differs && keys.empty()) return {};
  if (keys.empty()) return Problem(ProblemCode::kGameIniOtherSettings, Side::kNew);
  std::string changed;
  for (size_t i = 0; i < keys.size(); ++i) changed += (i ? ", " : "") + keys[i];
  return Problem(ProblemCode::kGameIniKeysChange, Side::kNew, {}, std::move(changed));
}

// "--installer: " and why pack did not: its error, then its problems.
Problem InstallerRefused(const PackResult& packed) {
  Problem refused(ProblemCode::kInstallerRefused);
  if (!packed.problem.empty()) refused.causes.push_back(packed.problem);
  refused.causes.insert(refused.causes.end(), packed.problems.begin(), packed.problems.end());
  return refused;
}

}  // namespace

// The options PlanBuild reads first: the rule, -o and --target.
BuildResult TakeOptions(const BuildRequest& r, ConfigRequest& config) {
  // Any text but the two names becomes RULE_NONE without a refusal here; RuleOptionProblem is the
  // check that turns unknown names away.
  const std::string rule = RuleText(r);
  config.rule = rule == "exact" ? RULE_EXACT : rule == "at-most" ? RULE_AT_MOST : RULE_NONE;
  if (r.patchDir.empty()) {
    return {EXIT_USAGE,
            Problem(ProblemCode::kOptionRefused, Side::kNone, "-o", "the patch folder's name is empty")};
  }
  // The parser returns its complaint, empty on success, and writes the version into config.target.
  // That must be done before ReadOldTrees, whose CheckOldVersions compares against it.
  if (std::string e = ParseDottedVersion(r.target, config.target); !e.empty()) {
    return {EXIT_USAGE, Problem(ProblemCode::kOptionRefused, Side::kNone, "--target", e)};
  }
  return {};
}

// The old trees, told apart from other folders before any is read whole,
// and the versions they record, which the patch must take to the target.
BuildResult ReadOldTrees(const BuildRequest& r, BuildPlan& plan) {
  const bool several = r.oldRoots.size() > 1;
  std::error_code error;
  for (const std::string& root : r.oldRoots) {
    // The overload with an error code does not throw: a folder that cannot be examined gives false
    // and is refused like a missing one.
    if (!fs::is_directory(PathFromUtf8(root), error)) {
      return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kNoSuchTree, Side::kOld, root)};
    }
    if (!ExistsAsInstallerSees(PathFromUtf8(root), kGameExePath)) {
      return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kNotAGameTree, Side::kOld, root)};
    }
    std::optional<std::string> ini;
    if (Problem p = ReadGameIni(PathFromUtf8(root), Side::kOld, ini); !p.empty()) {
      // With a single old tree the side alone says which one is meant; with several, the problem
      // must carry the root.
      if (several) p.tree = root;
      return {EXIT_BUILD_BAD_INPUT, std::move(p)};
    }
    PackedVersion installed = 0;
    // With --base given, a version that cannot be told from game.ini does not stop the build.
    // installed then holds what the call left in it, which is 0 if it wrote nothing.
    if (std::string e = WrittenInstalledVersion(ini, installed); !e.empty() && r.base.empty()) {
      return {EXIT_BUILD_BAD_INPUT,
              Problem(ProblemCode::kOldGameIniRefused, Side::kOld,
                      several ? root + "/Bin/game.ini" : std::string("OLD's Bin/game.ini"), e)};
    }
    // One entry is pushed for each root, in order, even when the version could not be told.
    // CheckOldVersions, the newest index in PlanBuild and BuildWarnings all rely on the two lists
    // matching by index.
    plan.versions.push_back(installed);
  }
  // This keeps the list non-empty for later: PlanBuild indexes it with the position of the largest
  // version, and BuildWarnings dereferences the smallest.
  if (plan.versions.empty()) return {EXIT_USAGE, Problem(ProblemCode::kNoOldTree, Side::kOld)};
  if (Problem p = CheckOldVersions(r, plan.config, plan.versions); !p.empty())
    return {EXIT_USAGE, std::move(p)};
  return {};
}

// NEW's Bin/game.ini, when it has one, must record the target.
BuildResult CheckNewTree(const BuildRequest& r, BuildPlan& plan) {
  std::optional<std::string> newIni;
  if (Problem p = ReadGameIni(PathFromUtf8(r.newRoot), Side::kNew, newIni); !p.empty()) {
    return {EXIT_BUILD_BAD_INPUT, std::move(p)};
  }
  // NEW without a game.ini is accepted; the flag lets BuildWarnings mention it later.
  plan.newHasGameIni = newIni.has_value();
  if (!newIni) return {};
  PackedVersion newVersion = 0;
  if (std::string e = WrittenInstalledVersion(newIni, newVersion); !e.empty()) {
    return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kNewGameIniRefused, Side::kNew, {}, e)};
  }
  if (newVersion != plan.config.target) {
    return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kTargetDisagrees, Side::kNew, {},
                                          VersionText(newVersion), VersionText(plan.config.target))};
  }
  return {};
}

// --base, or the newest old tree's version; the description as given or
// read from its file, as the installer's dialog will take it.
BuildResult SettleBaseAndDescription(const BuildRequest& r, PackedVersion newest, ConfigRequest& config) {
  // A given base is not compared with the old versions here. One that shuts an old tree out shows
  // up later, as a warning from the gate run in BuildWarnings.
  if (!r.base.empty()) {
    if (std::string e = ParseDottedVersion(r.base, config.base); !e.empty()) {
      return {EXIT_USAGE, Problem(ProblemCode::kOptionRefused, Side::kNone, "--base", e)};
    }
  } else {
    config.base = newest;
  }
  std::string raw;
  if (r.descriptionFile) {
    std::error_code error;
    // Asked before reading, so that a folder gets a message of its own instead of the general one
    // for unreadable files.
    if (fs::is_directory(PathFromUtf8(*r.descriptionFile), error)) {
      return {EXIT_BUILD_BAD_INPUT,
              Problem(ProblemCode::kDescriptionFileIsFolder, Side::kNone, *r.descriptionFile)};
    }
    if (!ReadWholeFile(PathFromUtf8(*r.descriptionFile), raw)) {
      return {EXIT_BUILD_BAD_INPUT,
              Problem(ProblemCode::kDescriptionFileUnreadable, Side::kNone, *r.descriptionFile)};
    }
  } else {
    raw = r.description.value_or("");
  }
  if (std::string e = NormalizeDescription(raw, config.description); !e.empty()) {
    return {EXIT_USAGE, Problem(ProblemCode::kDescriptionRefused, Side::kNone, {}, e)};
  }
  // The limit is in bytes and applies to the normalized text, not to the text as given; exactly
  // kMaxDescriptionBytes still passes.
  if (config.description.size() > kMaxDescriptionBytes) {
    return {EXIT_USAGE,
            Problem(ProblemCode::kDescriptionTooLong, Side::kNone, {},
                    std::to_string(config.description.size()), std::to_string(kMaxDescriptionBytes))};
  }
  return {};
}

// config.txt's text, refused when its gate lets no version through.
BuildResult MakeConfig(const std::string& rule, const ConfigRequest& config, std::string& configText) {
  // configText is the plan's own options.configText, so the text checked here is the one that is
  // built in and the one BuildWarnings runs the gate on.
  if (std::string e = MakeConfigText(config, configText); !e.empty()) {
    return {EXIT_USAGE, Problem(ProblemCode::kConfigTextRefused, Side::kNone, {}, e)};
  }
  // The gate is tried on the finished text rather than on the fields it was made from. atBase
  // receives a decision that serves only to word the refusal.
  if (GateDecision atBase; !GateGoesOnForSomeVersion(configText, &atBase)) {
    return {EXIT_USAGE, Problem(ProblemCode::kGateOverNothing, Side::kNone, rule, GateDecisionText(atBase),
                                VersionText(config.base))};
  }
  return {};
}

// Where the patch folder and the installer go: never into a tree, where the
// folder would become part of the next build's input and either could
// overwrite a game file or be taken for one by the next build; and the
// installer only where pack may write it.
BuildResult CheckOutputs(const BuildRequest& r, PackRequest& pack) {
  // Old trees and NEW share one index range, with NEW last: for two old trees, trees is 3, indexes
  // 0 and 1 are OLD and 2 is NEW.
  const size_t trees = r.oldRoots.size() + 1;
  const auto treeName = [&](size_t i) {
    const std::string& tree = i + 1 == trees ? r.newRoot : r.oldRoots[i];
    return std::string(i + 1 == trees ? "NEW" : "OLD") + " (" + tree + ")";
  };
  const auto treeRoot = [&](size_t i) { return PathFromUtf8(i + 1 == trees ? r.newRoot : r.oldRoots[i]); };
  const fs::path patchDir = PathFromUtf8(r.patchDir);
  for (size_t i = 0; i < trees; ++i) {
    if (LiesInside(patchDir, treeRoot(i))) {
      return {EXIT_USAGE, Problem(ProblemCode::kPatchInsideTree, Side::kNone, r.patchDir, treeName(i))};
    }
  }
  const fs::path stub = r.stub ? PathFromUtf8(*r.stub) : DefaultStub();
  // Filled in even when no installer is asked for; its output path is then empty, and the checks
  // below are skipped.
  pack = PackRequest{patchDir, stub, r.installer ? PathFromUtf8(*r.installer) : fs::path(), true, r.force};
  if (!r.installer) return {};
  for (size_t i = 0; i < trees; ++i) {
    if (LiesInside(pack.out, treeRoot(i))) {
      return {EXIT_USAGE, Problem(ProblemCode::kInstallerInsideTree, Side::kNone, *r.installer, treeName(i))};
    }
  }
  // Asked before anything is built. A bad output place is an error in the options, while any other
  // fault means that no installer can be made.
  if (const PackResult p = CheckPackOutput(pack); p.fault != PackFault::kNone) {
    return {p.fault == PackFault::kBadOutput ? EXIT_USAGE : EXIT_BUILD_NO_INSTALLER, InstallerRefused(p)};
  }
  return {};
}

// The builder's trees and folder, and the output locks (the last
// refusal): a build into what another qpatch writes is refused at once.
BuildResult TakeOutputs(const BuildRequest& r, size_t newest, BuildPlan& plan) {
  BuildOptions& options = plan.options;
  // The order of the roots is kept, because newest is an index into this list too.
  for (const std::string& root : r.oldRoots) options.oldRoots.push_back(PathFromUtf8(root));
  options.newestOld = newest;
  options.newRoot = PathFromUtf8(r.newRoot);
  options.patchDir = PathFromUtf8(r.patchDir);
  options.force = r.force;
  std::vector<fs::path> outputs{options.patchDir};
  if (r.installer) outputs.push_back(plan.pack.out);
  for (const fs::path& out : outputs) {
    // The lock joins the plan before it is taken, so clearing the list on failure drops it
    // together with those already held. The plan owns the locks and must be kept while the outputs
    // are being written.
    auto& lock = plan.locks.emplace_back(std::make_unique<OutputLock>());
    if (Problem p = lock->Take(out); !p.empty()) {
      plan.locks.clear();
      return {EXIT_USAGE, std::move(p)};
    }
  }
  plan.pack.outLocked = true;
  return {};
}
// The order of the steps matters: each reads what earlier ones put into the plan, and the locks
// come last so that no other refusal has to give them up.
BuildPlan PlanBuild(const BuildRequest& r) {
  BuildPlan plan;
  BuildResult step = TakeOptions(r, plan.config);
  if (step.code == EXIT_BUILD_OK) step = ReadOldTrees(r, plan);
  // A refusal must leave here, before the versions are used: after a failed ReadOldTrees the list
  // may be empty or cover only some of the trees.
  if (step.code != EXIT_BUILD_OK) return Refuse(std::move(plan), step.code, std::move(step.problem));
  // The position, not the version, is kept: versions 3, 7, 5 give 1. No tie can occur, since equal
  // versions were refused.
  const auto newest = static_cast<size_t>(std::max_element(plan.versions.begin(), plan.versions.end()) -
                                          plan.versions.begin());
  step = CheckNewTree(r, plan);
  if (step.code == EXIT_BUILD_OK) step = SettleBaseAndDescription(r, plan.versions[newest], plan.config);
  if (step.code == EXIT_BUILD_OK) step = MakeConfig(RuleText(r), plan.config, plan.options.configText);
  if (step.code == EXIT_BUILD_OK) step = CheckOutputs(r, plan.pack);
  if (step.code == EXIT_BUILD_OK) step = TakeOutputs(r, newest, plan);
  if (step.code != EXIT_BUILD_OK) return Refuse(std::move(plan), step.code, std::move(step.problem));
  return plan;
}

// An empty result means the value is accepted. "none" passes too and becomes RULE_NONE in
// TakeOptions.
std::string RuleOptionProblem(const std::string& value) {
  return value == "exact" || value == "at-most" || value == "none" ? std::string() : "must be exact or at-most";
}

// Only a leading minus sign is looked at; whether the rest is a number is not judged here.
// Negative values are kept out because BuildOptions uses them to mean the file's in-place header
// size.
std::string MergeGapOptionProblem(const std::string& value) {
  return !value.empty() && value[0] == '-' ? std::string("must be 0 or more bytes") : std::string();
}

// The whole text must be one decimal number: "2097152k" stops at the k, short of the end, and an
// empty, signed or overflowing value gives an error. Only then is the number itself put to
// IsBlockSize.
std::string BlockSizeOptionProblem(const std::string& value) {
  uint64_t bytes = 0;
  const char* end = value.data() + value.size();
  const auto [at, error] = std::from_chars(value.data(), end, bytes);
  if (error == std::errc() && at == end && IsBlockSize(bytes)) return {};
  return ProblemText(NoSuchBlockSize(value));
}

// Writes none of the fields that PlanBuild fills, so it can be applied to a finished plan's
// options. An unset merge gap becomes -1, the value for the file's own header size.
void ApplyTuning(const BuildTuning& tuning, BuildOptions& options) {
  options.jobs = tuning.jobs;
  options.mergeGap = tuning.mergeGap.value_or(-1);
  options.maxPayloadSize = tuning.maxPayloadSize;
  options.blockSize = tuning.blockSize;
  options.includeGameIni = tuning.includeGameIni;
  options.allowLongNames = tuning.allowLongNames;
  options.ignore = tuning.ignore;
}

// True when more than half of the file changed: of 1000 bytes, 501 are enough and 500 are not. An
// empty file gives false.
bool LayoutMayHaveShifted(const InPlaceFile& file) { return file.changedBytes * 2 > file.size; }

// The pack result is returned either way, so the caller can read its details; code and problem are
// set only on a fault. It packs plan.pack as CheckOutputs and TakeOutputs left it.
BuiltInstaller PackBuiltPatch(const BuildPlan& plan) {
  BuiltInstaller out;
  out.packed = PackInstaller(plan.pack);
  if (out.packed.fault == PackFault::kNone) return out;
  out.code = EXIT_BUILD_NO_INSTALLER;
  out.problem = InstallerRefused(out.packed);
  return out;
}

// Needs an accepted plan, whose versions are non-empty and match the old roots by index. Nothing
// here stops the build, and several warnings can come from one call.
std::vector<Problem> BuildWarnings(const BuildRequest& r, const BuildPlan& plan, const BuildSummary& summary) {
  std::vector<Problem> warnings;
  const bool several = r.oldRoots.size() > 1;
  for (size_t i = 0; i < plan.versions.size(); ++i) {
    // Each old tree is put through the gate with its own version and the final configuration text.
    // Any outcome but going on is reported with that tree.
    GateInputs gate;
    gate.gameExeExists = ExistsAsInstallerSees(plan.options.oldRoots[i], kGameExePath);
    gate.installed = plan.versions[i];
    gate.configText = &plan.options.configText;
    if (const GateDecision d = DecideGate(gate); d.outcome != GateOutcome::kGoOn) {
      warnings.push_back(Problem(ProblemCode::kGateAsks, Side::kOld, several ? r.oldRoots[i] : std::string("OLD"),
                                 VersionText(plan.versions[i]), GateDecisionText(d)));
    }
  }
  if (!plan.newHasGameIni) warnings.push_back(Problem(ProblemCode::kNoNewGameIni, Side::kNew));
  // The game.ini files are read and compared again here, and a file left out without any loss
  // gives no warning.
  if (summary.gameIniLeftOut) {
    if (Problem w = GameIniLeftOutWarning(r, plan.config.target); !w.empty()) warnings.push_back(std::move(w));
  }
  if (plan.config.rule == RULE_AT_MOST) {
    const PackedVersion oldest = *std::min_element(plan.versions.begin(), plan.versions.end());
    warnings.push_back(Problem(ProblemCode::kAtMostBelowOldest, Side::kOld, {}, VersionText(oldest),
                               VersionText(plan.config.base)));
  }
  // Size in bytes was a reason to refuse, but the fit in the dialog only warns. A text exactly at
  // either limit passes, and one text can earn both warnings.
  const DescriptionFit fit = FitDescription(plan.config.description);
  if (fit.lines > kDialogLines) {
    warnings.push_back(Problem(ProblemCode::kDescriptionLines, Side::kNone, {}, std::to_string(fit.lines)));
  }
  if (fit.widestUnits > kDialogTextWidthUnits) {
    warnings.push_back(Problem(ProblemCode::kDescriptionLineTooWide, Side::kNone, {},
                               std::to_string(fit.widestLine), std::to_string(fit.widestUnits)));
  }
  return warnings;
}

}  // namespace qpatch::authoring
