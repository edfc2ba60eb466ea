/*
 * Exercises the in-memory stream through the generic Stream calls: reads clamp at the end,
 * positions wrap at 32 bits, and empty or failed opens are checked too. Tests that care about
 * memory install CheckingAllocHooks before opening anything, so the allocations under test go
 * through the recording table, and read its counters afterwards. The last test drives the LZMA SDK
 * allocator over those same hooks.
 */
#include "stream/memory_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "LzmaDec.h"
#include "stream/lzma_allocator.h"
#include "tests/support/checking_alloc.h"

namespace qpatch {
namespace {

constexpr std::array<uint8_t, 10> kTen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

using StreamPtr = UniqueStream;

TEST(MemoryStream, EmptyWhenDataIsNullOrSizeIsZero) {
  testing::CheckingAllocHooks hooks;
  // Both streams are opened before the first pass, and each is owned only from its own pass on, so
  // live blocks are counted after the loop.
  for (Stream* raw : {OpenMemoryStream(nullptr, 10), OpenMemoryStream(kTen.data(), 0)}) {
    StreamPtr s(raw);
    ASSERT_NE(s, nullptr);
    uint64_t size = 99;
    int64_t time = 99;
    EXPECT_EQ(StreamStat(s.get(), &size, &time), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(time, 0);
    uint8_t buf[4];
    EXPECT_EQ(StreamRead(s.get(), buf, 4), 0u);
    StreamSeek(s.get(), 3, ORIGIN_BEGIN);
    EXPECT_EQ(StreamRead(s.get(), buf, 4), 0u);
  }
  EXPECT_EQ(hooks.liveBlocks(), 0u);
  EXPECT_EQ(hooks.errors(), "");
}

TEST(MemoryStream, ReadsClampToTheEnd) {
  StreamPtr s(OpenMemoryStream(kTen.data(), 10));
  uint8_t buf[100];
  ASSERT_EQ(StreamSeek(s.get(), 6, ORIGIN_BEGIN), 6);
  EXPECT_EQ(StreamRead(s.get(), buf, 100), 4u);
  EXPECT_EQ(std::memcmp(buf, kTen.data() + 6, 4), 0);
  // The read asked for 100 bytes but the position stops at 10: it advances by the bytes delivered.
  EXPECT_EQ(StreamSeek(s.get(), 0, ORIGIN_CURRENT), 10);
  EXPECT_EQ(StreamRead(s.get(), buf, 100), 0u);

  StreamSeek(s.get(), 2, ORIGIN_BEGIN);
  EXPECT_EQ(StreamRead(s.get(), buf, 0), 0u);
  EXPECT_EQ(StreamSeek(s.get(), 0, ORIGIN_CURRENT), 2);
  // A count that wraps the 32-bit end still reads only to the end.
  EXPECT_EQ(StreamRead(s.get(), buf, UINT32_MAX), 8u);
}

TEST(MemoryStream, SeekWrapsModulo2To32AndNeverFails) {
  struct Case {
    const char* name;
    uint32_t start;
    int64_t offset;
    int origin;
    int64_t expected;
  };
  // From 5 an offset of -20 gives -15, which is reported as 2^32 - 15 = 4294967281, not as a
  // negative number.
  const Case cases[] = {
      {"begin beyond the end", 0, 25, ORIGIN_BEGIN, 25},
      {"from the end", 0, -1, ORIGIN_END, 9},
      {"current below zero wraps", 5, -20, ORIGIN_CURRENT, (int64_t{1} << 32) - 15},
      {"high bits of the offset are dropped", 0, (int64_t{1} << 32) + 7, ORIGIN_BEGIN, 7},
      {"unknown origin moves nothing", 4, 3, 3, 4},
      {"negative origin moves nothing", 4, 3, -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr s(OpenMemoryStream(kTen.data(), 10));
    StreamSeek(s.get(), c.start, ORIGIN_BEGIN);
    EXPECT_EQ(StreamSeek(s.get(), c.offset, c.origin), c.expected);
    EXPECT_EQ(StreamSeek(s.get(), 0, ORIGIN_CURRENT), c.expected);
    uint8_t buf[4];
    const uint32_t read = StreamRead(s.get(), buf, 4);
    EXPECT_EQ(read, c.expected < 10 ? std::min<int64_t>(4, 10 - c.expected) : 0);
  }
}

TEST(MemoryStream, StatWithNullPointersAndReadOnlyOps) {
  StreamPtr s(OpenMemoryStream(kTen.data(), 10));
  EXPECT_EQ(StreamStat(s.get(), nullptr, nullptr), 1);
  EXPECT_EQ(StreamWrite(s.get(), kTen.data(), 3), 0u);
  StreamFlush(s.get());
  uint8_t buf[10];
  EXPECT_EQ(StreamRead(s.get(), buf, 10), 10u);
  EXPECT_EQ(std::memcmp(buf, kTen.data(), 10), 0);
}

TEST(MemoryStream, OpenFailsCleanlyWithoutMemory) {
  testing::CheckingAllocHooks hooks;
  hooks.FailAllocation(1);
  EXPECT_EQ(OpenMemoryStream(kTen.data(), 10), nullptr);
  EXPECT_EQ(hooks.liveBlocks(), 0u);
}

TEST(LzmaAllocator, ReturnsWholeBlocksWithTheirSizes) {
  testing::CheckingAllocHooks hooks;
  ISzAlloc* alloc = LzmaAllocator();
  alloc->Free(alloc, nullptr);
  // A null handed on to the hooks would be logged as freeing a block that is not live, which the
  // errors check below would catch.
  EXPECT_EQ(hooks.allocations(), 0u);

  void* a = alloc->Alloc(alloc, 100);
  void* b = alloc->Alloc(alloc, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Each block takes 4 bytes beyond the request, so 100 and 0 bytes occupy 104 + 4 = 108.
  EXPECT_EQ(hooks.liveBytes(), 100u + 4 + 0 + 4);
  std::memset(a, 0xAB, 100);
  alloc->Free(alloc, a);
  alloc->Free(alloc, b);
  EXPECT_EQ(hooks.liveBlocks(), 0u);
  EXPECT_EQ(hooks.errors(), "");

  hooks.FailAllocation(1);
  EXPECT_EQ(alloc->Alloc(alloc, 16), nullptr);
  // Adding 4 to UINT32_MAX would wrap a 32-bit size to 3, so this request has to be refused.
  EXPECT_EQ(alloc->Alloc(alloc, size_t{UINT32_MAX}), nullptr);
}

}  // namespace
}  // namespace qpatch
