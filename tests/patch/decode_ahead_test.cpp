// The decode-ahead path against the single-thread one: every fixture blob
// and image, and a table of payloads with blocks of many sizes and damage in
// many places, applied with 1, 2 and 8 decoder threads, must leave the same
// file operations, files, result code, record position and progress steps.
// And a cancel while blocks are decoded ahead stops as the single-thread
// path stops, with every decoder joined and every block freed; and the
// slots grow with the machine's memory up to their cap, and no further.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "patch/apply_records.h"
#include "patch/decode_ahead.h"
#include "tests/patch/decode_ahead_system.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/block_image.h"
#include "tests/support/checking_alloc.h"

namespace qpatch {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::EncodeLzmaBlock;
using testing::Harness;
using testing::InPlaceRecord;
using testing::Join;
using testing::SampleData;
using testing::Tree;
using testing::WholeFileRecord;
using testing::WriteFileBytes;

constexpr uint32_t kThreadCounts[] = {2, 8};

// What a run leaves that a user or a caller could see.
struct Seen {
  int result;
  uint32_t index;
  uint32_t blobOffset;
  std::vector<std::string> log;      // every file operation, with its size
  std::vector<uint64_t> doneAtWrite;  // progress as each write starts
  std::vector<int32_t> steps;        // stepsShown at each step signal
  Tree tree;
  bool operator==(const Seen&) const = default;
};

// The game the fuzz corpus is written for, and then some: files to patch in
// place, and one that whole-file records replace.
void MakeGame(const Harness& h) {
  fs::create_directories(h / "Data");
  WriteFileBytes(h / "a.pak", Bytes(4096, 'a'));
  WriteFileBytes(h / "Data/pack0.pak", Bytes(10000, 'p'));
  WriteFileBytes(h / "t.dat", Bytes(50, 0x99));
}

// Applies blob with threads decoders; cancelAtWrite > 0 sets the flag
// during that write. *peak, when given, gets the most heap live at once.
Seen ApplyOnce(const Bytes& blob, uint32_t threads, int cancelAtWrite = 0, uint64_t* peak = nullptr) {
  Harness h(700);
  MakeGame(h);
  h.context.decodeThreads = threads;
  h.spy.cancelAtWrite = cancelAtWrite;
  int result;
  {
    testing::CheckingAllocHooks hooks;
    result = h.Apply(blob);
    // Freed by the time the blob's apply returns: the decoders are joined.
    EXPECT_EQ(hooks.liveBlocks(), 0u);
    EXPECT_EQ(hooks.errors(), "");
    if (peak != nullptr) *peak = hooks.peakLiveBytes();
  }
  EXPECT_EQ(h.spy.openHandles, 0);
  return {result, h.position.index, h.position.blobOffset, h.spy.log, h.spy.doneAtWrite,
          h.stepsAtStep, testing::ReadTree(h.dir.path())};
}

// The single-thread run's result.
int ExpectSameOnEveryThreadCount(const std::string& name, const Bytes& blob) {
  const Seen alone = ApplyOnce(blob, 1);
  for (const uint32_t threads : kThreadCounts) {
    const Seen ahead = ApplyOnce(blob, threads);
    EXPECT_EQ(ahead.result, alone.result) << name << ", " << threads << " threads";
    EXPECT_EQ(ahead.log, alone.log) << name << ", " << threads << " threads";
    EXPECT_TRUE(ahead == alone) << name << ", " << threads << " threads";
  }
  return alone.result;
}

Bytes ReadFixture(const fs::path& path) { return testing::ReadFileBytes(path); }

TEST(DecodeAhead, EveryFixtureAsOnOneThread) {
  const fs::path corpus = QPATCH_FUZZ_CORPUS;
  size_t blobs = 0, images = 0;
  for (const auto& entry : fs::directory_iterator(corpus / "apply_records")) {
    if (entry.path().filename() == "README") continue;
    (void)ExpectSameOnEveryThreadCount(entry.path().filename().string(), ReadFixture(entry.path()));
    ++blobs;
  }
  // Each image as a whole-file record, then again behind one, so that the
  // decoders reach it while the writer is still busy with the first.
  const Bytes first = WholeFileRecord(u"first.dat", testing::MakeBlockImage(SampleData(20000, 5), 4096));
  for (const auto& entry : fs::directory_iterator(corpus / "block_stream")) {
    if (entry.path().filename() == "README") continue;
    const Bytes record = WholeFileRecord(u"t.dat", ReadFixture(entry.path()));
    (void)ExpectSameOnEveryThreadCount(entry.path().filename().string(), record);
    (void)ExpectSameOnEveryThreadCount(entry.path().filename().string() + " behind another", Join({first, record}));
    ++images;
  }
  EXPECT_GT(blobs, 5u);
  EXPECT_GT(images, 5u);
}

// The image of data in blocks of blockSize, with block k replaced.
Bytes ImageWithBlock(const Bytes& data, uint32_t blockSize, size_t k, Bytes replacement) {
  std::vector<Bytes> blocks;
  for (size_t at = 0; at < data.size(); at += blockSize) {
    const size_t n = std::min<size_t>(blockSize, data.size() - at);
    blocks.push_back(EncodeLzmaBlock({data.data() + at, n}, 1u << 16));
  }
  if (k < blocks.size()) blocks[k] = std::move(replacement);
  return testing::AssembleImage(data.size(), blockSize, blocks);
}

Bytes Image(const Bytes& data, uint32_t blockSize) { return testing::MakeBlockImage(data, blockSize); }

TEST(DecodeAhead, PayloadsAsOnOneThread) {
  const Bytes big = SampleData(60000, 31);
  const Bytes cut = [&] {
    Bytes b = EncodeLzmaBlock({big.data() + 4 * 4096, 4096}, 1u << 16);
    b.resize(b.size() / 2);
    return b;
  }();
  const Bytes surplus = EncodeLzmaBlock(SampleData(101, 32), 4096);  // a last block one byte long
  const Bytes mixed = Join({
      WholeFileRecord(u"Data/one.dat", Image(big, 4096)),
      InPlaceRecord(u"a.pak", 100, Bytes(5000, 0x5A)),
      WholeFileRecord(u"two.dat", Image(SampleData(9000, 33), 1000)),
      WholeFileRecord(u"empty.dat", Image({}, 4096), 2),
      InPlaceRecord(u"Data/pack0.pak", 9990, Bytes(100, 0xA5)),
      WholeFileRecord(u"Data/deep/three.dat", Image(SampleData(49, 34), 524288)),
      WholeFileRecord(u"four.dat", Image(SampleData(30000, 35), 5000)),
  });
  struct Case {
    const char* name;
    Bytes blob;
    int result;  // on one thread; a check that the case is what its name says
  };
  const Case cases[] = {
      {"mixed records", mixed, APPLY_OK},
      {"pieces spanning blocks of 1000", WholeFileRecord(u"t.dat", Image(big, 1000)), APPLY_OK},
      {"blocks of 65536", WholeFileRecord(u"t.dat", Image(SampleData(300000, 36), 65536)), APPLY_OK},
      {"blocks of 7", WholeFileRecord(u"t.dat", Image(SampleData(3000, 37), 7)), APPLY_OK},
      {"block 4 of 15 decodes short", WholeFileRecord(u"t.dat", ImageWithBlock(big, 4096, 4, cut)), APPLY_CORRUPT},
      {"block 0 damaged", WholeFileRecord(u"t.dat", ImageWithBlock(big, 4096, 0, Bytes(40, 0x33))), APPLY_CORRUPT},
      {"block 9 shorter than its properties", WholeFileRecord(u"t.dat", ImageWithBlock(big, 4096, 9, {0x5D, 0})), APPLY_CORRUPT},
      {"a surplus byte in the last block", WholeFileRecord(u"t.dat", testing::AssembleImage(100, 4096, {surplus})), APPLY_OK},
      {"a last block that runs past its image",
       WholeFileRecord(u"t.dat", [&] { Bytes i = Image(big, 4096); i.resize(i.size() - 1); return i; }()), APPLY_CORRUPT},
      {"damage in the fourth record", Join({mixed, WholeFileRecord(u"t.dat", ImageWithBlock(big, 4096, 2, cut))}), APPLY_CORRUPT},
      {"a later image that does not open",
       Join({WholeFileRecord(u"one.dat", Image(big, 4096)), WholeFileRecord(u"t.dat", Bytes(11, 0))}), APPLY_CORRUPT},
      {"a later record cut short", Join({mixed, Bytes{1, 3, 0}}), APPLY_CORRUPT},
      {"a later target that cannot be opened",
       Join({WholeFileRecord(u"one.dat", Image(big, 4096)), InPlaceRecord(u"missing.pak", 0, Bytes(10, 1)),
             WholeFileRecord(u"t.dat", Image(big, 4096))}), APPLY_OPEN_FAILED},
      {"a later name that climbs out", Join({mixed, WholeFileRecord(u"../out.dat", Image(big, 4096))}), APPLY_CORRUPT},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpectSameOnEveryThreadCount(c.name, c.blob), c.result) << c.name;
}

// A cancel set during any write, while the next blocks (of this file and
// the next ones) are being decoded, ends the blob after that write, as on
// one thread; the decoders are stopped and joined and their blocks freed.
TEST(DecodeAhead, CancelWhileBlocksAreDecodedAhead) {
  const Bytes blob = Join({
      WholeFileRecord(u"one.dat", Image(SampleData(40000, 41), 4096)),
      InPlaceRecord(u"a.pak", 10, Bytes(9000, 0x11)),
      WholeFileRecord(u"two.dat", Image(SampleData(70000, 42), 8192)),
      WholeFileRecord(u"three.dat", Image(SampleData(20000, 43), 4096)),
  });
  const size_t writes = ApplyOnce(blob, 1).doneAtWrite.size();
  ASSERT_GT(writes, 30u);
  for (int k = 1; k <= static_cast<int>(writes); ++k) {
    SCOPED_TRACE("cancel at write " + std::to_string(k));
    const Seen alone = ApplyOnce(blob, 1, k);
    ASSERT_EQ(alone.result, APPLY_CANCELLED);
    for (const uint32_t threads : kThreadCounts) {
      EXPECT_TRUE(ApplyOnce(blob, threads, k) == alone) << threads << " threads";
    }
  }
}

// A thirty-second of the machine's memory, never more than the cap.
TEST(DecodeAhead, SpareMemoryIsAShareOfTheMachineUpToTheCap) {
  struct Case {
    uint64_t physical;
    uint64_t spare;
  };
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const Case cases[] = {
      {0, 0},                                    // the system does not say
      {31, 0},
      {256 * kMiB, 8 * kMiB},                    // an old player's machine
      {2048 * kMiB - 32, 64 * kMiB - 1},
      {2048 * kMiB, kDecodeAheadMemoryCap},
      {uint64_t{1} << 40, kDecodeAheadMemoryCap},
      {UINT64_MAX, kDecodeAheadMemoryCap},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeAheadSpareMemory(c.physical), c.spare) << c.physical;
}

// Bytes that do not compress: each block is decoded literal by literal, the
// slow blocks the spare slots are for.
Bytes Noise(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// On machines of every size, from one whose memory the system does not
// report to one far larger than the cap: the same files, operations, codes
// and steps as on one thread, and no more heap than the slots the memory
// pays for (and the writer's block stream: a block and a compressed block)
// beyond the (threads + 2) x (block + compressed block) they always have,
// and a decoder's state for each slot, however many blocks the walk holds.
TEST(DecodeAhead, SlotsGrowWithTheMachinesMemoryAndNoFurther) {
  constexpr uint32_t kBlock = 4096;
  const Bytes blob = Join({
      WholeFileRecord(u"Data/text.dat", Image(SampleData(400000, 51), kBlock)),
      InPlaceRecord(u"a.pak", 100, Bytes(3000, 0x5A)),
      WholeFileRecord(u"intro.bik", Image(Noise(200000, 52), kBlock)),
  });
  uint64_t alonePeak = 0;
  const Seen alone = ApplyOnce(blob, 1, 0, &alonePeak);
  ASSERT_EQ(alone.result, APPLY_OK);
  // An incompressible block's compressed form is its bytes and a few more.
  constexpr uint64_t kCompressed = kBlock + kBlock / 8;
  // LzmaDecode's probabilities for lc 3, lp 0: (1846 + 0x300 << 3) x 2 bytes.
  constexpr uint64_t kState = 15980;
  // The pool, its slot and spare tables and the thread objects.
  constexpr uint64_t kTables = 32 * 1024;
  const uint64_t memories[] = {0, 32 * 3 * kBlock, 32 * 40 * kBlock, uint64_t{1} << 40};
  for (const uint64_t memory : memories) {
    for (const uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(memory) + " bytes of memory, " + std::to_string(threads) + " threads");
      const testing::ScopedDecodeAheadSystem system(memory);
      uint64_t peak = 0;
      EXPECT_TRUE(ApplyOnce(blob, threads, 0, &peak) == alone);
      const uint64_t spareSlots = DecodeAheadSpareSlots(threads, kBlock, DecodeAheadSpareMemory(memory));
      const uint64_t slots =
          std::max<uint64_t>((threads + 2) * (kBlock + kCompressed), spareSlots * kBlock + kBlock + kCompressed);
      EXPECT_LE(peak, alonePeak + slots + (threads + 2) * kState + kTables);
    }
  }
}

// Images of the largest block a build makes hold files far smaller than a
// block: every slot, like the writer's block stream, holds the block's
// share of its file, so the heap follows the files and not the header's
// block size, on one thread and on many.
TEST(DecodeAhead, SlotsHoldTheFilesShareOfAHugeBlock) {
  constexpr uint32_t kHugeBlock = uint32_t{64} << 20;
  constexpr size_t kFile = 200000;
  constexpr size_t kRecords = 6;
  Bytes blob;
  for (uint32_t k = 0; k < kRecords; ++k) {
    const Bytes data = k % 2 == 0 ? SampleData(kFile, 60 + k) : Noise(kFile, 60 + k);
    // One block, its dictionary the file's, as a build makes it.
    const Bytes image = testing::AssembleImage(kFile, kHugeBlock, {EncodeLzmaBlock(data, 1u << 18)});
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + k)) + u".dat";
    blob = Join({blob, WholeFileRecord(name, image)});
  }
  uint64_t alonePeak = 0;
  const Seen alone = ApplyOnce(blob, 1, 0, &alonePeak);
  ASSERT_EQ(alone.result, APPLY_OK);
  EXPECT_LT(alonePeak, 4 * kFile);
  for (const uint32_t threads : kThreadCounts) {
    const testing::ScopedDecodeAheadSystem system(uint64_t{1} << 40);
    uint64_t peak = 0;
    EXPECT_TRUE(ApplyOnce(blob, threads, 0, &peak) == alone) << threads << " threads";
    // At most every record's file decoded at once, with its compressed
    // bytes and a decoder's state each.
    EXPECT_LT(peak, alonePeak + kRecords * (2 * kFile + 64 * 1024)) << threads << " threads";
  }
}

}  // namespace
}  // namespace qpatch
