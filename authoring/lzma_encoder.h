// One compressed block of a block image: the 5 property bytes (0x5D: lc 3,
// lp 0, pb 2, then the dictionary size) followed by raw LZMA1 data with an
// end marker. Natively liblzma does the work (lzma_encoder_xz.cpp), in the
// Windows build the LZMA SDK encoder (lzma_encoder_sdk.cpp): their bytes
// differ, each is deterministic. Any thread; calls share no state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qpatch::authoring {

inline constexpr uint8_t kLzmaPropertyByte = 0x5D;  // (pb 2 * 5 + lp 0) * 9 + lc 3
inline constexpr int kDefaultLzmaLevel = 6;

// The dictionary of every block of a file of fileSize bytes: never above the
// block, never below the 4096 that decoders treat as the least, and no
// larger than the file needs. Every match then lies inside its own block.
constexpr uint32_t BlockDictionarySize(uint64_t fileSize, uint32_t blockSize) {
  const uint64_t wanted = fileSize < 4096 ? 4096 : fileSize;
  return static_cast<uint32_t>(wanted < blockSize ? wanted : blockSize);
}

// Replaces out with the compressed block of data at preset level (0..9).
// True on success; false when the encoder fails (out of memory), with out
// unspecified.
[[nodiscard]] bool EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize,
                                   int level, std::vector<uint8_t>& out);

}  // namespace qpatch::authoring
