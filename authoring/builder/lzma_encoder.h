// One compressed block of a block image: the 5 property bytes (the property
// byte of the settings used, then the dictionary size) followed by raw LZMA1
// data with an end marker. Natively liblzma does the work
// (lzma_encoder_xz.cpp), in the Windows build the LZMA SDK encoder
// (lzma_encoder_sdk.cpp): their bytes differ, each is deterministic. Any
// thread; calls share no state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qpatch::authoring {

// One way to encode a block. lc + lp stays at most 4, liblzma's limit, so
// every property byte is far below the 224 that LzmaDecode takes, and the
// decoder's state at most 0x300 << 4 probabilities (see LzmaStateBytes).
struct LzmaSettings {
  uint8_t preset;  // 0..9: liblzma's preset; the SDK encoder searches alike
                   // (its table beside it)
  bool extreme;    // liblzma's extreme preset (bt4, nice length 273, depth 512);
                   // the SDK is given the same nice length and depth
  uint8_t lc, lp, pb;

  constexpr uint8_t PropertyByte() const { return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc); }
};

inline constexpr int kDefaultLzmaLevel = 6;
inline constexpr int kMaxLzmaLevel = 9;

// Levels 0 to 6 are the encoder's presets, one setting per block. The
// presets above 6 differ from 6 only in a dictionary larger than a block, so
// levels 7, 8 and 9 instead try the first 2, 3 and 4 of these on every block
// and keep the smallest, each one chosen for what it saved beside the ones
// before it (measured in docs/performance.md): wide literal contexts with
// the deepest match search, then no position bits, then both.
inline constexpr LzmaSettings kLzmaCandidates[] = {
    {6, false, 3, 0, 2},
    {9, true, 4, 0, 0},
    {6, false, 3, 0, 0},
    {9, true, 0, 0, 0},
};
inline constexpr LzmaSettings kLzmaPresets[] = {
    {0, false, 3, 0, 2}, {1, false, 3, 0, 2}, {2, false, 3, 0, 2}, {3, false, 3, 0, 2},
    {4, false, 3, 0, 2}, {5, false, 3, 0, 2}, {6, false, 3, 0, 2},
};
static_assert(std::size(kLzmaPresets) == kDefaultLzmaLevel + 1);
static_assert(std::size(kLzmaCandidates) == kMaxLzmaLevel - kDefaultLzmaLevel + 1);

// The settings tried on every block at level (0..kMaxLzmaLevel), in the
// order that breaks ties: the first of the smallest blocks is kept. Empty for
// any other level.
constexpr std::span<const LzmaSettings> LevelSettings(int level) {
  if (level < 0 || level > kMaxLzmaLevel) return {};
  if (level <= kDefaultLzmaLevel) return std::span(kLzmaPresets).subspan(static_cast<size_t>(level), 1);
  return std::span(kLzmaCandidates).first(static_cast<size_t>(level) - kDefaultLzmaLevel + 1);
}

// The block sizes a build may cut files into: powers of two in this range.
// Every decoder of the installer takes any of them (its one-call decoder
// writes into the block itself, so its memory does not grow with the
// block); the range keeps a block's table and its decoded bytes sensible.
inline constexpr uint32_t kMinBlockSize = uint32_t{64} << 10;
inline constexpr uint32_t kMaxBlockSize = uint32_t{64} << 20;
// The block of the images the installer shipped with, and of every patch
// built before the block size became the build's choice.
inline constexpr uint32_t kInstallerImageBlockSize = 524288;

constexpr bool IsBlockSize(uint64_t bytes) {
  return bytes >= kMinBlockSize && bytes <= kMaxBlockSize && (bytes & (bytes - 1)) == 0;
}

// The most bytes the encoder's output for length bytes may take, the 5
// property bytes included: its first guess at the output, which
// incompressible data stays below.
constexpr uint64_t CompressedBlockBound(uint64_t length) { return 5 + length + length / 16 + 1024; }

// The dictionary of every block of a file of fileSize bytes: never above the
// block, never below the 4096 that decoders treat as the least, and no
// larger than the file needs. Every match then lies inside its own block.
constexpr uint32_t BlockDictionarySize(uint64_t fileSize, uint32_t blockSize) {
  const uint64_t wanted = fileSize < 4096 ? 4096 : fileSize;
  return static_cast<uint32_t>(wanted < blockSize ? wanted : blockSize);
}

// Replaces out with the compressed block of data made with settings. True
// on success; false when the encoder fails (out of memory), with out
// unspecified.
[[nodiscard]] bool EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize,
                                   const LzmaSettings& settings, std::vector<uint8_t>& out);

}  // namespace qpatch::authoring
