// The pure parts of qpatch build and verify: digests, descriptions as the
// installer reads them back, game.ini as the private-profile calls treat
// it, changed runs, name checks and globs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "authoring/builder/config_text.h"
#include "authoring/builder/patch_builder.h"
#include "authoring/builder/record_names.h"
#include "authoring/builder/tree_diff.h"
#include "authoring/ship/game_ini.h"
#include "authoring/system/file_io.h"
#include "authoring/system/sha256.h"
#include "format/config.h"
#include "format/version.h"
#include "tests/authoring/tree_fixture.h"
#include "tests/format/version_values.h"
#include "tests/support/game_ini_files.h"

namespace qpatch::authoring {
namespace {

// Checks the authoring helpers mostly through tables of named cases, with the case name traced so
// a failure tells which row broke. Expected values are either written out in the table or worked
// out a second way: one hash engine against the other, runs from pieces against runs from one
// pass, united runs against a flag per byte. Strings reach the byte-based functions through Bytes,
// which views the characters without copying, so the string must outlive the span. One test works
// on real files in a scratch folder and runs its comparison on worker threads.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, FipsVectorsWhateverThePieces) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  // SHA-256 appends one byte and an 8-byte length to the message: 55 + 1 + 8 = 64 fills one block
  // exactly, while 56 + 1 + 8 = 65 needs a second. The two lengths therefore take different paths
  // through the finish.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes, padding fits", std::string(55, 'x'),
       "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {"56 bytes, padding spills", std::string(56, 'x'),
       "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool accelerated : {false, true}) {
      // Pieces of 63 leave the buffer one byte short of a 64-byte block, so following updates
      // straddle block edges; 64 meets them exactly. The last size covers the input in one piece.
      // For the empty input the loop never runs, and the digest comes from a finish without any
      // update.
      for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, c.input.size() + 1}) {
        Sha256 hash(accelerated);
        for (size_t at = 0; at < c.input.size(); at += piece) {
          hash.Update(Bytes(std::string_view(c.input).substr(at, piece)));
        }
        EXPECT_EQ(hash.FinishHex(), c.digest) << "pieces of " << piece << (accelerated ? ", SHA extensions" : "");
      }
    }
  }
}

// The SHA extensions' rounds against the portable ones on random bytes of
// every length up to a few blocks and on long runs, fed in uneven pieces,
// so that a slip in the written-out schedule of any group shows.
TEST(Sha256, BothEnginesAgreeOnEveryLength) {
  std::mt19937 random(2024);
  std::vector<uint8_t> bytes(3 << 20);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  std::vector<size_t> lengths;
  // Lengths 0 to 257 take in each remainder of a 64-byte block several times over, with up to four
  // full blocks before it.
  for (size_t n = 0; n <= 4 * 64 + 1; ++n) lengths.push_back(n);
  // The long lengths mix an exact multiple of 64 (1 MiB) with ones that end inside a block, such
  // as 65543, which leaves 7 bytes over.
  for (const size_t n : {size_t{4095}, size_t{65536 + 7}, size_t{1} << 20, bytes.size() - 3}) {
    lengths.push_back(n);
  }
  // Without the SHA extensions both would be the portable rounds.
  if (!Sha256(true).accelerated()) GTEST_SKIP() << "no SHA extensions on this processor";
  for (const size_t n : lengths) {
    Sha256 portable(false), accelerated(true);
    portable.Update({bytes.data(), n});
    // The portable engine gets all bytes at once and the other gets pieces of 1 to 300 bytes, the
    // last clipped to what is left. The fixed seed makes the cuts the same on each run, so a
    // failure can be repeated. At length 0 the second engine sees no update at all.
    for (size_t at = 0; at < n;) {
      const size_t piece = std::min<size_t>(n - at, 1 + random() % 300);
      accelerated.Update({bytes.data() + at, piece});
      at += piece;
    }
    ASSERT_EQ(accelerated.FinishHex(), portable.FinishHex()) << n << " bytes";
  }
}

TEST(ConfigText, DescriptionsAreStoredAsTheInstallerShowsThem) {
  struct Case {
    const char* name;
    std::string raw;
    const char* expected;  // null: refused
  };
  // The NUL case gives its length of 3 because a plain literal would end at the NUL and lose the
  // rest. The lone surrogate ED A0 80 has the shape of a three-byte sequence but decodes to
  // U+D800, which UTF-8 does not allow.
  const Case cases[] = {
      {"plain", "Update 1.0.1.0", "Update 1.0.1.0"},
      {"byte-order mark dropped", "\xEF\xBB\xBF" "Update", "Update"},
      {"LF lines become CR LF", "one\ntwo\r\nthree\n", "one\r\ntwo\r\nthree"},
      {"trailing line ends dropped", "text\r\n\r\n", "text"},
      {"Chinese", "《Tolmir二》v1.0.0.0 升级到 v1.0.1.0", "《Tolmir二》v1.0.0.0 升级到 v1.0.1.0"},
      {"empty", "", nullptr},
      {"only line ends", "\r\n", nullptr},
      {"leading space the gate would skip", " text", nullptr},
      {"leading tab", "\ttext", nullptr},
      {"leading blank line", "\ntext", nullptr},
      {"a NUL byte", std::string("a\0b", 3), nullptr},
      {"not UTF-8", "caf\xE9", nullptr},
      {"a lone surrogate", "\xED\xA0\x80", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As qpatch build takes it: normalised, then made into the text.
    std::string out, text;
    std::string error = NormalizeDescription(c.raw, out);
    // The text is made only from a description that passed normalising. A refusal from either step
    // counts, so a null expectation does not tell which of the two refused.
    if (error.empty()) {
      error = MakeConfigText({PackVersion(1, 0, 1, 0), RULE_EXACT, PackVersion(1, 0, 0, 0), out}, text);
    }
    if (c.expected == nullptr) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, "");
      // The comparison is with the normalised description, not with the whole config text made
      // from it.
      EXPECT_EQ(out, c.expected);
    }
  }
}

// The rows the installer's GetPrivateProfileStringW read is held to.
TEST(GameIni, InstalledVersionAsThePrivateProfileReadsIt) {
  for (const testing::VersionValueRow& row : testing::VersionValueRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InstalledVersion(row.ini), row.expected);
  }
}

// Real files in every encoding and layout the reading table holds, each
// with the version the installer read from it under Wine.
TEST(GameIni, ReadsEachFileOfTheTableAsTheInstallerDid) {
  const std::vector<testing::GameIniFile> files = testing::GameIniFiles();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(files.empty());
  for (const testing::GameIniFile& file : files) {
    SCOPED_TRACE(file.name);
    PackedVersion measured = 0;
    // The parser returns an error text, empty on success. A version in the table that does not
    // parse ends the test here, before a zero could be compared as if it had been measured.
    ASSERT_EQ(ParseDottedVersion(file.version, measured), "");
    EXPECT_EQ(InstalledVersion(file.bytes), measured);
    // What build takes as OLD's version: the same, or a refusal saying why.
    PackedVersion written = 0;
    EXPECT_EQ(WrittenInstalledVersion(file.bytes, written), "");
    EXPECT_EQ(written, measured);
  }
}

// verify writes the target as the installer does, in the file's encoding.
TEST(GameIni, TheTargetIsWrittenInTheFilesEncoding) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Writes the byte-order mark and then each unit low byte first. The character 名 is U+540D and
  // becomes 0D 54, so its first byte equals a carriage return: code that looked for line ends byte
  // by byte would cut the key in two.
  auto le = [](std::u16string_view s) {
    std::string out = "\xFF\xFE";
    for (const char16_t c : s) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return out;
  };
  // The same with the high byte first, so U+540D becomes 54 0D.
  auto be = [](std::u16string_view s) {
    std::string out = "\xFE\xFF";
    for (const char16_t c : s) out += {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    return out;
  };
  // The big-endian file ends without a line end, so one must be added before the new key. In the
  // UTF-8 file the key is replaced in a file with LF lines, and those line ends must stay LF.
  const Case cases[] = {
      {"UTF-16LE, a Chinese key kept", le(u"[GAME]\r\nVERSION=1.0.0.2\r\n名字=托尔米尔\r\n"),
       le(u"[GAME]\r\nVERSION=1.0.1.0\r\n名字=托尔米尔\r\n")},
      {"UTF-16BE, the key added", be(u"[GAME]\r\n画质=高"), be(u"[GAME]\r\n画质=高\r\nVERSION=1.0.1.0\r\n")},
      {"UTF-8 with its mark", "\xEF\xBB\xBF[GAME]\nVERSION=1.0.0.2\n",
       "\xEF\xBB\xBF[GAME]\nVERSION=1.0.1.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = WithTargetVersion(c.before, PackVersion(1, 0, 1, 0));
    EXPECT_EQ(after, c.after);
    // Reading the result back shows that the written key is one the reader finds, and the encoding
    // check that follows shows the file was not converted on the way.
    EXPECT_EQ(InstalledVersion(after), PackVersion(1, 0, 1, 0));
    EXPECT_EQ(DecodeIni(after).encoding, DecodeIni(c.before).encoding);
  }
}

TEST(GameIni, TheTargetIsWrittenKeepingEverythingElse) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // A new key goes right after the section's last filled line, before the blank line that parts it
  // from the next section. A last line without an end is first given CR LF, while one ending in a
  // lone CR counts as ended and gets nothing more. A missing section is appended, also to an empty
  // file.
  const Case cases[] = {
      {"key replaced", "[GAME]\r\nVERSION=1.0.0.0\r\nLANG=zh\r\n",
       "[GAME]\r\nVERSION=1.0.1.0\r\nLANG=zh\r\n"},
      {"key added to the section", "[GAME]\r\nLANG=zh\r\n\r\n[VIDEO]\r\nW=800\r\n",
       "[GAME]\r\nLANG=zh\r\nVERSION=1.0.1.0\r\n\r\n[VIDEO]\r\nW=800\r\n"},
      {"last line without line end", "[GAME]\r\nLANG=zh", "[GAME]\r\nLANG=zh\r\nVERSION=1.0.1.0\r\n"},
      // A CR alone ends a line, as the profile calls read it.
      {"last line ending in a CR alone", "[GAME]\r\nLANG=zh\r", "[GAME]\r\nLANG=zh\rVERSION=1.0.1.0\r\n"},
      {"section appended", "[VIDEO]\r\nW=800", "[VIDEO]\r\nW=800\r\n[GAME]\r\nVERSION=1.0.1.0\r\n"},
      {"empty file", "", "[GAME]\r\nVERSION=1.0.1.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = WithTargetVersion(c.before, PackVersion(1, 0, 1, 0));
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(InstalledVersion(after), PackVersion(1, 0, 1, 0));
  }
}

TEST(TreeDiff, RunsAreMergedWhenTheGapCostsLessThanAHeader) {
  std::string before(1000, 'a');
  struct Case {
    const char* name;
    std::vector<size_t> changed;  // offsets changed in after
    size_t grow;                  // bytes appended
    std::vector<ByteRun> expected;
  };
  // The limit counts the unchanged bytes between two changes. Offsets 100 and 111 have 10 between
  // them (101 to 110) and become one run of 12; 100 and 112 have 11 and stay apart. A change at
  // 995 lies 4 bytes before the tail, so 995 to 1049 is one run of 55.
  const Case cases[] = {
      {"unchanged", {}, 0, {}},
      {"first and last byte", {0, 999}, 0, {{0, 1}, {999, 1}}},
      {"gap of 10 joins", {100, 111}, 0, {{100, 12}}},
      {"gap of 11 does not", {100, 112}, 0, {{100, 1}, {112, 1}}},
      {"adjacent bytes one run", {500, 501, 502}, 0, {{500, 3}}},
      {"tail alone", {}, 50, {{1000, 50}}},
      {"tail joins a change near the end", {995}, 50, {{995, 55}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Appended bytes equal the filler but have no counterpart in the old text, so they count as
    // changed whatever their value.
    std::string after = before + std::string(c.grow, 'a');
    for (const size_t at : c.changed) after[at] = 'b';
    EXPECT_EQ(DiffRuns(Bytes(before), Bytes(after), 10), c.expected);

    // Fed in uneven pieces, as files stream through, the runs are the same.
    RunCollector collector(10);
    // Pieces of 7 put offsets 100 and 111 into neighbouring calls (98 to 104 and 105 to 111), so
    // the collector has to carry an open run and its gap from one call to the next. The last piece
    // holds 6 bytes.
    for (size_t at = 0; at < before.size(); at += 7) {
      const size_t n = std::min<size_t>(7, before.size() - at);
      collector.Compare(at, Bytes(before).subspan(at, n), Bytes(after).subspan(at, n));
    }
    // With nothing appended this adds a run of length 0, which must leave the list as it was: the
    // unchanged case still expects no runs.
    collector.AddChanged(before.size(), c.grow);
    EXPECT_EQ(collector.runs(), c.expected);
  }
  // A run of 25 from offset 10 is cut into 10, 10 and 5. The pieces touch but stay separate, and a
  // run within the limit passes through whole.
  EXPECT_EQ(SplitRuns({{10, 25}, {100, 5}}, 10),
            (std::vector<ByteRun>{{10, 10}, {20, 10}, {30, 5}, {100, 5}}));
}

// The runs of several old versions, united, are those of the bytes that
// differ in any of them, joined by the same gap rule.
TEST(TreeDiff, UnitedRunsCoverEveryOldVersion) {
  const std::string after(1000, 'a');
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::vector<size_t>>> olds;  // length, offsets that differ
  };
  // Changes at 100 and 111 join even when each comes from a different old version, so the gap has
  // to be measured after uniting. For the 900-byte version all bytes from 900 on are changed, and
  // that run takes in 950 and 999 of the other version.
  const Case cases[] = {
      {"one old", {{1000, {5, 500}}}},
      {"the same change twice", {{1000, {5}}, {1000, {5}}}},
      {"changes 10 apart join across versions", {{1000, {100}}, {1000, {111}}}},
      {"changes 11 apart do not", {{1000, {100}}, {1000, {112}}}},
      {"a run inside another", {{1000, {100, 105, 110}}, {1000, {104}}}},
      {"a shorter version's tail swallows later changes", {{900, {10}}, {1000, {950, 999}}}},
      {"three versions, one unchanged", {{1000, {}}, {1000, {0}}, {990, {300}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<ByteRun>> lists;
    // One flag per byte of the new text, set when some old version differs there or is too short
    // to reach it. This gives the expected answer without using the runs under test.
    std::vector<bool> changed(after.size(), false);
    for (const auto& [length, offsets] : c.olds) {
      std::string before = after.substr(0, length);
      for (const size_t at : offsets) before[at] = 'b';
      lists.push_back(DiffRuns(Bytes(before), Bytes(after), 10));
      for (size_t at = 0; at < after.size(); ++at) {
        if (at >= before.size() || before[at] != after[at]) changed[at] = true;
      }
    }
    // Marked bytes go in singly and in rising order, leaving the collector to join them by the
    // same limit of 10.
    RunCollector expected(10);
    for (size_t at = 0; at < after.size(); ++at) {
      if (changed[at]) expected.AddChanged(at, 1);
    }
    EXPECT_EQ(UniteRuns(lists, 10), expected.runs());
  }
}

// Files on disk compared in pieces on several threads: the pieces' runs,
// joined, are those of one pass over both files, also where a change
// straddles a piece's edge; a file that cannot be opened is named with its
// side and tree, and an interrupted comparison says so.
TEST(TreeDiff, FilesComparedInPiecesAsInOnePass) {
  ScratchFolder scratch("tree-diff");
  // 33 MiB and 5 bytes: enough to pass the 32 MiB edge, so the file is expected to split into two
  // tasks, the second much shorter.
  constexpr size_t kOldSize = (size_t{33} << 20) + 5;
  std::vector<uint8_t> before(kOldSize);
  std::mt19937 random(7);
  for (uint8_t& b : before) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> after = before;
  const size_t edge = size_t{32} << 20;
  // The changes at edge - 3 and edge + 2 have 4 equal bytes between them, so in one pass they form
  // a single run of 6 across the edge, which neither task can see whole. XOR with a nonzero value
  // is sure to change the byte.
  for (const size_t at : {size_t{0}, size_t{4000}, edge - 3, edge + 2, kOldSize - 1}) after[at] ^= 0x5a;
  after.insert(after.end(), 300, 7);
  WriteTreeFile(scratch / "old.bin", before);
  WriteTreeFile(scratch / "new.bin", after);
  const std::string treeName = "OLD2";
  // Serves as the pattern for the three comparisons below. It holds the address of treeName, so
  // that string must live as long as the tasks made from it.
  const DiffTask file{
      3, 1, scratch / "old.bin", scratch / "new.bin", &treeName, before.size(), after.size(), 10, 0, 0, {}};

  std::vector<DiffTask> tasks;
  AddDiffTasks(file, tasks);
  ASSERT_EQ(tasks.size(), 2u);
  uint64_t lastDone = 0;
  ASSERT_TRUE(RunDiffTasks(tasks, Jobs(2), nullptr, [&](uint64_t done, uint64_t total) {
                // The total is the old file's length, although the new file is 300 bytes longer:
                // the appended tail is not counted as work.
                EXPECT_EQ(total, kOldSize);
                EXPECT_GE(done, lastDone);
                lastDone = done;
              }).empty());
  EXPECT_EQ(lastDone, kOldSize);  // every task's bytes told, the last as the run ends
  std::vector<ByteRun> joined;
  for (const DiffTask& t : tasks) {
    EXPECT_EQ(t.file, 3u);
    EXPECT_EQ(t.tree, 1u);
    joined.insert(joined.end(), t.runs.begin(), t.runs.end());
  }
  // The uniting step closes the run that the edge cut in two; simply putting the tasks' lists
  // together would leave it as two.
  EXPECT_EQ(UniteRuns({joined}, 10), DiffRuns(before, after, 10));
  // The changed last byte of the old file and the 300 appended bytes touch, which makes one run of
  // 301.
  EXPECT_EQ(UniteRuns({joined}, 10).back(), (ByteRun{kOldSize - 1, 301}));

  DiffTask missing = file;
  // Only the path is changed; the sizes still describe a file that exists, so the failure has to
  // come from opening it during the run.
  missing.oldPath = scratch / "gone.bin";
  tasks.clear();
  AddDiffTasks(missing, tasks);
  const Problem problem = RunDiffTasks(tasks, Jobs(2), nullptr, [](uint64_t, uint64_t) {});
  EXPECT_EQ(problem.code, ProblemCode::kCannotOpen);
  EXPECT_EQ(problem.side, Side::kOld);
  EXPECT_EQ(problem.tree, treeName);

  // Set before the run starts, so the outcome does not hang on timing. The earlier runs pass null,
  // as nothing can interrupt them.
  const std::atomic<bool> interrupted{true};
  tasks.clear();
  AddDiffTasks(file, tasks);
  EXPECT_EQ(RunDiffTasks(tasks, Jobs(2), &interrupted, [](uint64_t, uint64_t) {}).code,
            ProblemCode::kBuildInterrupted);
}

TEST(RecordNames, WhatWindowsAndTheApplierAccept) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit of 511 covers the whole name: 255 + 1 + 255 is just accepted. Device names are
  // refused with an extension, in lower case and with a superscript digit as well. A trailing dot
  // or space is refused at the end of a folder's name too, while a space inside a name is fine.
  const Case cases[] = {
      {"Bin/Tolmir2.exe", true},
      {"数据/存档 1/文件.dat", true},
      {std::string(511, 'a'), true},
      {std::string(512, 'a'), false},
      {std::string(255, 'a') + "/" + std::string(255, 'b'), true},
      {"Data/a\\b.dat", false},
      {"Data/a:b", false},
      {"Data/what?.txt", false},
      {"Data/NUL.txt", false},
      {"Data/com1", false},
      {"Data/trailing.", false},
      {"Data /x", false},
      {"Data/tab\there", false},
      {"Data/CONIN$", false},
      {"Bin/conout$.log", false},
      {"Data/COM\u00B9.pak", false},
      {"LPT\u00B3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordNameProblem(c.name).empty(), c.ok) << ProblemText(RecordNameProblem(c.name));
  }
  // Letter case does not matter, but the match must reach the end of the name, so a backup copy is
  // not taken for the file itself.
  EXPECT_TRUE(IsGameIni("Bin/game.ini"));
  EXPECT_TRUE(IsGameIni("bin/GAME.INI"));
  EXPECT_FALSE(IsGameIni("Bin/game.ini.bak"));
}

// Paths stop at 259 units and folders at 247; a root of 100 leaves 159 and
// 147 for the name and its folders. Units are UTF-16: "地" is one, "😀" two.
TEST(RecordNames, LongNamesWarnWhenATypicalRootLeavesTooLittleRoom) {
  struct Case {
    std::string name;
    bool warns;
  };
  // Two limits act separately. A folder part of 148 warns although the whole name is only 150
  // long, and 147 + 1 + 12 = 160 warns although its folder fits. Folder length includes inner
  // separators: 70 + 1 + 76 = 147 passes and one more does not. Length is counted in units, not
  // bytes: 159 of 地 take 477 bytes and pass, while 80 of 😀 make 160 units and warn.
  const Case cases[] = {
      {"Bin/Tolmir2.exe", false},
      {std::string(159, 'a'), false},
      {std::string(160, 'a'), true},
      {std::string(147, 'f') + "/x", false},
      {std::string(148, 'f') + "/x", true},
      {std::string(70, 'f') + "/" + std::string(76, 'g') + "/x", false},
      {std::string(70, 'f') + "/" + std::string(77, 'g') + "/x", true},
      {std::string(147, 'f') + "/" + std::string(11, 'x'), false},
      {std::string(147, 'f') + "/" + std::string(12, 'x'), true},
      {"Data/" + std::string(154, 'a'), false},
      {"Data/" + std::string(155, 'a'), true},
      {[] { std::string s; for (int i = 0; i < 159; ++i) s += "地"; return s; }(), false},
      {[] { std::string s; for (int i = 0; i < 80; ++i) s += "😀"; return s; }(), true},
      {std::string(511, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!RecordNameRoomWarning(c.name).empty(), c.warns) << RecordNameRoomWarning(c.name);
  }
  // The warning names the room left for the root: 259 - 200 = 59.
  EXPECT_NE(RecordNameRoomWarning(std::string(200, 'a')).find("at most 59 units"), std::string::npos)
      << RecordNameRoomWarning(std::string(200, 'a'));
}

TEST(Globs, StarsStayInAComponentUnlessDoubled) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The doubled star also stands for no folder at all, so a file at the top matches. A question
  // mark takes exactly one character: 10 is one too many, and an empty rest is one too few.
  const Case cases[] = {
      {"*.log", "error.log", true},
      {"*.log", "logs/error.txt", false},
      {"Saves/*", "Saves/slot1.sav", true},
      {"Saves/*", "Saves/old/slot1.sav", false},
      {"Saves/**", "Saves/old/slot1.sav", true},
      {"**/*.tmp", "a.tmp", true},
      {"**/*.tmp", "x/y/a.tmp", true},
      {"Data/?.pak", "Data/1.pak", true},
      {"Data/?.pak", "Data/10.pak", false},
      {"Data/?", "Data/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(MatchesGlob(c.pattern, c.name), c.match);
  }
}

}  // namespace
}  // namespace qpatch::authoring
