// The head of a block-compressed image: its 12-byte header and its table of
// compressed block sizes, decoded and encoded by one description of the
// layout, and the one walk over its blocks that every reader steps through.
// Pure functions and a walker that owns nothing; safe on any thread.
//
// Image layout (little-endian): u64 uncompressed size, u32 block size (not 0),
// u32 compressed size of each of the N = ceil(size / block size) blocks, then
// the blocks back to back. A block is kBlockPropsBytes LZMA property bytes and
// raw LZMA data without a length field; an end marker is not required. Every
// block but the last holds block size bytes; the last holds the rest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "format/little_endian.h"

namespace qpatch {

inline constexpr uint32_t kImageHeaderBytes = 12;     // size, then block size
inline constexpr uint32_t kImageTableEntryBytes = 4;  // per block
inline constexpr uint32_t kBlockPropsBytes = 5;       // LZMA properties opening every block

// Why a header was refused; IMAGE_OK when it describes an image.
inline constexpr int IMAGE_OK = 0;
inline constexpr int IMAGE_CUT_HEADER = 1;       // fewer than kImageHeaderBytes bytes
inline constexpr int IMAGE_NO_BLOCK_SIZE = 2;    // the block size is 0
inline constexpr int IMAGE_TOO_MANY_BLOCKS = 3;  // N does not fit in 32 bits
inline constexpr int IMAGE_CUT_TABLE = 4;        // the table runs past the bytes available
inline constexpr int IMAGE_SHORT_BLOCK = 5;      // a table entry is below kBlockPropsBytes
inline constexpr int IMAGE_CUT_BLOCKS = 6;       // the blocks run past the bytes available
inline constexpr int IMAGE_SIZE_BEYOND_BYTES = 7;  // more decoded bytes claimed than the compressed
                                                   // bytes can yield (kMaxDecodedPerCompressedByte)
inline constexpr int IMAGE_TOO_LARGE = 8;          // the reader's allocation size (ImageAllocationBytes)
                                                   // does not fit in 32 bits

// The bytes a reader's fields are counted as in its allocation size. The
// block stream's fields take no more (it checks), and every reader counts
// this figure, so the verdict on an image is the same on every platform.
inline constexpr uint32_t kImageReaderFieldBytes = 128;

// The most decoded bytes that one byte of a compressed block (its property
// bytes counted) can yield. LZMA's densest symbol is a rep0 match of 273
// bytes: 14 binary decisions (is-match, is-rep, is-rep0, is-rep0-long, two
// length choices, 8 length-tree bits). Probabilities are 11 bits wide and
// move by a 32nd of their distance to the end each time, so none climbs past
// 2017/2048, and a decision costs at least -log2(2017/2048) = 0.0220 bits
// (the range coder's rounding changes that by less than a millionth): 0.308
// bits per 273 bytes, at most 886 bytes per bit or 7,090 per byte. Of a
// block of c bytes, 5 are properties and 1 the range coder's opening zero,
// so it decodes to at most about 7,090 x (c - 6) + 273 bytes, below
// 8,192 x c for every c. (liblzma's best on 64 MiB of zeros, nice length
// 273: 7,043 bytes per byte.)
inline constexpr uint64_t kMaxDecodedPerCompressedByte = 8192;

// Bytes of an image that a reader cannot count (a parent stream that does
// not tell its size).
inline constexpr uint64_t kImageBytesUnknown = UINT64_MAX;

struct ImageHeader {
  uint64_t size;        // uncompressed bytes of the file
  uint32_t blockSize;   // uncompressed bytes per block
  uint64_t blockCount;  // N; 0 when blockSize is 0; fits in 32 bits once IMAGE_OK
};

// Decodes the header from bytes[0, available). IMAGE_OK: every field is
// set, and N and ImageAllocationBytes fit in 32 bits. Otherwise the fault;
// size, blockSize and blockCount are still set when the 12 bytes were
// there, all 0 when not. No byte at or past bytes + available is read.
[[nodiscard]] int DecodeImageHeader(const uint8_t* bytes, uint64_t available, ImageHeader* header);

// What a reader checks of an image of available bytes (counted from its
// first byte; kImageBytesUnknown when it cannot tell) before it allocates
// anything for it, once its header decoded to IMAGE_OK: the table fits
// (else IMAGE_CUT_TABLE), and the size can come out of the bytes after the
// table (size at most kMaxDecodedPerCompressedByte x those bytes, else
// IMAGE_SIZE_BEYOND_BYTES). With available unknown, IMAGE_OK.
[[nodiscard]] int CheckImageHead(const ImageHeader& header, uint64_t available);

// DecodeImageHeader over bytes[0, available), then CheckImageHead: IMAGE_OK
// when a reader would open the image. *header as DecodeImageHeader sets it.
[[nodiscard]] int DecodeImageHead(const uint8_t* bytes, uint64_t available, ImageHeader* header);

// N for size bytes in blocks of blockSize (not 0): size / blockSize rounded up.
inline uint64_t ImageBlockCount(uint64_t size, uint32_t blockSize) {
  return size / blockSize + (size % blockSize != 0 ? 1 : 0);
}

// Bytes of the table of blockCount blocks.
inline uint64_t ImageTableBytes(uint64_t blockCount) { return kImageTableEntryBytes * blockCount; }

// Bytes from the image's start to its first block: header and table.
inline uint64_t ImageHeadBytes(uint64_t blockCount) {
  return kImageHeaderBytes + ImageTableBytes(blockCount);
}

// Compressed size of block k from the stored table that starts at table.
inline uint32_t ImageTableEntry(const uint8_t* table, uint64_t k) {
  return LoadLe32(table + kImageTableEntryBytes * k);
}

// Turns count table entries, read as stored into entries, into their values
// in place.
void DecodeImageTable(uint32_t* entries, uint32_t count);

// Uncompressed bytes that block k (below N) of an image with this header
// holds: blockSize, or what is left of the file for the last block.
inline uint32_t ImageBlockLength(const ImageHeader& header, uint64_t k) {
  if (k + 1 < header.blockCount) return header.blockSize;
  return static_cast<uint32_t>(header.size - k * header.blockSize);
}

// Bytes of decoded file that a reader caches: one block, and never more than
// the file, so that a small file in huge blocks costs what it holds.
inline uint32_t ImageCacheBytes(const ImageHeader& header) {
  return static_cast<uint32_t>(std::min<uint64_t>(header.blockSize, header.size));
}

// The allocation size an image's reader is allowed: its fields, the table
// and a whole block, whatever the cache it then takes (ImageCacheBytes), so
// an image is refused by its header's fields alone. DecodeImageHeader
// refuses an image whose figure passes UINT32_MAX.
inline uint64_t ImageAllocationBytes(const ImageHeader& header) {
  return uint64_t{kImageReaderFieldBytes} + ImageTableBytes(header.blockCount) + header.blockSize;
}

// Bytes of the LZMA decoder's state for a block whose property byte is
// propertyByte ((pb x 5 + lp) x 9 + lc): 0x300 << (lc + lp) probabilities of
// 2 bytes, and kLzmaStateBaseBytes for the other 1,846 and the allocator's
// own record. 0 for a property byte above 224, which the decoder refuses
// before it allocates.
inline constexpr uint32_t kLzmaStateBaseBytes = 4096;
uint32_t LzmaStateBytes(uint8_t propertyByte);
inline constexpr uint32_t kLzmaLargestStateBytes = 2 * (0x300u << 12) + kLzmaStateBaseBytes;  // lc 8, lp 4

// One block of an image as the walk meets it. Its decode takes length bytes
// of output, compressedSize more where the reader copies the block out of
// the image, and decoderState.
struct ImageBlock {
  uint64_t index;           // k
  uint64_t start;           // offset of its first decoded byte in the file
  uint64_t offset;          // of its compressed bytes, from the image's first byte
  uint32_t compressedSize;  // the table's entry: property bytes and LZMA data
  uint32_t length;          // decoded bytes of the file it holds
  uint32_t decoderState;    // LzmaStateBytes of its property byte; kLzmaLargestStateBytes
                            // when the walk does not hold that byte
};

// The walk over an image's blocks: the one place that sums the table and
// tells each block's length, its place and its faults. Over an image in
// memory, or over a table already decoded whose blocks lie elsewhere (a
// stream). The walker points into the table it was given and owns nothing.
class ImageWalker {
 public:
  // Over image[0, available), whose header decoded to header and whose
  // table lies within available (CheckImageHead said IMAGE_OK).
  ImageWalker(const ImageHeader& header, const uint8_t* image, uint64_t available);
  // Over header.blockCount entries already decoded, for an image of
  // available bytes counted from its first byte (kImageBytesUnknown when not
  // known); the blocks' bytes are not at hand.
  ImageWalker(const ImageHeader& header, const uint32_t* entries, uint64_t available);

  // Over image as above, reading only its table: each block's decoderState
  // is then kLzmaLargestStateBytes, and a walk of the sizes of a mapped
  // image touches no page past the table.
  static ImageWalker TableOnly(const ImageHeader& header, const uint8_t* image, uint64_t available);

  // Places the walk at block k (at most N), by summing the entries before
  // it; the blocks passed over are not checked.
  void SkipTo(uint64_t k);
  // Places the walk at block k, whose compressed bytes start at offset from
  // the image's first byte: where a reader stands that has just read block
  // k - 1.
  void ResumeAt(uint64_t k, uint64_t offset);

  bool AtEnd() const { return next_ >= header_.blockCount; }

  // Block next(): *block, and its fault: IMAGE_OK; IMAGE_SHORT_BLOCK, an
  // entry below kBlockPropsBytes; IMAGE_CUT_BLOCKS, its bytes run past
  // available; IMAGE_SIZE_BEYOND_BYTES, its length is above
  // kMaxDecodedPerCompressedByte x its entry. The walk moves on to the next
  // block whatever the fault. Not to be called AtEnd.
  [[nodiscard]] int Next(ImageBlock* block);

  uint64_t next() const { return next_; }
  // Offset of block next()'s compressed bytes from the image's first byte.
  uint64_t nextOffset() const { return offset_; }

 private:
  // Exactly one of image and entries is set.
  ImageWalker(const ImageHeader& header, const uint8_t* image, const uint32_t* entries, uint64_t available);
  uint32_t Entry(uint64_t k) const;

  ImageHeader header_;
  const uint8_t* image_;     // null over a decoded table
  const uint32_t* entries_;  // null over an image in memory
  uint64_t available_;
  bool readsBlocks_ = true;  // image's block bytes are read (their property byte)
  uint64_t next_ = 0;
  uint64_t offset_;          // of block next_'s compressed bytes
};

// Appends the 12-byte header; the caller appends the N table entries (with
// AppendImageTableEntry) and then the blocks.
void AppendImageHeader(std::vector<uint8_t>& out, uint64_t size, uint32_t blockSize);
void AppendImageTableEntry(std::vector<uint8_t>& out, uint32_t compressedSize);

}  // namespace qpatch
