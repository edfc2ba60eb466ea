// The pure parts of qpatch build and verify: digests, version and
// description checks against the installer's parser, game.ini as the
// private-profile calls treat it, changed runs, name checks, globs and the
// payloads a patch folder holds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "installer/patch_config.h"
#include "tools/config_text.h"
#include "tools/file_io.h"
#include "tools/game_ini.h"
#include "tools/patch_builder.h"
#include "tools/patch_folder.h"
#include "tools/sha256.h"
#include "tools/tree_diff.h"

namespace qpatch::tools {
namespace {

// A view that owns nothing: the characters behind s must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// SHA-256 pads with one marker byte and an 8-byte length. 55 bytes make 55 + 1 + 8 = 64 and end in
// one block, while 56 need a second, so these two lengths sit on either side of the padding's
// edge.
TEST(Sha256, FipsVectorsWhateverThePieces) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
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
    // Pieces of 63 and 64 bytes fall just short of a block and exactly on it, and 1000 spans
    // several. The size plus one hands over the whole input in a single Update. For the empty
    // input the inner loop does not run, so FinishHex must work with no Update before it.
    for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, c.input.size() + 1}) {
      Sha256 hash;
      for (size_t at = 0; at < c.input.size(); at += piece) {
        hash.Update(Bytes(std::string_view(c.input).substr(at, piece)));
      }
      EXPECT_EQ(hash.FinishHex(), c.digest) << "pieces of " << piece;
    }
  }
}

TEST(ConfigText, VersionsAreFourPartsUpTo255) {
  struct Case {
    const char* input;
    bool ok;
    PackedVersion expected;
  };
  const Case cases[] = {
      {"1.0.1.0", true, PackVersion(1, 0, 1, 0)},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"1.0.0.256", false, 0},  // would carry into 1.0.1.0
      {"1.0.1", false, 0},
      {"1.0.1.0.5", false, 0},
      {"1.0.1.0 ", false, 0},
      {" 1.0.1.0", false, 0},
      {"1..1.0", false, 0},
      {"1.0.1.x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A start value that no accepted case expects, so a parser that reports success without
    // storing a result fails, even for 0.0.0.0.
    PackedVersion v = 12345;
    EXPECT_EQ(ParseDottedVersion(c.input, v).empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.expected);
    }
  }
}

// Normalizing must not double a CR LF that is already there: in "one\ntwo\r\nthree\n" only the
// first line end gains a CR, and the last is dropped. Leading white space is refused rather than
// trimmed, unlike trailing line ends. The NUL case passes its length, 3, because a plain literal
// would end at the NUL.
TEST(ConfigText, DescriptionsAreStoredAsTheInstallerShowsThem) {
  struct Case {
    const char* name;
    std::string raw;
    const char* expected;  // null: refused
  };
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
    std::string out;
    const std::string error = NormalizeDescription(c.raw, out);
    if (c.expected == nullptr) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(out, c.expected);
    }
  }
}

// Writer and parser are checked against each other, so a change to the text format has to be made
// on both sides. With RULE_NONE the two versions are parted by a single space and no operator.
TEST(ConfigText, EveryRuleReadsBackThroughTheInstallersParser) {
  struct Case {
    int32_t rule;
    const char* text;
  };
  const Case cases[] = {
      {RULE_EXACT, "1.0.1.0 = 1.0.0.0\r\nUpdate\r\nline two\r\n"},
      {RULE_AT_MOST, "1.0.1.0 <= 1.0.0.0\r\nUpdate\r\nline two\r\n"},
      {RULE_NONE, "1.0.1.0 1.0.0.0\r\nUpdate\r\nline two\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigRequest request{PackVersion(1, 0, 1, 0), c.rule, PackVersion(1, 0, 0, 0),
                                "Update\r\nline two"};
    std::string text;
    ASSERT_EQ(MakeConfigText(request, text), "");
    EXPECT_EQ(text, c.text);
    const PatchConfigFields fields = ParsePatchConfigFields(text);
    EXPECT_EQ(fields.rule, c.rule);
    // The offset must skip the whole version line with its CR LF: 19 for "=", 20 for "<=", and 17
    // without an operator. The final CR LF is added by MakeConfigText, since the request's
    // description has none.
    EXPECT_EQ(text.substr(fields.descriptionOffset), "Update\r\nline two\r\n");
  }
  // A description that starts with digits still begins after the base.
  std::string text;
  EXPECT_EQ(MakeConfigText({PackVersion(2, 0, 0, 0), RULE_EXACT, PackVersion(1, 9, 0, 0), "3 new maps"}, text), "");
  EXPECT_EQ(text.substr(ParsePatchConfigFields(text).descriptionOffset), "3 new maps\r\n");
}

// Equal versions are refused as well as a target below the base, so an exact patch has to raise
// the version.
TEST(ConfigText, AnExactTargetNotAboveItsBaseIsRefused) {
  std::string text;
  EXPECT_NE(MakeConfigText({PackVersion(1, 0, 0, 0), RULE_EXACT, PackVersion(1, 0, 0, 0), "x"}, text), "");
  EXPECT_NE(MakeConfigText({PackVersion(1, 0, 0, 0), RULE_EXACT, PackVersion(1, 0, 1, 0), "x"}, text), "");
}

TEST(GameIni, InstalledVersionAsThePrivateProfileReadsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> ini;
    PackedVersion expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, PackVersion(1, 0, 0, 0)},
      {"plain", "[GAME]\r\nVERSION=1.0.1.3\r\n", PackVersion(1, 0, 1, 3)},
      {"case, blanks and quotes", "[game]\nversion = \"1.2\"\n", PackVersion(1, 2, 0, 0)},
      {"byte-order mark, other sections", "\xEF\xBB\xBF[A]\nVERSION=9.9.9.9\n[GAME]\nX=1\nVERSION=1.0.0.7",
       PackVersion(1, 0, 0, 7)},
      {"no key", "[GAME]\r\nLANG=zh\r\n", PackVersion(1, 0, 0, 0)},
      {"empty value", "[GAME]\r\nVERSION=\r\n", 0},
      {"a part above 255 carries", "[GAME]\r\nVERSION=1.0.0.256\r\n", PackVersion(1, 0, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InstalledVersion(c.ini), c.expected);
  }
}

// A new key goes after the section's last line with text, before the blank line that parts it from
// the next section. A last line without a line end gets one first; otherwise "LANG=zh" and the new
// key would run together.
TEST(GameIni, TheTargetIsWrittenKeepingEverythingElse) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"key replaced", "[GAME]\r\nVERSION=1.0.0.0\r\nLANG=zh\r\n", "[GAME]\r\nVERSION=1.0.1.0\r\nLANG=zh\r\n"},
      {"key added to the section", "[GAME]\r\nLANG=zh\r\n\r\n[VIDEO]\r\nW=800\r\n",
       "[GAME]\r\nLANG=zh\r\nVERSION=1.0.1.0\r\n\r\n[VIDEO]\r\nW=800\r\n"},
      {"last line without line end", "[GAME]\r\nLANG=zh", "[GAME]\r\nLANG=zh\r\nVERSION=1.0.1.0\r\n"},
      {"section appended", "[VIDEO]\r\nW=800", "[VIDEO]\r\nW=800\r\n[GAME]\r\nVERSION=1.0.1.0\r\n"},
      {"empty file", "", "[GAME]\r\nVERSION=1.0.1.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = WithTargetVersion(c.before, PackVersion(1, 0, 1, 0));
    EXPECT_EQ(after, c.after);
    // Reading the result back shows that the key landed where InstalledVersion looks for it, in
    // the right section.
    EXPECT_EQ(InstalledVersion(after), PackVersion(1, 0, 1, 0));
  }
}

// A run is an offset and a length, and the gap counts the unchanged bytes between two changes.
// Changes at 100 and 111 leave 101 to 110, which is 10 bytes, so one run of 12 covers them; a
// change at 112 leaves 11 and starts a new run. Appended bytes count as changed: 995 joins the
// tail at 1000 over a gap of 4, giving 55 bytes up to 1050.
TEST(TreeDiff, RunsAreMergedWhenTheGapCostsLessThanAHeader) {
  std::string before(1000, 'a');
  struct Case {
    const char* name;
    std::vector<size_t> changed;  // offsets changed in after
    size_t grow;                  // bytes appended
    std::vector<ByteRun> expected;
  };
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
    std::string after = before + std::string(c.grow, 'a');
    for (const size_t at : c.changed) after[at] = 'b';
    // The last argument is the largest gap that is still joined, the same 10 that the collector
    // below is given.
    EXPECT_EQ(DiffRuns(Bytes(before), Bytes(after), 10), c.expected);

    // Fed in uneven pieces, as files stream through, the runs are the same.
    RunCollector collector(10);
    // Pieces of 7 put boundaries inside runs and gaps: the gap from 101 to 110 is cut at 105. The
    // collector must therefore carry its open run from one call to the next, and it needs the
    // absolute offset of each piece.
    for (size_t at = 0; at < before.size(); at += 7) {
      const size_t n = std::min<size_t>(7, before.size() - at);
      collector.Compare(at, Bytes(before).subspan(at, n), Bytes(after).subspan(at, n));
    }
    // The appended bytes have nothing in before to compare with, so they are reported as changed
    // outright. In most cases grow is 0, and such a call must not add a run.
    collector.AddChanged(before.size(), c.grow);
    EXPECT_EQ(collector.runs(), c.expected);
  }
  // Splitting caps the length of a run at 10: 25 bytes from 10 become 10, 10 and 5, and a run
  // already short enough passes through unchanged.
  EXPECT_EQ(SplitRuns({{10, 25}, {100, 5}}, 10),
            (std::vector<ByteRun>{{10, 10}, {20, 10}, {30, 5}, {100, 5}}));
}

// The length limit is on the whole name, separators included: 255 + 1 + 255 makes 511 and passes,
// while 512 does not. Windows device names are refused in either case and with an extension, as
// are components that end in a dot or a space. The only separator is the forward slash.
TEST(RecordNames, WhatWindowsAndTheApplierAccept) {
  struct Case {
    std::string name;
    bool ok;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordNameProblem(c.name).empty(), c.ok) << RecordNameProblem(c.name);
  }
  // The match ignores case but covers the whole file name, so a backup copy beside game.ini is not
  // taken for it.
  EXPECT_TRUE(IsGameIni("Bin/game.ini"));
  EXPECT_TRUE(IsGameIni("bin/GAME.INI"));
  EXPECT_FALSE(IsGameIni("Bin/game.ini.bak"));
}

TEST(Globs, StarsStayInAComponentUnlessDoubled) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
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

// A payload after a gap would ship and never apply, so the run from 1601 is
// all that counts; names that only look like payloads are not payloads.
TEST(PatchFolder, PayloadsRunFrom1601WithoutGaps) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* error;  // part of the message; empty when the folder is good
    std::vector<const char*> listed;
  };
  // Look-alikes are passed over without an error: a leading zero, a number too large, no digits, a
  // further suffix, or a letter among the digits. None of them may extend the run, so
  // payload-1602.bin.bak does not count as 1602. For a gap, the message names the file after it.
  const Case cases[] = {
      {"one payload", {"config.txt", "payload-1601.bin"}, "", {"payload-1601.bin"}},
      {"in id order", {"payload-1603.bin", "payload-1601.bin", "payload-1602.bin"}, "",
       {"payload-1601.bin", "payload-1602.bin", "payload-1603.bin"}},
      {"none", {"config.txt"}, "no payload-1601.bin", {}},
      {"starts late", {"payload-1602.bin"}, "no payload-1601.bin", {}},
      {"a gap", {"payload-1601.bin", "payload-1603.bin"}, "payload-1603.bin: the payloads must run", {}},
      {"look-alikes", {"payload-1601.bin", "payload-01602.bin", "payload-99999999999999999999.bin",
                       "payload-.bin", "payload-1602.bin.bak", "payload-16o2.bin"}, "",
       {"payload-1601.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, with a random suffix, keeps files of one case out of the
    // listing of another.
    const fs::path dir = fs::temp_directory_path() / ("qpatch-folder-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    for (const char* file : c.files) ASSERT_TRUE(WriteWholeFile(dir / file, "x"));
    std::vector<fs::path> payloads;
    const std::string error = ListPayloads(dir, payloads);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
      std::vector<std::string> names;
      for (const fs::path& p : payloads) {
        EXPECT_EQ(p.parent_path(), dir);
        names.push_back(PathToUtf8(p.filename()));
      }
      // The order is compared too. Directory listings come in no set order, so ListPayloads has to
      // sort by id itself.
      EXPECT_EQ(names, std::vector<std::string>(c.listed.begin(), c.listed.end()));
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qpatch::tools
