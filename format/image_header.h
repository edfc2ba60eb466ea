// The head of a block-compressed image: its 12-byte header and its table of
// compressed block sizes, decoded and encoded by one description of the
// layout. Pure functions; safe on any thread.
//
// Image layout (little-endian): u64 uncompressed size, u32 block size (not 0),
// u32 compressed size of each of the N = ceil(size / block size) blocks, then
// the blocks back to back. A block is kBlockPropsBytes LZMA property bytes and
// raw LZMA data without a length field; an end marker is not required. Every
// block but the last holds block size bytes; the last holds the rest.
#pragma once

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

struct ImageHeader {
  uint64_t size;        // uncompressed bytes of the file
  uint32_t blockSize;   // uncompressed bytes per block
  uint64_t blockCount;  // N; 0 when blockSize is 0; fits in 32 bits once IMAGE_OK
};

// Decodes the header from bytes[0, available). IMAGE_OK: every field is
// set. Otherwise the fault; size, blockSize and blockCount are still set
// when the 12 bytes were there, all 0 when not. No byte at or past
// bytes + available is read.
[[nodiscard]] int DecodeImageHeader(const uint8_t* bytes, uint64_t available, ImageHeader* header);

// The whole layout of the image in bytes[0, available), without decoding a
// block: the header, then a table that fits, whose every entry holds at
// least the block's properties, and whose blocks end within available.
// IMAGE_OK or the first fault; *faultBlock is the block at fault with
// IMAGE_SHORT_BLOCK and IMAGE_CUT_BLOCKS, else 0. Bytes after the last
// block are not a fault: no reader looks at them.
[[nodiscard]] int CheckImageLayout(const uint8_t* bytes, uint64_t available, uint64_t* faultBlock);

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

// Appends the 12-byte header; the caller appends the N table entries (with
// AppendImageTableEntry) and then the blocks.
void AppendImageHeader(std::vector<uint8_t>& out, uint64_t size, uint32_t blockSize);
void AppendImageTableEntry(std::vector<uint8_t>& out, uint32_t compressedSize);

}  // namespace qpatch
