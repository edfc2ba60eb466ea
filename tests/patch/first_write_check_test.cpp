// The check before an install's first write over real records, real LZMA
// images and real files: one log of every seam call (volume, payloads,
// files) shows what is asked, opened and closed, and in which order.
#include "patch/first_write_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "format/utf16.h"
#include "tests/patch/patch_fixture.h"

namespace qpatch::testing {
namespace {

// The payloads and the volume of one check; their calls go into the spy's
// log beside the file operations.
struct Seams {
  // Not owned. Both seams here append to this spy's log, so one vector orders payload, volume and
  // file calls against each other.
  SpyFiles* spy;
  std::map<uint16_t, Bytes> blobs;
  // 0 matches no id in the cases, so every payload present can then be locked.
  uint16_t unlockable = 0;  // exists, but Lock reports APPLY_CORRUPT
  bool roomKnown = true;
  uint64_t freeBytes = UINT64_MAX;
  int locked = 0;  // locks not yet unlocked

  static Seams& Of(void* context) { return *static_cast<Seams*>(context); }
  // Cuts the game root off the front, so expected logs don't depend on the temporary folder. The
  // root itself becomes an empty string, which is why its entry reads "free " with a trailing
  // space. Separators stay as the caller passed them: "Data/pack0.pak" but "Bin\\game.ini".
  std::string Shown(const char16_t* path) const {
    std::u16string_view p(path);
    if (p.substr(0, spy->root.size()) == spy->root) p.remove_prefix(spy->root.size());
    std::string out;
    (void)AppendUtf8(p, out, true);
    return out;
  }

  // Leaves no log entry, so the expected logs say nothing about whether or how often a payload was
  // looked up.
  static bool Find(uint16_t id, uint32_t* size, void* context) {
    const auto at = Of(context).blobs.find(id);
    if (at == Of(context).blobs.end()) return false;
    *size = static_cast<uint32_t>(at->second.size());
    return true;
  }
  // Logs before it looks the id up, so the attempt that ends a walk is visible too: "lock 1603" is
  // expected where only 1601 and 1602 exist. A refused lock doesn't raise the count, so no unlock
  // may follow it. The bytes handed out point into blobs, which must not change while a lock is
  // held.
  static int Lock(uint16_t id, PayloadBytes* bytes, void* context) {
    Seams& self = Of(context);
    self.spy->log.push_back("lock " + std::to_string(id));
    const auto at = self.blobs.find(id);
    if (at == self.blobs.end()) return APPLY_NOT_FOUND;
    if (id == self.unlockable) return APPLY_CORRUPT;
    *bytes = {at->second.data(), static_cast<uint32_t>(at->second.size()), nullptr};
    ++self.locked;
    return APPLY_OK;
  }
  // The entry carries no id; its place after the matching lock tells which payload was released.
  static void Unlock(const PayloadBytes&, void* context) {
    Seams& self = Of(context);
    self.spy->log.push_back("unlock");
    --self.locked;
  }
  static constexpr PayloadSource kPayloads = {.Find = Find, .Lock = Lock, .Unlock = Unlock};

  // Fills in the numbers even when it returns false. The case with unknown room relies on that: it
  // reports 0 free bytes, and a check that used the number despite the false would refuse an
  // install that needs 4000.
  static bool FreeSpace(const char16_t* folder, uint64_t* freeBytes, uint32_t* unit, void* context) {
    Seams& self = Of(context);
    self.spy->log.push_back("free " + self.Shown(folder));
    *freeBytes = self.freeBytes;
    *unit = 0;
    return self.roomKnown;
  }
  // False stands for a missing file as well as for a failed query; Docs/new.txt takes this way in
  // the walk.
  static bool FileSize(const char16_t* path, uint64_t* size, void* context) {
    Seams& self = Of(context);
    self.spy->log.push_back("size " + self.Shown(path));
    std::error_code error;
#ifdef _WIN32
    const std::filesystem::path file(std::u16string_view{path});
#else
    std::string native;  // "\\" separates here too, as in the native file table
    if (!NativeTargetPath(path, native)) return false;
    const std::filesystem::path file(native);
#endif
    // The overloads with an error code don't throw, so a missing path or a folder ends here as a
    // plain false.
    if (!std::filesystem::is_regular_file(file, error)) return false;
    *size = std::filesystem::file_size(file, error);
    return !error;
  }
  static constexpr VolumeOps kVolume = {.FreeSpace = FreeSpace, .FileSize = FileSize};
};

// decoded is the size of the finished file, not of its packed image; the room sums in the cases
// count these decoded sizes.
Bytes Whole(std::u16string_view name, size_t decoded) {
  return WholeFileRecord(name, MakeBlockImage(SampleData(decoded, 3), 4096));
}

// Writes 100 bytes, so the target must reach offset + 100: offset 8192 stays inside a 64 KiB
// archive, while offset 65536 makes it grow to 65636.
Bytes InPlace(std::u16string_view name, uint64_t offset) {
  return InPlaceRecord(name, offset, Bytes(100, 0x5A));
}

using Log = std::vector<std::string>;

// Each case compares the whole log, so an extra, missing or reordered call fails it just as a
// wrong result does.
TEST(FirstWriteCheck, AsksOnceOpensWhatExistsAndStopsWhereTheInstallWould) {
  struct Case {
    const char* name;
    std::map<uint16_t, Bytes> blobs;
    uint16_t unlockable;
    bool roomKnown;
    uint64_t freeBytes;
    int failOpenAt;  // 0: every open succeeds
    int result;
    Log log;
  };
  // Today's game: Data/pack0.pak (64 KiB) and Bin/a.exe (1000 bytes).
  const Bytes first = Join({InPlace(u"Data/pack0.pak", 4096), Whole(u"Bin/a.exe", 3000),
                            Whole(u"Docs/new.txt", 2000)});
  // Names the same two files in other case and with the other separator; the logs expect no second
  // size or open for them. The peak comes from the first payload: Bin/a.exe grows from 1000 to
  // 3000 and Docs/new.txt adds 2000, 4000 in all. This payload then shrinks Bin/a.exe to 500, so
  // the room left over at the end would be too low a measure.
  const Bytes second = Join({InPlace(u"DATA\\PACK0.PAK", 8192), Whole(u"bin/A.EXE", 500)});
  // The walk up to the room decision. 1602 brings no size entries because its targets are already
  // known, and the failing lock of 1603 ends the walk.
  const Log walked = {"free ",           "lock 1601",         "size Data/pack0.pak",
                      "size Bin/a.exe",  "size Docs/new.txt", "unlock",
                      "lock 1602",       "unlock",            "lock 1603"};
  // Bin/game.ini doesn't exist in this test, so its size is asked once after the walk and it is
  // never opened.
  auto then = [&walked](Log tail) {
    Log log = walked;
    log.push_back("size Bin\\game.ini");
    log.insert(log.end(), tail.begin(), tail.end());
    return log;
  };
  // An open that fails has no "close" after it, as there is no handle to give back. Where the walk
  // ends early, only targets named before that point are opened: with the unreadable record,
  // Bin/a.exe is neither sized nor opened.
  const Case cases[] = {
      {"every existing target opened once, in the order first named; a new one never",
       {{1601, first}, {1602, second}},
       0,
       true,
       UINT64_MAX,
       0,
       APPLY_OK,
       then({"open Data/pack0.pak", "close", "open Bin/a.exe", "close"})},
      {"one byte less than the peak: refused before any open",
       {{1601, first}, {1602, second}},
       0,
       true,
       3999,
       0,
       APPLY_WRITE_FAILED,
       walked},
      {"just the room the peak needs (2000 + 2000 new bytes): goes on",
       {{1601, first}, {1602, second}},
       0,
       true,
       4000,
       0,
       APPLY_OK,
       then({"open Data/pack0.pak", "close", "open Bin/a.exe", "close"})},
      {"room that cannot be told: goes on",
       {{1601, first}, {1602, second}},
       0,
       false,
       0,
       0,
       APPLY_OK,
       then({"open Data/pack0.pak", "close", "open Bin/a.exe", "close"})},
      {"a target that will not open: refused there, the rest not opened",
       {{1601, first}, {1602, second}},
       0,
       true,
       UINT64_MAX,
       1,
       APPLY_OPEN_FAILED,
       then({"open Data/pack0.pak"})},
      {"the second target will not open",
       {{1601, first}, {1602, second}},
       0,
       true,
       UINT64_MAX,
       2,
       APPLY_OPEN_FAILED,
       then({"open Data/pack0.pak", "close", "open Bin/a.exe"})},
      {"a payload that will not lock ends the walk; those before it are checked",
       {{1601, first}, {1602, second}, {1603, second}},
       1602,
       true,
       UINT64_MAX,
       0,
       APPLY_OK,
       {"free ", "lock 1601", "size Data/pack0.pak", "size Bin/a.exe", "size Docs/new.txt", "unlock",
        "lock 1602", "size Bin\\game.ini", "open Data/pack0.pak", "close", "open Bin/a.exe", "close"}},
      {"a record that does not read ends the walk after the records before it",
       {{1601, Join({InPlace(u"Data/pack0.pak", 0), Bytes{1, 2, 3}})}, {1602, second}},
       0,
       true,
       UINT64_MAX,
       0,
       APPLY_OK,
       {"free ", "lock 1601", "size Data/pack0.pak", "unlock", "size Bin\\game.ini", "open Data/pack0.pak",
        "close"}},
      {"no payload at all: nothing to open", {}, 0, true, UINT64_MAX, 0, APPLY_OK, {"free ", "lock 1601"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The 1000 bytes enter the expected peak: replacing them with 3000 needs 2000 more. Changing
    // this size shifts the limit between 3999 and 4000.
    const Bytes archive = SampleData(65536, 1), exe = SampleData(1000, 2);
    std::filesystem::create_directories(dir / "Data");
    std::filesystem::create_directories(dir / "Bin");
    WriteFileBytes(dir / "Data/pack0.pak", archive);
    WriteFileBytes(dir / "Bin/a.exe", exe);
    // Taken after the setup's own writes. It catches a rewrite with identical bytes, which
    // comparing the contents would miss.
    const auto stamp = std::filesystem::last_write_time(dir / "Data/pack0.pak");
    SpyFiles spy;
    spy.root = dir.root();
    // failAt counts opens from 1: 1 hits the archive, 2 hits Bin/a.exe.
    if (c.failOpenAt != 0) {
      spy.failOp = SpyFiles::kOpenExisting;
      spy.failAt = c.failOpenAt;
    }
    // Filled in member order; locked is left out and starts at 0.
    Seams seams{&spy, c.blobs, c.unlockable, c.roomKnown, c.freeBytes};
    const FirstWriteSeams check = {
        .payloads = &Seams::kPayloads,
        .payloadsContext = &seams,
        .volume = &Seams::kVolume,
        .volumeContext = &seams,
        .files = &SpyFiles::kOps,
        .filesContext = &spy,
        .gameRoot = spy.root,
    };
    EXPECT_EQ(CheckFirstWrite(check), c.result);
    EXPECT_EQ(spy.log, c.log);
    EXPECT_EQ(spy.openHandles, 0);
    EXPECT_EQ(seams.locked, 0);
    EXPECT_EQ(ReadFileBytes(dir / "Data/pack0.pak"), archive) << "nothing is written";
    EXPECT_EQ(ReadFileBytes(dir / "Bin/a.exe"), exe);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "Data/pack0.pak"), stamp);
    EXPECT_FALSE(std::filesystem::exists(dir / "Docs")) << "nothing is created";
  }
}

// The game the patch expects, and the version record, checked before the
// first write: an archive cut short or deleted, a game.ini that cannot be
// written, a game folder so long that a name joined to it passes the
// installer's path limit. Every refusal leaves the tree as it was.
TEST(FirstWriteCheck, RefusesAGameThePatchCannotCompleteBeforeTheFirstWrite) {
  // kArchiveCut leaves 30000 bytes, so the first in-place record, at 40000, would start past the
  // end.
  enum class Game { kAsBuilt, kArchiveCut, kArchiveGone, kNoGameIni };
  // Room and payload locks never decide a result here. For the deleted archive, opens is empty
  // although the code is APPLY_OPEN_FAILED: the refusal comes before any open is tried.
  struct Case {
    const char* name;
    Game game;
    int failOpenAt;    // 0: every open succeeds
    size_t rootUnits;  // 0: the temporary folder as it is
    bool payload;
    int result;
    Log opens;  // what is opened, after the walk
  };
  // "Data/pack0.pak" binds: a root of 243 units and its folder "Data" make
  // 247 units, the longest folder path the installer can create.
  const Case cases[] = {
      {"the game as built: every target and game.ini opened",
       Game::kAsBuilt,
       0,
       0,
       true,
       APPLY_OK,
       {"open Data/pack0.pak", "close", "open Bin/a.exe", "close", "open Bin\\game.ini", "close"}},
      {"a read-only game.ini: refused, opened last",
       Game::kAsBuilt,
       3,
       0,
       true,
       APPLY_OPEN_FAILED,
       {"open Data/pack0.pak", "close", "open Bin/a.exe", "close", "open Bin\\game.ini"}},
      {"no game.ini: the profile write creates it",
       Game::kNoGameIni,
       0,
       0,
       true,
       APPLY_OK,
       {"open Data/pack0.pak", "close", "open Bin/a.exe", "close"}},
      {"no payload: no version to record, game.ini not asked", Game::kAsBuilt, 0, 0, false, APPLY_OK, {}},
      {"an archive cut short: not the game the patch is for",
       Game::kArchiveCut,
       0,
       0,
       true,
       CHECK_NOT_BASE,
       {}},
      {"an archive deleted", Game::kArchiveGone, 0, 0, true, APPLY_OPEN_FAILED, {}},
      {"a game folder at the limit",
       Game::kAsBuilt,
       0,
       243,
       true,
       APPLY_OK,
       {"open Data/pack0.pak", "close", "open Bin/a.exe", "close", "open Bin\\game.ini", "close"}},
      {"one unit past it", Game::kAsBuilt, 0, 244, true, APPLY_OPEN_FAILED, {}},
  };
  // Today's archive is 64 KiB; the patch writes into it up to 40,100
  // bytes, then grows it from its end.
  const Bytes blob = Join({InPlace(u"Data/pack0.pak", 40000), InPlace(u"data\\pack0.pak", 65536),
                           Whole(u"Bin/a.exe", 3000), Whole(u"Docs/new.txt", 2000)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    std::filesystem::path dir = top.path();
    std::u16string root = top.root();
    if (c.rootUnits != 0) {
      // Leaves room for a folder name of at least two units and its separator. Without it the
      // unsigned subtraction below could wrap and ask for an enormous string.
      ASSERT_LT(root.size() + 2, c.rootUnits);
      // With a temporary root of 40 units and a wanted 243, this is 202 letters; the separator
      // makes up the last unit.
      const std::string folder(c.rootUnits - root.size() - 1, 'g');  // and its separator
      dir /= folder;
      // dir and root must go on naming the same folder: the test writes its files through dir, the
      // check gets root. The separator is the one root already ends with.
      root += std::u16string(folder.begin(), folder.end()) + root.back();
      ASSERT_EQ(root.size(), c.rootUnits);
    }
    const Bytes archive = SampleData(c.game == Game::kArchiveCut ? 30000 : 65536, 1);
    const Bytes exe = SampleData(1000, 2), ini = {'[', 'G', 'A', 'M', 'E', ']'};
    std::filesystem::create_directories(dir / "Data");
    std::filesystem::create_directories(dir / "Bin");
    if (c.game != Game::kArchiveGone) WriteFileBytes(dir / "Data/pack0.pak", archive);
    WriteFileBytes(dir / "Bin/a.exe", exe);
    if (c.game != Game::kNoGameIni) WriteFileBytes(dir / "Bin/game.ini", ini);
    SpyFiles spy;
    spy.root = root;
    // The third open is game.ini, after the archive and Bin/a.exe; the archive counts once
    // although two records name it.
    if (c.failOpenAt != 0) {
      spy.failOp = SpyFiles::kOpenExisting;
      spy.failAt = c.failOpenAt;
    }
    // Unlimited known room and no refused lock, so only the game's state and the path length can
    // lead to a refusal.
    Seams seams{&spy, {}, 0, true, UINT64_MAX};
    if (c.payload) seams.blobs = {{1601, blob}};
    const FirstWriteSeams check = {
        .payloads = &Seams::kPayloads,
        .payloadsContext = &seams,
        .volume = &Seams::kVolume,
        .volumeContext = &seams,
        .files = &SpyFiles::kOps,
        .filesContext = &spy,
        .gameRoot = spy.root,
    };
    EXPECT_EQ(CheckFirstWrite(check), c.result);
    // Keeps just the opens and closes; the free, lock, size and unlock entries are dropped, so
    // this test doesn't pin the walk's order.
    Log opens;
    for (const std::string& line : spy.log) {
      if (line.starts_with("open") || line == "close") opens.push_back(line);
    }
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(spy.openHandles, 0);
    // The check must not bring the deleted archive back as an empty file.
    if (c.game == Game::kArchiveGone) {
      EXPECT_FALSE(std::filesystem::exists(dir / "Data/pack0.pak"));
    } else {
      EXPECT_EQ(ReadFileBytes(dir / "Data/pack0.pak"), archive);
    }
    EXPECT_EQ(ReadFileBytes(dir / "Bin/a.exe"), exe);
    if (c.game != Game::kNoGameIni) {
      EXPECT_EQ(ReadFileBytes(dir / "Bin/game.ini"), ini);
    }
    // Holds for accepted games too: the folder for Docs/new.txt is left to the install itself.
    EXPECT_FALSE(std::filesystem::exists(dir / "Docs")) << "nothing is created";
  }
}

}  // namespace
}  // namespace qpatch::testing
