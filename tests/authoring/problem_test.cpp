// The one table of problem texts: every code is worded, every field it
// names is filled, and the judge's texts open with the part they are about.
#include "authoring/system/problem.h"

#include <gtest/gtest.h>

#include <string>

namespace qpatch::authoring {
namespace {

TEST(Problem, EveryCodeIsWordedWithItsFieldsFilled) {
  for (int c = static_cast<int>(ProblemCode::kNone) + 1; c <= static_cast<int>(ProblemCode::kLast); ++c) {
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
  // A reader's words, which name their file themselves, have no part to take off.
  const Problem reader(ProblemCode::kPatchUnreadable, Side::kNone, {}, "p/config.txt: cannot be read");
  EXPECT_EQ(ProblemWhy(reader), "p/config.txt: cannot be read");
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

// A problem standing for two others, one with a side of its own.
Problem WithCauses(ProblemCode code) {
  Problem p(code);
  p.causes = {Problem(ProblemCode::kCannotRead, Side::kNone, "x", {}, {}, "gone"),
              Problem(ProblemCode::kNotAFolder, Side::kNew, "y")};
  return p;
}

// What the table's fields become in a text: the last name of expected's
// path, the dialog's line count, a detail of several lines kept as it is,
// the problems a problem stands for, and a side that the text does not
// name left out.
TEST(Problem, FieldsAreFilledAsTheirTextsAskForThem) {
  struct Case {
    const char* name;
    Problem problem;
    const char* text;
  };
  const Case cases[] = {
      {"the last name of a folder's path",
       Problem(ProblemCode::kCaseRenamedFolder, Side::kNew, "data/maps", "OLD", "Data/Maps"),
       "NEW: data/maps/ is OLD's Data/Maps/ in another case: patched as the same folder, and Windows keeps "
       "the name "
       "Maps"},
      {"a name without a folder is its own last name",
       Problem(ProblemCode::kCaseRenamedFile, Side::kNew, "a.txt", "OLD", "A.TXT"),
       "NEW: a.txt is OLD's A.TXT in another case: patched as the same file, and Windows keeps the name "
       "A.TXT"},
      {"the dialog's lines", Problem(ProblemCode::kDescriptionLines, Side::kNone, {}, "4"),
       "the description has 4 lines; the installer's dialog shows 3 without scrolling"},
      {"causes under it, indented", WithCauses(ProblemCode::kFailsOwnCheck),
       "the patch it wrote fails its own check, a fault of qpatch or of the disk (nothing was moved into "
       "place; "
       "please report it):\n  x: cannot be read (gone)\n  NEW: y: not a folder"},
      {"causes after it, a line each", WithCauses(ProblemCode::kInstallerRefused),
       "--installer: x: cannot be read (gone)\nNEW: y: not a folder"},
      {"a side the text does not name",
       Problem(ProblemCode::kNewGameIniRefused, Side::kNew, {}, "VERSION=zz"),
       "NEW's Bin/game.ini: VERSION=zz"},
      {"a path named twice", Problem(ProblemCode::kHardLinked, Side::kOld, "a", "b"),
       "OLD: a and b are one file (hard links): patching a in place would change b too; make them separate "
       "files"},
      {"a field's own braces are not read as a field",
       Problem(ProblemCode::kCannotList, Side::kWorkCopy, "w/{path}", {}, {}, "{reason}"),
       "work copy: w/{path}: cannot be listed ({reason})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemText(c.problem), c.text) << c.name;
}

}  // namespace
}  // namespace qpatch::authoring
