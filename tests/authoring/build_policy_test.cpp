// qpatch build's decisions before the builder runs, on real trees: the
// versions the old trees' Bin/game.ini give, the rule and base they default
// to, and the refusals, each with its exit code and the words that name
// the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "authoring/builder/build_policy.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/file_io.h"
#include "format/config.h"
#include "format/version.h"
#include "tests/authoring/tree_fixture.h"

namespace qpatch::authoring {
namespace {

// A malformed literal fails the calling test without stopping it, because EXPECT_EQ carries on and
// whatever v then holds is returned. An empty string from ParseDottedVersion means the text
// parsed.
PackedVersion V(const char* text) {
  PackedVersion v = 0;
  EXPECT_EQ(ParseDottedVersion(text, v), "") << text;
  return v;
}

// Each row builds real trees, plans a build over them, and then takes one of two paths: a refusal
// is judged by its exit code and the start of its message, an accepted plan by its rule, base,
// versions and config text.
TEST(BuildPolicy, DecidesRuleBaseAndRefusalsFromTheTrees) {
  struct Case {
    const char* name;
    // The position in this list names the folder: entry 1 becomes old-1, which is how the expected
    // messages refer to it.
    std::vector<const char*> olds;  // each old tree's VERSION
    const char* newVersion;
    const char* target;
    const char* rule;               // "" for the default
    std::string description;
    int code;
    const char* message;            // the refusal's start; empty when planned
    // The last two fields matter just for rows that plan successfully, so refusal rows leave them
    // at their defaults.
    int32_t wantRule = RULE_EXACT;
    const char* wantBase = "";
  };
  // One byte past the limit. The expected refusal spells out 4097 and 4096, so changing
  // kMaxDescriptionBytes means changing that row too.
  const std::string tooLong(kMaxDescriptionBytes + 1, 'x');
  const Case cases[] = {
      {"one OLD: exact over its version", {"1.0.0.0"}, "1.1.0.0", "1.1.0.0", "", "d", EXIT_BUILD_OK, "",
       RULE_EXACT, "1.0.0.0"},
      {"several OLD: at most the newest", {"1.0.0.0", "1.0.2.0", "1.0.1.0"}, "1.1.0.0", "1.1.0.0", "", "d",
       EXIT_BUILD_OK, "", RULE_AT_MOST, "1.0.2.0"},
      {"the same version twice", {"1.0.0.0", "1.0.0.0"}, "1.1.0.0", "1.1.0.0", "", "d", EXIT_USAGE,
       "old-0 and old-1 both read as version 1.0.0.0"},
      {"target not above an old tree", {"1.0.0.0", "1.2.0.0"}, "1.1.0.0", "1.1.0.0", "", "d", EXIT_USAGE,
       "--target 1.1.0.0 is not above old-1's version 1.2.0.0"},
      {"--rule exact with several", {"1.0.0.0", "1.0.1.0"}, "1.1.0.0", "1.1.0.0", "exact", "d", EXIT_USAGE,
       "--rule exact lets only one version through, but 2 old trees"},
      {"rule none", {"1.0.0.0"}, "1.1.0.0", "1.1.0.0", "none", "d", EXIT_USAGE,
       "--rule none: the installer would install this patch over no version"},
      {"target other than NEW's VERSION", {"1.0.0.0"}, "1.1.0.0", "1.2.0.0", "", "d", EXIT_BUILD_BAD_INPUT,
       "--target 1.2.0.0 disagrees with NEW's Bin/game.ini, which reads as 1.1.0.0"},
      {"an old VERSION not written A.B.C.D", {"1.0"}, "1.1.0.0", "1.1.0.0", "", "d", EXIT_BUILD_BAD_INPUT,
       "OLD's Bin/game.ini: "},
      {"NEW's VERSION not written A.B.C.D", {"1.0.0.0"}, "1.1", "1.1.0.0", "", "d", EXIT_BUILD_BAD_INPUT,
       "NEW's Bin/game.ini: "},
      {"a description too long", {"1.0.0.0"}, "1.1.0.0", "1.1.0.0", "", tooLong, EXIT_USAGE,
       "the description has 4097 bytes, more than 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that one row's old-0, new and patch folders belong to that row's
    // own ScratchFolder object.
    const ScratchFolder dir("policy");
    BuildRequest request;
    for (size_t i = 0; i < c.olds.size(); ++i) {
      const fs::path old = GameTree(dir / ("old-" + std::to_string(i)), c.olds[i]);
      request.oldRoots.push_back(PathToUtf8(old));
    }
    request.newRoot = PathToUtf8(GameTree(dir / "new", c.newVersion));
    request.patchDir = PathToUtf8(dir / "patch");
    request.target = c.target;
    request.rule = c.rule;
    request.description = c.description;
    const BuildPlan plan = PlanBuild(request);
    EXPECT_EQ(plan.code, c.code) << ProblemText(plan.problem);
    if (c.code != EXIT_BUILD_OK) {
      // The trees are named as given; the table names them by their leaf.
      std::string message = ProblemText(plan.problem);
      // The message holds full scratch paths that the table cannot know in advance. Each
      // occurrence of a root is cut down to its last component, so a path ending in /old-1 becomes
      // old-1.
      for (const std::string& root : request.oldRoots) {
        // The search restarts from the beginning after each replacement. It ends because the leaf
        // is shorter than the full path, so the message shrinks every time and the root eventually
        // no longer occurs.
        for (size_t at; (at = message.find(root)) != std::string::npos;) {
          message.replace(at, root.size(), PathToUtf8(PathFromUtf8(root).filename()));
        }
      }
      // Just the opening words are compared, which leaves the tail free: the VERSION rows stop
      // after "Bin/game.ini: " and do not pin the parser's own wording. The full message is
      // printed on failure.
      EXPECT_EQ(message.substr(0, std::string(c.message).size()), c.message) << message;
      continue;
    }
    EXPECT_TRUE(plan.problem.empty()) << ProblemText(plan.problem);
    EXPECT_EQ(plan.config.rule, c.wantRule);
    // Refused rows have already left through the continue, so the empty default of wantBase is
    // never handed to V.
    EXPECT_EQ(plan.config.base, V(c.wantBase));
    EXPECT_EQ(plan.config.target, V(c.target));
    // This must be an ASSERT, since the loop below indexes plan.versions by the position in
    // c.olds. The versions keep the order in which the trees were given and are not sorted.
    ASSERT_EQ(plan.versions.size(), c.olds.size());
    for (size_t i = 0; i < c.olds.size(); ++i) EXPECT_EQ(plan.versions[i], V(c.olds[i]));
    EXPECT_EQ(plan.options.oldRoots.size(), c.olds.size());
    EXPECT_EQ(VersionText(plan.versions[plan.options.newestOld]), c.wantBase);
    std::string text;
    ASSERT_EQ(MakeConfigText(plan.config, text), "");
    // The text handed to the builder must be exactly what MakeConfigText yields for the plan's
    // config, so the two forms of the decision cannot drift apart.
    EXPECT_EQ(plan.options.configText, text);
  }
}

// Told after the build: at-most's reach below the oldest tree, and a
// description longer than the dialog's lines.
TEST(BuildPolicy, WarnsAboutWhatTheInstallerWillMeet) {
  const ScratchFolder dir("policy");
  BuildRequest request;
  request.oldRoots = {PathToUtf8(GameTree(dir / "a", "1.0.0.0")), PathToUtf8(GameTree(dir / "b", "1.0.1.0"))};
  request.newRoot = PathToUtf8(GameTree(dir / "new", "1.1.0.0"));
  request.patchDir = PathToUtf8(dir / "patch");
  request.target = "1.1.0.0";
  request.description = "one\ntwo\nthree\nfour";
  const BuildPlan plan = PlanBuild(request);
  ASSERT_EQ(plan.code, EXIT_BUILD_OK) << ProblemText(plan.problem);
  std::vector<std::string> warnings;
  // The summary is default-constructed, so both warnings have to come from the request and the
  // plan.
  for (const Problem& w : BuildWarnings(request, plan, BuildSummary{})) warnings.push_back(ProblemText(w));
  const std::vector<std::string> want = {
      "rule <= 1.0.1.0 also installs without a question over any version below 1.0.0.0, the oldest tree given, "
      "which nothing has checked",
      "the description has 4 lines; the installer's dialog shows 3 without scrolling"};
  // Comparing whole vectors pins the order of the warnings and also fails on an extra one.
  EXPECT_EQ(warnings, want);
}

// The dialog's text field does not wrap: each stored line is one shown
// line, and a line wider than the field is cut at its edge.
TEST(BuildPolicy, DescriptionAsTheDialogShowsIt) {
  // Repeats the whole byte sequence, so a character of several UTF-8 bytes stays intact.
  auto times = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string stored;
    DescriptionFit fit;
  };
  // The expected widths follow from 4 units for a Latin character and 8 for a full-width one: 28 ×
  // 8 = 224, 57 × 4 = 228, and "a，b。c！" is 3 × 4 + 3 × 8 = 36. In "ab\tc" the tab moves from 8 to
  // 32 and c ends at 36. Lines count from 1, CR LF is one break, and the four-byte character
  // counts once, as 8.
  const Case cases[] = {
      {"the shipped description", "《Tolmir二》v1.0.0.0 升级到 v1.0.1.0", {1, 1, 144}},
      {"28 Chinese characters fill a line", times("升", 28), {1, 1, 224}},
      {"29 do not", times("升", 29), {1, 1, 232}},
      {"57 Latin letters fill a line", times("a", 57), {1, 1, 228}},
      {"full-width punctuation is full width", "a，b。c！", {1, 1, 36}},
      {"a tab moves to the next stop", "ab\tc", {1, 1, 36}},
      {"one line of 1300 Chinese characters", times("补", 1300), {1, 1, 10400}},
      {"the widest line is named, the first of equals",
       "ab\r\n" + times("升", 5) + "\r\n" + times("升", 5),
       {3, 2, 40}},
      {"a character beyond U+FFFF", "\xF0\xA0\x80\x80", {1, 1, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptionFit fit = FitDescription(c.stored);
    EXPECT_EQ(fit.lines, c.fit.lines);
    EXPECT_EQ(fit.widestLine, c.fit.widestLine);
    EXPECT_EQ(fit.widestUnits, c.fit.widestUnits);
  }
  // The build's warning names the line.
  const ScratchFolder dir("policy");
  BuildRequest request;
  request.oldRoots = {PathToUtf8(GameTree(dir / "a", "1.0.0.0"))};
  request.newRoot = PathToUtf8(GameTree(dir / "new", "1.1.0.0"));
  request.patchDir = PathToUtf8(dir / "patch");
  request.target = "1.1.0.0";
  // 1300 characters of 3 bytes each plus the 6 bytes of the first line make 3906, under the
  // 4096-byte limit, so the plan is accepted and the width is merely warned about. The width is
  // 1300 × 8 = 10400.
  request.description = "short\n" + times("补", 1300);
  const BuildPlan plan = PlanBuild(request);
  ASSERT_EQ(plan.code, EXIT_BUILD_OK) << ProblemText(plan.problem);
  std::vector<std::string> warnings;
  for (const Problem& w : BuildWarnings(request, plan, BuildSummary{})) warnings.push_back(ProblemText(w));
  const std::vector<std::string> want = {
      "line 2 of the description is 10400 dialog units wide; the installer's text field shows 228 (28 "
      "Chinese "
      "characters or 57 Latin ones) and does not wrap, so the rest of the line is hidden"};
  // One old tree gives the exact rule and two lines fit the dialog, so neither warning of the
  // previous test may appear here.
  EXPECT_EQ(warnings, want);
}

// The option values the command line takes as it parses them.
TEST(BuildPolicy, OptionValues) {
  // Starts with a space because each row puts the rejected value in front of it.
  const std::string kNoBlockSize =
      " is no block size: a power of two from 65536 (64 KiB) to 67108864 (64 MiB) bytes";
  struct Case {
    // A function pointer lets one table drive the three option checks; each returns an empty
    // string for a value it accepts.
    std::string (*check)(const std::string&);
    const char* value;
    std::string problem;
  };
  // The checks work on the text as typed: "-0" is refused although it equals zero, and 0x10000
  // although it equals 65536. 32768 and 134217728 are half the least and twice the greatest size,
  // 1000000 is in range but no power of two, and 18446744073709551616 is 2^64, one more than a
  // uint64_t holds.
  const Case cases[] = {
      {RuleOptionProblem, "exact", ""},
      {RuleOptionProblem, "at-most", ""},
      {RuleOptionProblem, "none", ""},  // refused by PlanBuild, which says why
      {RuleOptionProblem, "Exact", "must be exact or at-most"},
      {RuleOptionProblem, "", "must be exact or at-most"},
      {MergeGapOptionProblem, "0", ""},
      {MergeGapOptionProblem, "4096", ""},
      {MergeGapOptionProblem, "-1", "must be 0 or more bytes"},
      {MergeGapOptionProblem, "-0", "must be 0 or more bytes"},
      {BlockSizeOptionProblem, "65536", ""},
      {BlockSizeOptionProblem, "524288", ""},
      {BlockSizeOptionProblem, "67108864", ""},
      {BlockSizeOptionProblem, "32768", "32768" + kNoBlockSize},
      {BlockSizeOptionProblem, "134217728", "134217728" + kNoBlockSize},
      {BlockSizeOptionProblem, "1000000", "1000000" + kNoBlockSize},
      {BlockSizeOptionProblem, "0x10000", "0x10000" + kNoBlockSize},
      {BlockSizeOptionProblem, "18446744073709551616", "18446744073709551616" + kNoBlockSize},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(c.value), c.problem) << c.value;
}

// What the command line leaves unsaid takes the builder's defaults: some
// threads (never none), the in-place header's gap, the installer's payload
// size; what it says is carried through as said.
TEST(BuildPolicy, TuningDefaults) {
  struct Case {
    const char* name;
    BuildTuning tuning;
    Jobs jobs;
    int64_t mergeGap;
    uint64_t maxPayloadSize;
  };
  BuildTuning given;
  given.jobs = Jobs(3);
  // Zero is a real choice here and must stay distinct from an unset gap, which comes out as -1.
  given.mergeGap = 0;
  given.maxPayloadSize = 4096;
  const Case cases[] = {
      {"nothing given", BuildTuning{}, Jobs(), -1, kMaxInstallerPayloadBytes},
      {"-j 3 --merge-gap 0 --max-payload-size 4096", given, Jobs(3), 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions options;
    ApplyTuning(c.tuning, options);
    EXPECT_TRUE(options.jobs == c.jobs);
    EXPECT_EQ(options.mergeGap, c.mergeGap);
    EXPECT_EQ(options.maxPayloadSize, c.maxPayloadSize);
    // Neither row sets a block size, so both must end with the default.
    EXPECT_EQ(options.blockSize, kDefaultBlockSize);
  }
}

// A caller of the library that skips the command line's check is refused
// before a tree is read or a folder made.
TEST(BuildPolicy, TheBuilderRefusesABlockSizeNoBuildTakes) {
  const ScratchFolder dir("block-size");
  BuildOptions options = OneStepBuild(GameTree(dir / "old", "1.0.0.0"), GameTree(dir / "new", "1.0.1.0"),
                                      dir / "patch", "1.0.1.0 = 1.0.0.0\r\nd\r\n");
  // These cover zero, a power of two that is too small, one byte below the least size, 3 MiB,
  // which is in range but no power of two, and 128 MiB, twice the greatest.
  for (const uint32_t size : {0u, 4096u, 65535u, 3u << 20, 128u << 20}) {
    options.blockSize = size;
    BuildSummary summary;
    const BuildResult result = BuildPatch(options, summary);
    EXPECT_EQ(result.code, EXIT_USAGE) << size;
    EXPECT_EQ(result.problem.code, ProblemCode::kNoSuchBlockSize) << size;
    // Checked on each pass, since the passes share one patch path and a folder left by an earlier
    // size would otherwise go unnoticed.
    EXPECT_FALSE(fs::exists(dir / "patch")) << size;
  }
}

// The limit is strict: 50 changed bytes of 100 are not yet a shift, 51 are. An empty file, 0 of 0,
// must give false, a case that a plain division of changed by size could not settle.
TEST(BuildPolicy, ALayoutMayHaveShiftedPastHalfTheBytes) {
  struct Case {
    uint64_t changed, size;
    bool shifted;
  };
  const Case cases[] = {{0, 100, false}, {50, 100, false}, {51, 100, true}, {100, 100, true}, {0, 0, false}};
  for (const Case& c : cases) {
    InPlaceFile file;
    file.changedBytes = c.changed;
    file.size = c.size;
    EXPECT_EQ(LayoutMayHaveShifted(file), c.shifted) << c.changed << " of " << c.size;
  }
}

// The installer packed after the build: a stub that cannot be read ends it
// with --installer's exit code and the packer's words.
TEST(BuildPolicy, PacksTheBuiltPatchOrSaysWhyNot) {
  const ScratchFolder dir("policy");
  // The patch folder exists but the stub does not, so the packer has a missing stub to report.
  fs::create_directories(dir / "patch");
  BuildPlan plan;
  plan.pack = PackRequest{dir / "patch", dir / "no-stub.exe", dir / "out.exe", true, false};
  const BuiltInstaller built = PackBuiltPatch(plan);
  EXPECT_EQ(built.code, EXIT_BUILD_NO_INSTALLER);
  EXPECT_TRUE(ProblemText(built.problem).starts_with("--installer: ")) << ProblemText(built.problem);
  // A failed pack must leave no output file behind.
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

}  // namespace
}  // namespace qpatch::authoring
