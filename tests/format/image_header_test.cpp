// The image-header codec: headers encoded and decoded again, the stored
// bytes pinned, every header a reader must refuse, and the walk over the
// blocks held to what the block stream does with the same images.
#include "format/image_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "stream/block_stream.h"
#include "stream/memory_stream.h"
#include "tests/support/block_image.h"
#include "tests/support/checking_alloc.h"

namespace qpatch {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ImageHeader, EncodedHeadersDecodeToTheirBlockCount) {
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t blockSize;
    int result;
    uint64_t blockCount;
  };
  constexpr uint32_t kBlock = 524288;
  // A reader allocates its fields, 4 bytes per block and one block, in a
  // 32-bit size.
  constexpr uint32_t kLargestBlock = UINT32_MAX - kImageReaderFieldBytes - kImageTableEntryBytes;
  constexpr uint64_t kMostOneByteBlocks = (UINT32_MAX - kImageReaderFieldBytes - 1) / kImageTableEntryBytes;
  const Case cases[] = {
      {"empty file", 0, kBlock, IMAGE_OK, 0},
      {"49 bytes in one block", 49, kBlock, IMAGE_OK, 1},
      {"exactly one block", kBlock, kBlock, IMAGE_OK, 1},
      {"one byte past a block", kBlock + 1, kBlock, IMAGE_OK, 2},
      {"an exact multiple", 3ull * kBlock, kBlock, IMAGE_OK, 3},
      {"one-byte blocks: N fits, a reader's table does not", UINT32_MAX, 1, IMAGE_TOO_LARGE, UINT32_MAX},
      {"one-byte blocks, the most a reader can hold", kMostOneByteBlocks, 1, IMAGE_OK, kMostOneByteBlocks},
      {"one-byte blocks, one more", kMostOneByteBlocks + 1, 1, IMAGE_TOO_LARGE, kMostOneByteBlocks + 1},
      {"one-byte blocks, one too many", 1ull << 32, 1, IMAGE_TOO_MANY_BLOCKS, 1ull << 32},
      {"largest size, largest blocks", UINT64_MAX, UINT32_MAX, IMAGE_TOO_MANY_BLOCKS, (1ull << 32) + 1},
      {"a small file in blocks of 1 GiB", 100, 1u << 30, IMAGE_OK, 1},
      {"a small file in the largest blocks a reader can hold", 100, kLargestBlock, IMAGE_OK, 1},
      {"one byte more per block: refused by its block size, whatever the file holds", 1, kLargestBlock + 1,
       IMAGE_TOO_LARGE, 1},
      {"an empty file in the largest blocks there are", 0, UINT32_MAX, IMAGE_TOO_LARGE, 0},
      {"block size 0", 100, 0, IMAGE_NO_BLOCK_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored;
    AppendImageHeader(stored, c.size, c.blockSize);
    ASSERT_EQ(stored.size(), kImageHeaderBytes);
    ImageHeader header;
    EXPECT_EQ(DecodeImageHeader(stored.data(), stored.size(), &header), c.result);
    // Refused headers still tell what they claim, for qpatch list.
    EXPECT_EQ(header.size, c.size);
    EXPECT_EQ(header.blockSize, c.blockSize);
    EXPECT_EQ(header.blockCount, c.blockCount);
  }
}

TEST(ImageHeader, StoredBytesArePinnedAndNothingPastThemIsRead) {
  const Bytes stored = {0x08, 0x07, 0x06, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00};
  Bytes encoded;
  AppendImageHeader(encoded, 0x0405060708, 524288);
  EXPECT_EQ(encoded, stored);

  // Each shorter prefix is a cut header; the bytes behind it are there in
  // memory, so only the result shows whether they were read.
  for (uint64_t available = 0; available < kImageHeaderBytes; ++available) {
    SCOPED_TRACE(available);
    ImageHeader header{1, 1, 1};
    EXPECT_EQ(DecodeImageHeader(stored.data(), available, &header), IMAGE_CUT_HEADER);
    EXPECT_EQ(header.size, 0u);
    EXPECT_EQ(header.blockSize, 0u);
    EXPECT_EQ(header.blockCount, 0u);
  }
  ImageHeader header;
  ASSERT_EQ(DecodeImageHeader(stored.data(), stored.size(), &header), IMAGE_OK);
  EXPECT_EQ(header.size, 0x0405060708u);
  EXPECT_EQ(header.blockCount, 0x0405060708u / 524288 + 1);
  EXPECT_EQ(header.blockSize, 524288u);
}

TEST(ImageHeader, TableEntriesRoundTripAndTheLastBlockHoldsTheRest) {
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t blockSize;
    std::vector<uint32_t> lengths;  // of each block
  };
  const Case cases[] = {
      {"short last block", 10, 4, {4, 4, 2}},
      {"whole last block", 8, 4, {4, 4}},
      {"one short block", 3, 4, {3}},
      {"empty", 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image;
    AppendImageHeader(image, c.size, c.blockSize);
    std::vector<uint32_t> compressed;
    for (uint32_t k = 0; k < c.lengths.size(); ++k) compressed.push_back(0x01020300u + 0x11u * k);
    for (const uint32_t entry : compressed) AppendImageTableEntry(image, entry);

    ImageHeader header;
    ASSERT_EQ(DecodeImageHeader(image.data(), image.size(), &header), IMAGE_OK);
    ASSERT_EQ(header.blockCount, c.lengths.size());
    EXPECT_EQ(ImageHeadBytes(header.blockCount), image.size());

    std::vector<uint32_t> inPlace(compressed.size());
    if (!inPlace.empty()) std::memcpy(inPlace.data(), image.data() + kImageHeaderBytes, 4 * inPlace.size());
    DecodeImageTable(inPlace.data(), static_cast<uint32_t>(inPlace.size()));
    EXPECT_EQ(inPlace, compressed);
    for (uint32_t k = 0; k < header.blockCount; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(ImageTableEntry(image.data() + kImageHeaderBytes, k), compressed[k]);
      EXPECT_EQ(ImageBlockLength(header, k), c.lengths[k]);
    }
  }
  // Stored low byte first, whatever the machine.
  Bytes one;
  AppendImageTableEntry(one, 0x0A0B0C0D);
  EXPECT_EQ(one, (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
}


// One table for the layout check and the block stream: every row is also
// opened as a block stream over a memory stream and read to its end, and the
// stream refuses it at open, fails a read, or reads the file, as the row says.
TEST(CheckImageLayout, RefusesWhatTheBlockStreamWouldFailOn) {
  enum class Opened { kReads, kRefusesOpen, kFailsARead };
  // A header and table as given, then `blocks` filler bytes.
  auto made = [](uint64_t size, uint32_t blockSize, const std::vector<uint32_t>& entries, size_t blocks) {
    Bytes image;
    AppendImageHeader(image, size, blockSize);
    for (const uint32_t e : entries) AppendImageTableEntry(image, e);
    image.resize(image.size() + blocks, 0x5D);
    return image;
  };
  auto cut = [](Bytes image, size_t n) {
    image.resize(image.size() - n);
    return image;
  };
  auto plus = [](Bytes image, size_t n) {
    image.resize(image.size() + n, 0x5D);
    return image;
  };
  auto withEntry = [](Bytes image, uint64_t k, uint32_t value) {
    Bytes entry;
    AppendImageTableEntry(entry, value);
    std::memcpy(image.data() + kImageHeaderBytes + kImageTableEntryBytes * k, entry.data(), entry.size());
    return image;
  };
  const Bytes none;
  const Bytes twelve = testing::SampleData(12, 1);
  const Bytes two = testing::MakeBlockImage(twelve, 8);  // blocks of 8 and 4 bytes
  const uint32_t firstBlock = ImageTableEntry(two.data() + kImageHeaderBytes, 0);
  const Bytes hundred = testing::SampleData(100, 2);
  const Bytes hundredBlock = testing::EncodeLzmaBlock(hundred, 4096);
  constexpr uint32_t kGiB = 1u << 30;
  // Block 0 holds nothing but its properties yet claims 65536 bytes; block 1
  // is real and brings enough bytes that the size alone could come out.
  const Bytes bareClaim = testing::AssembleImage(
      100000, 65536, {Bytes{0x5D, 0, 0, 1, 0}, testing::EncodeLzmaBlock(testing::SampleData(34464, 3), 65536)});

  struct Case {
    const char* name;
    Bytes image;
    int result;
    uint64_t faultBlock;
    Opened stream;
    const Bytes* file;  // what the stream reads, with kReads
  };
  const Case cases[] = {
      {"empty file", testing::MakeBlockImage(none, 8), IMAGE_OK, 0, Opened::kReads, &none},
      {"two blocks, exactly there", two, IMAGE_OK, 0, Opened::kReads, &twelve},
      {"bytes after the last block", plus(two, 5), IMAGE_OK, 0, Opened::kReads, &twelve},
      {"a 100-byte file in 1 GiB blocks", testing::AssembleImage(100, kGiB, {hundredBlock}), IMAGE_OK, 0,
       Opened::kReads, &hundred},
      {"header cut short", cut(testing::MakeBlockImage(none, 8), 1), IMAGE_CUT_HEADER, 0,
       Opened::kRefusesOpen, nullptr},
      {"block size 0", made(12, 0, {}, 0), IMAGE_NO_BLOCK_SIZE, 0, Opened::kRefusesOpen, nullptr},
      {"more blocks than a table can hold", made(uint64_t{1} << 32, 1, {}, 0), IMAGE_TOO_MANY_BLOCKS, 0,
       Opened::kRefusesOpen, nullptr},
      {"table cut short", cut(two, two.size() - kImageHeaderBytes - kImageTableEntryBytes), IMAGE_CUT_TABLE,
       0, Opened::kRefusesOpen, nullptr},
      {"second block below its properties", withEntry(two, 1, 4), IMAGE_SHORT_BLOCK, 1, Opened::kFailsARead,
       nullptr},
      {"first block runs past the end", cut(two, two.size() - ImageHeadBytes(2) - firstBlock + 1),
       IMAGE_CUT_BLOCKS, 0, Opened::kFailsARead, nullptr},
      {"last block runs past the end", cut(two, 1), IMAGE_CUT_BLOCKS, 1, Opened::kFailsARead, nullptr},
      {"a 100-byte file in blocks too large for a reader's allocation",
       testing::AssembleImage(100, UINT32_MAX - 100, {hundredBlock}), IMAGE_TOO_LARGE, 0,
       Opened::kRefusesOpen, nullptr},
      {"1 GiB claimed in a block of a few bytes", testing::AssembleImage(kGiB, kGiB, {hundredBlock}),
       IMAGE_SIZE_BEYOND_BYTES, 0, Opened::kRefusesOpen, nullptr},
      {"a block claims more than its bytes can yield", bareClaim, IMAGE_SIZE_BEYOND_BYTES, 0,
       Opened::kFailsARead, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t faultBlock = 99;
    EXPECT_EQ(testing::CheckImageLayout(c.image.data(), c.image.size(), &faultBlock), c.result);
    EXPECT_EQ(faultBlock, c.faultBlock);

    testing::CheckingAllocHooks hooks;
    Stream* memory = OpenMemoryStream(c.image.data(), static_cast<uint32_t>(c.image.size()));
    ASSERT_NE(memory, nullptr);
    UniqueStream s(OpenBlockStream(memory));
    EXPECT_EQ(s == nullptr, c.stream == Opened::kRefusesOpen);
    if (s == nullptr) {
      StreamRelease(memory);
    } else {
      uint64_t size = 0;
      ASSERT_EQ(StreamStat(s.get(), &size, nullptr), 1);
      Bytes read;
      uint8_t piece[4096];
      while (const uint32_t n = StreamRead(s.get(), piece, sizeof(piece))) read.insert(read.end(), piece, piece + n);
      if (c.stream == Opened::kReads) {
        EXPECT_EQ(read, *c.file);
      } else {
        EXPECT_LT(read.size(), size);  // a Read came back with 0 before the end
      }
      s.reset();
    }
    // The walk over the table alone meets the same blocks and faults, and
    // reads no block's bytes: blocks of other bytes walk the same.
    ImageHeader header;
    if (DecodeImageHead(c.image.data(), c.image.size(), &header) == IMAGE_OK) {
      Bytes otherBlocks = c.image;
      std::fill(otherBlocks.begin() + static_cast<std::ptrdiff_t>(ImageHeadBytes(header.blockCount)),
                otherBlocks.end(), uint8_t{0xE1});
      ImageWalker full(header, c.image.data(), c.image.size());
      ImageWalker table = ImageWalker::TableOnly(header, otherBlocks.data(), otherBlocks.size());
      while (!full.AtEnd()) {
        ASSERT_FALSE(table.AtEnd());
        ImageBlock a{}, b{};
        EXPECT_EQ(table.Next(&b), full.Next(&a));
        EXPECT_EQ(std::tie(b.index, b.start, b.offset, b.compressedSize, b.length),
                  std::tie(a.index, a.start, a.offset, a.compressedSize, a.length));
        EXPECT_EQ(b.decoderState, kLzmaLargestStateBytes);
      }
      EXPECT_TRUE(table.AtEnd());
    }
    // Never memory for what a row claims: a 1 GiB block costs what the file holds.
    EXPECT_LT(hooks.peakLiveBytes(), 1u << 20);
    EXPECT_EQ(hooks.liveBlocks(), 0u);
    EXPECT_EQ(hooks.errors(), "");
  }
  uint64_t faultBlock = 99;
  EXPECT_EQ(testing::CheckImageLayout(nullptr, 0, &faultBlock), IMAGE_CUT_HEADER);
}

}  // namespace
}  // namespace qpatch
