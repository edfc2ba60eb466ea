// The image-header codec: headers encoded and decoded again, the stored
// bytes pinned, and every header a reader must refuse.
#include "format/image_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
  const Case cases[] = {
      {"empty file", 0, kBlock, IMAGE_OK, 0},
      {"49 bytes in one block", 49, kBlock, IMAGE_OK, 1},
      {"exactly one block", kBlock, kBlock, IMAGE_OK, 1},
      {"one byte past a block", kBlock + 1, kBlock, IMAGE_OK, 2},
      {"an exact multiple", 3ull * kBlock, kBlock, IMAGE_OK, 3},
      {"one-byte blocks, the most that fit", UINT32_MAX, 1, IMAGE_OK, UINT32_MAX},
      {"one-byte blocks, one too many", 1ull << 32, 1, IMAGE_TOO_MANY_BLOCKS, 1ull << 32},
      {"largest size, largest blocks", UINT64_MAX, UINT32_MAX, IMAGE_TOO_MANY_BLOCKS,
       (1ull << 32) + 1},
      {"a block larger than the file", 1, UINT32_MAX, IMAGE_OK, 1},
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


TEST(CheckImageLayout, RefusesWhatTheBlockStreamWouldFailOn) {
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t blockSize;
    std::vector<uint32_t> entries;  // the table as stored
    uint64_t blockBytes;            // bytes after the table
    int result;
    uint64_t faultBlock;
  };
  const Case cases[] = {
      {"empty file", 0, 8, {}, 0, IMAGE_OK, 0},
      {"two blocks, exactly there", 12, 8, {6, 9}, 15, IMAGE_OK, 0},
      {"bytes after the last block", 12, 8, {6, 9}, 20, IMAGE_OK, 0},
      {"block size 0", 12, 0, {}, 0, IMAGE_NO_BLOCK_SIZE, 0},
      {"table cut short", 12, 8, {6}, 0, IMAGE_CUT_TABLE, 0},
      {"second block below its properties", 12, 8, {6, 4}, 10, IMAGE_SHORT_BLOCK, 1},
      {"first block runs past the end", 12, 8, {6, 9}, 5, IMAGE_CUT_BLOCKS, 0},
      {"last block runs past the end", 12, 8, {6, 9}, 14, IMAGE_CUT_BLOCKS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image;
    AppendImageHeader(image, c.size, c.blockSize);
    for (const uint32_t e : c.entries) AppendImageTableEntry(image, e);
    image.resize(image.size() + c.blockBytes, 0x5D);
    uint64_t faultBlock = 99;
    EXPECT_EQ(CheckImageLayout(image.data(), image.size(), &faultBlock), c.result);
    EXPECT_EQ(faultBlock, c.faultBlock);
  }
  uint64_t faultBlock = 99;
  EXPECT_EQ(CheckImageLayout(nullptr, 0, &faultBlock), IMAGE_CUT_HEADER);
}

}  // namespace
}  // namespace qpatch
