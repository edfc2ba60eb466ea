// The allocation bound of each record of a payload blob, as the apply fuzzer
// holds the applier to it: what applying that one record can justify, so a
// value elsewhere in the blob never widens it. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qpatch::fuzz {

inline constexpr uint64_t kStreamFields = 4096;  // the memory and block streams' own records

// What reading the image in image[0, size) may take in one allocation
// besides the image's own bytes (a copy of its table or of a block): 0 when
// the block stream would refuse to open it (DecodeImageHead), else its cache
// (ImageCacheBytes) and the largest decoder state among the blocks the walk
// finds whole (ImageWalker), the only ones that are decoded.
uint64_t ImageReadBound(const uint8_t* image, uint64_t size);

// By record index, for the records RecordCursor reads before it stops (a
// record that does not read allocates nothing): the joined path of a game
// root of rootUnits units and a longest name, and kStreamFields; for a whole
// file also its data (the image's table lies within them) and its
// ImageReadBound.
std::vector<uint64_t> RecordAllocationBounds(const uint8_t* data, uint32_t size, size_t rootUnits);

}  // namespace qpatch::fuzz
