// The one reading of a patch: a folder the builder wrote, the installer
// pack made of it, and what is neither, each opened from its path with the
// problem every command names it by, and the judge's request made from it
// decoding every block exactly where nothing vouches for the bytes.
#include "authoring/ship/patch_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "authoring/builder/patch_builder.h"
#include "authoring/ship/pack.h"
#include "authoring/system/file_io.h"
#include "format/patch_folder.h"
#include "tests/authoring/tree_fixture.h"
#include "tests/support/stub_seeds.h"

namespace qpatch::authoring {
namespace {

// A patch folder the builder wrote for a NEW of one file more.
fs::path BuiltPatch(const ScratchFolder& dir) {
  WriteTreeFile(dir / "new" / "Data" / "a.txt", std::string(5000, 'a'));
  BuildSummary summary;
  const BuildResult built = BuildPatch(
      OneStepBuild(GameTree(dir / "old"), GameTree(dir / "new"), dir / "patch", "1.0.1.0 = 1.0.0.0\r\nd\r\n"),
      summary);
  EXPECT_TRUE(built.problem.empty()) << ProblemText(built.problem);
  return dir / "patch";
}

std::string Text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Flips the byte at offset of path.
void Flip(const fs::path& path, std::streamoff offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(offset);
  const char byte = static_cast<char>(file.get());
  file.seekp(offset);
  file.put(static_cast<char>(byte ^ 0x5a));
}

TEST(PatchSource, EachPathOpensWithItsProblemAndDecodesWhereNothingVouches) {
  const ScratchFolder dir("source");
  const fs::path patch = BuiltPatch(dir);
  const fs::path installer = dir / "patch.exe";
  const PackResult packed =
      PackInstaller({.patchDir = patch, .stub = testing::StubSeed("good-resources"), .out = installer});
  ASSERT_EQ(packed.fault, PackFault::kNone) << ProblemText(packed.problem);

  // Damaged copies: a folder without its digests, an installer whose
  // payload's first name length changed after packing, one cut inside its
  // sections.
  const fs::path handMade = dir / "hand-made";
  fs::copy(patch, handMade);
  fs::remove(handMade / kDigestFileName);
  const fs::path changed = dir / "changed.exe", cut = dir / "cut.exe";
  fs::copy_file(installer, changed);
  {
    PatchSource packedSource;
    ASSERT_TRUE(OpenInstaller(installer, packedSource).empty());
    ASSERT_EQ(packedSource.payloads.size(), 1u);
    Flip(changed, packedSource.payloads[0].data() - packedSource.image.data() + 1);
  }
  std::string whole, config, payload;
  ASSERT_TRUE(ReadWholeFile(installer, whole));
  WriteTreeFile(cut, std::string_view(whole).substr(0, whole.size() / 2));
  ASSERT_TRUE(ReadWholeFile(patch / kConfigFileName, config));
  ASSERT_TRUE(ReadWholeFile(patch / "payload-1601.bin", payload));
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);

  const auto name = [](const fs::path& p) { return PathToUtf8(p); };
  struct Case {
    const char* name;
    fs::path path;
    std::function<Problem(const fs::path&, PatchSource&)> open;
    ProblemCode code;
    std::string text;      // the problem's text opens so, as every command printed it before
    bool installer;        // with no problem: what it opened as (false with one)
    bool decodesUnsummed;  // the request's decodeBlocks before SumChecksum
    bool decodesSummed;    // and after
  };
  const Case cases[] = {
      {"a folder with its digests", patch, OpenPatchSource, ProblemCode::kNone, "", false, false, false},
      {"a folder without them", handMade, OpenPatchSource, ProblemCode::kNone, "", false, true, true},
      {"the installer packed from it", installer, OpenPatchSource, ProblemCode::kNone, "", true, true, false},
      {"an installer changed after packing", changed, OpenPatchSource, ProblemCode::kNone, "", true, true,
       true},
      {"a stub without a patch", testing::StubSeed("good-empty-tree"), OpenPatchSource,
       ProblemCode::kInstallerUnreadable,
       name(testing::StubSeed("good-empty-tree")) + ": carries no patch (no \"QPATCH\" resource: a stub?)",
       false, false, false},
      {"an installer cut short", cut, OpenPatchSource, ProblemCode::kInstallerUnreadable,
       name(cut) + ": a section is cut short", false, false, false},
      {"a missing path", dir / "missing.exe", OpenPatchSource, ProblemCode::kInstallerUnreadable,
       name(dir / "missing.exe") + ": the file cannot be opened", false, false, false},
      {"a folder that holds no patch", empty, OpenPatchSource, ProblemCode::kPatchFolderUnreadable,
       name(empty / kConfigFileName) + " is missing", false, false, false},
      {"a folder opened as an installer", patch, OpenInstaller, ProblemCode::kInstallerIsFolder,
       name(patch) + ": is a folder; give the installer's file (.exe)", false, false, false},
      {"an installer opened as a folder", installer, OpenPatchFolder, ProblemCode::kPatchFolderUnreadable,
       name(installer) + ": cannot be listed (", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchSource source;
    const Problem problem = c.open(c.path, source);
    EXPECT_EQ(problem.code, c.code);
    EXPECT_TRUE(ProblemText(problem).starts_with(c.text)) << ProblemText(problem);
    if (c.text.empty()) {
      EXPECT_EQ(ProblemText(problem), "");
    }
    if (!problem.empty()) continue;
    EXPECT_EQ(source.installer, c.installer);
    ASSERT_TRUE(source.hasConfig);
    EXPECT_EQ(source.config, config);
    ASSERT_EQ(source.payloads.size(), 1u);
    EXPECT_EQ(source.PayloadLabel(0), c.installer ? "payload-1601.bin" : name(c.path / "payload-1601.bin"));
    if (c.path != changed) {
      EXPECT_EQ(Text(source.payloads[0]), payload);
    }
    EXPECT_TRUE(source.stray.empty());
    EXPECT_EQ(source.digests.has_value(), c.path == patch);
    EXPECT_EQ(source.image.size(), c.installer ? fs::file_size(c.path) : 0);

    JudgeRequest request = source.Request();
    EXPECT_EQ(request.decodeBlocks, c.decodesUnsummed);
    EXPECT_EQ(request.digestsExpected, !c.installer);
    EXPECT_EQ(request.digests, source.digests);
    ASSERT_TRUE(request.config.has_value());
    EXPECT_EQ(Text(*request.config), config);
    EXPECT_EQ(request.payloads.size(), 1u);
    (void)source.SumChecksum();
    EXPECT_EQ(source.Request().decodeBlocks, c.decodesSummed);
    // What the reader does next decides over what vouches.
    EXPECT_TRUE(source.Request({.everyBlock = true}).decodeBlocks);
    EXPECT_FALSE(source.Request({.installs = true}).decodeBlocks);
    // The judge finds the changed installer damaged, the others whole.
    request = source.Request();
    request.hash = true;
    EXPECT_EQ(JudgePatch(request).installs(), c.path != changed);
  }
}

}  // namespace
}  // namespace qpatch::authoring
