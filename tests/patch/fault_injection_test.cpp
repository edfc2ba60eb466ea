// Fault injection through the applier's seams: a file system that fails its
// k-th operation, an allocator that fails its k-th allocation, and decoder
// thread starts of which the k-th fails, each for every k over one mixed
// payload on real files, on the single-thread path and with the blocks
// decoded ahead on 2 and 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patch/apply_records.h"
#include "patch/target_files.h"
#include "format/utf16.h"
#include "tests/patch/decode_ahead_system.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/block_image.h"
#include "tests/support/checking_alloc.h"

namespace qpatch {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::InPlaceRecord;
using testing::ReadFileBytes;
using testing::ReadTree;
using testing::Tree;
using testing::SampleData;
using testing::TempDir;
using testing::WholeFileRecord;
using testing::WriteFileBytes;

// A file seam over the native one whose k-th operation (create, open,
// folder, seek or write; closes are not counted) fails: outright, or for a
// write, by writing one byte less and reporting that. It logs every
// operation with the bytes it wrote, keeps the open handles, and counts the
// bytes each path took.
struct FaultFiles {
  enum Kind { kCreate, kOpen, kFolder, kSeek, kWrite };
  struct Op {
    Kind kind;
    std::string path;  // below the game root; the handle's path for seek and write
    uint64_t written = 0;  // writes: the bytes that reached the file
    bool operator==(const Op&) const = default;
  };

  std::u16string root;
  uint64_t failAt = 0;  // 1-based; 0: nothing fails
  bool shortWrite = false;
  std::vector<Op> ops;
  std::map<FileHandle, std::string> open;
  std::map<std::string, uint64_t> written;  // bytes since the path was last opened
  std::map<std::string, size_t> openedAt;   // operation that last opened or created the path

  // Logs the operation; true when it is the one to fail.
  bool Next(Kind kind, std::string path) {
    ops.push_back({kind, std::move(path)});
    return ops.size() == failAt;
  }
  std::string Name(const char16_t* path) const {
    std::string out;
    (void)AppendUtf8(std::u16string_view(path).substr(root.size()), out, true);
    return out;
  }
  FileHandle Opened(FileHandle file, const std::string& path) {
    if (file != kInvalidFile) {
      open[file] = path;
      written[path] = 0;
      openedAt[path] = ops.size() - 1;
    }
    return file;
  }

  static FaultFiles& Of(void* context) { return *static_cast<FaultFiles*>(context); }

  static FileHandle CreateAlways(const char16_t* path, void* context) {
    FaultFiles& f = Of(context);
    if (f.Next(kCreate, f.Name(path))) return kInvalidFile;
    return f.Opened(kNativeFileOps.CreateAlways(path, nullptr), f.Name(path));
  }
  static FileHandle OpenExisting(const char16_t* path, void* context) {
    FaultFiles& f = Of(context);
    if (f.Next(kOpen, f.Name(path))) return kInvalidFile;
    return f.Opened(kNativeFileOps.OpenExisting(path, nullptr), f.Name(path));
  }
  static bool MakeDirectory(const char16_t* path, void* context) {
    FaultFiles& f = Of(context);
    if (f.Next(kFolder, f.Name(path))) return false;
    return kNativeFileOps.MakeDirectory(path, nullptr);
  }
  static bool SeekTo(FileHandle file, uint64_t offset, void* context) {
    FaultFiles& f = Of(context);
    if (f.Next(kSeek, f.open.at(file))) return false;
    return kNativeFileOps.SeekTo(file, offset, nullptr);
  }
  static bool Write(FileHandle file, const void* buffer, uint32_t count, uint32_t* written,
                    void* context) {
    FaultFiles& f = Of(context);
    const bool fault = f.Next(kWrite, f.open.at(file));
    if (fault && !f.shortWrite) {
      *written = 0;
      return false;
    }
    const uint32_t n = fault && count > 0 ? count - 1 : count;
    const bool ok = kNativeFileOps.Write(file, buffer, n, written, nullptr);
    f.written[f.open.at(file)] += *written;
    f.ops.back().written = *written;
    return ok;
  }
  static void Close(FileHandle file, void* context) {
    FaultFiles& f = Of(context);
    EXPECT_EQ(f.open.erase(file), 1u) << "a close of a handle that is not open";
    kNativeFileOps.Close(file, nullptr);
  }

  static constexpr FileOps kOps = {
      .CreateAlways = CreateAlways,
      .OpenExisting = OpenExisting,
      .MakeDirectory = MakeDirectory,
      .SeekTo = SeekTo,
      .Write = Write,
      .Close = Close,
  };
};

// One record of the mixed payload, with what it is expected to leave.
struct Record {
  Bytes bytes;
  std::string target;   // the path it writes, "/" between components
  bool wholeFile;
  uint64_t offset;      // in-place records: where its data goes
  Bytes data;           // the decoded file, or the bytes written in place
};

// Whole files that need one folder, two folders and none, in-place runs into
// a file of the game and into a file an earlier record of the same payload
// made, some of them past its end: three in a row into one file (which the
// applier keeps open across them), and two files in turn. 4096-byte blocks,
// so each whole file takes several writes.
std::vector<Record> MixedRecords() {
  std::vector<Record> records;
  auto whole = [&records](std::string target, Bytes data) {
    Bytes image = testing::MakeBlockImage(data, 4096);
    const std::u16string name(target.begin(), target.end());
    records.push_back({WholeFileRecord(name, image), target, true, 0, std::move(data)});
  };
  auto inPlace = [&records](std::string target, uint64_t offset, Bytes data) {
    const std::u16string name(target.begin(), target.end());
    records.push_back({InPlaceRecord(name, offset, data), target, false, offset, std::move(data)});
  };
  whole("Data/a.dat", SampleData(10000, 21));
  inPlace("pack.pak", 100, Bytes(5000, 0x5A));
  inPlace("pack.pak", 8500, Bytes(300, 0x3C));
  inPlace("pack.pak", 50, SampleData(4200, 25));
  whole("Docs/notes/readme.txt", SampleData(5000, 22));
  inPlace("Data/a.dat", 9000, Bytes(2000, 0xA5));
  inPlace("pack.pak", 7000, Bytes(100, 0xC3));
  inPlace("Data/a.dat", 0, Bytes(10, 0x99));
  whole("top.dat", SampleData(100, 23));
  return records;
}

Bytes Blob(const std::vector<Record>& records, size_t count) {
  Bytes blob;
  for (size_t i = 0; i < count; ++i) {
    blob.insert(blob.end(), records[i].bytes.begin(), records[i].bytes.end());
  }
  return blob;
}

// The game before the patch: a package to patch in place and an old file
// that the last record replaces.
void MakeGame(const TempDir& dir) {
  WriteFileBytes(dir / "pack.pak", SampleData(8000, 24));
  WriteFileBytes(dir / "top.dat", Bytes(300, 0x77));
}

struct Outcome {
  int result;
  RecordPosition position;
  std::vector<uint64_t> steps;  // bytesDone at each progress step
};

struct StepLog {
  const ApplyProgress* progress;
  std::vector<uint64_t> at;
};

void LogStep(void* context) {
  auto* log = static_cast<StepLog*>(context);
  log->at.push_back(log->progress->bytesDone);
}

Outcome Apply(const std::u16string& root, const Bytes& blob, const FileOps* files, void* filesContext,
              uint32_t threads = 1) {
  ApplyProgress progress{.bytesDone = 0, .bytesPerStep = 1000, .stepsShown = 0};
  StepLog steps{&progress, {}};
  RecordPosition position{};
  const ApplyContext context{
      .gameRoot = root,
      .files = files,
      .filesContext = filesContext,
      .step = LogStep,
      .stepContext = &steps,
      .cancelRequested = nullptr,
      .progress = &progress,
      .position = &position,
      .decodeThreads = threads,
  };
  const int result = ApplyRecords(context, blob.data(), static_cast<uint32_t>(blob.size()));
  return {result, position, std::move(steps.at)};
}

// Everything a run leaves that a user or a caller could see: compared
// between the single-thread path and the decode-ahead path.
struct Seen {
  int result;
  uint32_t index;
  uint32_t blobOffset;
  std::vector<uint64_t> steps;
  std::vector<FaultFiles::Op> ops;
  std::map<std::string, uint64_t> written;
  Tree tree;
  bool operator==(const Seen&) const = default;
};

Seen SeenOf(const Outcome& run, const FaultFiles& files, const TempDir& dir) {
  return {run.result, run.position.index, run.position.blobOffset, run.steps,
          files.ops,  files.written,      ReadTree(dir.path())};
}

// Decoder threads the fault runs are repeated with; 1 is the block stream.
constexpr uint32_t kThreadCounts[] = {1, 2, 8};

// The tree after the first n records applied cleanly, for every n.
std::vector<Tree> PrefixTrees(const std::vector<Record>& records) {
  std::vector<Tree> trees;
  for (size_t n = 0; n <= records.size(); ++n) {
    TempDir dir;
    MakeGame(dir);
    const Outcome run = Apply(dir.root(), Blob(records, n), &kNativeFileOps, nullptr);
    EXPECT_EQ(run.result, APPLY_OK);
    trees.push_back(ReadTree(dir.path()));
  }
  return trees;
}

// The record that each operation of a clean run belongs to, in order: the
// operations that a run of the first i + 1 records adds to a run of the
// first i. (Applied alone, a record would open its target even where the
// record before it leaves it open.)
std::vector<uint32_t> RecordOfEachOp(const std::vector<Record>& records) {
  std::vector<uint32_t> owners;
  std::vector<FaultFiles::Op> before;
  for (uint32_t i = 0; i < records.size(); ++i) {
    TempDir dir;
    MakeGame(dir);
    FaultFiles files;
    files.root = dir.root();
    EXPECT_EQ(Apply(dir.root(), Blob(records, i + 1), &FaultFiles::kOps, &files).result, APPLY_OK);
    EXPECT_TRUE(files.ops.size() >= before.size() &&
                std::equal(before.begin(), before.end(), files.ops.begin()))
        << "a longer payload changed the operations of its first records";
    owners.resize(files.ops.size(), i);
    before = files.ops;
  }
  return owners;
}

// What the failing record's target holds once w of its bytes were written:
// a whole file is cut at w (and absent or untouched until it was created);
// an in-place target has its first w bytes of data at the offset.
void ExpectTarget(const Record& r, const Tree& before, const Tree& after, uint64_t w, bool created) {
  const auto was = before.find(r.target);
  const auto now = after.find(r.target);
  if (r.wholeFile && !created) {
    EXPECT_EQ(now == after.end(), was == before.end());
    if (was != before.end() && now != after.end()) {
      EXPECT_EQ(now->second, was->second);
    }
    return;
  }
  ASSERT_NE(now, after.end());
  Bytes expected;
  if (r.wholeFile) {
    expected.assign(r.data.begin(), r.data.begin() + static_cast<ptrdiff_t>(w));
  } else {
    expected = was->second;
    if (w > 0 && expected.size() < r.offset + w) expected.resize(r.offset + w, 0);
    std::copy(r.data.begin(), r.data.begin() + static_cast<ptrdiff_t>(w),
              expected.begin() + static_cast<ptrdiff_t>(r.offset));
  }
  EXPECT_EQ(now->second, expected);
}

// True when the create at ops[at] is the second attempt of a whole file:
// the create just before it, folders aside, was of the same path.
bool IsRetry(const std::vector<FaultFiles::Op>& ops, size_t at) {
  for (size_t n = at; n-- > 0;) {
    if (ops[n].kind == FaultFiles::kFolder) continue;
    return ops[n].kind == FaultFiles::kCreate && ops[n].path == ops[at].path;
  }
  return false;
}

// The code a failure of operation ops[at] ends the blob with; APPLY_OK for
// a failed first create of a whole file, which costs the folder pass and
// one more try, and that try succeeds.
int ExpectedResult(const std::vector<FaultFiles::Op>& ops, size_t at) {
  switch (ops[at].kind) {
    case FaultFiles::kCreate: return IsRetry(ops, at) ? APPLY_OPEN_FAILED : APPLY_OK;
    case FaultFiles::kOpen:
    case FaultFiles::kFolder: return APPLY_OPEN_FAILED;
    case FaultFiles::kSeek: return APPLY_CORRUPT;
    case FaultFiles::kWrite: return APPLY_WRITE_FAILED;
  }
  return -1;
}

// tree without the target of record r and without the folders r may have
// made on its way to it.
Tree WithoutRecord(Tree tree, const Record& r, const Tree& before) {
  tree.erase(r.target);
  for (auto it = tree.begin(); it != tree.end();) {
    const bool madeByR = it->first.back() == '/' && before.count(it->first) == 0 &&
                         r.target.rfind(it->first, 0) == 0;
    it = madeByR ? tree.erase(it) : std::next(it);
  }
  return tree;
}

class FaultInjection : public ::testing::Test {
 protected:
  // After a run that failed in record i, leaving the tree after: no file
  // but that record's target changed, the target holds exactly what was
  // written of it, and running the payload again completes the patch.
  // Applies the payload over dir's game through files, which may hold a
  // fault; nothing may stay allocated or open, whatever the outcome.
  Outcome ApplyLeavingNothing(const TempDir& dir, FaultFiles& files, uint32_t threads) const {
    Outcome run;
    {
      testing::CheckingAllocHooks hooks;
      run = Apply(dir.root(), blob, &FaultFiles::kOps, &files, threads);
      EXPECT_EQ(hooks.liveBlocks(), 0u);
      EXPECT_EQ(hooks.errors(), "");
    }
    EXPECT_TRUE(files.open.empty()) << "a handle left open";
    return run;
  }

  void ExpectOnlyRecordTouchedAndRerunCompletes(uint32_t i, const TempDir& dir,
                                                const FaultFiles& files, const Tree& after,
                                                uint32_t threads) const {
    const Record& r = records[i];
    EXPECT_EQ(WithoutRecord(after, r, prefix[i]), WithoutRecord(prefix[i], r, prefix[i]))
        << "a file other than the failing record's target changed";
    // A failure after the target was opened (a write, a seek, a block's
    // memory) leaves it holding what this record wrote before; an in-place
    // record may have found its target left open by the record before it.
    const auto opened = files.openedAt.find(r.target);
    const bool reached = opened != files.openedAt.end() && owner[opened->second] == i;
    uint64_t written = 0;
    for (size_t j = 0; j < std::min(files.ops.size(), owner.size()); ++j) {
      if (owner[j] == i && files.ops[j].kind == FaultFiles::kWrite) written += files.ops[j].written;
    }
    ExpectTarget(r, prefix[i], after, written, reached);

    FaultFiles again;
    again.root = dir.root();
    EXPECT_EQ(Apply(dir.root(), blob, &FaultFiles::kOps, &again, threads).result, APPLY_OK);
    EXPECT_EQ(ReadTree(dir.path()), prefix.back()) << "running the patch again left another tree";
  }

  const std::vector<Record> records = MixedRecords();
  const Bytes blob = Blob(records, records.size());
  const std::vector<Tree> prefix = PrefixTrees(records);
  const std::vector<uint32_t> owner = RecordOfEachOp(records);
};

// Fails each file operation of the payload in turn, outright and, for the
// writes, as a short write. The failing record's code ends the blob, the
// records before it stay applied, its own target holds exactly what was
// written of it, nothing after it is touched, no handle stays open and no
// block stays allocated. Running the same payload again then completes the
// patch: the tree is exactly the new one.
TEST_F(FaultInjection, EveryFileOperationFailingInTurn) {
  ASSERT_GT(owner.size(), 20u);
  std::map<std::pair<bool, uint64_t>, Seen> alone;  // the single-thread run of each fault
  for (const uint32_t threads : kThreadCounts) {
    for (const bool shortWrite : {false, true}) {
      for (uint64_t k = 1; k <= owner.size() + 1; ++k) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + (shortWrite ? "short write " : "failure ") +
                     std::to_string(k));
        TempDir dir;
        MakeGame(dir);
        FaultFiles files;
        files.root = dir.root();
        files.failAt = k;
        files.shortWrite = shortWrite;
        const Outcome run = ApplyLeavingNothing(dir, files, threads);
        const Tree after = ReadTree(dir.path());
        const Seen seen = SeenOf(run, files, dir);
        if (threads == 1) {
          alone[{shortWrite, k}] = seen;
        } else {
          EXPECT_TRUE(seen == alone.at({shortWrite, k})) << "not what the single-thread run did";
        }

        if (k > owner.size()) {
          EXPECT_EQ(run.result, APPLY_OK);
          EXPECT_EQ(after, prefix.back());
          break;
        }
        const FaultFiles::Op failed = files.ops[k - 1];
        if (shortWrite && failed.kind != FaultFiles::kWrite) continue;
        const int expected = ExpectedResult(files.ops, k - 1);
        EXPECT_EQ(run.result, expected) << "operation " << failed.kind << " on " << failed.path;
        if (expected == APPLY_OK) {
          EXPECT_EQ(after, prefix.back());
          continue;
        }

        const uint32_t i = owner[k - 1];
        EXPECT_EQ(run.position.index, i);
        EXPECT_EQ(files.ops.size(), k) << "an operation after the failing one";
        ExpectOnlyRecordTouchedAndRerunCompletes(i, dir, files, after, threads);
      }
    }
  }
}

// Fails each allocation of the payload in turn (paths, memory streams,
// block streams, compressed blocks, the decoder's state, and with decoders
// the pool, its slots' buffers). On the single-thread path each ends the
// blob with APPLY_CORRUPT; with decoders, one that only the pool needed
// leaves the writer to decode alone and the install completes. Every run
// leaks nothing, leaves no handle open and keeps the records before its
// failure; running the payload again completes the patch.
//
// With decoders the order of the allocations depends on the threads' timing,
// so the k-th is some allocation, not a given one. Whichever it is, the run
// must end as a single-thread run ends, with one of its allocations failing
// or with none: the same code at the same record, the same operations,
// bytes and steps.
TEST_F(FaultInjection, EveryAllocationFailingInTurn) {
  std::vector<Seen> alone;  // every ending of the single-thread runs
  for (const uint32_t threads : kThreadCounts) {
    uint64_t carriedOn = 0;  // runs whose failed allocation did not stop the install
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(std::to_string(threads) + " threads, allocation " + std::to_string(k));
      TempDir dir;
      MakeGame(dir);
      FaultFiles files;
      files.root = dir.root();
      Outcome run;
      bool failed = false;  // the k-th allocation was made, and failed
      {
        testing::CheckingAllocHooks hooks;
        hooks.FailAllocation(k);
        run = Apply(dir.root(), blob, &FaultFiles::kOps, &files, threads);
        failed = hooks.allocations() >= k;
        EXPECT_EQ(hooks.liveBlocks(), 0u);
        EXPECT_EQ(hooks.errors(), "");
      }
      EXPECT_TRUE(files.open.empty()) << "a handle left open";
      const Seen seen = SeenOf(run, files, dir);
      if (threads == 1) {
        alone.push_back(seen);
      } else {
        EXPECT_NE(std::find(alone.begin(), alone.end(), seen), alone.end())
            << "an ending the single-thread path never has: code " << run.result << " at record "
            << run.position.index;
      }
      if (run.result == APPLY_OK) {
        EXPECT_EQ(ReadTree(dir.path()), prefix.back());
        if (failed) {
          EXPECT_GT(threads, 1u) << "the single-thread path carried on past an allocation that failed";
          ++carriedOn;
          continue;
        }
        EXPECT_GT(k, 3 * records.size()) << "too few allocations failed";
        if (threads > 1) {
          EXPECT_GT(carriedOn, 0u) << "no allocation of the pool was left to the writer";
        }
        break;
      }
      ASSERT_EQ(run.result, APPLY_CORRUPT);
      const uint32_t i = run.position.index;
      ASSERT_LT(i, records.size());
      ExpectOnlyRecordTouchedAndRerunCompletes(i, dir, files, ReadTree(dir.path()), threads);
    }
  }
}

// Fails the k-th decoder thread start (the writer's start of the first, or
// the first's start of another; std::system_error or std::bad_alloc, as
// std::thread's constructor throws) for every k up to the thread count, on
// the clean run and with each file operation failing in turn. The blocks the
// missing decoders would have taken are decoded by the others or by the
// writer, so every run leaves what the single-thread run with the same file
// fault leaves: code, record, steps, operations, bytes and tree, with nothing
// left allocated or open. One thread starts none.
TEST_F(FaultInjection, EveryThreadStartFailingInTurn) {
  std::vector<Seen> alone;  // [j]: the single-thread run with file operation j failing; 0: none
  const auto run = [&](uint64_t failFile, uint32_t threads) {
    TempDir dir;
    MakeGame(dir);
    FaultFiles files;
    files.root = dir.root();
    files.failAt = failFile;
    const Outcome outcome = ApplyLeavingNothing(dir, files, threads);
    return SeenOf(outcome, files, dir);
  };
  for (uint64_t j = 0; j <= owner.size(); ++j) alone.push_back(run(j, 1));
  ASSERT_EQ(alone[0].result, APPLY_OK);

  for (const uint32_t threads : kThreadCounts) {
    for (uint32_t k = 1; k <= threads; ++k) {
      for (uint64_t j = 0; j <= owner.size(); ++j) {
        SCOPED_TRACE(std::to_string(threads) + " threads, thread start " + std::to_string(k) +
                     " failing, file operation " + std::to_string(j));
        const testing::ScopedDecodeAheadSystem system(testing::ScopedDecodeAheadSystem::kMachinesMemory, k);
        const Seen seen = run(j, threads);
        EXPECT_TRUE(seen == alone[j]) << "not what the single-thread run did: code " << seen.result
                                      << " at record " << seen.index;
        if (threads == 1) {
          EXPECT_EQ(system.starts(), 0u) << "a thread started for one decoder";
        } else if (k == 1) {
          // The writer starts the first decoder as soon as a block is queued.
          EXPECT_TRUE(system.failed()) << "the first start was not tried";
        }
      }
    }
  }
}

}  // namespace
}  // namespace qpatch
