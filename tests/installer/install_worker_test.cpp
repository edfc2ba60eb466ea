// The install worker's logic over real payload records, real LZMA images and
// a real game folder, with the payload source, the user interface and the
// version record played by the test. Also start-up's rules.
#include "installer/install_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "installer/startup_rules.h"
#include "patch/target_files.h"
#include "res/resource.h"
#include "tests/patch/patch_fixture.h"

namespace qpatch {
namespace {

using testing::Bytes;

// Payloads by id, as blobs in memory; one id can be made unlockable.
struct FakePayloads {
  std::map<uint16_t, Bytes> blobs;
  uint16_t unlockable = 0;  // exists, but Lock reports APPLY_CORRUPT
  int locked = 0;           // locks not yet unlocked

  static FakePayloads& Of(void* context) { return *static_cast<FakePayloads*>(context); }
  static bool Find(uint16_t id, uint32_t* size, void* context) {
    const auto& blobs = Of(context).blobs;
    const auto it = blobs.find(id);
    if (it == blobs.end()) return false;
    *size = static_cast<uint32_t>(it->second.size());
    return true;
  }
  static int Lock(uint16_t id, PayloadBytes* bytes, void* context) {
    FakePayloads& self = Of(context);
    const auto it = self.blobs.find(id);
    if (it == self.blobs.end()) return APPLY_NOT_FOUND;
    if (id == self.unlockable) return APPLY_CORRUPT;
    *bytes = {it->second.data(), static_cast<uint32_t>(it->second.size()), &it->second};
    ++self.locked;
    return APPLY_OK;
  }
  static void Unlock(const PayloadBytes&, void* context) { --Of(context).locked; }
  static constexpr PayloadSource kOps = {.Find = Find, .Lock = Lock, .Unlock = Unlock};
};

// The game's volume: its free space as the test sets it, the sizes of the
// real files under the game folder.
struct FakeVolume {
  bool known = true;
  uint64_t freeBytes = UINT64_MAX;
  int queries = 0;

  static FakeVolume& Of(void* context) { return *static_cast<FakeVolume*>(context); }
  static bool FreeSpace(const char16_t*, uint64_t* freeBytes, uint32_t* unit, void* context) {
    FakeVolume& self = Of(context);
    ++self.queries;
    *freeBytes = self.freeBytes;
    *unit = 0;
    return self.known;
  }
  static bool FileSize(const char16_t* path, uint64_t* size, void*) {
    std::error_code error;
    const std::filesystem::path file(std::u16string_view{path});
    if (!std::filesystem::is_regular_file(file, error)) return false;
    *size = std::filesystem::file_size(file, error);
    return !error;
  }
  static constexpr VolumeOps kOps = {.FreeSpace = FreeSpace, .FileSize = FileSize};
};

// The dialog and the version record: logs what the worker shows and does,
// with the shared flags as they stand at each moment that matters.
struct Observer {
  std::vector<std::string> log;
  std::vector<UiBox> boxes;
  bool recordSucceeds = true;
  int records = 0;
  bool installingAtRecord = true;
  int dones = 0;
  bool succeededAtDone = false;
  bool installingAtDone = true;
  const std::atomic<bool>* installing = nullptr;
  const std::atomic<bool>* succeeded = nullptr;
  std::thread::id worker = std::this_thread::get_id();  // every call comes from here
  int callsFromElsewhere = 0;

  static Observer& Of(void* context) {
    Observer& self = *static_cast<Observer*>(context);
    if (std::this_thread::get_id() != self.worker) ++self.callsFromElsewhere;
    return self;
  }
  static void Range(uint16_t low, uint16_t high, void* context) {
    Of(context).log.push_back("range " + std::to_string(low) + " " + std::to_string(high));
  }
  static void Step(int32_t step, void* context) {
    Of(context).log.push_back("step " + std::to_string(step));
  }
  static void StepIt(void* context) { Of(context).log.push_back("stepit"); }
  static void Box(const UiBox& box, void* context) {
    Of(context).boxes.push_back(box);
    Of(context).log.push_back("box");
  }
  static void Done(void* context) {
    Observer& self = Of(context);
    ++self.dones;
    self.succeededAtDone = *self.succeeded;
    self.installingAtDone = *self.installing;
    self.log.push_back("done");
  }
  static bool Record(void* context) {
    Observer& self = Of(context);
    ++self.records;
    self.installingAtRecord = *self.installing;
    self.log.push_back("record");
    return self.recordSucceeds;
  }
  static constexpr InstallUi kUi = {
      .SetProgressRange = Range,
      .SetProgressStep = Step,
      .StepProgress = StepIt,
      .ShowBox = Box,
      .Done = Done,
  };
};

// A game folder with one archive, patched in place by payload 1601, and a
// whole file that payload 1602 recreates from a real block image.
struct Game {
  testing::TempDir dir;
  Bytes archive = testing::SampleData(3000, 1);
  Bytes readme = testing::SampleData(9000, 2);
  Bytes first = testing::InPlaceRecord(u"Data/pack0.pak", 100, Bytes(700, 0xAB));
  Bytes second = testing::WholeFileRecord(u"Docs/readme.txt", testing::MakeBlockImage(readme, 4096));
  Bytes patchedArchive;

  Game() {
    std::filesystem::create_directories(dir / "Data");
    testing::WriteFileBytes(dir / "Data/pack0.pak", archive);
    patchedArchive = archive;
    std::fill(patchedArchive.begin() + 100, patchedArchive.begin() + 800, 0xAB);
  }
};

struct Install {
  Game game;
  std::u16string root = game.dir.root();
  FakePayloads payloads;
  Observer seen;
  testing::SpyFiles spy;
  FakeVolume volume;
  std::atomic<bool> installing{true};
  std::atomic<bool> cancel{false};
  std::atomic<bool> succeeded{true};  // the worker must clear it on every failure
  ApplyProgress progress{};
  uint32_t decodeThreads = 1;
  PackedVersion base = PackVersion(1, 0, 0, 2);

  Install() {
    spy.root = root;
    spy.cancel = &cancel;
    seen.installing = &installing;
    seen.succeeded = &succeeded;
  }
  void Go() {
    const WorkerContext context = {
        .payloads = &FakePayloads::kOps,
        .payloadsContext = &payloads,
        .ui = &Observer::kUi,
        .uiContext = &seen,
        .files = &testing::SpyFiles::kOps,
        .filesContext = &spy,
        .volume = &FakeVolume::kOps,
        .volumeContext = &volume,
        .RecordVersion = Observer::Record,
        .versionContext = &seen,
        .gameRoot = root,
        .base = base,
        .installing = &installing,
        .cancelRequested = &cancel,
        .succeeded = &succeeded,
        .progress = &progress,
        .decodeThreads = decodeThreads,
    };
    RunInstallWorker(context);
  }
};

enum class Setup {
  kBothApply,         // 1601 and 1602 apply, 1603 is missing
  kGapAfterFirst,     // 1601 and 1603: the sequence ends at 1602
  kNoPayload,         // no 1601
  kCorruptSecond,     // 1602 is cut short inside its record
  kUnlockableFirst,   // 1601 exists but cannot be locked
  kTargetMissing,     // 1601 patches an archive that is not there
  kArchiveCut,        // 1601 writes past the end of an archive cut short
  kWriteFailsSecond,  // the first write of 1602 fails
  kCancelInFirst,     // the cancel is confirmed during 1601's write
  kCancelBefore,      // the cancel is already set when 1601 is locked
  kNoRoom,            // the volume lacks one byte of what the readme needs
  kJustEnoughRoom,    // the volume has exactly what it needs
  kRoomUnknown,       // the free space cannot be told
  kArchiveRefused,    // the archive 1601 patches exists but cannot be opened for writing
  kReadmeRefused,     // the readme 1602 recreates exists but cannot be opened for writing
};

struct Case {
  const char* name;
  Setup setup;
  int endedWith;      // the result that ends the loop, for the row's name
  uint32_t textId;    // 0: no box
  bool ownedByDialog;
  bool complete;      // every payload applied: the version is to be recorded
  bool firstApplied;  // the archive holds 1601's bytes afterwards
};

constexpr Case kCases[] = {
    {"both payloads apply", Setup::kBothApply, APPLY_NOT_FOUND, 0, false, true, true},
    {"a gap ends the sequence", Setup::kGapAfterFirst, APPLY_NOT_FOUND, 0, false, true, true},
    {"no payload at all", Setup::kNoPayload, APPLY_NOT_FOUND, IDS_NO_CONTENT, false, false, false},
    {"corrupt record in 1602", Setup::kCorruptSecond, APPLY_CORRUPT, IDS_CORRUPT, true, false, true},
    {"1601 cannot be locked", Setup::kUnlockableFirst, APPLY_CORRUPT, IDS_CORRUPT, true, false, false},
    {"target cannot be opened", Setup::kTargetMissing, APPLY_OPEN_FAILED, IDS_FOLDER_NOT_WRITABLE, true,
     false, false},
    {"not the game the patch is for", Setup::kArchiveCut, CHECK_NOT_BASE, IDS_NEED_BASE_VERSION, false, false,
     false},
    {"write fails in 1602", Setup::kWriteFailsSecond, APPLY_WRITE_FAILED, IDS_WRITE_FAILED, true, false,
     true},
    {"cancel during 1601", Setup::kCancelInFirst, APPLY_CANCELLED, 0, false, false, true},
    {"cancel before 1601", Setup::kCancelBefore, APPLY_CANCELLED, 0, false, false, false},
    {"no room on the disk", Setup::kNoRoom, APPLY_WRITE_FAILED, IDS_WRITE_FAILED, true, false, false},
    {"just enough room", Setup::kJustEnoughRoom, APPLY_NOT_FOUND, 0, false, true, true},
    {"free space unknown", Setup::kRoomUnknown, APPLY_NOT_FOUND, 0, false, true, true},
    {"archive cannot be written", Setup::kArchiveRefused, APPLY_OPEN_FAILED, IDS_FOLDER_NOT_WRITABLE, true,
     false, false},
    {"readme of 1602 cannot be written", Setup::kReadmeRefused, APPLY_OPEN_FAILED, IDS_FOLDER_NOT_WRITABLE,
     true, false, false},
};

void Prepare(Install& run, Setup setup) {
  Game& game = run.game;
  auto& blobs = run.payloads.blobs;
  switch (setup) {
    case Setup::kBothApply: blobs = {{1601, game.first}, {1602, game.second}}; break;
    case Setup::kGapAfterFirst: blobs = {{1601, game.first}, {1603, game.second}}; break;
    case Setup::kNoPayload: blobs = {{1602, game.second}}; break;
    case Setup::kCorruptSecond:
      blobs = {{1601, game.first}, {1602, Bytes(game.second.begin(), game.second.end() - 1)}};
      break;
    case Setup::kUnlockableFirst:
      blobs = {{1601, game.first}, {1602, game.second}};
      run.payloads.unlockable = 1601;
      break;
    case Setup::kTargetMissing:
      blobs = {{1601, game.first}, {1602, game.second}};
      std::filesystem::remove(game.dir / "Data/pack0.pak");
      break;
    case Setup::kArchiveCut:
      blobs = {{1601, game.first}, {1602, game.second}};
      game.archive.resize(50);
      testing::WriteFileBytes(game.dir / "Data/pack0.pak", game.archive);
      break;
    case Setup::kWriteFailsSecond:
      blobs = {{1601, game.first}, {1602, game.second}};
      run.spy.failOp = testing::SpyFiles::kWrite;
      run.spy.failAt = 2;  // 1601 is one write of 700 bytes
      break;
    case Setup::kCancelInFirst:
      blobs = {{1601, game.first}, {1602, game.second}};
      run.spy.cancelAtWrite = 1;
      break;
    case Setup::kCancelBefore:
      blobs = {{1601, game.first}, {1602, game.second}};
      run.cancel = true;
      break;
    // 1601 stays inside the archive; 1602 makes the readme anew.
    case Setup::kNoRoom:
    case Setup::kJustEnoughRoom:
      blobs = {{1601, game.first}, {1602, game.second}};
      run.volume.freeBytes = game.readme.size() - (setup == Setup::kNoRoom ? 1 : 0);
      break;
    case Setup::kRoomUnknown:
      blobs = {{1601, game.first}, {1602, game.second}};
      run.volume.known = false;
      run.volume.freeBytes = 0;
      break;
    // The check opens the files that exist in the order the records name
    // them: the archive, then the readme.
    case Setup::kArchiveRefused:
    case Setup::kReadmeRefused:
      blobs = {{1601, game.first}, {1602, game.second}};
      std::filesystem::create_directories(game.dir / "Docs");
      testing::WriteFileBytes(game.dir / "Docs/readme.txt", Bytes(5, 'r'));
      run.spy.failOp = testing::SpyFiles::kOpenExisting;
      run.spy.failAt = setup == Setup::kArchiveRefused ? 1 : 2;
      break;
  }
}

// Every way an install can end, with the version record succeeding and
// failing: the box, its owner, whether the version is recorded, succeeded,
// and whether start-up then shows its success box. With whole files decoded
// ahead on other threads, the user interface and the files see exactly what
// they see on one: the same calls, from the worker's thread alone.
TEST(InstallWorker, EveryEndingWithTheVersionRecordSucceedingOrFailing) {
  for (const Case& c : kCases) {
    for (const bool recordSucceeds : {true, false}) {
      std::vector<std::string> uiAlone, filesAlone;
      for (const uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(std::string(c.name) + " (ended with " + std::to_string(c.endedWith) +
                     "), version record " + (recordSucceeds ? "succeeds" : "fails") + ", " +
                     std::to_string(threads) + " decoder threads");
        Install run;
        Prepare(run, c.setup);
        run.seen.recordSucceeds = recordSucceeds;
        run.decodeThreads = threads;
        run.Go();
        EXPECT_EQ(run.seen.callsFromElsewhere, 0);
        if (threads == 1) {
          uiAlone = run.seen.log;
          filesAlone = run.spy.log;
        } else {
          EXPECT_EQ(run.seen.log, uiAlone);
          EXPECT_EQ(run.spy.log, filesAlone);
        }

        // A version record that fails after a complete install is told,
        // owned by the dialog: the game still reads as its old version.
        const bool recordFails = c.complete && !recordSucceeds;
        const uint32_t textId = recordFails ? IDS_FOLDER_NOT_WRITABLE : c.textId;
        ASSERT_EQ(run.seen.boxes.size(), textId != 0 ? 1u : 0u)
            << "first box " << (run.seen.boxes.empty() ? 0u : run.seen.boxes[0].textId);
        if (textId != 0) {
          const UiBox& box = run.seen.boxes[0];
          EXPECT_EQ(box.textId, textId);
          EXPECT_EQ(box.ownedByDialog, recordFails || c.ownedByDialog);
          // The need-base box is the one start-up's gate shows, naming the
          // configuration's base.
          EXPECT_EQ(box.style, textId == IDS_NEED_BASE_VERSION ? kNeedBaseBoxStyle : kBoxError);
          EXPECT_EQ(box.version, textId == IDS_NEED_BASE_VERSION ? run.base : 0u);
        }
        if (recordFails) {
          EXPECT_EQ(std::vector<std::string>(run.seen.log.end() - 3, run.seen.log.end()),
                    (std::vector<std::string>{"record", "box", "done"}));
        }
        EXPECT_EQ(run.seen.records, c.complete ? 1 : 0);
        if (c.complete) {
          EXPECT_FALSE(run.seen.installingAtRecord) << "installing is clear before the record";
        }
        const bool succeeded = c.complete && recordSucceeds;
        EXPECT_EQ(run.succeeded.load(), succeeded);
        EXPECT_EQ(BoxAtExit(run.succeeded).textId, succeeded ? IDS_SUCCESS : 0u)
            << "the success box follows exactly a complete install whose version was recorded";

        EXPECT_EQ(run.seen.dones, 1);
        EXPECT_EQ(run.seen.log.back(), "done");
        EXPECT_EQ(run.seen.succeededAtDone, succeeded) << "succeeded is final before done";
        EXPECT_FALSE(run.seen.installingAtDone);
        EXPECT_EQ(run.payloads.locked, 0) << "every locked payload is unlocked";
        EXPECT_EQ(run.spy.openHandles, 0);

        const Bytes archive = testing::ReadFileBytes(run.game.dir / "Data/pack0.pak");
        if (c.setup != Setup::kTargetMissing) {
          EXPECT_EQ(archive, c.firstApplied ? run.game.patchedArchive : run.game.archive);
        }
        if (c.setup == Setup::kTargetMissing || c.setup == Setup::kArchiveCut) {
          EXPECT_EQ(run.spy.log, std::vector<std::string>{}) << "refused before any file is touched";
          EXPECT_FALSE(std::filesystem::exists(run.game.dir / "Docs/readme.txt"));
        }
        if (c.setup == Setup::kNoRoom) {
          EXPECT_EQ(run.spy.log, std::vector<std::string>{}) << "no file is touched";
          EXPECT_FALSE(std::filesystem::exists(run.game.dir / "Docs/readme.txt"));
        }
        if (c.setup == Setup::kArchiveRefused || c.setup == Setup::kReadmeRefused) {
          std::vector<std::string> opens = {"open Data/pack0.pak"};
          if (c.setup == Setup::kReadmeRefused) {
            opens.insert(opens.end(), {"close", "open Docs/readme.txt"});
          }
          EXPECT_EQ(run.spy.log, opens) << "nothing is written, created or truncated";
          EXPECT_EQ(testing::ReadFileBytes(run.game.dir / "Docs/readme.txt"), Bytes(5, 'r'));
        }
        EXPECT_EQ(run.volume.queries, 1) << "the free space is asked once, before any write";
        if (c.complete && c.setup == Setup::kBothApply) {
          EXPECT_EQ(testing::ReadFileBytes(run.game.dir / "Docs/readme.txt"), run.game.readme);
        }
        if (c.setup == Setup::kGapAfterFirst) {
          EXPECT_FALSE(std::filesystem::exists(run.game.dir / "Docs/readme.txt"))
              << "a payload after a gap is never applied";
        }
      }
    }
  }
}

// The bar is set to 0..100 in steps of 1 before anything is applied, and
// the applier's count of hundredths reaches exactly 100 at the end, stepping
// the bar on the way (once per growth of the count).
TEST(InstallWorker, ProgressInHundredthsOfThePayload) {
  Install run;
  Prepare(run, Setup::kBothApply);
  run.Go();
  ASSERT_GE(run.seen.log.size(), 2u);
  EXPECT_EQ(run.seen.log[0], "range 0 100");
  EXPECT_EQ(run.seen.log[1], "step 1");
  const uint64_t total = run.game.first.size() + run.game.second.size();
  EXPECT_EQ(run.progress.bytesPerStep, static_cast<int32_t>(total / 100));
  EXPECT_EQ(run.progress.stepsShown, 100);
  const auto steps = std::count(run.seen.log.begin(), run.seen.log.end(), "stepit");
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 100);
}

// The check before the first write, over the native files: a file that
// can be written passes and is left exactly as it was (bytes and time
// stamp); on Windows, one held open without sharing, as a running game
// holds its archives, is refused before anything is written, as the
// applier's own open would refuse it. (Wine lets root write a read-only
// file; the e2e tests make one that cannot be written for root too.)
TEST(InstallWorker, CheckBeforeFirstWriteOpensTheFilesWithoutChangingThem) {
  enum class Hold { kNone, kOpenWithoutSharing };
  struct HoldCase {
    const char* name;
    Hold hold;
    int result;
  };
  const HoldCase cases[] = {
      {"writable", Hold::kNone, APPLY_OK},
#ifdef _WIN32
      {"held open without sharing", Hold::kOpenWithoutSharing, APPLY_OPEN_FAILED},
#endif
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Install run;
    Prepare(run, Setup::kBothApply);
    const std::filesystem::path archive = run.game.dir / "Data/pack0.pak";
    const auto stamp = std::filesystem::last_write_time(archive);
#ifdef _WIN32
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.hold == Hold::kOpenWithoutSharing) {
      held = CreateFileW(archive.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
#endif
    const WorkerContext context = {
        .payloads = &FakePayloads::kOps,
        .payloadsContext = &run.payloads,
        .ui = &Observer::kUi,
        .uiContext = &run.seen,
        .files = &kNativeFileOps,
        .filesContext = nullptr,
        .volume = &FakeVolume::kOps,
        .volumeContext = &run.volume,
        .RecordVersion = Observer::Record,
        .versionContext = &run.seen,
        .gameRoot = run.root,
        .installing = &run.installing,
        .cancelRequested = &run.cancel,
        .succeeded = &run.succeeded,
        .progress = &run.progress,
    };
    EXPECT_EQ(CheckBeforeFirstWrite(context), c.result);
#ifdef _WIN32
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
#endif
    EXPECT_EQ(testing::ReadFileBytes(archive), run.game.archive);
    EXPECT_EQ(std::filesystem::last_write_time(archive), stamp);
    EXPECT_FALSE(std::filesystem::exists(run.game.dir / "Docs/readme.txt")) << "nothing is created";
    EXPECT_EQ(run.payloads.locked, 0);
  }
}

TEST(InstallWorker, TotalPayloadSizeCountsTheRunFrom1601) {
  struct SizeCase {
    const char* name;
    std::map<uint16_t, size_t> sizes;
    uint64_t total;
  };
  const SizeCase cases[] = {
      {"none", {}, 0},
      {"1601 alone", {{1601, 10}}, 10},
      {"1601 to 1603", {{1601, 10}, {1602, 20}, {1603, 5}}, 35},
      {"gap after 1601", {{1601, 10}, {1603, 20}}, 10},
      {"no 1601", {{1602, 20}}, 0},
      {"empty 1601 still counts as there", {{1601, 0}, {1602, 7}}, 7},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePayloads payloads;
    for (const auto& [id, size] : c.sizes) payloads.blobs[id] = Bytes(size);
    EXPECT_EQ(TotalPayloadSize(FakePayloads::kOps, &payloads), c.total);
  }
}

TEST(StartupRules, ImageCheckRefusesOnlyADamagedImage) {
  using pe::ChecksumState;
  struct CheckCase {
    ChecksumState state;
    uint32_t textId;
  };
  const CheckCase cases[] = {
      {ChecksumState::kMatches, 0},
      {ChecksumState::kUnstamped, 0},
      {ChecksumState::kMismatch, IDS_CORRUPT},
      {ChecksumState::kNotAnImage, IDS_CORRUPT},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const UiBox box = ImageCheckBox(c.state);
    EXPECT_EQ(box.textId, c.textId);
    EXPECT_FALSE(box.ownedByDialog) << "no window exists yet";
    EXPECT_EQ(box.style, kBoxError);
  }
}

// One folder gives one pair of names whatever separators trail it; other
// folders give others. Both names are valid kernel object and property
// names: no "\" but the namespace's own.
TEST(StartupRules, GuardNamesOfAGameFolder) {
  const GameGuardNames plain = GameGuardNamesFor(u"Z:\\GAMES\\TOLMIR2");
  EXPECT_EQ(plain.mutex, u"Global\\" + plain.windowProperty);
  ASSERT_EQ(plain.windowProperty.size(), 12u + 16u);
  EXPECT_EQ(plain.windowProperty.substr(0, 12), u"qpatch-game-");
  EXPECT_EQ(plain.windowProperty.find_first_not_of(u"0123456789abcdef", 12), std::u16string::npos);
  EXPECT_EQ(GameGuardNamesFor(u"").windowProperty, u"qpatch-game-cbf29ce484222325")
      << "FNV-1a's offset basis: nothing hashed";

  struct NameCase {
    const char* name;
    const char16_t* folder;
    bool same;
  };
  const NameCase cases[] = {
      {"trailing backslash", u"Z:\\GAMES\\TOLMIR2\\", true},
      {"trailing slashes", u"Z:\\GAMES\\TOLMIR2//", true},
      {"another folder", u"Z:\\GAMES\\TOLMIR3", false},
      {"a folder inside", u"Z:\\GAMES\\TOLMIR2\\UPDATE", false},
      {"another drive", u"Y:\\GAMES\\TOLMIR2", false},
      {"a unit beyond ASCII", u"Z:\\GAMES\\TOLMIR\u4E8C", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GameGuardNamesFor(c.folder).mutex == plain.mutex, c.same);
  }
}

TEST(StartupRules, GameRootFromTheInstallersPath) {
  struct RootCase {
    const char16_t* path;
    const char16_t* root;
  };
  const RootCase cases[] = {
      {u"X:\\Game\\Update\\patch.exe", u"X:\\Game\\Update\\..\\"},
      {u"X:/Game/Update/patch.exe", u"X:/Game/Update/..\\"},
      {u"X:\\Game/Update\\patch.exe", u"X:\\Game/Update\\..\\"},
      {u"X:\\Game\\Update/patch.exe", u"X:\\Game\\Update/..\\"},
      {u"C:\\patch.exe", u"C:\\..\\"},
      {u"\\\\server\\share\\Update\\patch.exe", u"\\\\server\\share\\Update\\..\\"},
      {u"\\\\?\\X:\\Game\\Update\\patch.exe", u"\\\\?\\X:\\Game\\Update\\..\\"},
      {u"X:\\Game\\", u"X:\\Game\\..\\"},
      {u"X:patch.exe", u"..\\"},
      {u"patch.exe", u"..\\"},
      {u"", u"..\\"},
  };
  for (const RootCase& c : cases) {
    const std::u16string path(c.path);
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    EXPECT_EQ(GameRootFor(c.path), c.root);
  }
}

}  // namespace
}  // namespace qpatch
