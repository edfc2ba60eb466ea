// What qpatch build and pack leave behind and let through: the patch folder
// written whole or not at all, the check pack makes of a configuration and
// payloads, and the versions a publisher's game.ini must spell out.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "authoring/ship/game_ini.h"
#include "authoring/ship/patch_check.h"
#include "authoring/ship/patch_output.h"
#include "authoring/system/file_io.h"
#include "authoring/system/temporary_paths.h"
#include "format/image_header.h"
#include "format/record.h"
#include "tests/authoring/tree_fixture.h"

namespace qpatch::authoring {
namespace {

// Runs tables of texts and byte strings built in memory through the checks of game.ini,
// configurations and payloads, then tries whole-file reads, the registry of temporaries and
// PatchOutput on real temporary folders. PatchOutput is used in the order Open, writes into
// staging(), Commit; leaving the scope without Commit drops what was staged. In the tables with a
// problem column, null means accepted, and other values are searched for as a part of the message,
// so the full wording may vary around them.
std::span<const uint8_t> Span(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

TEST(GameIni, VersionsThatMustBeWrittenOut) {
  struct Case {
    const char* name;
    std::optional<std::string> ini;
    const char* problem;  // a part of the message; null: accepted
    PackedVersion version;
  };
  const Case cases[] = {
      {"no file", std::nullopt, nullptr, PackVersion(1, 0, 0, 0)},
      {"no key", "[GAME]\r\nNAME=x\r\n", nullptr, PackVersion(1, 0, 0, 0)},
      {"a version", "[GAME]\r\nVERSION=1.0.2.3\r\n", nullptr, PackVersion(1, 0, 2, 3)},
      {"quoted and spaced", "[game]\r\n version = \"2.0.0.0\" \r\n", nullptr, PackVersion(2, 0, 0, 0)},
      {"garbage", "[GAME]\r\nVERSION=garbage\r\n", "VERSION=garbage is not a version A.B.C.D (the installer reads it as 0.0.0.0)", 0},
      {"three parts", "[GAME]\r\nVERSION=1.0.2\r\n", "VERSION=1.0.2", PackVersion(1, 0, 2, 0)},
      {"a part above 255", "[GAME]\r\nVERSION=1.0.0.256\r\n", "VERSION=1.0.0.256", PackVersion(1, 0, 1, 0)},
      {"empty", "[GAME]\r\nVERSION=\r\n", "VERSION=", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start value that no row expects, so a call that left its output unwritten would fail the
    // comparisons below.
    PackedVersion got = 99;
    const std::string problem = WrittenInstalledVersion(c.ini, got);
    EXPECT_EQ(got, InstalledVersion(c.ini));  // always what the installer reads
    EXPECT_EQ(got, c.version);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

// What a patch that leaves game.ini out does not carry, key by key.
TEST(GameIni, SettingsThePatchDoesNotCarry) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    std::vector<std::string> changed;
  };
  // In the second row VERSION goes from 1 to 2 and stays unlisted, while WIDTH goes from 1024 to
  // 800 and is named, although its section and key change case. The comparison is by order as
  // well: a key found only in the later text comes before one found only in the earlier, hence
  // A/NEW and then A/GONE.
  const Case cases[] = {
      {"only VERSION", "[GAME]\r\nVERSION=1.0.0.0\r\n", "[GAME]\r\nVERSION=1.0.1.0\r\n", {}},
      {"a value", "[GAME]\r\nVERSION=1\r\n[VIDEO]\r\nWIDTH=1024\r\n", "[game]\r\nversion=2\r\n[Video]\r\nwidth = 800\r\n",
       {"VIDEO/WIDTH"}},
      {"added and removed", "[A]\r\nX=1\r\nGONE=1\r\n", "[A]\r\nX=1\r\nNEW=1\r\n", {"A/NEW", "A/GONE"}},
      {"only comments and spacing", "[A]\r\nX=1\r\n", "; notes\r\n[ A ]\r\n X = 1 \r\n", {}},
      {"a repeated key counts once, as read", "[A]\r\nX=1\r\n", "[A]\r\nX=1\r\nX=2\r\n", {}},
      {"a repeated section is not read", "[A]\r\nX=1\r\n", "[A]\r\nX=1\r\n[A]\r\nY=2\r\n", {}},
      {"no file before", "", "[GAME]\r\nVERSION=2\r\nLANG=zh\r\n", {"GAME/LANG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangedIniKeys(c.before, c.after), c.changed);
  }
}

// The registry an interrupt clears: what it visits, latest first, and
// what Remove and Keep leave on disk.
// A read that stops on an error is no whole file: a folder opens as a
// stream on POSIX and fails at its first read.
TEST(WholeFile, ReadOnlyWhenEveryByteWasRead) {
  const ScratchFolder scratch("whole-file");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "folder");
  std::string large(200000, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values every 256 steps. Line ends, NUL and 0x1A
  // are thus among them, and a read or write in text mode would change or cut the content on
  // Windows.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteWholeFile(dir / "large", large));
  ASSERT_TRUE(WriteWholeFile(dir / "empty", ""));
  const struct {
    const char* name;
    bool reads;
    std::string bytes;
  } cases[] = {
      {"large", true, large},
      {"empty", true, ""},
      {"folder", false, ""},
      {"missing", false, ""},
  };
  for (const auto& c : cases) {
    // The old content shows that a read replaces the string instead of adding to it, which matters
    // most for the empty file. After a failed read the content is not checked.
    std::string out = "left over";
    EXPECT_EQ(ReadWholeFile(dir / c.name, out), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(out, c.bytes) << c.name;
    }
  }
}

TEST(Temporaries, RegisteredRemovedKeptAndVisitedLatestFirst) {
  const ScratchFolder scratch("temporaries");
  const fs::path& dir = scratch.path();
  fs::create_directory(dir);
  // Static so that the visitor, which captures nothing, can fill it.
  static std::vector<fs::path> visited;
  auto visit = [] {
    visited.clear();
    ForEachTemporary([](const fs::path::value_type* name, TemporaryKind) { visited.emplace_back(name); });
    return visited;
  };
  // Temporaries registered elsewhere in the process may already be there, so the test measures
  // against this list instead of expecting an empty registry.
  const std::vector<fs::path> before = visit();
  {
    Temporary folder, kept, removed;
    // The name is registered before the folder exists, so an interrupt between the two steps would
    // already find it listed.
    folder.Register(dir / "staging", TemporaryKind::kFolder);
    fs::create_directory(dir / "staging");
    ASSERT_TRUE(WriteWholeFile(dir / "staging" / "a", "a"));
    kept.Register(dir / "kept", TemporaryKind::kFile);
    ASSERT_TRUE(WriteWholeFile(dir / "kept", "k"));
    removed.Register(dir / "removed", TemporaryKind::kFile);
    ASSERT_TRUE(WriteWholeFile(dir / "removed", "r"));
    std::vector<fs::path> now = visit();
    // The visit runs latest first, so the entries from before the test sit at the end and
    // shrinking by their number cuts off exactly those.
    now.resize(now.size() - before.size());
    EXPECT_EQ(now, (std::vector<fs::path>{dir / "removed", dir / "kept", dir / "staging"}));
    // False means no failure here; the next line finds the file gone.
    EXPECT_FALSE(removed.Remove());
    EXPECT_FALSE(fs::exists(dir / "removed"));
    // Keep takes the name out of the registry but leaves the file, so the visit below shows only
    // staging and the file outlives the scope.
    kept.Keep();
    now = visit();
    now.resize(now.size() - before.size());
    EXPECT_EQ(now, (std::vector<fs::path>{dir / "staging"}));
  }  // folder goes with all it holds
  EXPECT_FALSE(fs::exists(dir / "staging"));
  EXPECT_TRUE(fs::exists(dir / "kept"));
  EXPECT_EQ(visit(), before);
}

TEST(PatchCheck, ConfigurationsTheInstallerCouldNotInstallFrom) {
  struct Case {
    const char* name;
    std::string text;
    const char* problem;  // null: accepted
  };
  // The UTF-16 rows pass their length, 6, because the NUL bytes would otherwise end the string
  // early. Literals are split after \xBF and \xFE because a hex escape takes in every hex digit
  // that follows, such as the 1 of the version, and after \0 because a following 0 would join the
  // octal escape. In the row without a mark the first NUL is at byte 1, counted from 0.
  const Case cases[] = {
      {"exact", "1.0.1.0 = 1.0.0.0\r\nx\r\n", nullptr},
      {"at most", "1.0.1.0 <= 1.0.0.9\r\nx\r\n", nullptr},
      {"empty", "", "empty"},
      {"byte-order mark", "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nx\r\n", "byte-order mark"},
      {"UTF-16 with its mark", std::string("\xFF\xFE" "1\0.\0", 6), "UTF-16"},
      {"UTF-16 without", std::string("1\0.\0" "0\0", 6), "a NUL byte at byte 1"},
      {"no rule", "1.0.1.0 1.0.0.0\r\nx\r\n", "over no installed version"},
      {"exact at the target", "1.0.1.0 = 1.0.1.0\r\nx\r\n", "over no installed version"},
      {"no numbers", "hello\r\n", "over no installed version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = ProblemText(ConfigProblem(c.text));
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

// A whole-file record for name whose image (blocks of 8 bytes unless told)
// has the table entries given and blockBytes bytes after the table; the
// check decodes no block.
std::vector<uint8_t> WholeRecord(std::u16string_view name, uint64_t size,
                                 const std::vector<uint32_t>& entries, uint64_t blockBytes,
                                 uint32_t blockSize = 8) {
  std::vector<uint8_t> image;
  AppendImageHeader(image, size, blockSize);
  for (const uint32_t e : entries) AppendImageTableEntry(image, e);
  // blockBytes is independent of the entries' sum, so a caller can make the table promise more
  // bytes than are there.
  image.resize(image.size() + blockBytes, 0x5D);
  std::vector<uint8_t> record;
  // The size is taken once the image is complete, so the record header agrees with its data and a
  // fault can only lie inside the image.
  AppendRecordHeader(record, RECORD_WHOLE_FILE, name, image.size(), 0);
  record.insert(record.end(), image.begin(), image.end());
  return record;
}

TEST(PatchCheck, PayloadsTheInstallerWouldFailOn) {
  std::vector<uint8_t> inPlace;
  AppendRecordHeader(inPlace, RECORD_IN_PLACE, u"a.dat", 3, 7);
  inPlace.insert(inPlace.end(), {1, 2, 3});
  // 12 bytes in blocks of 8 make two blocks, of 8 and 4 decoded bytes, so the table needs two
  // entries; their compressed sizes, 6 and 9, add up to the 15 bytes that follow.
  const std::vector<uint8_t> whole = WholeRecord(u"b.dat", 12, {6, 9}, 15);
  std::vector<uint8_t> both = inPlace;
  both.insert(both.end(), whole.begin(), whole.end());
  std::vector<uint8_t> cut = both;
  // The last record's header still promises the byte removed here. Records count from 0, so the
  // damage is told of record 1.
  cut.pop_back();
  std::vector<uint8_t> unsafe;
  AppendRecordHeader(unsafe, RECORD_IN_PLACE, u"..\\x.dat", 0, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    const char* problem;  // null: accepted
  };
  // Each damaged image breaks one rule. t.dat needs two table entries and has one. In s.dat a
  // block of 4 bytes is too short for its properties, while the 5 bytes of c.dat's first block
  // pass that rule and fail a later one, having no data for the 65536 bytes claimed. p.dat's
  // entries need 6 + 9 = 15 bytes and 14 are there, so block 1 runs over.
  const Case cases[] = {
      {"an in-place and a whole record", both, nullptr},
      {"an empty file's image", WholeRecord(u"e.dat", 0, {}, 0), nullptr},
      {"no record", {}, "no record"},
      {"cut inside the last record", cut, "record 1 (whole \"b.dat\")"},
      {"an unsafe name", unsafe, "APPLY_CORRUPT"},
      {"block size 0", WholeRecord(u"z.dat", 12, {}, 0, 0), "block size of 0"},
      {"a table cut short", WholeRecord(u"t.dat", 12, {6}, 0), "block table runs past the record"},
      {"a block below its properties", WholeRecord(u"s.dat", 12, {6, 4}, 10), "shorter than the block's properties (block 1)"},
      {"blocks past the record", WholeRecord(u"p.dat", 12, {6, 9}, 14), "run past the record (block 1)"},
      {"1 GiB claimed in 10 bytes of block", WholeRecord(u"g.dat", 1u << 30, {10}, 10, 1u << 30),
       "claims more decoded bytes than its compressed bytes can hold"},
      {"a block claiming more than its bytes", WholeRecord(u"c.dat", 100000, {5, 60}, 65, 65536),
       "claims more decoded bytes than its compressed bytes can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding is not asked for, so these faults are found from headers, tables and sizes alone.
    const std::string problem = JudgePayload(Span(c.blob)).damage;
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

// Gives each test an empty folder of its own. The random number and the test's name in the path
// keep runs at the same time apart, and TearDown comes after the test body, when its PatchOutput
// objects are already destroyed.
class PatchOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qpatch-output-" + std::to_string(std::random_device()()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& path, const std::string& text) {
    // ASSERT_TRUE leaves only this helper: after a failed write the test is marked failed but goes
    // on.
    ASSERT_TRUE(WriteWholeFile(path, text));
  }
  static std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(PathToUtf8(entry.path().filename()));
    // A directory iterator gives no fixed order, so the names are sorted for comparison.
    // Subfolders are listed too, so a staging folder left behind would show up.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const fs::path& path) {
    std::string text;
    // EXPECT_TRUE, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(ReadWholeFile(path, text));
    return text;
  }

  fs::path root_;
};

TEST_F(PatchOutputTest, AFolderItMadeGoesWithItsParentsUnlessCommitted) {
  const fs::path dir = root_ / "made" / "for" / "it";
  {
    PatchOutput output;
    ASSERT_EQ(ProblemText(output.Open(dir, false)), "");
    EXPECT_EQ(output.staging(), dir / kStagingFolderName);
    Write(output.staging() / "config.txt", "c");
  }
  // None of made, for and it existed before Open, so an empty root shows that all three went along
  // with the staging folder.
  EXPECT_EQ(Listing(root_), std::vector<std::string>{});
  {
    PatchOutput output;
    ASSERT_EQ(ProblemText(output.Open(dir, false)), "");
    Write(output.staging() / "payload-1601.bin", "p");
    Write(output.staging() / "config.txt", "c");
    ASSERT_EQ(ProblemText(output.Commit()), "");
  }
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"config.txt", "payload-1601.bin"}));
}

TEST_F(PatchOutputTest, TheEarlierPatchStaysUntilTheCommitThenGoesWhole) {
  const fs::path dir = root_ / "patch";
  fs::create_directories(dir);
  Write(dir / "config.txt", "old config");
  Write(dir / "payload-1601.bin", "old 1");
  Write(dir / "payload-1602.bin", "old 2");  // the new patch has one payload only
  Write(dir / "payload-01603.bin", "look-alike");
  Write(dir / "notes.txt", "the publisher's");
  {
    PatchOutput output;
    // Without leave to replace, a folder that holds files is refused at Open, before anything is
    // staged.
    EXPECT_NE(ProblemText(output.Open(dir, false)).find("not empty"), std::string::npos);
  }
  {
    PatchOutput output;
    ASSERT_EQ(ProblemText(output.Open(dir, true)), "");
    Write(output.staging() / "config.txt", "new config");
    Write(output.staging() / "payload-1601.bin", "new 1");
    // Not committed: the earlier patch is as it was.
  }
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"config.txt", "notes.txt", "payload-01603.bin",
                                                    "payload-1601.bin", "payload-1602.bin"}));
  EXPECT_EQ(Read(dir / "payload-1601.bin"), "old 1");
  {
    PatchOutput output;
    ASSERT_EQ(ProblemText(output.Open(dir, true)), "");
    Write(output.staging() / "config.txt", "new config");
    Write(output.staging() / "payload-1601.bin", "new 1");
    ASSERT_EQ(ProblemText(output.Commit()), "");
  }
  // payload-1602.bin goes although the new patch has no file of that name to write over it; left
  // behind, it would be a second payload mixed into a patch of one. notes.txt is no part of a
  // patch and stays.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"config.txt", "notes.txt", "payload-1601.bin"}));
  EXPECT_EQ(Read(dir / "config.txt"), "new config");
  EXPECT_EQ(Read(dir / "payload-1601.bin"), "new 1");
}

TEST_F(PatchOutputTest, AStagingFolderLeftByAKilledBuildIsNoObstacle) {
  const fs::path dir = root_ / "patch";
  fs::create_directories(dir / kStagingFolderName);
  Write(dir / kStagingFolderName / "payload-1601.bin", "cut sho");
  PatchOutput output;
  // Opens even without leave to replace: a staging folder alone does not make the output folder
  // count as not empty.
  ASSERT_EQ(ProblemText(output.Open(dir, false)), "");
  // The half-written payload is cleared at Open, so it cannot reach the new patch through Commit.
  EXPECT_EQ(Listing(output.staging()), std::vector<std::string>{});
}

TEST_F(PatchOutputTest, WhatIsNoFolderIsRefused) {
  Write(root_ / "file", "x");
  PatchOutput output;
  // Leave to replace covers a folder's content, not a plain file in its place, which the last
  // check finds unchanged.
  EXPECT_EQ(ProblemText(output.Open(root_ / "file", true)), PathToUtf8(root_ / "file") + ": not a folder");
  EXPECT_EQ(Read(root_ / "file"), "x");
}

}  // namespace
}  // namespace qpatch::authoring
