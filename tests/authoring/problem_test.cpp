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
}

}  // namespace
}  // namespace qpatch::authoring
