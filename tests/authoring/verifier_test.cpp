// The verifier on real trees and a real patch on disk: one table of runs,
// each judged by the events it tells and its exit code, and by the
// temporary copy being gone afterwards, whatever the outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "authoring/builder/patch_builder.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/file_io.h"
#include "authoring/system/sha256.h"
#include "authoring/verify/verifier.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "tests/authoring/tree_fixture.h"
#include "tests/support/block_image.h"

namespace qpatch::authoring {
namespace {

// Each event as a line the table can name; an error by its code, side and
// the system's reason (its path is checked where a case needs it).
std::string Summary(const VerifyEvent& event) {
  using namespace verify_event;
  if (const auto* e = std::get_if<Gate>(&event)) return std::string("gate ") + (e->goesOn ? "goes on" : "stops");
  if (const auto* e = std::get_if<Differs>(&event)) return "differs " + e->what.substr(0, e->what.find(':'));
  if (const auto* e = std::get_if<LeftBehind>(&event)) return "leftBehind " + e->name;
  if (const auto* e = std::get_if<Result>(&event)) {
    return "result " + std::to_string(e->code) + (e->identical ? " identical" : " not identical");
  }
  if (const auto* e = std::get_if<Error>(&event)) {
    static constexpr const char* kSide[] = {"", "OLD", "NEW", "work copy", "patch"};
    return "error " + std::to_string(e->code) + " " + kSide[static_cast<int>(e->problem.side)] +
           (e->problem.reason.empty() ? "" : " (" + e->problem.reason + ")");
  }
  return "";
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qpatch-verifier-" + std::to_string(std::random_device()()));
    fs::remove_all(dir_);
    const fs::path old = dir_ / "old", nu = dir_ / "new";
    GameTree(old, "1.0.0.0");
    GameTree(nu, "1.0.1.0");
    WriteTreeFile(old / "Data" / "a.pak", testing::SampleData(300000, 1));
    WriteTreeFile(nu / "Data" / "a.pak", testing::SampleData(300000, 2));
    WriteTreeFile(old / "Data" / "same.txt", "the same in both");
    WriteTreeFile(nu / "Data" / "same.txt", "the same in both");
    const BuildOptions options = OneStepBuild(old, nu, dir_ / "patch", "1.0.1.0 = 1.0.0.0\r\nd\r\n");
    BuildSummary summary;
    const BuildResult built = BuildPatch(options, summary);
    ASSERT_TRUE(built.problem.empty()) << ProblemText(built.problem);
    // Every copy verify makes lands here, where the test can see it go.
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);
    fs::permissions(temp_, fs::perms::all);
#ifdef _WIN32
    ASSERT_EQ(_putenv_s("TMP", PathToUtf8(temp_).c_str()), 0);
    ASSERT_EQ(_putenv_s("TEMP", PathToUtf8(temp_).c_str()), 0);
#else
    ASSERT_EQ(setenv("TMPDIR", PathToUtf8(temp_).c_str(), 1), 0);
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    (void)_putenv_s("TMP", "");
    (void)_putenv_s("TEMP", "");
#else
    unsetenv("TMPDIR");
#endif
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  fs::path dir_, temp_;
};

TEST_F(VerifierTest, RunsOverRealTrees) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& old, const fs::path& nu)> change;  // to copies of the trees
    bool allowLeftBehind;
    bool unreadable;    // OLD's Data/a.pak cannot be opened (run without root's rights)
    bool stopAtGate;    // the stop flag is set once the gate has decided
    int code;
    std::vector<std::string> told;  // each among the summaries, in this order
  };
  const auto extra = [](const fs::path& old, const fs::path&) { WriteTreeFile(old / "Data" / "extra.txt", "gone in NEW"); };
  const Case cases[] = {
      {"identical", {}, false, false, false, EXIT_VERIFY_IDENTICAL, {"gate goes on", "result 0 identical"}},
      {"a difference",
       [](const fs::path&, const fs::path& nu) { WriteTreeFile(nu / "Data" / "same.txt", "changed in NEW only"); }, false,
       false, false, EXIT_VERIFY_DIFFERENT, {"differs Data/same.txt", "result 1 not identical"}},
      {"left behind", extra, false, false, false, EXIT_VERIFY_DIFFERENT,
       {"leftBehind Data/extra.txt", "result 1 not identical"}},
      {"left behind, allowed", extra, true, false, false, EXIT_VERIFY_IDENTICAL,
       {"leftBehind Data/extra.txt", "result 0 identical"}},
      {"the gate stops", [](const fs::path& old, const fs::path&) { fs::remove(old / "Bin" / "Tolmir2.exe"); },
       false, false, false, EXIT_VERIFY_GATE_STOPS, {"gate stops", "error 3 "}},
      {"an unreadable OLD file", {}, false, true, false, EXIT_VERIFY_UNUSABLE,
       {"error 2 OLD (" + std::string(std::strerror(EACCES)) + ")"}},
      {"interrupted", {}, false, false, true, EXIT_VERIFY_INTERRUPTED, {"gate goes on", "error 4 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old = dir_ / "case-old", nu = dir_ / "case-new";
    fs::remove_all(old);
    fs::remove_all(nu);
    fs::copy(dir_ / "old", old, fs::copy_options::recursive);
    fs::copy(dir_ / "new", nu, fs::copy_options::recursive);
    if (c.change) c.change(old, nu);
    const fs::path locked = old / "Data" / "a.pak";
#ifdef _WIN32
    if (c.unreadable) continue;  // no mode bits keep a file from its reader under Wine
#else
    bool dropped = false;
    if (c.unreadable) {
      fs::permissions(locked, fs::perms::none);
      // Root reads every file; nobody's rights show what a user sees.
      if (geteuid() == 0) {
        if (seteuid(65534) != 0) GTEST_SKIP() << "cannot drop root's rights";
        dropped = true;
      }
    }
#endif
    std::atomic<bool> stop{false};
    VerifyRequest request;
    request.oldRoots = {PathToUtf8(old)};
    request.newRoot = PathToUtf8(nu);
    request.patch = PathToUtf8(dir_ / "patch");
    request.jobs = Jobs(2);
    request.allowLeftBehind = c.allowLeftBehind;
    request.stop = &stop;
    std::vector<std::string> told;
    std::vector<Problem> errors;
    const VerifyResult result = Verify(request, [&](const VerifyEvent& event) {
      told.push_back(Summary(event));
      if (const auto* e = std::get_if<verify_event::Error>(&event)) errors.push_back(e->problem);
      if (c.stopAtGate && std::holds_alternative<verify_event::Gate>(event)) stop = true;
    });
#ifndef _WIN32
    if (dropped) {
      ASSERT_EQ(seteuid(0), 0);
    }
    if (c.unreadable) {
      fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
    }
#endif
    EXPECT_EQ(result.code, c.code);
    ASSERT_EQ(result.trees.size(), 1u);
    EXPECT_EQ(result.trees[0].code, c.code);
    auto at = told.begin();
    for (const std::string& line : c.told) {
      at = std::find(at, told.end(), line);
      EXPECT_NE(at, told.end()) << "not told: " << line;
    }
    if (c.unreadable) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, ProblemCode::kCannotOpen);
      EXPECT_EQ(PathFromUtf8(errors[0].path), locked);
      EXPECT_EQ(ProblemText(errors[0]),
                "OLD: " + PathToUtf8(locked) + ": cannot be opened (" + std::strerror(EACCES) + ")");
    }
    EXPECT_TRUE(fs::is_empty(temp_)) << "the temporary copy is left";
  }
}

using testing::Bytes;

// The tree as bytes, to tell that a run left it as it was.
std::map<std::string, std::string> TreeBytes(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(entry.path(), bytes));
    files[PathToUtf8(fs::relative(entry.path(), root))] = bytes;
  }
  return files;
}

Bytes Record(uint8_t kind, std::u16string_view name, uint64_t offset, const Bytes& data) {
  Bytes record;
  AppendRecordHeader(record, kind, name, data.size(), offset);
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

// A hand-made payload in place of the built one: a whole file (real LZMA)
// and then an in-place record the installer's worker refuses on OLD before
// its first write. Verify refuses it as the installer would, naming OLD, the
// box and the record and file, and leaves OLD as it was.
TEST_F(VerifierTest, RefusesWhatTheInstallerRefusesBeforeItsFirstWrite) {
  struct Case {
    const char* name;
    Bytes inPlace;                  // the payload's second record
    bool readOnly;                  // OLD's Data/same.txt is read-only
    std::vector<std::string> said;  // each in the problem's text
  };
  const Bytes three = {'x', 'y', 'z'};
  const Case cases[] = {
      {"in place past the end",
       Record(RECORD_IN_PLACE, u"Data/same.txt", 1000, three),
       false,
       {"IDS_NEED_BASE_VERSION (install version 1.0.0.0 first)",
        "record 1 (in-place \"Data/same.txt\", offset 1000)", "payload-1601.bin writes",
        "past the end of Data/same.txt (16 bytes)"}},
      {"in-place target missing",
       Record(RECORD_IN_PLACE, u"Data\\gone.pak", 0, three),
       false,
       {"IDS_FOLDER_NOT_WRITABLE", R"(record 1 (in-place "Data\\gone.pak", offset 0))",
        R"(changes Data\gone.pak, which is not there)"}},
      {"read-only target",
       Record(RECORD_IN_PLACE, u"Data/same.txt", 4, three),
       true,
       {"IDS_FOLDER_NOT_WRITABLE", "same.txt cannot be opened for writing"}},
  };
  const Bytes whole = Record(RECORD_WHOLE_FILE, u"Data/new.dat", 0,
                             testing::MakeBlockImage(testing::SampleData(70000, 3), 65536));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path patch = dir_ / "handmade", old = dir_ / "case-old";
    fs::remove_all(patch);
    fs::remove_all(old);
    fs::copy(dir_ / "patch", patch, fs::copy_options::recursive);
    fs::copy(dir_ / "old", old, fs::copy_options::recursive);
    // One payload, and SHA256SUMS vouching for it as build writes it.
    Bytes payload = whole;
    payload.insert(payload.end(), c.inPlace.begin(), c.inPlace.end());
    std::string sums, kept;
    ASSERT_TRUE(ReadWholeFile(patch / kDigestFileName, sums));
    for (size_t at = 0; at < sums.size();) {
      const size_t end = sums.find('\n', at);
      std::string line = sums.substr(at, end - at + 1);
      at = end == std::string::npos ? sums.size() : end + 1;
      if (line.find("payload-1601.bin") != std::string::npos) line = Sha256Hex(payload) + line.substr(64);
      if (line.find("payload-") == std::string::npos || line.find("payload-1601.bin") != std::string::npos)
        kept += line;
    }
    for (const auto& entry : fs::directory_iterator(patch)) {
      if (entry.path().filename().string().starts_with("payload-")) fs::remove(entry.path());
    }
    WriteTreeFile(patch / "payload-1601.bin", payload);
    WriteTreeFile(patch / kDigestFileName, kept);
    const fs::path locked = old / "Data" / "same.txt";
    if (c.readOnly)
      fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto before = TreeBytes(old);
#ifndef _WIN32
    // Root writes every file; nobody's rights show what a user sees.
    bool dropped = false;
    if (c.readOnly && geteuid() == 0) {
      if (seteuid(65534) != 0) GTEST_SKIP() << "cannot drop root's rights";
      dropped = true;
    }
#endif
    if (c.readOnly && std::ofstream(locked, std::ios::app)) {
#ifndef _WIN32
      if (dropped) {
        ASSERT_EQ(seteuid(0), 0);
      }
#endif
      fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
      continue;  // this user writes read-only files (Wine run as root)
    }
    VerifyRequest request;
    request.oldRoots = {PathToUtf8(old)};
    request.newRoot = PathToUtf8(dir_ / "new");
    request.patch = PathToUtf8(patch);
    std::vector<Problem> errors;
    bool applied = false;
    const VerifyResult result = Verify(request, [&](const VerifyEvent& event) {
      if (const auto* e = std::get_if<verify_event::Error>(&event)) errors.push_back(e->problem);
      if (const auto* e = std::get_if<verify_event::Problem>(&event)) errors.push_back(e->problem);
      if (std::holds_alternative<verify_event::Applied>(event)) applied = true;
    });
#ifndef _WIN32
    if (dropped) {
      ASSERT_EQ(seteuid(0), 0);
    }
#endif
    if (c.readOnly) fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(result.code, EXIT_VERIFY_GATE_STOPS);
    EXPECT_FALSE(applied);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ProblemCode::kInstallerRefuses);
    const std::string text = ProblemText(errors[0]);
    EXPECT_TRUE(
        text.starts_with("OLD: " + PathToUtf8(old) + ": the installer would refuse before its first write"))
        << text;
    for (const std::string& part : c.said)
      EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;
    if (c.readOnly)
      fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(TreeBytes(old), before);
    if (c.readOnly) fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(fs::is_empty(temp_)) << "the temporary copy is left";
  }
}

}  // namespace
}  // namespace qpatch::authoring
