/*
 * Feeds hand-built blobs of patch records to the applier and checks what it does to real files in
 * a folder of the harness. Each test joins in-place and whole-file records into a blob and runs it
 * through Harness::Apply, which goes through a spy on the file layer. The result code, the spy's
 * log of operations, the progress and position counters and the files left behind are then
 * compared with worked-out values. The spy can also fail, shorten or cancel at a chosen call, so
 * the logs pin the order of operations on the error paths too.
 */
#include "patch/apply_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format/record.h"
#include "stream/block_stream.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/block_image.h"

namespace qpatch {
namespace {

using testing::Bytes;
using testing::Harness;
using testing::InPlaceRecord;
using testing::Join;
using testing::ReadFileBytes;
using testing::SampleData;
using testing::SpyFiles;
using testing::WholeFileRecord;
using testing::WriteFileBytes;
using Log = std::vector<std::string>;

// With the default block size each block is also one write of the applier: 10,000 bytes give 4096,
// 4096 and 1808.
Bytes Image(const Bytes& data, uint32_t blockSize = 4096) {
  return testing::MakeBlockImage(data, blockSize);
}

Bytes Filled(size_t size, uint8_t value) { return Bytes(size, value); }

// data with bytes replaced at offset, growing (zero-filled) as a write past
// the end does.
Bytes Patched(Bytes data, uint64_t offset, const Bytes& bytes) {
  // For 3,000 bytes patched with 100 at offset 5000 this grows to 5,100, with zeros from 3000 to
  // 4999. Empty bytes past the end would grow the data as well, which a bare seek does not do to a
  // file, so such records must be left out of the expected result.
  if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<ptrdiff_t>(offset));
  return data;
}

TEST(ApplyRecords, EmptyBlobTouchesNothing) {
  Harness h;
  EXPECT_EQ(h.Apply({}), APPLY_OK);
  EXPECT_EQ(h.spy.log, Log{});
  EXPECT_EQ(h.progress.bytesDone, 0u);
  EXPECT_EQ(h.position.index, 0u);
}

// A record cut short anywhere, even with the rest of it in memory right
// behind the end of the blob, is refused before any file is touched, and
// only the whole fields read count as done.
TEST(ApplyRecords, RecordCutBetweenOrInsideFieldsIsCorrupt) {
  const Bytes wholeData = SampleData(300, 3);
  struct Case {
    const char* name;
    Bytes record;
    // Running totals from the start of the record. Bin/x.dat has 9 UTF-16 units: 1 for the kind, 3
    // with the two-byte length, 3 + 18 = 21 with the name, 29 with the eight-byte size. The
    // in-place name has 10 units, hence 23 and 31, and its eight-byte offset ends at 39.
    std::vector<uint32_t> fieldEnds;  // kind, nameLength, name, dataSize[, offset]
    const char* target;
  };
  const Case cases[] = {
      {"whole file", WholeFileRecord(u"Bin/x.dat", Image(wholeData)), {1, 3, 21, 29}, "Bin/x.dat"},
      {"in place", InPlaceRecord(u"Data/p.pak", 2, Filled(40, 0xEE)), {1, 3, 23, 31, 39},
       "Data/p.pak"},
  };
  for (const bool afterAGoodRecord : {false, true}) {
    for (const Case& c : cases) {
      Harness h;
      std::filesystem::create_directory(h / "Data");
      WriteFileBytes(h / "Data/p.pak", Filled(64, 0x11));
      WriteFileBytes(h / "pre.dat", Filled(8, 0));
      const Bytes prefix = afterAGoodRecord ? InPlaceRecord(u"pre.dat", 1, {9, 9}) : Bytes{};
      // A run of the prefix alone gives the log and byte count that every cut run must show before
      // it fails. The prefix writes the same two bytes each time, so it can be applied again and
      // again.
      ASSERT_EQ(h.Apply(prefix), APPLY_OK);
      const Log prefixLog = h.spy.log;
      const uint64_t prefixDone = h.progress.bytesDone;
      const Bytes blob = Join({prefix, c.record});

      // Starts at 1 because a blob that ends exactly between records is complete, and stops one
      // short of the whole record for the same reason.
      for (uint32_t cut = 1; cut < c.record.size(); ++cut) {
        SCOPED_TRACE(std::string(c.name) + (afterAGoodRecord ? " after a good record" : "") +
                     ", cut after byte " + std::to_string(cut));
        const auto size = static_cast<uint32_t>(prefix.size() + cut);
        uint32_t expectedDone = 0;
        for (uint32_t end : c.fieldEnds) {
          // Keeps the last field that fits. In place, a cut after byte 22 falls inside the name
          // and counts 3; from 39 on the count stays at 39, since data that is partly there is not
          // counted.
          if (end <= cut) expectedDone = end;
        }
        // Once in a buffer that goes on, once in one that ends at the cut.
        for (const bool exact : {false, true}) {
          h.spy.log.clear();
          // Progress adds up over calls to Apply, so it has to start from zero for each run.
          h.progress = {.bytesDone = 0, .bytesPerStep = 1, .stepsShown = 0};
          const int result = exact ? h.Apply(Bytes(blob.begin(), blob.begin() + size)) : h.Apply(blob, size);
          EXPECT_EQ(result, APPLY_CORRUPT);
          EXPECT_EQ(h.spy.log, prefixLog);
          EXPECT_EQ(h.progress.bytesDone, prefixDone + expectedDone);
          EXPECT_EQ(h.position.index, afterAGoodRecord ? 1u : 0u);
        }
      }
      // A whole-file record makes its folder when the file cannot be created, so a missing Bin
      // shows that creating was not even tried.
      EXPECT_FALSE(std::filesystem::exists(h / "Bin"));
      EXPECT_EQ(ReadFileBytes(h / "Data/p.pak"), Filled(64, 0x11));
    }
  }
}

TEST(ApplyRecords, DataSizesBeyondTheBlobAreCorrupt) {
  // The blob holds 40 data bytes. 41 is one too many; 2^32 would become 0 if cut to 32 bits; 2^63
  // is negative as a signed number; and the largest value, added to the 29 header bytes, would
  // wrap round to 28 and seem to fit.
  for (const uint64_t dataSize : {uint64_t{41}, uint64_t{1} << 32, uint64_t{1} << 63, ~uint64_t{0}}) {
    SCOPED_TRACE(dataSize);
    Harness h;
    WriteFileBytes(h / "p.pak", Filled(8, 0));
    Bytes blob = InPlaceRecord(u"p.pak", 0, Filled(40, 1));
    // The size field starts at 13, after the kind (1), the name length (2) and five name units
    // (10), and is stored low byte first.
    for (int i = 0; i < 8; ++i) blob[13 + i] = static_cast<uint8_t>(dataSize >> (8 * i));
    EXPECT_EQ(h.Apply(blob), APPLY_CORRUPT);
    EXPECT_EQ(h.spy.log, Log{});
  }
}

TEST(ApplyRecords, UnsafeOrOverlongNamesAreCorruptBeforeAnyFileIsTouched) {
  const std::u16string_view names[] = {
      u"../escape.dat", u"Bin\\..\\..\\escape.dat", u"/tmp/escape.dat", u"C:escape.dat",
      u"Bin/game.ini:hidden", u"\\\\?\\C:\\escape.dat", u"\\\\server\\share\\x", u"Bin/NUL",
      u"con.txt", u"LPT1",
  };
  for (const std::u16string_view name : names) {
    for (const bool inPlace : {false, true}) {
      // The names are UTF-16 and do not fit the narrow trace text, so the trace gives their length
      // instead.
      SCOPED_TRACE(std::string(inPlace ? "in place " : "whole ") + std::to_string(name.size()));
      Harness h;
      const Bytes record = inPlace ? InPlaceRecord(name, 0, Filled(10, 1))
                                   : WholeFileRecord(name, Image(Filled(10, 1)));
      EXPECT_EQ(h.Apply(record), APPLY_CORRUPT);
      EXPECT_EQ(h.spy.log, Log{});
    }
  }
  Harness h;
  EXPECT_EQ(h.Apply(WholeFileRecord(std::u16string(512, u'a'), Image(Filled(10, 1)))), APPLY_CORRUPT);
  EXPECT_EQ(h.spy.log, Log{});
  // Only the kind and the length field count as read: a length of 512 units is refused before the
  // name itself is taken.
  EXPECT_EQ(h.progress.bytesDone, 3u);
}

// Records apply in stored order: an in-place record may patch a file that a
// whole-file record of the same blob created; any kind but 0 is a whole file.
TEST(ApplyRecords, MixedRecordsApplyInOrder) {
  Harness h;
  const Bytes pack = SampleData(10000, 5);
  const Bytes two = SampleData(5000, 6);
  // The name of cut.dat is built with an explicit length of 19 because a zero unit sits after the
  // seventh. The path ends at that zero, so the climbing part behind it neither gets the record
  // refused nor reaches the file name.
  const Bytes blob = Join({
      WholeFileRecord(u"Data/new.pak", Image(pack)),
      InPlaceRecord(u"Data/new.pak", 100, Filled(200, 0xAB)),
      InPlaceRecord(u"Data/new.pak", 10000, Filled(50, 0xCD)),  // at the end
      InPlaceRecord(u"Data/new.pak", 10100, Filled(10, 0xEF)),  // past it
      WholeFileRecord(u"two.dat", Image(two), 2),
      WholeFileRecord(u"ff.dat", Image(Filled(3, 7)), 255),
      WholeFileRecord(std::u16string(u"cut.dat\0/../../junk", 19), Image(Filled(5, 8))),
      WholeFileRecord(u"empty.dat", Image({})),
      InPlaceRecord(u"two.dat", 5, {}),
  });
  ASSERT_EQ(h.Apply(blob), APPLY_OK);

  // The pack grows from 10,000 to 10,050 bytes with the second patch and to 10,110 with the third,
  // which leaves 50 zero bytes between them.
  Bytes expectedPack = Patched(pack, 100, Filled(200, 0xAB));
  expectedPack = Patched(expectedPack, 10000, Filled(50, 0xCD));
  expectedPack = Patched(expectedPack, 10100, Filled(10, 0xEF));
  EXPECT_EQ(ReadFileBytes(h / "Data/new.pak"), expectedPack);
  EXPECT_EQ(ReadFileBytes(h / "two.dat"), two);
  EXPECT_EQ(ReadFileBytes(h / "ff.dat"), Filled(3, 7));
  EXPECT_EQ(ReadFileBytes(h / "cut.dat"), Filled(5, 8));
  EXPECT_TRUE(std::filesystem::exists(h / "empty.dat"));
  EXPECT_EQ(std::filesystem::file_size(h / "empty.dat"), 0u);
  EXPECT_EQ(h.position.index, 9u);
  EXPECT_EQ(h.position.blobOffset, blob.size());
  // Five whole files, one shared open for the run on Data/new.pak and one for the empty record on
  // two.dat make the seven.
  EXPECT_EQ(h.spy.calls[SpyFiles::kClose], 7);  // the three in-place records share one open
  EXPECT_EQ(h.spy.openHandles, 0);
  // Every byte counts but the empty image's 12, as nothing is written for it.
  EXPECT_EQ(h.progress.bytesDone, blob.size() - 12);
}

TEST(ApplyRecords, FoldersAreCreatedOnlyAtSlashes) {
  struct Case {
    const char* name;
    std::u16string_view record;
    int result;
    Log log;
    const char* created;
  };
  // Creating comes first. Only when it fails are folders made, one for each forward slash from the
  // outermost inwards, and then creating is tried once more. A name without such a slash just gets
  // the second try, and a failed mkdir ends the record without one.
  const Case cases[] = {
      {"missing folders", u"a/b/c.dat", APPLY_OK,
       {"create a/b/c.dat", "mkdir a", "mkdir a/b", "create a/b/c.dat", "write 10", "close"},
       "a/b/c.dat"},
      {"existing folder", u"x/y.dat", APPLY_OK, {"create x/y.dat", "write 10", "close"}, "x/y.dat"},
      {"backslashes", u"a\\b\\c.dat", APPLY_OPEN_FAILED,
       {"create a\\b\\c.dat", "create a\\b\\c.dat"}, nullptr},
      {"backslash inside a folder name", u"a\\b/c.dat", APPLY_OPEN_FAILED,
       {"create a\\b/c.dat", "mkdir a\\b"}, nullptr},
      {"a folder in the way", u"x", APPLY_OPEN_FAILED, {"create x", "create x"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Serves as the parent folder in one case and as the obstacle at the target's own path in
    // another.
    std::filesystem::create_directory(h / "x");
    EXPECT_EQ(h.Apply(WholeFileRecord(c.record, Image(Filled(10, 4)))), c.result);
    EXPECT_EQ(h.spy.log, c.log);
    if (c.created != nullptr) {
      EXPECT_EQ(ReadFileBytes(h / c.created), Filled(10, 4));
    }
    // Where nothing should be created, no folder may be left over from reading a backslash as a
    // place to make one.
    EXPECT_FALSE(std::filesystem::exists(h / "a") && c.created == nullptr);
  }
}

TEST(ApplyRecords, InPlaceWritesInPiecesAtTheOffset) {
  const Bytes tenThousand = SampleData(10000, 9);
  const Bytes old = Filled(3000, 0x55);
  struct Case {
    const char* name;
    uint64_t offset;
    Bytes data;
    Log log;
  };
  // Data goes out in pieces of at most 4,096 bytes after a single seek: 4096 + 4096 + 1808 =
  // 10,000. A record without data still opens its target and seeks, but writes nothing.
  const Case cases[] = {
      {"10,000 bytes from the start", 0, tenThousand,
       {"open p.pak", "seek 0", "write 4096", "write 4096", "write 1808", "close"}},
      {"inside", 1000, Filled(100, 1), {"open p.pak", "seek 1000", "write 100", "close"}},
      {"at the end", 3000, Filled(100, 2), {"open p.pak", "seek 3000", "write 100", "close"}},
      {"past the end", 5000, Filled(100, 3), {"open p.pak", "seek 5000", "write 100", "close"}},
      {"no data", 10, {}, {"open p.pak", "seek 10", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    WriteFileBytes(h / "p.pak", old);
    ASSERT_EQ(h.Apply(InPlaceRecord(u"p.pak", c.offset, c.data)), APPLY_OK);
    EXPECT_EQ(h.spy.log, c.log);
    EXPECT_EQ(ReadFileBytes(h / "p.pak"), Patched(old, c.offset, c.data));
  }

  // In-place records need an existing file: unlike a whole file, a missing target gets no folder,
  // no second try and no new file.
  Harness h;
  EXPECT_EQ(h.Apply(InPlaceRecord(u"Data/missing.pak", 0, Filled(10, 1))), APPLY_OPEN_FAILED);
  EXPECT_EQ(h.spy.log, Log{"open Data/missing.pak"});
  EXPECT_FALSE(std::filesystem::exists(h / "Data"));
}

// In-place records in a row on one target open and close it once, and seek
// and write each as before; a record of another target, or a whole file,
// between them closes it, and the next record opens it again. Names count
// as the path they make, up to their first zero unit.
TEST(ApplyRecords, InPlaceRecordsInARowShareOneOpen) {
  const Bytes a = SampleData(6000, 14);
  const Bytes b = SampleData(200, 15);
  const Bytes blob = Join({
      InPlaceRecord(u"a.pak", 10, Filled(5000, 1)),
      InPlaceRecord(u"a.pak", 0, Filled(5, 2)),
      InPlaceRecord(u"a.pak", 7000, {}),
      InPlaceRecord(std::u16string(u"a.pak\0x", 7), 8000, Filled(3, 3)),  // past the end
      InPlaceRecord(u"b.pak", 100, Filled(10, 4)),
      InPlaceRecord(u"a.pak", 20, Filled(10, 5)),
      WholeFileRecord(u"w.dat", Image(Filled(10, 6))),
      InPlaceRecord(u"a.pak", 30, Filled(10, 7)),
      InPlaceRecord(u"w.dat", 2, Filled(1, 8)),
  });
  // The first four records share one open, as the name with a zero unit after a.pak makes the same
  // path. The empty record shows up as a seek to 7000 with no write. The file just written as
  // w.dat is closed at once, so patching it takes an open of its own.
  const Log log = {
      "open a.pak", "seek 10", "write 4096", "write 904", "seek 0", "write 5", "seek 7000", "seek 8000",
      "write 3", "close",
      "open b.pak", "seek 100", "write 10", "close",
      "open a.pak", "seek 20", "write 10", "close",
      "create w.dat", "write 10", "close",
      "open a.pak", "seek 30", "write 10", "close",
      "open w.dat", "seek 2", "write 1", "close",
  };
  Harness h;
  WriteFileBytes(h / "a.pak", a);
  WriteFileBytes(h / "b.pak", b);
  ASSERT_EQ(h.Apply(blob), APPLY_OK);
  EXPECT_EQ(h.spy.log, log);
  EXPECT_EQ(h.spy.openHandles, 0);
  // The empty record at 7000 is left out: it only seeks. The write at 8000 then takes the
  // 6,000-byte file to 8,003 bytes, with zeros in the gap.
  Bytes expectedA = Patched(a, 10, Filled(5000, 1));
  expectedA = Patched(expectedA, 0, Filled(5, 2));
  expectedA = Patched(expectedA, 8000, Filled(3, 3));
  expectedA = Patched(expectedA, 20, Filled(10, 5));
  expectedA = Patched(expectedA, 30, Filled(10, 7));
  EXPECT_EQ(ReadFileBytes(h / "a.pak"), expectedA);
  EXPECT_EQ(ReadFileBytes(h / "b.pak"), Patched(b, 100, Filled(10, 4)));
  EXPECT_EQ(ReadFileBytes(h / "w.dat"), Patched(Filled(10, 6), 2, Filled(1, 8)));
}

// A record that ends the blob after one left its target open closes it
// first: the bytes are those of the records before, the code is the one a
// record with its own open would give.
TEST(ApplyRecords, AHeldTargetIsClosedWhenTheNextRecordEndsTheBlob) {
  const Bytes first = InPlaceRecord(u"a.pak", 0, Filled(10, 1));
  const Bytes second = InPlaceRecord(u"a.pak", 20, Filled(10, 2));
  struct Case {
    const char* name;
    Bytes next;
    SpyFiles::Op failOp;
    int result;
    Log log;
    Bytes file;
  };
  const Bytes old = Filled(100, 0x55);
  const Bytes applied = Patched(old, 0, Filled(10, 1));
  // In each case the first record is finished, so its ten bytes stay whatever happens next. A
  // failed seek is reported as corrupt and not as a failed write, since the offset came from the
  // record.
  const Case cases[] = {
      {"cut", Bytes(second.begin(), second.end() - 1), SpyFiles::kOpCount, APPLY_CORRUPT,
       {"open a.pak", "seek 0", "write 10", "close"}, applied},
      {"unsafe name", InPlaceRecord(u"../a.pak", 0, {1}), SpyFiles::kOpCount, APPLY_CORRUPT,
       {"open a.pak", "seek 0", "write 10", "close"}, applied},
      {"another target cannot be opened", InPlaceRecord(u"missing.pak", 0, {1}), SpyFiles::kOpCount,
       APPLY_OPEN_FAILED, {"open a.pak", "seek 0", "write 10", "close", "open missing.pak"}, applied},
      {"seek fails", second, SpyFiles::kSeekTo, APPLY_CORRUPT,
       {"open a.pak", "seek 0", "write 10", "seek 20", "close"}, applied},
      {"write fails", second, SpyFiles::kWrite, APPLY_WRITE_FAILED,
       {"open a.pak", "seek 0", "write 10", "seek 20", "write 10", "close"}, applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    WriteFileBytes(h / "a.pak", old);
    h.spy.failOp = c.failOp;
    // The first record uses up the first seek and the first write, so the failure must hit the
    // second call. With kOpCount no operation is made to fail.
    h.spy.failAt = c.failOp == SpyFiles::kWrite || c.failOp == SpyFiles::kSeekTo ? 2 : 0;
    EXPECT_EQ(h.Apply(Join({first, c.next})), c.result);
    EXPECT_EQ(h.spy.log, c.log);
    EXPECT_EQ(h.spy.openHandles, 0);
    // Counts finished records, and so names the one that failed: index 1 is the second.
    EXPECT_EQ(h.position.index, 1u);
    EXPECT_EQ(ReadFileBytes(h / "a.pak"), c.file);
  }
}

// A block's data may go on past the block's share of the file; those bytes
// are ignored, damaged or not. The decoder drops what it produced in a call
// that meets damaged data, so each block is decoded to its share and no
// further: the last block here decodes to its 100 bytes, but fails when
// asked for a whole block. The same on the block stream and on the decoders
// that run ahead.
TEST(ApplyRecords, DamageBeyondABlocksShareIsIgnored) {
  const Bytes first = SampleData(4096, 11);
  const Bytes rest = SampleData(8100, 12);
  Bytes last = testing::EncodeLzmaBlock(rest, 8192);
  for (size_t i = last.size() / 2; i < last.size(); ++i) last[i] ^= 0xA5;
  Bytes whole(4096);
  // Checks the fixture itself. If a full 4,096 bytes could still be decoded, the damage would lie
  // too far back and the run below would prove nothing.
  ASSERT_FALSE(DecodeBlock(last.data(), static_cast<uint32_t>(last.size()), whole.data(), 4096, 100))
      << "the fixture's damage must show past the share";
  // The file is 4,096 + 100 = 4,196 bytes long, which leaves the second block a share of 100.
  Bytes file = first;
  file.insert(file.end(), rest.begin(), rest.begin() + 100);
  const Bytes image =
      testing::AssembleImage(file.size(), 4096, {testing::EncodeLzmaBlock(first, 4096), last});
  Harness h;
  EXPECT_EQ(h.Apply(WholeFileRecord(u"t.dat", image)), APPLY_OK);
  EXPECT_EQ(ReadFileBytes(h / "t.dat"), file);
}

TEST(ApplyRecords, WholeFileProgressFollowsTheDecodedBytesInStoredBytes) {
  // 3,000 stored bytes decoding to 10,000: an image padded at its end, which
  // the block stream never reads.
  const Bytes data = SampleData(10000, 11);
  // One block of 16,384 holds all the data, yet the log below still shows writes of 4,096: pieces
  // do not depend on the block size.
  Bytes image = Image(data, 16384);
  // Guards the resize, which must pad the image to 3,000 bytes and never cut it.
  ASSERT_LE(image.size(), 3000u);
  image.resize(3000, 0);
  Harness h;
  h.progress.bytesDone = 1000;
  const Bytes record = WholeFileRecord(u"f.dat", image);
  ASSERT_EQ(h.Apply(record), APPLY_OK);
  // Progress goes on from the 1,000 already there. The header is 11 bytes of fixed fields (kind 1,
  // name length 2, data size 8) plus two for each of the five units of f.dat.
  const uint64_t start = 1000 + 11 + 2 * 5;
  EXPECT_EQ(h.spy.log, (Log{"create f.dat", "write 4096", "write 4096", "write 1808", "close"}));
  // The count is seen at the start of each write, before that write is added. After 4,096 of
  // 10,000 decoded bytes the share is 3000 * 4096 / 10000 = 1228.8, rounded down to 1228; after
  // 8,192 it is 2457.
  EXPECT_EQ(h.spy.doneAtWrite, (std::vector<uint64_t>{start, start + 1228, start + 2457}));
  EXPECT_EQ(h.progress.bytesDone, start + 3000);
  EXPECT_EQ(ReadFileBytes(h / "f.dat"), data);
}

TEST(ApplyRecords, ScaledProgressIsExactForLargeFiles) {
  struct Case {
    uint32_t stored;
    uint64_t decoded, total, scaled;
  };
  // The result is stored * decoded / total, rounded down. A total of zero gives the full stored
  // size instead of a division. In the last two rows the product does not fit 64 bits, so a plain
  // multiplication would give a wrong share.
  const Case cases[] = {
      {3000, 4096, 10000, 1228},
      {3000, 8192, 10000, 2457},
      {3000, 10000, 10000, 3000},
      {3000, 0, 0, 3000},
      {UINT32_MAX, uint64_t{1} << 40, uint64_t{1} << 41, UINT32_MAX / 2},
      {UINT32_MAX, (uint64_t{1} << 62) - 1, uint64_t{1} << 62, UINT32_MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.decoded));
    EXPECT_EQ(ScaledProgress(c.stored, c.decoded, c.total), c.scaled);
  }
}

// bytesDone after the three writes of a 10,000-byte record named p.pak (a
// 29-byte header): 4,125, 8,221 and 10,029.
TEST(ApplyRecords, StepsAreSignalledOncePerGrowthAndNeverPast100) {
  struct Case {
    int32_t bytesPerStep;
    std::vector<int32_t> steps;  // stepsShown at each signal
  };
  // With 4200 the first write reaches 4125 and makes no step, then 8221 gives 1 and 10029 gives 2.
  // With 50 the steps are 82, then 164 held at 100, and the third write adds no signal because
  // nothing grew. A step size of 0 goes straight to 100.
  const Case cases[] = {
      {1000, {4, 8, 10}},
      {4200, {1, 2}},
      {20000, {}},
      {50, {82, 100}},
      {0, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytesPerStep);
    Harness h(c.bytesPerStep);
    WriteFileBytes(h / "p.pak", {});
    ASSERT_EQ(h.Apply(InPlaceRecord(u"p.pak", 0, SampleData(10000, 1))), APPLY_OK);
    EXPECT_EQ(h.stepsAtStep, c.steps);
    EXPECT_EQ(h.progress.bytesDone, 10029u);
  }

  // Header bytes count but do not step the bar by themselves.
  Harness h(1);
  WriteFileBytes(h / "p.pak", {});
  ASSERT_EQ(h.Apply(Join({InPlaceRecord(u"p.pak", 0, {}), InPlaceRecord(u"p.pak", 0, {1})})), APPLY_OK);
  EXPECT_EQ(h.progress.bytesDone, 59u);
  // Two headers of 29 bytes and one data byte make 59. The first record passes 29 without a signal
  // because it writes nothing.
  EXPECT_EQ(h.stepsAtStep, std::vector<int32_t>{59});
}

TEST(ApplyRecords, CancelStopsAfterTheCurrentWrite) {
  const Bytes data = SampleData(20000, 12);
  struct Case {
    const char* name;
    Bytes blob;
    int cancelAtWrite;
    Log log;
    const char* target;
    Bytes file;
  };
  const Bytes old = Filled(10000, 0x77);
  // The write during which cancel arrives is still completed and kept: a whole file stays behind
  // with its first 8,192 bytes and is not removed. In the last case the first record is complete,
  // but the run is still reported as cancelled and the second record does not even seek.
  const Case cases[] = {
      {"whole file", WholeFileRecord(u"w.dat", Image(data)), 2,
       {"create w.dat", "write 4096", "write 4096", "close"}, "w.dat",
       Bytes(data.begin(), data.begin() + 8192)},
      {"in place", InPlaceRecord(u"p.pak", 0, data), 1, {"open p.pak", "seek 0", "write 4096", "close"},
       "p.pak", Patched(old, 0, Bytes(data.begin(), data.begin() + 4096))},
      {"last write of a record", Join({InPlaceRecord(u"p.pak", 0, {1}), InPlaceRecord(u"p.pak", 1, {2})}),
       1, {"open p.pak", "seek 0", "write 1", "close"}, "p.pak", Patched(old, 0, {1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    WriteFileBytes(h / "p.pak", old);
    h.spy.cancelAtWrite = c.cancelAtWrite;
    EXPECT_EQ(h.Apply(c.blob), APPLY_CANCELLED);
    EXPECT_EQ(h.spy.log, c.log);
    EXPECT_EQ(ReadFileBytes(h / c.target), c.file);
    EXPECT_EQ(h.spy.openHandles, 0);
  }

  Harness h;
  // Cancel set beforehand is noticed before the target is opened.
  h.cancel = true;
  EXPECT_EQ(h.Apply(InPlaceRecord(u"p.pak", 0, {1})), APPLY_CANCELLED);
  EXPECT_EQ(h.spy.log, Log{});
}

TEST(ApplyRecords, FailedFileOperationsEndTheBlob) {
  const Bytes data = SampleData(10000, 13);
  const Bytes whole = WholeFileRecord(u"d/w.dat", Image(data));
  const Bytes inPlace = InPlaceRecord(u"p.pak", 0, data);
  struct Case {
    const char* name;
    const Bytes& blob;
    // failOp and failAt pick the call that fails, counted from 1 per operation; shortWriteAt picks
    // a write that takes fewer bytes than it was given, and 0 turns it off. The first create of
    // d/w.dat fails by itself as the folder is missing, so failing the retry needs a failAt of 2.
    SpyFiles::Op failOp;
    int failAt;
    int shortWriteAt;
    int result;
    Log log;
  };
  const Case cases[] = {
      {"whole-file write fails", whole, SpyFiles::kWrite, 2, 0, APPLY_WRITE_FAILED,
       {"create d/w.dat", "mkdir d", "create d/w.dat", "write 4096", "write 4096", "close"}},
      {"whole-file write is short", whole, SpyFiles::kOpCount, 0, 3, APPLY_WRITE_FAILED,
       {"create d/w.dat", "mkdir d", "create d/w.dat", "write 4096", "write 4096", "write 1808",
        "close"}},
      {"in-place write fails", inPlace, SpyFiles::kWrite, 3, 0, APPLY_WRITE_FAILED,
       {"open p.pak", "seek 0", "write 4096", "write 4096", "write 1808", "close"}},
      {"in-place write is short", inPlace, SpyFiles::kOpCount, 0, 1, APPLY_WRITE_FAILED,
       {"open p.pak", "seek 0", "write 4096", "close"}},
      {"seek fails", inPlace, SpyFiles::kSeekTo, 1, 0, APPLY_CORRUPT, {"open p.pak", "seek 0", "close"}},
      {"folder cannot be made", whole, SpyFiles::kMakeDirectory, 1, 0, APPLY_OPEN_FAILED,
       {"create d/w.dat", "mkdir d"}},
      {"second create fails", whole, SpyFiles::kCreateAlways, 2, 0, APPLY_OPEN_FAILED,
       {"create d/w.dat", "mkdir d", "create d/w.dat"}},
      {"open fails", inPlace, SpyFiles::kOpenExisting, 1, 0, APPLY_OPEN_FAILED, {"open p.pak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    WriteFileBytes(h / "p.pak", {});
    h.spy.failOp = c.failOp;
    h.spy.failAt = c.failAt;
    h.spy.shortWriteAt = c.shortWriteAt;
    // The good record added behind would leave an open in the log if the applier went on after a
    // failure.
    EXPECT_EQ(h.Apply(Join({c.blob, InPlaceRecord(u"p.pak", 0, {1})})), c.result);
    EXPECT_EQ(h.spy.log, c.log);
    EXPECT_EQ(h.spy.openHandles, 0);
    EXPECT_EQ(h.position.index, 0u);
  }
}

TEST(ApplyRecords, UnreadableImagesLeaveTheTargetAloneAndBadBlocksStopTheCopy) {
  const Bytes data = SampleData(12288, 14);
  const Bytes image = Image(data);
  Bytes badSecondBlock = image;  // its size in the table: 3, too short for its properties
  // The image starts with an eight-byte size and a four-byte block size, followed by four bytes
  // per block, so the second entry sits at 16 to 19. The three entries end at 24, which is why a
  // cut at 20 loses the last one.
  badSecondBlock[16] = 3;
  badSecondBlock[17] = badSecondBlock[18] = badSecondBlock[19] = 0;
  struct Case {
    const char* name;
    Bytes image;
    Log log;
    size_t left;  // bytes of the target afterwards; npos: untouched
  };
  // Header and table are checked before the target is created, so the first four cases leave the
  // old file whole. A bad block is found only when its turn comes, after creating has emptied the
  // old file, and the blocks before it stay written: 8,192 or 4,096 bytes.
  const Case cases[] = {
      {"no image", {}, {}, std::string::npos},
      {"header cut", Bytes(image.begin(), image.begin() + 11), {}, std::string::npos},
      {"block table cut", Bytes(image.begin(), image.begin() + 20), {}, std::string::npos},
      {"block size 0", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, std::string::npos},
      {"last block cut", Bytes(image.begin(), image.end() - 10),
       {"create t.dat", "write 4096", "write 4096", "close"}, 8192},
      {"second block damaged", badSecondBlock, {"create t.dat", "write 4096", "close"}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Old contents that differ from the new data show whether the target was emptied or left
    // alone.
    WriteFileBytes(h / "t.dat", Filled(50, 0x99));
    EXPECT_EQ(h.Apply(WholeFileRecord(u"t.dat", c.image)), APPLY_CORRUPT);
    EXPECT_EQ(h.spy.log, c.log);
    const Bytes after = ReadFileBytes(h / "t.dat");
    if (c.left == std::string::npos) {
      EXPECT_EQ(after, Filled(50, 0x99));
    } else {
      EXPECT_EQ(after, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.left)));
    }
  }
}

}  // namespace
}  // namespace qpatch
