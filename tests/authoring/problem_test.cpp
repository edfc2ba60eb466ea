// The one table of problem texts: every code is worded, every field it
// names is filled, and the judge's texts open with the part they are about.
#include "authoring/problem.h"

#include <gtest/gtest.h>

#include <string>

namespace qpatch::authoring {
namespace {

TEST(Problem, EveryCodeIsWordedWithItsFieldsFilled) {
  for (int c = static_cast<int>(ProblemCode::kMessage); c <= static_cast<int>(ProblemCode::kLast); ++c) {
    const auto code = static_cast<ProblemCode>(c);
    SCOPED_TRACE(c);
    const Problem p(code, Side::kOld, "PATH", "DETAIL", "EXPECTED", "REASON");
    const std::string text = ProblemText(p);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('{'), std::string::npos) << text;  // a field name misspelt in the table
    EXPECT_EQ(text.find('}'), std::string::npos) << text;
  }
  EXPECT_EQ(ProblemText(Problem()), "");
}

TEST(Problem, TheJudgesOpenWithTheirFile) {
  const Problem p = PatchFileProblem(ProblemCode::kDigestMismatch, "payload-1602.bin", "aa", "bb");
  EXPECT_EQ(ProblemText(p), "payload-1602.bin: " + ProblemWhy(p));
  EXPECT_EQ(ProblemWhy(p),
            "its SHA-256 is aa, but SHA256SUMS has bb: the file changed after it was built (a bad disk or copy?)");
  // A message worded elsewhere has no part to take off.
  const Problem message("cannot write out: disk full");
  EXPECT_EQ(message.code, ProblemCode::kMessage);
  EXPECT_EQ(ProblemWhy(message), "cannot write out: disk full");
  EXPECT_TRUE(Problem(std::string()).empty());
}

TEST(Problem, TheSideIsNamedWhereTheTextSaysIt) {
  struct Case {
    Side side;
    const char* text;
  };
  const Case cases[] = {
      {Side::kNone, "p: cannot be read (r)"},
      {Side::kOld, "OLD: p: cannot be read (r)"},
      {Side::kNew, "NEW: p: cannot be read (r)"},
      {Side::kWorkCopy, "work copy: p: cannot be read (r)"},
      {Side::kPatch, "p: cannot be read (r)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProblemText(Problem(ProblemCode::kCannotRead, c.side, "p", {}, {}, "r")), c.text);
  }
  // Of several old trees, the one at fault is named; the tree goes only with OLD.
  Problem inTree(ProblemCode::kCannotRead, Side::kOld, "p", {}, {}, "r");
  inTree.tree = "old-1.0";
  EXPECT_EQ(ProblemText(inTree), "OLD old-1.0: p: cannot be read (r)");
  inTree.side = Side::kNew;
  EXPECT_EQ(ProblemText(inTree), "NEW: p: cannot be read (r)");
}

// The build's messages, worded as scripts and the README have them.
TEST(Problem, TheBuildsMessagesReadAsBefore) {
  struct Case {
    Problem problem;
    const char* text;
  };
  const Case cases[] = {
      {Problem(ProblemCode::kNoOldTree, Side::kOld), "OLD: no old tree is given"},
      {Problem(ProblemCode::kOldGameIniRefused, Side::kOld, "OLD's Bin/game.ini", "VERSION=zz is not a version"),
       "OLD's Bin/game.ini: VERSION=zz is not a version; fix it or give --base"},
      {Problem(ProblemCode::kNewGameIniRefused, Side::kNew, {}, "VERSION=zz is not a version"),
       "NEW's Bin/game.ini: VERSION=zz is not a version"},
      {Problem(ProblemCode::kSameOldVersion, Side::kOld, "a", "b", "1.0.0.0"),
       "a and b both read as version 1.0.0.0 (Bin/game.ini): give each old version once"},
      {Problem(ProblemCode::kRuleExactSeveral, Side::kOld, {}, "2"),
       "--rule exact lets only one version through, but 2 old trees are given (the default for several is "
       "at-most)"},
      {Problem(ProblemCode::kTargetNotAbove, Side::kOld, "old", "1.0.0.0", "1.0.0.0"),
       "--target 1.0.0.0 is not above old's version 1.0.0.0"},
      {Problem(ProblemCode::kTargetDisagrees, Side::kNew, {}, "1.1.0.0", "1.2.0.0"),
       "--target 1.2.0.0 disagrees with NEW's Bin/game.ini, which reads as 1.1.0.0 (the installer records the "
       "target)"},
      {Problem(ProblemCode::kDescriptionTooLong, Side::kNone, {}, "5000", "4096"),
       "the description has 5000 bytes, more than 4096; the installer's dialog shows about 3 lines of it"},
      {Problem(ProblemCode::kGateOverNothing, Side::kNone, "none", "refuses: the configuration has no rule", "1.0.0.0"),
       "--rule none: the installer would install this patch over no version (over 1.0.0.0 it refuses: the "
       "configuration has no rule); use --rule exact or at-most with --base"},
      {Problem(ProblemCode::kInstallerRefused, Side::kNone, {}, "s.exe: the stub cannot be opened"),
       "--installer: s.exe: the stub cannot be opened"},
      {Problem(ProblemCode::kOldHasFileForFolder, Side::kNew, "thing/y", "OLD", "thing"),
       "NEW: thing/y: OLD has a file thing where NEW has a folder, which a patch cannot change"},
      {Problem(ProblemCode::kHardLinked, Side::kOld, "a", "b"),
       "OLD: a and b are one file (hard links): patching a in place would change b too; make them separate files"},
      {Problem(ProblemCode::kFailsOwnCheck, Side::kNone, {}, "\n  x: y"),
       "the patch it wrote fails its own check, a fault of qpatch or of the disk (nothing was moved into place; "
       "please report it):\n  x: y"},
      {Problem(ProblemCode::kBuildInterrupted), "interrupted: the patch folder is left as it was"},
      {Problem(ProblemCode::kPatchGrownPast, Side::kNone, {}, "2147418112", "2047"),
       "the patch has grown past 2147418112 bytes (2047 MiB), more than one installer carries: ship two patches "
       "through an intermediate version (OLD -> MID, then MID -> NEW)"},
      {Problem(ProblemCode::kOutOfPayloadIds),
       "the patch needs more payload files than an installer has resource ids for (raise --max-payload-size)"},
      {Problem(ProblemCode::kCaseRenamedFolder, Side::kNew, "data/maps", "OLD", "Data/Maps"),
       "NEW: data/maps/ is OLD's Data/Maps/ in another case: patched as the same folder, and Windows keeps the name "
       "Maps"},
      {Problem(ProblemCode::kCaseRenamedFile, Side::kNew, "a.txt", "OLD", "A.TXT"),
       "NEW: a.txt is OLD's A.TXT in another case: patched as the same file, and Windows keeps the name A.TXT"},
      {Problem(ProblemCode::kDescriptionLines, Side::kNone, {}, "4"),
       "the description has 4 lines; the installer's dialog shows 3 without scrolling"},
      {Problem(ProblemCode::kCaseClash, Side::kNew, "n/A.txt", "n/a.txt"),
       "NEW: n/A.txt and n/a.txt: one file on Windows, which ignores case in names"},
      {Problem(ProblemCode::kCannotList, Side::kWorkCopy, "w/x", {}, {}, "Permission denied"),
       "work copy: w/x: cannot be listed (Permission denied)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemText(c.problem), c.text);
}

}  // namespace
}  // namespace qpatch::authoring
