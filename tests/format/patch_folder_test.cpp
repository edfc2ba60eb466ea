// The one reader of a patch folder, and the names it stands on.
#include "format/patch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qpatch {
namespace {

namespace fs = std::filesystem;

// Checks how a patch folder is recognised and read. ClassifyPatchFileName sorts a bare file name
// into a kind and a payload id, ReadPatchFolder is run on real temporary folders, and
// MakeDigestText and ParseDigestText are checked as a pair. ReadPatchFolder and ParseDigestText
// both fill an output argument and return an error text, where an empty string means success.
TEST(ClassifyPatchFileName, TellsPayloadsFromLookAlikes) {
  struct Case {
    const char* name;
    PatchFileKind kind;
    uint32_t id;
  };
  // Ids run from 1601 to 65535 in plain decimal, so 1600 and 65536 sit just outside, and the
  // twenty-digit id would overflow even 64 bits. A name with the payload prefix and the .bin
  // ending but a bad id is a look-alike; with .bak behind it, it is merely another file. Case
  // counts: Config.txt is not the config.
  const Case cases[] = {
      {"config.txt", PatchFileKind::kConfig, 0},
      {"payload-1601.bin", PatchFileKind::kPayload, 1601},
      {"payload-65535.bin", PatchFileKind::kPayload, 65535},
      {"payload-01602.bin", PatchFileKind::kLookAlike, 0},
      {"payload-1600.bin", PatchFileKind::kLookAlike, 0},
      {"payload-65536.bin", PatchFileKind::kLookAlike, 0},
      {"payload-99999999999999999999.bin", PatchFileKind::kLookAlike, 0},
      {"payload-.bin", PatchFileKind::kLookAlike, 0},
      {"payload-16o2.bin", PatchFileKind::kLookAlike, 0},
      {"payload-+1602.bin", PatchFileKind::kLookAlike, 0},
      {"payload-1602.bin.bak", PatchFileKind::kOther, 0},
      {"Config.txt", PatchFileKind::kOther, 0},
      {"SHA256SUMS", PatchFileKind::kDigests, 0},
      {"sha256sums", PatchFileKind::kOther, 0},
      {"README.txt", PatchFileKind::kOther, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchFileName name = ClassifyPatchFileName(c.name);
    EXPECT_EQ(name.kind, c.kind);
    EXPECT_EQ(name.id, c.id);
    // The id must format back to the very name it came from, which payload-01602.bin could not do,
    // as 1602 is written without the zero.
    if (c.kind == PatchFileKind::kPayload) {
      EXPECT_EQ(PayloadFileName(c.id), c.name);
    }
  }
}

// A payload after a gap would ship and never apply, and a look-alike would
// silently stay behind: both are refused, naming the file.
TEST(ReadPatchFolder, ConfigAndPayloadsFrom1601WithoutGaps) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // a trailing "/" makes a folder
    const char* error;  // part of the message; empty when the folder is good
    std::vector<const char*> listed;
  };
  const Case cases[] = {
      {"one payload", {"config.txt", "payload-1601.bin"}, "", {"payload-1601.bin"}},
      {"in id order, other files left alone",
       {"config.txt", "payload-1603.bin", "payload-1601.bin", "payload-1602.bin", "notes.txt",
        "payload-1601.bin.bak"},
       "", {"payload-1601.bin", "payload-1602.bin", "payload-1603.bin"}},
      {"no config", {"payload-1601.bin"}, "config.txt is missing", {}},
      {"config is a folder", {"config.txt/", "payload-1601.bin"}, "config.txt: not a file", {}},
      {"no payload", {"config.txt"}, "payload-1601.bin is missing", {}},
      {"starts late", {"config.txt", "payload-1602.bin"}, "payload-1601.bin is missing", {}},
      {"a gap", {"config.txt", "payload-1601.bin", "payload-1603.bin"},
       "payload-1603.bin: the payloads must run", {}},
      {"a leading zero", {"config.txt", "payload-1601.bin", "payload-01602.bin"},
       "payload-01602.bin: not a payload name", {}},
      {"below the first id", {"config.txt", "payload-1600.bin", "payload-1601.bin"},
       "payload-1600.bin: not a payload name", {}},
      {"a payload that is a folder", {"config.txt", "payload-1601.bin/"},
       "payload-1601.bin: a payload must be a file", {}},
      {"with digests", {"config.txt", "payload-1601.bin", "SHA256SUMS"}, "", {"payload-1601.bin"}},
      {"digests that are a folder", {"config.txt", "payload-1601.bin", "SHA256SUMS/"}, "SHA256SUMS: not a file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The random suffix keeps rows and parallel runs apart; create_directories accepts a folder
    // that already exists, so leftovers in it would count as part of the row.
    const fs::path dir =
        fs::temp_directory_path() / ("qpatch-folder-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    for (const std::string file : c.files) {
      if (file.ends_with('/')) {
        // Drops the slash: "config.txt/" becomes a folder named config.txt.
        fs::create_directory(dir / file.substr(0, file.size() - 1));
      } else {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the folder is read. SHA256SUMS also holds just "x", which is no digest line, yet its row
        // expects success: reading the folder does not parse the digests.
        std::ofstream(dir / file) << "x";
      }
    }
    PatchFolder folder;
    const std::string error = ReadPatchFolder(dir, folder);
    // A good folder needs its own branch, because searching for an empty string succeeds in any
    // message and would hide a refusal.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
      EXPECT_EQ(folder.config, dir / kConfigFileName);
      std::vector<std::string> names;
      for (const fs::path& p : folder.payloads) {
        EXPECT_EQ(p.parent_path(), dir);
        names.push_back(p.filename().string());
      }
      // Compares order as well as content: a directory is listed in no fixed order, so 1601, 1602,
      // 1603 must come from sorting by id.
      EXPECT_EQ(names, std::vector<std::string>(c.listed.begin(), c.listed.end()));
      const bool digests = std::find(c.files.begin(), c.files.end(), std::string("SHA256SUMS")) != c.files.end();
      // Without a digest file the path stays empty, which is how a caller can tell.
      EXPECT_EQ(folder.digests, digests ? dir / kDigestFileName : fs::path());
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Reached even when a check above fails, since EXPECT carries on where ASSERT would return and
    // leave the folder behind.
    fs::remove_all(dir);
  }
}

// What sha256sum writes and reads back: two spaces, or " *" for binary mode.
TEST(DigestText, ReadsWhatSha256sumWrites) {
  const std::string a(64, 'a'), b = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string text = MakeDigestText({{a, "config.txt"}, {std::string(64, 'b'), "payload-1601.bin"}});
  EXPECT_EQ(text, a + "  config.txt\n" + std::string(64, 'b') + "  payload-1601.bin\n");
  std::vector<FileDigest> read;
  ASSERT_EQ(ParseDigestText(text, read), "");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].name, "payload-1601.bin");
  // Reuses the vector that held two entries; the size of 1 below shows that parsing replaces old
  // entries. The line also covers a CRLF ending, a blank line that is skipped, and capital hex
  // digits, which are read back in lower case.
  ASSERT_EQ(ParseDigestText(b + " *payload-1602.bin\r\n\n", read), "");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read[0].name, "payload-1602.bin");
  // In turn: one space instead of two, 63 digits, 64 characters with a g that is not hex, and an
  // empty name.
  for (const std::string& bad : std::vector<std::string>{a + " config.txt\n", a.substr(1) + "  config.txt\n", "g" + a.substr(1) + "  x\n",
                                a + "  \n"}) {
    EXPECT_NE(ParseDigestText(a + "  ok\n" + bad, read).find("SHA256SUMS line 2"), std::string::npos) << bad;
  }
}

// The failure has to come back as text; an exception escaping from the directory walk would fail
// the test.
TEST(ReadPatchFolder, AFolderThatCannotBeListed) {
  PatchFolder folder;
  const fs::path dir = fs::temp_directory_path() / "qpatch-folder-that-is-not-there";
  EXPECT_NE(ReadPatchFolder(dir, folder).find("cannot be listed"), std::string::npos);
}

}  // namespace
}  // namespace qpatch
