// Makes real block-compressed images for tests with the LZMA SDK encoder,
// and lets a test tamper with them (short blocks, surplus output, bad props).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qpatch::testing {

using Bytes = std::vector<uint8_t>;

// One compressed block: 5 property bytes (0x5D: lc 3, lp 0, pb 2, and the
// dictionary size) followed by raw LZMA data without an end marker.
Bytes EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize);

// Header, table and blocks for the given uncompressed size and block size;
// the table lists the blocks given, however many the size calls for.
Bytes AssembleImage(uint64_t size, uint32_t blockSize, const std::vector<Bytes>& blocks);

// The image of data cut into blocks of blockSize bytes, each compressed alone.
Bytes MakeBlockImage(std::span<const uint8_t> data, uint32_t blockSize);

// Deterministic data that compresses like a game file: runs of text-like
// tokens mixed with noise. seed picks the sequence.
Bytes SampleData(size_t size, uint32_t seed);

// The whole layout of the image in bytes[0, available), as format's walk
// reads it, without decoding a block: the head (DecodeImageHead), then every block of the walk
// (ImageWalker::Next). IMAGE_OK or the first fault; *faultBlock is the block
// at fault with a fault of a block (IMAGE_SHORT_BLOCK, IMAGE_CUT_BLOCKS, and
// IMAGE_SIZE_BEYOND_BYTES when the block claims it), else 0. Bytes after the
// last block are not a fault: no reader looks at them.
[[nodiscard]] int CheckImageLayout(const uint8_t* bytes, uint64_t available, uint64_t* faultBlock);

}  // namespace qpatch::testing
