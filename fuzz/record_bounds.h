// The allocation bound of each record of a payload blob, as the apply fuzzer
// holds the applier to it: what applying that one record can justify, so a
// value elsewhere in the blob never widens it. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qpatch::fuzz {

inline constexpr uint64_t kDecoderTables = 8u << 20;  // LZMA probabilities, lc + lp up to 12
inline constexpr uint64_t kStreamFields = 4096;       // the memory and block streams' own records

// By record index, for the records RecordCursor reads before it stops (a
// record that does not read allocates nothing): the joined path of a game
// root of rootUnits units and a longest name, and kStreamFields; for a whole
// file also its data (the image's table lies within them), the block size
// its image header claims (0 when the header is cut short) and
// kDecoderTables.
std::vector<uint64_t> RecordAllocationBounds(const uint8_t* data, uint32_t size, size_t rootUnits);

}  // namespace qpatch::fuzz
