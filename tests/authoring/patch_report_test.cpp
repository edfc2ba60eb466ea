// qpatch inspect's report on a patch folder the builder wrote: what it
// carries, then the same folder with a payload byte changed, and a path
// that is no patch.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "authoring/builder/patch_builder.h"
#include "authoring/ship/patch_report.h"
#include "authoring/system/file_io.h"
#include "format/config.h"
#include "tests/authoring/tree_fixture.h"

namespace qpatch::authoring {
namespace {

// Builds a patch between two scratch game trees and reads the folder back with Inspect, comparing
// the report with the options and the BuildSummary the build filled. It then changes the payload
// in place and inspects the same folder again, so the order matters: the whole state has to be
// checked before the byte is touched. Two levels of failure are kept apart: damage leaves
// InspectResult's own problem empty and is listed in report.problems, while a path that cannot be
// read at all sets the result's problem.
TEST(Inspect, ReportsAFolderWholeThenDamaged) {
  const ScratchFolder dir("inspect");
  for (const char* tree : {"old", "new"}) GameTree(dir / tree);
  WriteTreeFile(dir / "new" / "Data" / "a.txt", std::string(5000, 'a'));
  const BuildOptions options =
      OneStepBuild(dir / "old", dir / "new", dir / "patch", "1.0.1.0 = 1.0.0.0\r\nthe fixes\r\n");
  BuildSummary summary;
  const BuildResult built = BuildPatch(options, summary);
  ASSERT_TRUE(built.problem.empty()) << ProblemText(built.problem);

  const InspectResult whole = Inspect(options.patchDir);
  ASSERT_TRUE(whole.problem.empty()) << ProblemText(whole.problem);
  const InspectReport& r = whole.report;
  EXPECT_STREQ(r.kind, "patch folder");
  EXPECT_FALSE(r.isImage);
  ASSERT_TRUE(r.hasConfig);
  EXPECT_EQ(r.config.rule, RULE_EXACT);
  EXPECT_EQ(VersionText(r.config.target), "1.0.1.0");
  EXPECT_EQ(VersionText(r.config.base), "1.0.0.0");
  EXPECT_EQ(r.description, "the fixes\r\n");
  EXPECT_EQ(r.configSize, options.configText.size());
  ASSERT_EQ(r.payloads.size(), 1u);
  EXPECT_EQ(r.payloads[0].name, "payload-1601.bin");
  EXPECT_EQ(r.payloads[0].id, 1601u);
  EXPECT_EQ(r.payloads[0].size, fs::file_size(options.patchDir / "payload-1601.bin"));
  EXPECT_EQ(r.payloads[0].verdict.damage, "");
  // The digest is compared with the first of the build's outputs, so this also holds the builder
  // to listing the config first.
  EXPECT_EQ(r.configSha256, summary.outputs.front().sha256);
  EXPECT_TRUE(r.problems.empty());

  // A changed byte no longer matches SHA256SUMS.
  std::fstream payload(options.patchDir / "payload-1601.bin", std::ios::binary | std::ios::in | std::ios::out);
  payload.seekg(-1, std::ios::end);
  const char last = static_cast<char>(payload.get());
  payload.seekp(-1, std::ios::end);
  // XOR with a nonzero value gives a different byte whatever the last one was, and the file keeps
  // its size.
  payload.put(static_cast<char>(last ^ 0x5a));
  payload.close();
  const InspectResult damaged = Inspect(options.patchDir);
  ASSERT_TRUE(damaged.problem.empty()) << ProblemText(damaged.problem);
  EXPECT_FALSE(damaged.report.problems.empty());

  EXPECT_FALSE(Inspect(dir / "no such patch").problem.empty());
}

}  // namespace
}  // namespace qpatch::authoring
