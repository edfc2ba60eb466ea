/*
 * Builds compressed block images from sample data, opens them with OpenBlockStream and compares
 * reads, seeks and failures with the plain bytes. The parent is a memory stream, or a trace stream
 * where a test has to know which reads and seeks reached it. Fields looks into the open stream to
 * see which block is cached, and CheckingAllocHooks watches the allocations. The stream takes over
 * its parent only when opening succeeds. The hooks, the log and the image have to outlive the
 * stream, so the tests declare them before it.
 */
#include "stream/block_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "format/image_header.h"
#include "stream/memory_stream.h"
#include "tests/support/block_image.h"
#include "tests/support/checking_alloc.h"
#include "tests/support/trace_stream.h"

namespace qpatch {
namespace {

using testing::Bytes;
using testing::TraceLog;

constexpr uint32_t kSmallBlock = 4096;

using StreamPtr = UniqueStream;

// Valid only for a pointer that came from OpenBlockStream, since the cast checks nothing. The
// reference ends with the stream, so tests take what they need before reset().
const BlockStream& Fields(Stream* s) { return *reinterpret_cast<const BlockStream*>(s); }

// An image of `blocks` blocks plus `tail` bytes, with its data.
struct Fixture {
  // The order of these members matters: they are initialized as declared, data is sized with
  // blockSize, and image is built from data.
  uint32_t blockSize;
  Bytes data;
  Bytes image;
  Fixture(uint32_t blocks, uint32_t tail, uint32_t blockSize_ = kSmallBlock, uint32_t seed = 1)
      : blockSize(blockSize_),
        data(testing::SampleData(size_t{blocks} * blockSize + tail, seed)),
        image(testing::MakeBlockImage(data, blockSize)) {}
  // Parent position of block k's compressed bytes.
  int64_t BlockStart(uint32_t k) const {
    ImageHeader header;
    EXPECT_EQ(DecodeImageHead(image.data(), image.size(), &header), IMAGE_OK);
    ImageWalker walk(header, image.data(), image.size());
    walk.SkipTo(k);
    return static_cast<int64_t>(walk.nextOffset());
  }
};

// Reads from the current position until a read returns 0. A failed read returns 0 too, so the end
// and an error look alike here, and callers compare the result with the expected bytes.
Bytes ReadAll(Stream* s, uint32_t piece) {
  Bytes out;
  Bytes buf(piece);
  while (uint32_t n = StreamRead(s, buf.data(), piece)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

TEST(BlockStream, DecodesImagesWholeWithEveryPieceSize) {
  struct Case {
    const char* name;
    uint32_t blocks, tail, blockSize;
  };
  const Case cases[] = {
      {"empty image", 0, 0, 524288},
      {"49 bytes in a 512 KiB block", 0, 49, 524288},
      {"exact multiple of the block size", 4, 0, kSmallBlock},
      {"several blocks and a partial one", 5, 1234, kSmallBlock},
      {"one large block", 1, 0, 524288},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 7 bytes take many reads to a block, 4096 is just one small block, 10000
    // spans two and part of a third, and 1 MiB is more than any image here holds.
    for (uint32_t piece : {1u, 7u, 4096u, 10000u, 1u << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
      // Leaves out just the large block read byte by byte, which would take 524288 calls.
      if (piece == 1 && c.blocks * c.blockSize > 100000) continue;
      testing::CheckingAllocHooks hooks;
      Fixture f(c.blocks, c.tail, c.blockSize);
      TraceLog log;
      StreamPtr s(OpenBlockStream(testing::OpenTraceStream(f.image, log)));
      ASSERT_NE(s, nullptr);
      // Both start at 1, so that a 0 in them can only have been written by StreamStat.
      uint64_t size = 1;
      int64_t time = 1;
      EXPECT_EQ(StreamStat(s.get(), &size, &time), 1);
      EXPECT_EQ(size, f.data.size());
      EXPECT_EQ(time, 0);
      EXPECT_EQ(ReadAll(s.get(), piece), f.data);
      // Header, table, then each block exactly once, in order, never a seek.
      const uint32_t n = Fields(s.get()).blockCount;
      EXPECT_EQ(log.Seeks(), 0);
      std::vector<int64_t> expected;
      for (uint32_t k = 0; k < n; ++k) expected.push_back(f.BlockStart(k));
      // The argument leaves out the first two reads, the header and the table. For the empty image
      // both lists are empty.
      EXPECT_EQ(log.ReadPositions(2), expected);
      s.reset();
      EXPECT_EQ(log.releases, 1);
      EXPECT_EQ(hooks.liveBlocks(), 0u);
      EXPECT_EQ(hooks.errors(), "");
    }
  }
}

TEST(BlockStream, OneAllocationHoldsFieldsTableAndCache) {
  testing::CheckingAllocHooks hooks;
  Fixture f(3, 10);
  StreamPtr s(OpenBlockStream(OpenMemoryStream(f.image.data(), static_cast<uint32_t>(f.image.size()))));
  ASSERT_NE(s, nullptr);
  const BlockStream& bs = Fields(s.get());
  // Three whole blocks and a tail of 10 bytes make four table entries of 4 bytes. The 16 bytes of
  // table follow the fields and the cache follows the table, so the pointers below lead into the
  // one allocation.
  EXPECT_EQ(bs.objectSize, sizeof(BlockStream) + 4 * 4 + kSmallBlock);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(bs.blockSizes), reinterpret_cast<const uint8_t*>(&bs) + sizeof(BlockStream));
  EXPECT_EQ(bs.cache, reinterpret_cast<const uint8_t*>(bs.blockSizes) + 16);
  EXPECT_EQ(bs.lastBlock, -1);
  EXPECT_EQ(hooks.liveBlocks(), 2u);  // the memory stream and the block stream
  EXPECT_EQ(hooks.liveBytes(), sizeof(MemoryStream) + bs.objectSize);
}

// The cache holds one block, or the whole file when that is smaller: a small
// file in huge blocks costs what it holds, and reads as any other.
TEST(BlockStream, TheCacheNeverHoldsMoreThanTheFile) {
  struct Case {
    const char* name;
    uint32_t size, blockSize, cache;
  };
  // The cache is the smaller of the file size and the block size. With one byte more than a block
  // there are two table entries, but the cache stays at 4096.
  const Case cases[] = {
      {"100 bytes in 1 GiB blocks", 100, 1u << 30, 100},
      {"49 bytes in a 512 KiB block", 49, 524288, 49},
      {"exactly one block", kSmallBlock, kSmallBlock, kSmallBlock},
      {"a block and a byte", kSmallBlock + 1, kSmallBlock, kSmallBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = testing::SampleData(c.size, 9);
    std::vector<Bytes> blocks;
    for (uint32_t at = 0; at < c.size; at += c.blockSize) {
      const uint32_t n = std::min(c.blockSize, c.size - at);
      blocks.push_back(testing::EncodeLzmaBlock(std::span(data).subspan(at, n), 4096));
    }
    const Bytes image = testing::AssembleImage(c.size, c.blockSize, blocks);
    testing::CheckingAllocHooks hooks;
    StreamPtr s(OpenBlockStream(OpenMemoryStream(image.data(), static_cast<uint32_t>(image.size()))));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Fields(s.get()).objectSize, sizeof(BlockStream) + 4 * blocks.size() + c.cache);
    EXPECT_EQ(ReadAll(s.get(), 7), data);
    // Reading again from offset 1 starts inside block 0. In the two-block case the cache held
    // block 1 by then, so block 0 has to be loaded anew.
    ASSERT_EQ(StreamSeek(s.get(), 1, ORIGIN_BEGIN), 1);
    EXPECT_EQ(ReadAll(s.get(), 1 << 20), Bytes(data.begin() + 1, data.end()));
    EXPECT_LT(hooks.peakLiveBytes(), 64u * 1024);
  }
}

TEST(BlockStream, LastBlockMustCoverItsShareAndMayExceedIt) {
  Bytes data = testing::SampleData(2 * kSmallBlock + 1, 7);
  const std::span<const uint8_t> all(data);
  const Bytes first = testing::EncodeLzmaBlock(all.first(kSmallBlock), kSmallBlock);
  struct Case {
    const char* name;
    uint64_t size;
    Bytes last;
    bool good;
  };
  // The last block's share is the file size less the 4096 bytes before it. For a size of 4096 +
  // 100 the share is 100: a block that decodes to 101 is accepted, and one that decodes to 99
  // fails the read as a whole instead of giving 99 bytes.
  const Case cases[] = {
      {"exact multiple, last block whole", 2 * kSmallBlock,
       testing::EncodeLzmaBlock(all.subspan(kSmallBlock, kSmallBlock), kSmallBlock), true},
      {"exact multiple, last block one byte short", 2 * kSmallBlock,
       testing::EncodeLzmaBlock(all.subspan(kSmallBlock, kSmallBlock - 1), kSmallBlock), false},
      {"partial last block decodes one byte more", kSmallBlock + 100,
       testing::EncodeLzmaBlock(all.subspan(kSmallBlock, 101), kSmallBlock), true},
      {"partial last block one byte short", kSmallBlock + 100,
       testing::EncodeLzmaBlock(all.subspan(kSmallBlock, 99), kSmallBlock), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = testing::AssembleImage(c.size, kSmallBlock, {first, c.last});
    StreamPtr s(OpenBlockStream(OpenMemoryStream(image.data(), static_cast<uint32_t>(image.size()))));
    ASSERT_NE(s, nullptr);
    Bytes buf(kSmallBlock);
    ASSERT_EQ(StreamRead(s.get(), buf.data(), kSmallBlock), kSmallBlock);
    const uint32_t rest = static_cast<uint32_t>(c.size - kSmallBlock);
    // Asks for a whole block even when only 100 bytes are left, so a surplus decoded byte would
    // show up in the count.
    const uint32_t got = StreamRead(s.get(), buf.data(), kSmallBlock);
    if (c.good) {
      ASSERT_EQ(got, rest);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + rest, data.begin() + kSmallBlock));
      EXPECT_EQ(StreamRead(s.get(), buf.data(), kSmallBlock), 0u);
    } else {
      EXPECT_EQ(got, 0u);
    }
  }
}

TEST(BlockStream, ReadAcrossABoundaryLoadsTheNextBlockWithoutSeeking) {
  Fixture f(4, 0);
  TraceLog log;
  StreamPtr s(OpenBlockStream(testing::OpenTraceStream(f.image, log)));
  Bytes buf(kSmallBlock);
  // The seek goes to 8180 and the read of 10 stops at 8190, two bytes before block 2. The next
  // read takes those two from the cache and 4094 from block 2. Loading block 1 left the parent at
  // the start of block 2, which is why no seek is needed.
  ASSERT_EQ(StreamSeek(s.get(), 2 * kSmallBlock - 2 - 10, ORIGIN_BEGIN), 2 * kSmallBlock - 12);
  ASSERT_EQ(StreamRead(s.get(), buf.data(), 10), 10u);  // puts block 1 in the cache
  log.ops.clear();
  ASSERT_EQ(Fields(s.get()).cachedBlock, 1);
  ASSERT_EQ(StreamRead(s.get(), buf.data(), 4096), 4096u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.data.begin() + 2 * kSmallBlock - 2));
  EXPECT_EQ(log.Seeks(), 0);
  EXPECT_EQ(log.ReadPositions(), std::vector<int64_t>{f.BlockStart(2)});
  EXPECT_EQ(Fields(s.get()).cachedBlock, 2);
}

TEST(BlockStream, InnerBlocksOfALargeReadBypassTheCache) {
  Fixture f(6, 0);
  TraceLog log;
  StreamPtr s(OpenBlockStream(testing::OpenTraceStream(f.image, log)));
  ASSERT_EQ(StreamSeek(s.get(), 100, ORIGIN_BEGIN), 100);
  // The read covers bytes 100 to 16434. Blocks 0 and 4 are wanted only in part; blocks 1 to 3 are
  // wanted whole and can be decoded straight into the caller's buffer. Block 4 is decoded in full
  // into the cache although 50 of its bytes are asked for.
  const uint32_t count = 4 * kSmallBlock + 50 - 100;  // ends inside block 4
  Bytes buf(count);
  ASSERT_EQ(StreamRead(s.get(), buf.data(), count), count);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.data.begin() + 100));
  EXPECT_EQ(log.Seeks(), 0);
  EXPECT_EQ(log.ReadPositions(2), (std::vector<int64_t>{f.BlockStart(0), f.BlockStart(1),
                                                        f.BlockStart(2), f.BlockStart(3),
                                                        f.BlockStart(4)}));
  const BlockStream& bs = Fields(s.get());
  EXPECT_EQ(bs.cachedBlock, 4);
  EXPECT_EQ(bs.lastBlock, 4);
  EXPECT_TRUE(std::equal(bs.cache, bs.cache + kSmallBlock, f.data.begin() + 4 * kSmallBlock));
}

TEST(BlockStream, SeekingBackIntoABlockDecodedIntoTheCallersBufferReloadsIt) {
  Fixture f(4, 0);
  TraceLog log;
  StreamPtr s(OpenBlockStream(testing::OpenTraceStream(f.image, log)));
  Bytes buf(3 * kSmallBlock);
  // Block 0 goes through the cache although it is wanted whole, and stays there. Block 2 is then
  // the last one loaded but is not in the cache, so a later read of it must not be served from
  // there.
  ASSERT_EQ(StreamRead(s.get(), buf.data(), 3 * kSmallBlock), 3 * kSmallBlock);  // 1, 2 direct
  ASSERT_EQ(Fields(s.get()).cachedBlock, 0);
  log.ops.clear();
  ASSERT_EQ(StreamSeek(s.get(), 2 * kSmallBlock + 5, ORIGIN_BEGIN), 2 * kSmallBlock + 5);
  ASSERT_EQ(StreamRead(s.get(), buf.data(), 100), 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, f.data.begin() + 2 * kSmallBlock + 5));
  // One seek and one read for both calls: the parent stands behind block 2 and has to go back to
  // its start.
  ASSERT_EQ(log.ops.size(), 2u);
  EXPECT_EQ(log.ops[0].kind, TraceLog::Op::kSeek);
  EXPECT_EQ(log.ops[0].position, f.BlockStart(2));
  EXPECT_EQ(Fields(s.get()).cachedBlock, 2);
}

TEST(BlockStream, RandomAccessSeeksOnceAndDecodesOnce) {
  Fixture f(6, 77);
  TraceLog log;
  StreamPtr s(OpenBlockStream(testing::OpenTraceStream(f.image, log)));
  Bytes buf(64);
  // The blocks are 5, 1, 0 and 3, so each step jumps back or skips ahead. Each read of 64 bytes
  // stays inside one block: the last covers 4000 to 4064 of block 3.
  for (int64_t at : {int64_t{5 * kSmallBlock + 3}, int64_t{kSmallBlock}, int64_t{0},
                     int64_t{3 * kSmallBlock + 4000}}) {
    SCOPED_TRACE(at);
    log.ops.clear();
    ASSERT_EQ(StreamSeek(s.get(), at, ORIGIN_BEGIN), at);
    const uint32_t n = StreamRead(s.get(), buf.data(), 64);
    ASSERT_EQ(n, std::min<int64_t>(64, static_cast<int64_t>(f.data.size()) - at));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, f.data.begin() + at));
    EXPECT_LE(log.Seeks(), 1);
  }
}

TEST(BlockStream, SeekStaysWithinTheImage) {
  Fixture f(2, 10);
  const int64_t size = static_cast<int64_t>(f.data.size());
  struct Case {
    const char* name;
    int64_t offset;
    int origin;
    int64_t expected;  // -1: refused, position stays at 5
  };
  // Each case starts from position 5, so 10 forward gives 15 and 6 back would give -1. The end
  // itself is a valid position. INT64_MAX + 5 does not fit in 64 bits, so the sum cannot simply be
  // formed and then compared.
  const Case cases[] = {
      {"to the end", size, ORIGIN_BEGIN, size},
      {"past the end", size + 1, ORIGIN_BEGIN, -1},
      {"before the start", -1, ORIGIN_BEGIN, -1},
      {"back from the end", -3, ORIGIN_END, size - 3},
      {"forward from current", 10, ORIGIN_CURRENT, 15},
      {"current below zero", -6, ORIGIN_CURRENT, -1},
      {"huge offset from current", INT64_MAX, ORIGIN_CURRENT, -1},
      {"origin 3", 0, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr s(OpenBlockStream(OpenMemoryStream(f.image.data(), static_cast<uint32_t>(f.image.size()))));
    ASSERT_EQ(StreamSeek(s.get(), 5, ORIGIN_BEGIN), 5);
    EXPECT_EQ(StreamSeek(s.get(), c.offset, c.origin), c.expected);
    EXPECT_EQ(StreamSeek(s.get(), 0, ORIGIN_CURRENT), c.expected == -1 ? 5 : c.expected);
  }
  StreamPtr s(OpenBlockStream(OpenMemoryStream(f.image.data(), static_cast<uint32_t>(f.image.size()))));
  uint8_t b;
  ASSERT_EQ(StreamSeek(s.get(), size, ORIGIN_BEGIN), size);
  EXPECT_EQ(StreamRead(s.get(), &b, 1), 0u);
  EXPECT_EQ(StreamWrite(s.get(), &b, 1), 0u);
}

Bytes Header(uint64_t size, uint32_t blockSize) {
  Bytes h;
  AppendImageHeader(h, size, blockSize);
  return h;
}

TEST(BlockStream, OpenFailuresLeaveTheParentToTheCaller) {
  Fixture f(2, 10);
  // A cache of 4 GiB - 1, for a file that size in one block whose bytes
  // could decode to it.
  Bytes hugeCache = Header(UINT32_MAX, UINT32_MAX);
  // The claim here is about 8192 bytes decoded for each byte stored. In tinyClaim it is over 100
  // million, which is what gets that image refused.
  AppendImageTableEntry(hugeCache, 1u << 19);
  hugeCache.resize(hugeCache.size() + (1u << 19), 0);
  // 1 GiB in one block of 10 bytes: refused before the cache is allocated.
  Bytes tinyClaim = Header(uint64_t{1} << 30, 1u << 30);
  AppendImageTableEntry(tinyClaim, 10);
  tinyClaim.resize(tinyClaim.size() + 10, 0x5D);
  struct Case {
    const char* name;
    Bytes image;
    uint64_t failAllocation;
  };
  // The fixture has three blocks and so a 12-byte table, of which 11 bytes are left in the cut
  // one. A size of 2^28 in blocks of 4096 claims 65536 entries, or 256 KiB of table, with nothing
  // after the header.
  const Case cases[] = {
      {"header cut short", Bytes(f.image.begin(), f.image.begin() + 11), 0},
      {"block size 0", Header(100, 0), 0},
      {"block count beyond 32 bits", Header(uint64_t{1} << 33, 1), 0},
      {"allocation beyond 32 bits", Header(uint64_t{1} << 40, 1u << 20), 0},
      {"cache alone beyond 32 bits", hugeCache, 0},
      {"a size the bytes after the table cannot decode to", tinyClaim, 0},
      {"table cut short", Bytes(f.image.begin(), f.image.begin() + 12 + 11), 0},
      {"table larger than the parent holds", Header(uint64_t{1} << 28, kSmallBlock), 0},
      {"no memory for the object", f.image, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CheckingAllocHooks hooks;
    hooks.FailAllocation(c.failAllocation);
    TraceLog log;
    // Held as a plain pointer, because a failed open does not take the parent over; it is released
    // by hand at the end of the loop.
    Stream* parent = testing::OpenTraceStream(c.image, log);
    EXPECT_EQ(OpenBlockStream(parent), nullptr);
    EXPECT_EQ(log.releases, 0);
    // The parent is still open here, so this counts only what the failed open might have left
    // behind.
    EXPECT_EQ(hooks.liveBlocks(), 0u);
    // A header that claims a large table is refused before anything of that
    // size is allocated.
    EXPECT_LT(hooks.peakLiveBytes(), 64u * 1024);
    StreamRelease(parent);
  }
  EXPECT_EQ(OpenBlockStream(nullptr), nullptr);
}

TEST(BlockStream, EmptyImageOpensAndReadsNothing) {
  Bytes image = Header(0, 524288);
  StreamPtr s(OpenBlockStream(OpenMemoryStream(image.data(), 12)));
  ASSERT_NE(s, nullptr);
  uint64_t size = 1;
  EXPECT_EQ(StreamStat(s.get(), &size, nullptr), 1);
  EXPECT_EQ(size, 0u);
  uint8_t buf[16];
  EXPECT_EQ(StreamRead(s.get(), buf, 16), 0u);
}

// Block 1 of a three-block image is spoiled in the way each case says; a
// Read that needs it fails while block 0 still reads.
TEST(BlockStream, ReadFailsWhenABlockCannotBeLoaded) {
  const Bytes data = testing::SampleData(3 * kSmallBlock, 3);
  const std::span<const uint8_t> all(data);
  auto block = [&](uint32_t k) {
    return testing::EncodeLzmaBlock(all.subspan(k * kSmallBlock, kSmallBlock), kSmallBlock);
  };
  const Bytes b0 = block(0), b1 = block(1), b2 = block(2);
  auto image = [&](const Bytes& middle) {
    return testing::AssembleImage(data.size(), kSmallBlock, {b0, middle, b2});
  };
  Bytes badProps = b1;
  // An LZMA property byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is
  // the first value that means nothing.
  badProps[0] = 225;
  Bytes corrupt = b1;
  // The first five bytes are the LZMA properties. The damage starts after them, so the decoder
  // starts up and fails on the data.
  for (size_t i = 5; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
  Bytes hugeClaim = image(b1);
  // Skips the 12-byte header and block 0's entry, then takes the highest byte of the little-endian
  // entry.
  hugeClaim[12 + 4 + 3] = 0xF0;  // block 1's table entry claims about 4 GiB
  Bytes truncatedImage = image(b1);
  truncatedImage.resize(truncatedImage.size() - b2.size() - 10);  // block 1 loses 10 bytes

  struct Case {
    const char* name;
    Bytes image;
    bool randomAccess;       // seek straight to block 1
    bool seekLandsElsewhere;
    uint64_t failAllocation;  // counted from the first allocation of the read
  };
  const Case cases[] = {
      {"table entry below 5", image(Bytes(b1.begin(), b1.begin() + 4)), false, false, 0},
      {"compressed block cut short", truncatedImage, false, false, 0},
      {"table entry larger than the parent holds", hugeClaim, false, false, 0},
      {"property byte above 224", image(badProps), false, false, 0},
      {"corrupt data", image(corrupt), false, false, 0},
      {"data decodes short", image(Bytes(b1.begin(), b1.begin() + b1.size() / 2)), false, false, 0},
      {"seek lands elsewhere", image(b1), true, true, 0},
      {"no memory for the compressed block", image(b1), true, false, 1},
      {"decoder out of memory", image(b1), true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CheckingAllocHooks hooks;
    TraceLog log;
    StreamPtr s(OpenBlockStream(testing::OpenTraceStream(c.image, log)));
    ASSERT_NE(s, nullptr);
    Bytes buf(kSmallBlock);
    if (c.randomAccess) {
      ASSERT_EQ(StreamSeek(s.get(), kSmallBlock, ORIGIN_BEGIN), kSmallBlock);
    } else {
      ASSERT_EQ(StreamRead(s.get(), buf.data(), kSmallBlock), kSmallBlock);
    }
    // Both faults are set only now, after the open and any read of block 0, so they can strike
    // only the read of block 1.
    log.seekLandsElsewhere = c.seekLandsElsewhere;
    hooks.FailAllocation(c.failAllocation);
    EXPECT_EQ(StreamRead(s.get(), buf.data(), kSmallBlock), 0u);
    // Either way in left the position at the start of block 1, and the failed read must not move
    // it. Block 1 must not pass for cached either, or the next read would return bytes that were
    // not fully decoded.
    EXPECT_EQ(StreamSeek(s.get(), 0, ORIGIN_CURRENT), kSmallBlock);
    EXPECT_NE(Fields(s.get()).cachedBlock, 1);
    EXPECT_LT(hooks.peakLiveBytes(), 1u << 20);  // never the size a bad entry claims
    s.reset();
    EXPECT_EQ(hooks.liveBlocks(), 0u);
    EXPECT_EQ(hooks.errors(), "");
  }
}

// A failed load leaves neither a stale cache nor a wrong idea of where the
// parent stands: block 0 read again afterwards is still right.
TEST(BlockStream, AFailedLoadDoesNotPoisonLaterReads) {
  Fixture f(3, 0);
  Bytes image = f.image;
  // The first byte of a block is its property byte, so the load fails before any data is decoded.
  image[static_cast<size_t>(f.BlockStart(1))] = 225;  // block 1 unreadable
  StreamPtr s(OpenBlockStream(OpenMemoryStream(image.data(), static_cast<uint32_t>(image.size()))));
  Bytes buf(kSmallBlock);
  ASSERT_EQ(StreamRead(s.get(), buf.data(), 10), 10u);
  ASSERT_EQ(StreamSeek(s.get(), kSmallBlock, ORIGIN_BEGIN), kSmallBlock);
  EXPECT_EQ(StreamRead(s.get(), buf.data(), 10), 0u);
  ASSERT_EQ(StreamSeek(s.get(), 2 * kSmallBlock, ORIGIN_BEGIN), 2 * kSmallBlock);
  ASSERT_EQ(StreamRead(s.get(), buf.data(), kSmallBlock), kSmallBlock);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.data.begin() + 2 * kSmallBlock));
  // Block 0 was cached before the failure, but other loads have been tried since. The comparison
  // below fails if the stream still trusts old cache contents or reads the parent from the wrong
  // place.
  ASSERT_EQ(StreamSeek(s.get(), 0, ORIGIN_BEGIN), 0);
  ASSERT_EQ(StreamRead(s.get(), buf.data(), kSmallBlock), kSmallBlock);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.data.begin()));
}

}  // namespace
}  // namespace qpatch
