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

}  // namespace qpatch::testing
