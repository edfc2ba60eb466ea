/*
 * Decodes, checks and encodes the head of an image, and walks its blocks by a running offset. The
 * checks build on one another: DecodeImageHeader bounds the block count, CheckImageHead then holds
 * the table and the size against the bytes present, and a walker over an image in memory comes
 * after both because it reads table entries without a bounds check. Each step of the walk adds one
 * entry to the offset, which starts just past the table.
 */
#include "format/image_header.h"

#include <cstring>

namespace qpatch {

int DecodeImageHeader(const uint8_t* bytes, uint64_t available, ImageHeader* header) {
  *header = {0, 0, 0};
  if (available < kImageHeaderBytes) return IMAGE_CUT_HEADER;
  header->size = LoadLe64(bytes);
  header->blockSize = LoadLe32(bytes + 8);
  // Has to come before the block count, which divides by this value.
  if (header->blockSize == 0) return IMAGE_NO_BLOCK_SIZE;
  header->blockCount = ImageBlockCount(header->size, header->blockSize);
  // Has to come before the allocation figure: a count of 2^62 would make the table's byte count
  // wrap to 0 in 64 bits and pass the next test.
  if (header->blockCount > UINT32_MAX) return IMAGE_TOO_MANY_BLOCKS;
  if (ImageAllocationBytes(*header) > UINT32_MAX) return IMAGE_TOO_LARGE;
  return IMAGE_OK;
}

int CheckImageHead(const ImageHeader& header, uint64_t available) {
  if (available == kImageBytesUnknown) return IMAGE_OK;
  const uint64_t head = ImageHeadBytes(header.blockCount);
  if (head > available) return IMAGE_CUT_TABLE;
  const uint64_t after = available - head;
  // The division below rounds up to stay exact: 8,192 decoded bytes need one byte after the head,
  // 8,193 need two.
  const uint64_t k = kMaxDecodedPerCompressedByte;
  // size > k x after, without the product overflowing.
  if (header.size / k + (header.size % k != 0 ? 1 : 0) > after) return IMAGE_SIZE_BEYOND_BYTES;
  return IMAGE_OK;
}

int DecodeImageHead(const uint8_t* bytes, uint64_t available, ImageHeader* header) {
  if (const int fault = DecodeImageHeader(bytes, available, header); fault != IMAGE_OK) return fault;
  return CheckImageHead(*header, available);
}

uint32_t LzmaStateBytes(uint8_t propertyByte) {
  constexpr uint8_t kLargestPropertyByte = (4 * 5 + 4) * 9 + 8;  // pb 4, lp 4, lc 8
  if (propertyByte > kLargestPropertyByte) return 0;
  const uint32_t lc = propertyByte % 9;
  const uint32_t lp = propertyByte / 9 % 5;
  // For property byte 93, lc is 3 and lp is 10 % 5 = 0, which gives 2 x 6,144 + 4,096 = 16,384
  // bytes. pb does not affect the figure.
  return 2 * (0x300u << (lc + lp)) + kLzmaStateBaseBytes;
}

ImageWalker::ImageWalker(const ImageHeader& header, const uint8_t* image, uint64_t available)
    : ImageWalker(header, image, nullptr, available) {}

ImageWalker::ImageWalker(const ImageHeader& header, const uint32_t* entries, uint64_t available)
    : ImageWalker(header, nullptr, entries, available) {}

ImageWalker::ImageWalker(const ImageHeader& header, const uint8_t* image, const uint32_t* entries,
                         uint64_t available)
    : header_(header),
      image_(image),
      entries_(entries),
      available_(available),
      offset_(ImageHeadBytes(header.blockCount)) {}

ImageWalker ImageWalker::TableOnly(const ImageHeader& header, const uint8_t* image, uint64_t available) {
  ImageWalker walker(header, image, nullptr, available);
  walker.readsBlocks_ = false;
  return walker;
}

uint32_t ImageWalker::Entry(uint64_t k) const {
  return entries_ != nullptr ? entries_[k] : ImageTableEntry(image_ + kImageHeaderBytes, k);
}

void ImageWalker::SkipTo(uint64_t k) {
  // Starts again from block 0, so it can also move the walk backwards, at a cost that grows with
  // k.
  next_ = 0;
  offset_ = ImageHeadBytes(header_.blockCount);
  for (; next_ < k; ++next_) offset_ += Entry(next_);
}

void ImageWalker::ResumeAt(uint64_t k, uint64_t offset) {
  next_ = k;
  offset_ = offset;
}

int ImageWalker::Next(ImageBlock* block) {
  const uint64_t k = next_;
  const uint32_t c = Entry(k);
  block->index = k;
  // Cannot overflow: k is below N, so the start lies below the 64-bit file size.
  block->start = k * header_.blockSize;
  block->offset = offset_;
  block->compressedSize = c;
  block->length = ImageBlockLength(header_, k);
  // A faulty block does not stop the walk, so offset_ may already lie past the image; the property
  // byte is read only while it lies inside.
  const bool propsAtHand = image_ != nullptr && readsBlocks_ && offset_ < available_;
  block->decoderState = propsAtHand ? LzmaStateBytes(image_[offset_]) : kLzmaLargestStateBytes;
  ++next_;
  offset_ += c;
  if (c < kBlockPropsBytes) return IMAGE_SHORT_BLOCK;
  // offset_ is now the end of this block: one of 10 bytes at offset 20 fits an image of 30 bytes
  // and is cut in one of 29.
  if (available_ != kImageBytesUnknown && offset_ > available_) return IMAGE_CUT_BLOCKS;
  if (block->length > kMaxDecodedPerCompressedByte * c) return IMAGE_SIZE_BEYOND_BYTES;
  return IMAGE_OK;
}

void DecodeImageTable(uint32_t* entries, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t stored[kImageTableEntryBytes];
    // The stored bytes are copied out first because the decoded value overwrites the same four
    // bytes. Where the host is little-endian the value comes out unchanged.
    std::memcpy(stored, &entries[k], sizeof(stored));
    entries[k] = LoadLe32(stored);
  }
}

void AppendImageHeader(std::vector<uint8_t>& out, uint64_t size, uint32_t blockSize) {
  AppendLe64(out, size);
  AppendLe32(out, blockSize);
}

void AppendImageTableEntry(std::vector<uint8_t>& out, uint32_t compressedSize) {
  AppendLe32(out, compressedSize);
}

}  // namespace qpatch
